// KW_JAVASCRIPT_VERSION: 1.0.1;
// Media detection: finds the playable media of a document (video and audio elements with their
// sources, and the common embed markup: Open Graph and Twitter player tags, video_src links,
// embed and object elements, JSON-LD media objects).
var KW_JS_VERSION = 'KW_JAVASCRIPT_VERSION: 1.0.1';
(function () {
    'use strict';
    var mediaExtension = /\.(mp4|m4v|mov|mkv|webm|ogv|avi|ts|m3u8|mpd|mp3|m4a|aac|wav|flac|ogg|oga|opus)(\?|#|$)/i;
    var audioExtension = /\.(mp3|m4a|aac|wav|flac|oga|opus)(\?|#|$)/i;

    function absolute(url, base) {
        if (!url) {
            return null;
        }
        try {
            var href = new URL(String(url).trim(), base).href;
            return /^https?:/i.test(href) ? href : null;
        } catch (e) {
            return null;
        }
    }

    function meta(doc, names) {
        for (var i = 0; i < names.length; i++) {
            var element = doc.querySelector('meta[property="' + names[i] + '"], meta[name="' + names[i] + '"]');
            if (element && element.getAttribute('content')) {
                return element.getAttribute('content');
            }
        }
        return null;
    }

    function mediaOfDocument(doc, base) {
        var found = [];
        var seen = {};
        var pageTitle = meta(doc, ['og:title', 'twitter:title']) || (doc.title || '');
        var pageImage = absolute(meta(doc, ['og:image', 'twitter:image']), base);

        function add(src, kind, title, image) {
            var url = absolute(src, base);
            if (!url || seen[url]) {
                return;
            }
            seen[url] = true;
            var item = { src: url, title: title || pageTitle, source_type: kind };
            var picture = absolute(image, base) || pageImage;
            if (picture) {
                item.image = picture;
            }
            found.push(item);
        }

        var elements = doc.querySelectorAll('video, audio');
        for (var i = 0; i < elements.length; i++) {
            var element = elements[i];
            var kind = element.tagName.toLowerCase();
            var title = element.getAttribute('title') || element.getAttribute('aria-label');
            var poster = element.getAttribute('poster');
            if (element.getAttribute('src')) {
                add(element.getAttribute('src'), kind, title, poster);
            }
            var sources = element.querySelectorAll('source[src]');
            for (var j = 0; j < sources.length; j++) {
                add(sources[j].getAttribute('src'), kind, title, poster);
            }
        }

        var video = meta(doc, ['og:video:secure_url', 'og:video:url', 'og:video', 'twitter:player:stream']);
        if (video) {
            add(video, 'video', null, null);
        }
        var audio = meta(doc, ['og:audio:secure_url', 'og:audio:url', 'og:audio']);
        if (audio) {
            add(audio, 'audio', null, null);
        }
        var link = doc.querySelector('link[rel="video_src"]');
        if (link) {
            add(link.getAttribute('href'), 'video', null, null);
        }

        var embeds = doc.querySelectorAll('embed[src], object[data]');
        for (var k = 0; k < embeds.length; k++) {
            var src = embeds[k].getAttribute('src') || embeds[k].getAttribute('data');
            if (mediaExtension.test(src)) {
                add(src, audioExtension.test(src) ? 'audio' : 'video', null, null);
            }
        }

        var ld = doc.querySelectorAll('script[type="application/ld+json"]');
        for (var m = 0; m < ld.length; m++) {
            var data;
            try {
                data = JSON.parse(ld[m].textContent);
            } catch (e) {
                continue;
            }
            var objects = Array.isArray(data) ? data : (data && data['@graph']) || [data];
            for (var n = 0; n < objects.length; n++) {
                var object = objects[n];
                if (!object || !object.contentUrl) {
                    continue;
                }
                var type = String(object['@type'] || '');
                add(object.contentUrl, /Audio/i.test(type) ? 'audio' : 'video', object.name, object.thumbnailUrl);
            }
        }
        return found;
    }

    // The reply for a page: a playlist of its media (one entry or more; its first entry's "src"
    // is what a player starts with), or an error when there is none.
    function describeMedia(items, page) {
        if (!items.length) {
            return { error: { errorCode: -2, description: 'No media found' } };
        }
        for (var i = 0; i < items.length; i++) {
            items[i].page = page;
            items[i].url = page;
        }
        return { playlist: items, start_index: 0 };
    }

    window.KwVure = {
        version: KW_JS_VERSION,
        mediaOfDocument: mediaOfDocument,
        describeMedia: describeMedia
    };
})();
