// Sign-in proxy page script: lets the account pages talk to the application through the
// page's script bridge (window.WebViewJavascriptBridge: callHandler(name, data, reply) and
// registerHandler(name, handler)).
(function () {
    if (window.TavloSSOProxy_iOSOSX) {
        return;
    }

    var pending = [];

    function withBridge(action) {
        if (window.WebViewJavascriptBridge) {
            action(window.WebViewJavascriptBridge);
        } else {
            pending.push(action);
        }
    }

    function flush() {
        var bridge = window.WebViewJavascriptBridge;
        if (!bridge) {
            return;
        }
        var actions = pending;
        pending = [];
        for (var i = 0; i < actions.length; i++) {
            actions[i](bridge);
        }
    }

    document.addEventListener('WebViewJavascriptBridgeReady', flush, false);

    function call(name, data, reply) {
        withBridge(function (bridge) {
            if (reply) {
                bridge.callHandler(name, data, reply);
            } else {
                bridge.callHandler(name, data);
            }
        });
    }

    window.TavloSSOProxy = {
        log: function (message) { call('appLog', message); },
        onUserSignIn: function (info) { call('ssoManager.onUserSignIn', info); },
        onUserSignOut: function (info) { call('ssoManager.onUserSignOut', info); },
        getGoogleAuthTokens: function (reply) { call('ssoProxy.getGoogleAuthTokens', null, reply); },
        getWeChatAuthTokens: function (reply) { call('ssoProxy.getWeChatAuthTokens', null, reply); },
        bridgeInited: function (reply) { call('bridgeInited', null, reply); }
    };

    // The application names extra native functions here: {"name": page name or null,
    // "callback": native handler name}. The page function forwards its data and reply.
    withBridge(function (bridge) {
        bridge.registerHandler('registerProxyFunction', function (info) {
            if (!info || !info.callback) {
                return;
            }
            var pageName = info.name || info.callback;
            window.TavloSSOProxy[pageName] = function (data, reply) {
                call(info.callback, data, reply);
            };
        });
    });

    window.TavloSSOProxy_iOSOSX = '1';
    flush();
})();
