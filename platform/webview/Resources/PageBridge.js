// Page side of the application's script bridge, on the QWebChannel transport object
// "tavloBridge". Messages are JSON texts:
//   call:     {"handlerName": name, "data"?: value, "callbackId"?: id, "document": mark}
//   response: {"responseId": id, "responseData"?: value}
//   ready:    {"ready": true, "document": mark}  (sent once per document, when the channel is
//             up and the document has been parsed)
// A missing "data" means no data was passed; a missing "callbackId" means no reply is wanted.
// "document" is this document's random mark: the application answers only the document that
// announced itself last. Messages go out as writes of the property "message" (a write gets
// no answer from the channel, so nothing of the channel's own is left for the next document).
(function () {
    'use strict';
    if (window.WebViewJavascriptBridge) {
        return;
    }

    var handlers = {};
    var callbacks = {};
    var nextCallbackId = 1;
    // Reply ids carry a random mark of this document, so that an answer to a request of an
    // earlier document in the same page never reaches a callback of the next one.
    var documentMark = (function () {
        var words = new Uint32Array(2);
        window.crypto.getRandomValues(words);
        return words[0].toString(36) + words[1].toString(36);
    })();
    var outbox = [];
    var transport = null;

    function post(message) {
        if (transport) {
            transport.message = JSON.stringify(message);
        } else {
            outbox.push(message);
        }
    }

    function callHandler(name, data, responseCallback) {
        var hasData = arguments.length >= 2 && data !== undefined && typeof data !== 'function';
        if (typeof data === 'function' && responseCallback === undefined) {
            responseCallback = data;
        }
        var message = { handlerName: String(name), document: documentMark };
        if (hasData) {
            message.data = data;
        }
        if (typeof responseCallback === 'function') {
            var id = 'page_' + documentMark + '_' + (nextCallbackId++);
            callbacks[id] = responseCallback;
            message.callbackId = id;
        }
        post(message);
    }

    function registerHandler(name, handler) {
        handlers[String(name)] = handler;
    }

    function removeHandler(name) {
        delete handlers[String(name)];
    }

    function receive(text) {
        var message;
        try {
            message = JSON.parse(text);
        } catch (e) {
            return;
        }
        if (message.responseId !== undefined) {
            var callback = callbacks[message.responseId];
            if (!callback) {
                return;
            }
            delete callbacks[message.responseId];
            callback(message.responseData);
            return;
        }
        var handler = handlers[message.handlerName];
        var respond;
        if (message.callbackId !== undefined) {
            var answered = false;
            respond = function (value) {
                if (answered) {
                    return;
                }
                answered = true;
                var response = { responseId: message.callbackId };
                if (value !== undefined) {
                    response.responseData = value;
                }
                post(response);
            };
        }
        if (typeof handler !== 'function') {
            return;
        }
        try {
            handler(message.data, respond);
        } catch (e) {
            if (window.console && console.error) {
                console.error('bridge handler ' + message.handlerName + ' failed: ' + e);
            }
        }
    }

    var bridge = {
        callHandler: callHandler,
        registerHandler: registerHandler,
        removeHandler: removeHandler,
        isReady: false
    };
    Object.defineProperty(window, 'WebViewJavascriptBridge', { value: bridge, writable: false, configurable: false });

    if (typeof qt === 'undefined' || !qt.webChannelTransport || typeof QWebChannel === 'undefined') {
        return;
    }
    new QWebChannel(qt.webChannelTransport, function (channel) {
        var object = channel.objects.tavloBridge;
        if (!object) {
            return;
        }
        function announce() {
            object.deliver.connect(receive);
            transport = object;
            transport.message = JSON.stringify({ ready: true, document: documentMark });
            var pending = outbox;
            outbox = [];
            for (var i = 0; i < pending.length; i++) {
                post(pending[i]);
            }
            bridge.isReady = true;
            var event = document.createEvent('Event');
            event.initEvent('WebViewJavascriptBridgeReady', false, false);
            event.bridge = bridge;
            document.dispatchEvent(event);
        }
        // The channel can come up while the document is still being parsed, before its own
        // scripts have registered their handlers or listen for the ready event. Readiness is
        // announced once parsing is done, so that those scripts hear it and the application's
        // waiting calls find their handlers.
        if (document.readyState === 'loading') {
            document.addEventListener('DOMContentLoaded', announce, { once: true });
        } else {
            announce();
        }
    });
})();
