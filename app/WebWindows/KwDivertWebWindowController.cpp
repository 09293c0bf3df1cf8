/*
 * Steers a page's navigations either to the web view or to an embedded media player.
 * decidePolicyForNavigation() lets a link load, queues its playlist or application link, or has
 * checkMediaLink() ask the server what a media-looking link is. What is to be played reaches
 * playMedia() as a variant map, becomes playlist items there and goes on to showMediaPlayer().
 * m_mediaCheck holds the one question in flight, and m_checkedPage the one link already known to
 * be a page. Playback starts from the main queue, where guarded pointers drop it if the controller
 * is gone.
 */
#include "WebWindows/KwDivertWebWindowController.h"
#include "Beamwright/KwDeviceController.h"
#include "Quenrel/Pod/Classes/Core/QuenrelDictionary.h"
#include "Shell/KwSubViewIdentifiers.h"
#include "WebWindows/KwUrlValidate.h"
#include "WebWindows/WebWindowsLog.h"
#include "core/Dispatch.h"
#include "core/UrlQueries.h"
#include <QJsonDocument>
#include <QLineEdit>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QWebEngineView>

KwDivertWebWindowController::KwDivertWebWindowController(QObject *parent) : KwWebWindowController(parent) {}

KwDivertWebWindowController::~KwDivertWebWindowController() = default;

KwDivertWebWindowController *KwDivertWebWindowController::newWebviewWindowController(
    const QUrl &url, bool isAddressFieldHidden, std::function<void()> dismissBlock)
{
    auto *controller = new KwDivertWebWindowController;
    controller->setUrl(url);
    controller->setIsAddressFieldHidden(isAddressFieldHidden);
    controller->setDismissWindow(std::move(dismissBlock));
    controller->windowDidLoad();
    return controller;
}

QString KwDivertWebWindowController::removeScheme(const QString &scheme, const QString &string)
{
    const qsizetype at = string.indexOf(scheme);
    if (at < 0)
        return QString();
    return string.mid(at + scheme.size());
}

QVariant KwDivertWebWindowController::playlistFromCallbackURL(const QString &urlString)
{
    // The colon is part of the search text, so only the payload is left:
    // "kw-kv-callback:%7B%22a%22%3A1%7D" loses its first 15 characters and decodes to {"a":1}.
    // Without the prefix the text is empty, which does not parse either and gives the invalid
    // variant that playMedia() ignores.
    const QString encoded = removeScheme(kPlaylistCallbackScheme + QLatin1Char(':'), urlString);
    const QByteArray json = QByteArray::fromPercentEncoding(encoded.toUtf8());
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(json, &error);
    if (error.error != QJsonParseError::NoError) {
        qCWarning(lcWebWindows).noquote() << "playlist callback that is not JSON ignored:" << error.errorString();
        return QVariant();
    }
    return document.toVariant();
}

bool KwDivertWebWindowController::looksLikeMedia(const QUrl &url)
{
    const QString text = url.toString(QUrl::FullyEncoded);
    if (core::isMovieURL(text) || core::isAudioURL(text))
        return true;
    // The name comes from the path alone, so a query does not hide the extension: "live.M3U8?x=1"
    // gives "live.M3U8", dot 4 and a match. A file named just ".m3u8" has its dot at 0 and fails
    // this test.
    const QString name = url.fileName();
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    return dot > 0 && name.mid(dot + 1).compare(QLatin1String("m3u8"), Qt::CaseInsensitive) == 0;
}

bool KwDivertWebWindowController::decidePolicyForNavigation(const QUrl &url, QWebEnginePage::NavigationType,
                                                            bool isMainFrame)
{
    if (isMainFrame && addressField())
        addressField()->setText(url.toString(QUrl::FullyEncoded));

    const QString scheme = url.scheme().toLower();
    if (scheme == kPlaylistCallbackScheme) {
        // Ignored as a navigation; its playlist plays.
        const QVariant playlist = playlistFromCallbackURL(url.toString(QUrl::FullyEncoded));
        QPointer<KwDivertWebWindowController> self(this);
        core::MainQueue::async([self, playlist] {
            if (self)
                self->playMedia(playlist);
        });
        return false;
    }
    if (scheme == kTavloScheme) {
        QPointer<KwDivertWebWindowController> self(this);
        core::MainQueue::async([self, url] {
            if (self)
                self->handleTavloScheme(url);
        });
        return false;
    }
    if (looksLikeMedia(url)) {
        // checkMediaLink() loads a link again once it has proved to be HTML, and that load comes
        // back through here. It passes once without a second request; a later visit to the same
        // link asks again.
        if (isMainFrame && !m_checkedPage.isEmpty() && url == m_checkedPage) {
            m_checkedPage.clear();
            return true; // asked already: an HTML page
        }
        checkMediaLink(url, isMainFrame);
        return false;
    }
    // Any other page of the main frame (a link, going back or forward) supersedes a question
    // still running.
    if (isMainFrame)
        cancelMediaCheck();
    return true;
}

void KwDivertWebWindowController::cancelMediaCheck()
{
    // Cleared before abort(), because abort() emits finished() at once: the handler in
    // checkMediaLink() then finds that its reply is no longer the current one and starts nothing.
    if (QNetworkReply *reply = m_mediaCheck.data()) {
        m_mediaCheck.clear();
        reply->abort();
        reply->deleteLater();
    }
}

void KwDivertWebWindowController::checkMediaLink(const QUrl &url, bool isMainFrame)
{
    cancelMediaCheck();
    m_checkedPage.clear();
    // Only web addresses can be pages; anything else plays at once.
    if (!url.scheme().startsWith(QLatin1String("http"))) {
        const QVariantMap playlist = handleJustMediaFile(url);
        QPointer<KwDivertWebWindowController> self(this);
        core::MainQueue::async([self, playlist] {
            if (self && !self->hasLeft())
                self->playMedia(playlist);
        });
        return;
    }
    if (!m_network)
        m_network = new QNetworkAccessManager(this);
    QNetworkRequest request(url);
    // A silent server would otherwise leave the link neither loaded nor played. A timeout before
    // the headers arrive finishes the reply without a status, so the link is played.
    request.setTransferTimeout(kMediaCheckTimeoutMs);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
    QNetworkReply *reply = m_network->head(request);
    m_mediaCheck = reply;
    connect(reply, &QNetworkReply::finished, this, [this, reply, url, isMainFrame] {
        reply->deleteLater();
        if (m_mediaCheck != reply || hasLeft())
            return; // superseded, cancelled or left: nothing loads or plays
        m_mediaCheck.clear();
        // A reply with an error status is still an answer; only a failure without one is not.
        const bool answered = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).isValid();
        // A 404 with an HTML body counts as a page, so the server's own message is loaded; a
        // refused connection has no status and goes on to the player.
        const bool isPage = answered && reply->header(QNetworkRequest::ContentTypeHeader).toString().contains(
                                            QLatin1String("text/html"), Qt::CaseInsensitive);
        if (!answered)
            qCDebug(lcWebWindows).noquote() << "HEAD" << url.toString(QUrl::RemoveUserInfo | QUrl::RemoveQuery)
                                            << "failed:" << reply->errorString();
        if (isPage) {
            if (isMainFrame && webPage()) {
                // Set before load(), since the load asks decidePolicyForNavigation() about this
                // URL. It is the link as requested, not the address after redirects, which would
                // not match there.
                m_checkedPage = url;
                webPage()->load(url);
            }
            return;
        }
        playMedia(handleJustMediaFile(url));
    });
}

void KwDivertWebWindowController::playMedia(const QVariant &value)
{
    if (value.typeId() != QMetaType::QVariantMap)
        return;
    const QuenrelDictionary dictionary(value.toMap());
    const std::optional<QVariantList> playlist = dictionary.playlist();
    if (!playlist)
        return;
    QList<KwWebWindowPlaylistItem> items;
    for (const QVariant &element : *playlist) {
        // Entries that are not objects are dropped. One without a source or page address is kept
        // with that URL left unset, and its whole map travels along in userInfo.
        if (element.typeId() != QMetaType::QVariantMap)
            continue;
        const QVariantMap entry = element.toMap();
        const QuenrelDictionary video(entry);
        KwWebWindowPlaylistItem item;
        if (const std::optional<QString> src = video.videoSrcString())
            item.mediaURL = QUrl(*src);
        if (const std::optional<QString> page = video.videoPageString())
            item.webPageURL = QUrl(*page);
        item.title = video.videoTitle().value_or(QString());
        item.userInfo = entry;
        items.append(item);
    }
    if (items.isEmpty())
        return;
    showMediaPlayer(items, dictionary.startIndex());
}

void KwDivertWebWindowController::showMediaPlayer(const std::optional<QList<KwWebWindowPlaylistItem>> &items)
{
    showMediaPlayer(items, 0);
}

void KwDivertWebWindowController::showMediaPlayer(const std::optional<QList<KwWebWindowPlaylistItem>> &items,
                                                  qint64 startIndex)
{
    QPointer<KwDivertWebWindowController> self(this);
    core::MainQueue::async([self, items, startIndex] {
        if (!self || self->hasLeft())
            return;
        if (const KwDataTransmitterPtr t = KwDeviceController::sharedDeviceController().transmitter())
            t->stopPlayingMedia({});
        if (!items)
            return;
        // An embedded player is reused: it gets the new list and is told to play, without a view
        // swap. In both branches the playlist is set before the index that refers to it.
        if (self->m_player) {
            self->m_player->setPlaylist(*items);
            self->m_player->setPlaylistCurrentIndex(startIndex);
            self->m_player->mediaStreamingPlay(self.data());
            return;
        }
        self->m_player = KwWebWindowPlayer::make(kMediaPlayerNibName, self.data(), self.data());
        if (!self->m_player)
            return;
        self->m_player->setIsVideoStreaming(true);
        self->m_player->setIsLocalMedia(false);
        self->m_player->setPlaylist(*items);
        self->m_player->setPlaylistCurrentIndex(startIndex);
        self->changeViewController(self->m_player->viewController());
    });
}

void KwDivertWebWindowController::changeViewController(KwTavloWindowedSubViewController *controller)
{
    KwWindowController::changeViewController(controller);
    if (controller) {
        // The page is stopped and hidden but not unloaded, so a later call with null can bring it
        // back.
        if (webPage())
            webPage()->triggerAction(QWebEnginePage::Stop);
        if (webview())
            webview()->hide();
    } else if (webview()) {
        webview()->show();
    }
    // The swap itself takes effect on the main queue; the items follow it there.
    QPointer<KwDivertWebWindowController> self(this);
    core::MainQueue::async([self] {
        if (self)
            self->validateToolbarItems();
    });
}

void KwDivertWebWindowController::showViewController(const QString &identifier, QObject *sender)
{
    KwWindowController::showViewController(identifier, sender);
    // The player may be the caller: it goes away once this call has returned.
    if (m_player) {
        // The queued block does nothing but own the player, which is destroyed when the queue lets
        // go of the block; a call made from the player's own code thus returns into a live object.
        // m_player is null from here on, so the next playlist makes a new player.
        std::shared_ptr<KwWebWindowPlayer> dropped(std::move(m_player));
        core::MainQueue::async([dropped] {});
    }
    if (identifier == kWindowedSubViewPortalGrid)
        changeViewController(nullptr);
}

bool KwDivertWebWindowController::isPlayerCurrent() const
{
    // Without the middle test two null view controllers would compare equal, and a player without
    // a view would count as current.
    return m_player && m_player->viewController() && viewController() == m_player->viewController();
}

bool KwDivertWebWindowController::validateToolbarItem(QAction *item) const
{
    // These three items act on the web page, which is hidden while the player has the window.
    if (item && isPlayerCurrent()) {
        const QString identifier = item->objectName();
        if (identifier == kToolbarItemGoBack || identifier == kToolbarItemGoForward
            || identifier == kToolbarItemRefreshStop)
            return false;
    }
    return KwWebWindowController::validateToolbarItem(item);
}
