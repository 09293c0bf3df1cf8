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
        QPointer<KwDivertWebWindowController> self(this);
        const bool isPage = isTextHtml(url); // waits for the HEAD answer
        if (!self || self->hasLeft())
            return false; // the window was left meanwhile: nothing loads or plays
        if (!isPage) {
            const QVariantMap playlist = handleJustMediaFile(url);
            core::MainQueue::async([self, playlist] {
                if (self)
                    self->playMedia(playlist);
            });
            return false;
        }
    }
    return true;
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
        std::shared_ptr<KwWebWindowPlayer> dropped(std::move(m_player));
        core::MainQueue::async([dropped] {});
    }
    if (identifier == kWindowedSubViewPortalGrid)
        changeViewController(nullptr);
}

bool KwDivertWebWindowController::isPlayerCurrent() const
{
    return m_player && m_player->viewController() && viewController() == m_player->viewController();
}

bool KwDivertWebWindowController::validateToolbarItem(QAction *item) const
{
    if (item && isPlayerCurrent()) {
        const QString identifier = item->objectName();
        if (identifier == kToolbarItemGoBack || identifier == kToolbarItemGoForward
            || identifier == kToolbarItemRefreshStop)
            return false;
    }
    return KwWebWindowController::validateToolbarItem(item);
}
