/*
 * Lets tests see from outside what a web window did with its player and its page. Installing the
 * fake player clears one process-wide record and sets a factory whose players write into it, so
 * the record can still be checked after a window and its player are gone. Page scripts answer
 * asynchronously, and the helper here waits for the result so that a test reads top to bottom.
 */
#pragma once
// Shared pieces of the web window tests: a recording media player for the player seam, page
// evaluation, and the maker's hosts pointed at a fixture on 127.0.0.1.
#include "Shell/KwTavloWindowedSubViewController.h"
#include "TavloSSOProxy/Classes/TavloAPISites.h"
#include "WebTestMain.h"
#include "WebWindows/KwWebWindowController.h"
#include "WebWindows/KwWebWindowSeams.h"
#include "core/UserDefaults.h"
#include "webview/WebPage.h"
#include <QPointer>
#include <QStringList>

namespace wwtest {

// The calls are kept as short texts in the order they came, so a test can compare a whole sequence
// such as "playlist:2", "index:0", "play".
struct PlayerRecord
{
    QStringList calls;
    QList<KwWebWindowPlaylistItem> playlist;
    // Stays -1 until an index inside the playlist is set.
    qint64 index = -1;
    int made = 0;
    int destroyed = 0;
    QPointer<KwTavloWindowedSubViewController> lastView;
};

inline PlayerRecord &players()
{
    static PlayerRecord record;
    return record;
}

class FakePlayer : public KwWebWindowPlayer
{
public:
    FakePlayer(const QString &nibName, QObject *delegateObject, KwTavloWindowedCustomViewControllerDelegate *delegate)
        : m_view(new KwTavloWindowedSubViewController(nibName, delegateObject, delegate))
    {
        players().made++;
        players().lastView = m_view;
    }
    ~FakePlayer() override
    {
        players().destroyed++;
        // If the view was already destroyed elsewhere, the guarded pointer is null and the delete
        // does nothing.
        delete m_view.data();
    }
    KwTavloWindowedSubViewController *viewController() const override { return m_view; }
    void setIsVideoStreaming(bool v) override { players().calls << QStringLiteral("video:%1").arg(v); }
    void setIsLocalMedia(bool v) override { players().calls << QStringLiteral("local:%1").arg(v); }
    void setPlaylist(const QList<KwWebWindowPlaylistItem> &playlist) override
    {
        players().calls << QStringLiteral("playlist:%1").arg(playlist.size());
        players().playlist = playlist;
    }
    void setPlaylistCurrentIndex(qint64 index) override
    {
        players().calls << QStringLiteral("index:%1").arg(index);
        // An index out of range is recorded in calls but leaves the stored index alone: with two
        // items, 1 is stored and 2 is not. The playlist therefore has to be set before the index.
        if (index >= 0 && index < players().playlist.size())
            players().index = index;
    }
    void mediaStreamingPlay(QObject *) override { players().calls << QStringLiteral("play"); }

private:
    QPointer<KwTavloWindowedSubViewController> m_view;
};

inline void installFakePlayer()
{
    // A player left over from an earlier test still counts its destruction in this new record.
    players() = PlayerRecord();
    KwWebWindowPlayer::setFactory([](const QString &nib, QObject *object, KwTavloWindowedCustomViewControllerDelegate *d) {
        return std::make_unique<FakePlayer>(nib, object, d);
    });
}

// The window's page must already have been made, since webPage() is null until then.
inline QVariant eval(KwWebWindowController &window, const QString &script, int timeoutMs = 10000)
{
    struct State
    {
        QVariant result;
        bool done = false;
    };
    // Shared with the callback because the wait may time out first; a late answer then still
    // writes into live memory.
    auto state = std::make_shared<State>();
    window.webPage()->evaluateJavaScript(script, [state](const QVariant &v) {
        state->result = v;
        state->done = true;
    });
    testsupport::waitFor([&] { return state->done; }, timeoutMs);
    // After a timeout this is an invalid QVariant.
    return state->result;
}

// The maker's auth and cloud hosts (production stage) become the fixture, so its pages are
// the maker's own pages and its answers the cloud's.
inline void pointMakerHostsAt(const testsupport::HttpFixture &http)
{
    const QString base = QStringLiteral("http://%1").arg(http.hostAndPort());
    auto &defaults = core::UserDefaults::standard();
    // Both keys get the same base, so one fixture has to answer the auth and the cloud requests.
    defaults.setObject(tavlo::sso::kAuthProductionHostKey, base);
    defaults.setObject(tavlo::sso::kCloudProductionHostKey, base);
}

inline testsupport::HttpFixture::Answer html(const QByteArray &body, const QByteArray &type = "text/html")
{
    testsupport::HttpFixture::Answer answer;
    answer.contentType = type;
    answer.body = body;
    return answer;
}

// A page of the maker's (its origin is the fixture) that records what the application tells it.
inline const QByteArray kRecordingPage = R"(<html><head><title>Recording</title><script>
window.roles = [];
function setUp() {
  window.WebViewJavascriptBridge.registerHandler('handleAppRoleChanged', function (data) { window.roles.push(data.role); });
  window.bridgeUp = true;
}
if (window.WebViewJavascriptBridge && window.WebViewJavascriptBridge.isReady) setUp();
else document.addEventListener('WebViewJavascriptBridgeReady', setUp);
</script></head><body><a id="media" href="/media/clip.mp4">clip</a></body></html>)";

} // namespace wwtest
