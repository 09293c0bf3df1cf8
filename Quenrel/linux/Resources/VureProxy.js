// Media proxy: answers the application's "getMedia" requests with the media of a page, and
// tells the application when the page's player starts.
(function () {
    'use strict';
    if (window.VureProxyInstalled || !window.KwVure || !window.AbathurUtility) {
        return;
    }
    window.VureProxyInstalled = true;
    var util = window.AbathurUtility;

    window.vure = {
        httpGet: function (request, reply) { util.callApp('vure.httpGet', request, reply); },
        httpPost: function (request, reply) { util.callApp('vure.httpPost', request, reply); },
        httpHead: function (request, reply) { util.callApp('vure.httpHead', request, reply); },
        onPlay: function (info) { util.callApp('vure.onPlay', info); }
    };

    function getMedia(request, reply) {
        var respond = typeof reply === 'function' ? reply : function () {};
        request = request || {};
        var page = typeof request.page === 'string' ? request.page : null;
        if (!page) {
            respond({ error: { errorCode: -2, description: 'Unknown media' } });
            return;
        }
        if (util.withoutFragment(page) === util.withoutFragment(window.location.href)) {
            respond(window.KwVure.describeMedia(window.KwVure.mediaOfDocument(document, page), page));
            return;
        }
        window.vure.httpGet({ url: page }, function (answer) {
            if (!answer || answer.error || !answer.webInfoObject) {
                respond({ error: (answer && answer.error) || { errorCode: -1, description: 'Unkonwn error' } });
                return;
            }
            var doc = new DOMParser().parseFromString(String(answer.webInfoObject.webpage || ''), 'text/html');
            respond(window.KwVure.describeMedia(window.KwVure.mediaOfDocument(doc, page), page));
        });
    }

    util.whenBridgeReady(function (bridge) {
        bridge.registerHandler('getMedia', getMedia);
    });

    document.addEventListener('play', function (event) {
        var target = event.target;
        if (!target || !/^(VIDEO|AUDIO)$/.test(target.tagName)) {
            return;
        }
        window.vure.onPlay({ page: window.location.href, contentHostPage: window.location.href });
    }, true);
})();
