// Utility script of the web-channel bridge: helpers the other page scripts share.
(function () {
    'use strict';
    if (window.AbathurJavascriptUtility) {
        return;
    }
    var waiting = [];

    function bridge() {
        return window.WebViewJavascriptBridge;
    }

    // Runs action(bridge) once the application's script bridge is connected.
    function whenBridgeReady(action) {
        var b = bridge();
        if (b && b.isReady) {
            action(b);
            return;
        }
        waiting.push(action);
    }

    document.addEventListener('WebViewJavascriptBridgeReady', function () {
        var actions = waiting;
        waiting = [];
        for (var i = 0; i < actions.length; i++) {
            actions[i](bridge());
        }
    }, false);

    function callApp(name, data, reply) {
        whenBridgeReady(function (b) {
            if (data === undefined && reply === undefined) {
                b.callHandler(name);
            } else if (reply === undefined) {
                b.callHandler(name, data);
            } else {
                b.callHandler(name, data, reply);
            }
        });
    }

    function registerPageHandler(name, handler) {
        var b = bridge();
        if (b) {
            b.registerHandler(name, handler);
        }
    }

    function absoluteURL(url, base) {
        if (!url) {
            return null;
        }
        try {
            return new URL(String(url).trim(), base || document.baseURI).href;
        } catch (e) {
            return null;
        }
    }

    function withoutFragment(url) {
        return url ? String(url).split('#')[0] : url;
    }

    window.AbathurUtility = {
        whenBridgeReady: whenBridgeReady,
        callApp: callApp,
        registerPageHandler: registerPageHandler,
        absoluteURL: absoluteURL,
        withoutFragment: withoutFragment
    };
    window.AbathurJavascriptUtility = '1';
})();
