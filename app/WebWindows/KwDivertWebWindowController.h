#pragma once
// The web window the application opens: a web window that diverts what a page hands over to
// be played instead of loaded, and plays it in an embedded media player sub-view.
//
// Every navigation of the page goes through the diversion rules:
// - "kw-kv-callback:<percent-encoded JSON playlist>": not loaded; the playlist is played;
// - the application's own "tavlo:" links: not loaded; see handleTavloScheme();
// - a movie, audio or "m3u8" link: not loaded at once; a HEAD request (10 s at most) asks in
//   the background whether it is an HTML page, while the page stays usable. An HTML page then
//   loads; anything else (or no answer) is played as a one-item playlist. A newer link, going
//   back or forward, or leaving the window cancels the question;
// - anything else loads.
// The player lives from the first playlist until it leaves through showViewController().
//
// GUI thread only.
#include "WebWindows/KwWebWindowController.h"
#include "WebWindows/KwWebWindowSeams.h"
#include <QList>
#include <QPointer>
#include <QVariant>
#include <memory>
#include <optional>

class QNetworkAccessManager;
class QNetworkReply;

class KwDivertWebWindowController : public KwWebWindowController
{
    Q_OBJECT
public:
    static inline const QString kPlaylistCallbackScheme = QStringLiteral("kw-kv-callback");
    static inline const QString kMediaPlayerNibName = QStringLiteral("KwTavloMediaStreamingViewController");

    explicit KwDivertWebWindowController(QObject *parent = nullptr);
    ~KwDivertWebWindowController() override;

    // Made as the portal makes web windows: url, address-field flag and dismiss block set,
    // then the window loads. The controller ends itself when the window is left.
    static KwDivertWebWindowController *newWebviewWindowController(const QUrl &url, bool isAddressFieldHidden,
                                                                   std::function<void()> dismissBlock);

    // The embedded media player, or null.
    KwWebWindowPlayer *playerViewController() const { return m_player.get(); }

    // The part of `string` after the first occurrence of `scheme`; empty when it does not occur.
    static QString removeScheme(const QString &scheme, const QString &string);
    // The JSON value of a playlist callback URL's text (invalid when it does not parse).
    static QVariant playlistFromCallbackURL(const QString &urlString);
    // Whether a link is media to divert by its name: movie, audio, or a path ending in "m3u8".
    static bool looksLikeMedia(const QUrl &url);

    void playMedia(const QVariant &playlist);
    void showMediaPlayer(const std::optional<QList<KwWebWindowPlaylistItem>> &items);
    void showMediaPlayer(const std::optional<QList<KwWebWindowPlaylistItem>> &items, qint64 startIndex);

    // The base content swap; with a sub-view the page stops loading and is hidden, with none
    // it shows again.
    void changeViewController(KwTavloWindowedSubViewController *controller);
    void showViewController(const QString &identifier, QObject *sender) override;
    bool validateToolbarItem(QAction *item) const override;
    bool decidePolicyForNavigation(const QUrl &url, QWebEnginePage::NavigationType type, bool isMainFrame) override;

    // The time a media link's HEAD request may take.
    static constexpr int kMediaCheckTimeoutMs = 10000;
    // Whether a media link's HEAD request is still unanswered.
    bool isCheckingMediaLink() const { return !m_mediaCheck.isNull(); }

private:
    bool isPlayerCurrent() const;
    void checkMediaLink(const QUrl &url, bool isMainFrame);
    void cancelMediaCheck();
    std::unique_ptr<KwWebWindowPlayer> m_player;
    QNetworkAccessManager *m_network = nullptr;
    QPointer<QNetworkReply> m_mediaCheck;
    // A media link found to be an HTML page: its next main-frame navigation loads.
    QUrl m_checkedPage;
};
