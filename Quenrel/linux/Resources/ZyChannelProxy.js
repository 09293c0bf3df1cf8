// Channel proxy: the channel pages' interface to the application (window.zychannel).
(function () {
    'use strict';
    if (window.iOSAppChannelProxyVersion || !window.AbathurUtility) {
        return;
    }
    var util = window.AbathurUtility;
    var listeners = {};
    var features = {};

    function emit(name, data) {
        var list = listeners[name] || [];
        for (var i = 0; i < list.length; i++) {
            try {
                list[i](data);
            } catch (e) {
                if (window.console) {
                    console.error(e);
                }
            }
        }
    }

    var zychannel = {
        on: function (name, listener) { (listeners[name] = listeners[name] || []).push(listener); },
        features: features,
        getAppInfo: function (reply) { util.callApp('getAppInfo', null, reply); },
        log: function (message) { util.callApp('appLog', message); },
        playPlaylist: function (list) { util.callApp('playPlaylist', list); },
        setValue: function (key, value) { util.callApp('setValueToApp', { key: key, value: value }); },
        getValue: function (key, reply) { util.callApp('getValueFromApp', { key: key }, reply); },
        showNativeAD: function (info) { util.callApp('showNativeAD', info); },
        loadNativeAD: function (info, reply) { util.callApp('loadNativeAD', info, reply); },
        upgradeFirmware: function (info, reply) { util.callApp('upgradeFirmware', info, reply); },
        httpGet: function (request, reply) { util.callApp('zychannel.httpGet', request, reply); },
        httpPost: function (request, reply) { util.callApp('zychannel.httpPost', request, reply); },
        httpHead: function (request, reply) { util.callApp('zychannel.httpHead', request, reply); },
        addItemAsNext: function (video, reply) { util.callApp('zychannel.addItemAsNext', video, reply); },
        addItemToUpNext: function (video, reply) { util.callApp('zychannel.addItemToUpNext', video, reply); },
        onUserSignIn: function (info) { util.callApp('zychannel.onUserSignIn', info); },
        onUserSignOut: function () { util.callApp('zychannel.onUserSignOut'); },
        getConnectedDevice: function (reply) { util.callApp('zychannel.getConnectedDevice', null, reply); },
        showAppSettings: function () { util.callApp('zychannel.showAppSettings'); },
        shareVideoLink: function (link) { util.callApp('zychannel.shareVideoLink', link); },
        bridgeInited: function (reply) { util.callApp('bridgeInited', null, reply); }
    };
    window.zychannel = zychannel;

    util.whenBridgeReady(function (bridge) {
        ['onConnectToDevice', 'onDisconnectFromDevice', 'analytics'].forEach(function (name) {
            bridge.registerHandler(name, function (data) { emit(name, data); });
        });
        bridge.registerHandler('getZyChannelInfo', function (data, reply) {
            if (reply) {
                reply({ title: document.title, url: window.location.href, features: features });
            }
        });
        ['registerHandler_addItemAsNext', 'register_addItemToUpNext', 'register_onUserSignIn',
         'register_onUserSignOut', 'register_shareVideoLink'].forEach(function (name) {
            bridge.registerHandler(name, function () { features[name] = true; emit(name); });
        });
        bridge.registerHandler('registerProxyFunction', function (info) {
            if (!info || !info.callback) {
                return;
            }
            zychannel[info.name || info.callback] = function (data, reply) { util.callApp(info.callback, data, reply); };
        });
    });

    window.iOSAppChannelProxyVersion = '1.0';
})();
