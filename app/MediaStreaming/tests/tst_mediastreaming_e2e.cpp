// The media player against a real receiver on loopback: local files picked in the open panel
// and served to the receiver, the subtitle beside a video, the receiver's start, times and end,
// walking the playlist, the controls, pausing and resuming the capture around playback, the
// start image after it, the back button, and a receiver that goes away during playback.
#include "MediaStreamingTestSupport.h"
#include "Beamwright/KwDeviceController.h"
#include "Quenrel/Pod/Classes/Core/Abathur.h"
#include "Shell/KwSubViewIdentifiers.h"
#include "Shell/KwTavloMainWindowController.h"
#include "TestSupport.h"
#include "ZyScreenService/testing/KitFixture.h"
#include "ZyScreenService/testing/ReceiverFixture.h"
#include "core/Http.h"
#include "core/Log.h"
#include "core/NotificationCenter.h"
#include "core/UserDefaults.h"
#include "ui/Alert.h"
#include "engine/KwAVSessionUtility/KwAVSessionUtility.h"
#include "webview/ScriptBridgeFake.h"
#include <QFile>
#include <QFileDialog>
#include <QImage>
#include <QJsonArray>
#include <QSlider>
#include <QStyle>
#include <QTemporaryDir>
#include <QToolButton>
#include <QtEndian>

using mediatest::RecordingHost;
using Controller = KwTavloMediaStreamingViewController;

namespace {

// A WAV file: 16-bit mono PCM at 8 kHz, `ms` long, a rising ramp.
QByteArray wavBytes(int ms)
{
    // For ms = 100 this gives 800 samples and 1600 data bytes, so 1644 bytes with the 44-byte
    // header; for ms = 300 it gives 2400 samples and 4844 bytes. The product is 32-bit unsigned,
    // so ms has to stay below about 536,000.
    const quint32 rate = 8000, samples = rate * quint32(ms) / 1000, dataSize = samples * 2;
    QByteArray out;
    // WAV numbers are little-endian. Each value is converted first and then appended as raw bytes,
    // so the output is the same on a big-endian host.
    auto u32 = [&out](quint32 v) { v = qToLittleEndian(v); out.append(reinterpret_cast<const char *>(&v), 4); };
    auto u16 = [&out](quint16 v) { v = qToLittleEndian(v); out.append(reinterpret_cast<const char *>(&v), 2); };
    out.append("RIFF");
    // The RIFF size leaves out its own 8 bytes of tag and length: 44 header bytes - 8 = 36, plus
    // the data.
    u32(36 + dataSize);
    out.append("WAVEfmt ");
    // Length of the format block that follows: 2 + 2 + 4 + 4 + 2 + 2 = 16 bytes. Adding a field
    // means changing this and the 36 above.
    u32(16);
    u16(1);          // PCM
    u16(1);          // mono
    u32(rate);
    u32(rate * 2);   // bytes a second
    u16(2);          // block size
    u16(16);         // bits a sample
    out.append("data");
    u32(dataSize);
    // The ramp repeats after 200 samples, from -30000 up to 199 * 300 - 30000 = 29700. The
    // subtraction wraps in unsigned arithmetic, and the cast to qint16 brings the negative value
    // back.
    for (quint32 i = 0; i < samples; ++i)
        u16(quint16(qint16((i % 200) * 300 - 30000)));
    return out;
}

// A screen source with a fixed grey picture, so the capture session runs without a display.
class FixedPictureProvider : public KwImageDataProvider
{
public:
    // Gives no picture until a device has been set. The frame is made on the first call after
    // that, and the same buffer is handed out from then on, so callers must not draw into it.
    KwPixelBufferRef getCurrentImage() override
    {
        if (!m_device)
            return nullptr;
        if (!m_frame) {
            m_frame = KwPixelBuffer::create(64, 48);
            // Filled row by row through row(y), so the result doesn't depend on rows lying back to
            // back in memory.
            for (int y = 0; y < 48; ++y)
                std::fill_n(reinterpret_cast<std::uint32_t *>(m_frame->row(y)), 64, 0xFF808080u);
        }
        return m_frame;
    }
    qint64 width() const override { return 64; }
    // Size changes are ignored, because the reported 64 x 48 has to match the buffer made in
    // getCurrentImage().
    void setWidth(qint64) override {}
    qint64 height() const override { return 48; }
    void setHeight(qint64) override {}
    double videoCaptureFPS() const override { return m_fps; }
    void setVideoCaptureFPS(double fps) override { m_fps = fps; }
    std::optional<AbstractCaptureDevice> activeVideoDevice() const override { return m_device; }
    void setActiveVideoDevice(const std::optional<AbstractCaptureDevice> &device) override { m_device = device; }

private:
    KwPixelBufferRef m_frame;
    std::optional<AbstractCaptureDevice> m_device;
    double m_fps = 0;
};

// No receiver for the capture session: it runs, but hands its frames to nobody.
class NoReceivers : public KwAVSessionTransmitterSource
{
public:
    // With no transmitter and no list of heads, the session can be started, paused and resumed
    // without touching the receiver the player is talking to.
    KwAVSessionReceiverPtr transmitter() override { return nullptr; }
    std::optional<std::vector<KwAVSessionHead>> hydra() override { return std::nullopt; }
    // The observer is dropped and the answer is false, so there is nothing for the remove call to
    // undo.
    bool addScreenPositionObserver(std::function<void()>) override { return false; }
    void removeScreenPositionObserver() override {}
};

} // namespace

// The receivers, the connection and the files are made once for the whole run, while the player
// and its host are new for each test. Receiver records are therefore compared with counts taken
// within a test, while m_posted, the alerts and the host's lists start out empty.
class TestMediaStreamingE2E : public QObject
{
    Q_OBJECT

    std::unique_ptr<ReceiverFixture> m_rx;
    std::unique_ptr<testsupport::HttpFixture> m_http; // the home site: the portal asks it
    std::shared_ptr<ui::ScriptedAlertPresenter> m_alerts;
    // Receiver numbers as returned by start(); a negative value means not started. The helpers
    // below use m_room unless told otherwise.
    int m_room = -1;
    int m_coded = -1; // a receiver that asks for its join code
    KwDevicePtr m_device;
    QTemporaryDir m_files;
    // Declared before m_player because the player holds a raw pointer to it: members are destroyed
    // in reverse order, so the player goes first.
    std::unique_ptr<RecordingHost> m_host;
    std::unique_ptr<Controller> m_player;
    QStringList m_posted; // "pauseDisplay" / "resumeDisplay" posted by the player
    QList<core::ObserverToken> m_tokens;

    QString file(const QString &name) const { return m_files.filePath(name); }

    // A failed QVERIFY returns from this helper only; the caller runs on, though the test is
    // already marked as failed. The same holds for playAt() and ensureConnected(). The file is
    // closed, and so flushed, when f goes out of scope.
    void writeFile(const QString &name, const QByteArray &bytes)
    {
        QFile f(file(name));
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(bytes);
    }

    // Counts the requests of one kind that the receiver has recorded. Earlier tests may have added
    // to them, so take the count before an action and compare the difference.
    int count(const QString &kind, int receiver = -1) const
    {
        return m_rx->records(receiver < 0 ? m_room : receiver, kind).size();
    }
    // With no such record the result is an empty object, so a lookup in it gives an undefined
    // value and a comparison fails instead of crashing.
    QJsonObject lastParams(const QString &kind) const
    {
        const auto all = m_rx->records(m_room, kind);
        return all.isEmpty() ? QJsonObject() : all.last().value("params").toObject();
    }
    // QUrl::fileName() decodes percent escapes, so "Morning%20Song.wav" compares equal to the name
    // on disk.
    QString lastPlayedName() const
    {
        return QUrl(lastParams("media.play").value("url").toString()).fileName();
    }
    // Whether the button shows that standard symbol.
    static bool shows(QToolButton *button, QStyle::StandardPixmap symbol)
    {
        // QIcon has no equality operator, so both icons are rendered at the button's own icon size
        // and compared as images.
        const QSize size = button->iconSize();
        return button->icon().pixmap(size).toImage() == button->style()->standardIcon(symbol).pixmap(size).toImage();
    }
    // Makes the receiver send a notification to the player. True only means the receiver took the
    // command; the player handles the message later, so follow this with a QTRY_ check on its
    // state.
    bool notify(const QString &method, const QJsonObject &params = {})
    {
        return m_rx->command(m_room, {{"cmd", "notify"}, {"method", method}, {"params", params}}).value("ok").toBool();
    }

    static QByteArray fetch(const QUrl &url)
    {
        QByteArray body;
        bool answered = false;
        core::HttpRequest request;
        request.url = url;
        core::Http::send(request, [&](const core::HttpResponse &r) {
            body = r.body;
            answered = true;
        });
        // Runs the event loop while waiting. After 10 seconds without an answer the result is
        // empty, so the caller's comparison fails rather than hanging.
        if (!QTest::qWaitFor([&] { return answered; }, 10000))
            return {};
        return body;
    }

    // The names must be among the files written in initTestCase(); nothing here checks that they
    // exist.
    Controller::Playlist localFiles(const QStringList &names)
    {
        Controller::Playlist list;
        for (const QString &n : names)
            list << mediatest::item(QUrl::fromLocalFile(file(n)));
        return list;
    }

    // Plays item `index` of a local playlist and waits until the receiver was told to.
    void playAt(const Controller::Playlist &list, int index)
    {
        // Taken before the player is touched, so a play request that goes out early still counts
        // as the new one.
        const int before = count("media.play");
        m_player->setPlaylist(list);
        // The index refers to the list just set, so it has to come second.
        m_player->setPlaylistCurrentIndex(std::size_t(index));
        m_player->viewWillAppear(); // takes the transmitter and plays the current item
        QTRY_COMPARE(count("media.play"), before + 1);
        QCOMPARE(lastPlayedName(), list.at(index)->mediaURL().fileName());
    }

    // Keeps a live connection to Media Room and otherwise finds and connects to it again. This
    // lets a test drop the receiver or connect to Coded Room without disturbing the next one.
    void ensureConnected()
    {
        KwDeviceController &dc = KwDeviceController::sharedDeviceController();
        if (dc.connectedDevice() && dc.connectedDevice()->isEqual(*m_device) && dc.transmitter()
            && dc.transmitter()->session())
            return;
        // Discovery hands back a new device, so m_device is replaced and later isEqual() checks
        // use the current one.
        m_device = kitfixture::discover(QStringLiteral("Media Room"));
        QVERIFY(m_device);
        QVERIFY(kitfixture::connectTo(m_device));
    }

private slots:
    void initTestCase()
    {
        // Installed before anything connects, so alerts raised during the run are recorded and
        // answered from the script instead of waiting for a user.
        m_alerts = std::make_shared<ui::ScriptedAlertPresenter>();
        ui::AlertPresenter::setCurrent(m_alerts);
        // Every service host the main window's portal may ask stays on loopback.
        m_http = std::make_unique<testsupport::HttpFixture>();
        // Must be set before backButtonStopsOnlyInTheMainWindow() creates a main window.
        core::UserDefaults::standard().setString(QStringLiteral("TavloSSOProxy.HomeProductionHost"),
                                                 QStringLiteral("http://") + m_http->hostAndPort());
        m_rx = std::make_unique<ReceiverFixture>();
        m_room = m_rx->start({{"name", "Media Room"}, {"hostName", "media-room"}, {"audio", false}});
        QVERIFY2(m_room >= 0, qPrintable(m_rx->lastError()));
        m_coded = m_rx->start({{"name", "Coded Room"}, {"passcode", "1234"}, {"audio", false}});
        QVERIFY2(m_coded >= 0, qPrintable(m_rx->lastError()));
        // Set after both receivers have started and before the first discover(), which looks the
        // rooms up by name.
        kitfixture::useDiscovery(kitfixture::quickLoopbackDiscovery(*m_rx), true);
        m_device = kitfixture::discover(QStringLiteral("Media Room"));
        QVERIFY(m_device);
        QVERIFY(kitfixture::connectTo(m_device));

        // The space in the name checks that the served address is escaped and decoded correctly.
        writeFile("Morning Song.wav", wavBytes(300));
        for (const char *n : {"a.wav", "b.wav", "c.wav"})
            writeFile(n, wavBytes(100));
        // Not a real video: the tests only compare the served bytes with these.
        writeFile("film.mp4", QByteArray(4096, 'v'));
        // Shares the base name "film" with the video, which is what lets the player find it as the
        // subtitle.
        writeFile("film.srt", "1\n00:00:01,000 --> 00:00:02,000\nHello\n");

        auto &center = core::NotificationCenter::defaultCenter();
        for (const QString &name : {QStringLiteral("pauseDisplay"), QStringLiteral("resumeDisplay")}) {
            // The name is captured by value because the observer outlives the loop. The sender is
            // compared with the player that exists when the notification arrives, so posts from
            // the main window's player or another sender are left out.
            m_tokens << center.addObserver(name, nullptr, nullptr, [this, name](const core::Notification &n) {
                if (m_player && n.object == m_player.get())
                    m_posted << name;
            });
        }
    }

    void cleanupTestCase()
    {
        // The observers capture this object, so they have to be removed before it is destroyed.
        for (auto token : std::as_const(m_tokens))
            core::NotificationCenter::defaultCenter().removeObserver(token);
        m_player.reset();
        // The session is shared by the whole process. A mirroring test that fails midway returns
        // before its own clean-up, so the same three steps are repeated here.
        KwAVSessionUtility::sharedInstance().stopCapture();
        KwAVSessionUtility::sharedInstance().setTransmitterSource(nullptr);
        KwAVSessionUtility::sharedInstance().setProviderFactory(nullptr);
        ui::AlertPresenter::setCurrent(nullptr);
    }

    void init()
    {
        // Comes before the player is made, since most tests play at once and expect a live
        // transmitter.
        ensureConnected();
        m_host = std::make_unique<RecordingHost>();
        // One host object fills both roles the constructor asks for, so m_host->shown and
        // m_host->indicators record what the player asks of either.
        m_player = std::make_unique<Controller>(m_host.get(), m_host.get());
        // The default for most tests; those playing a web address switch it off again.
        m_player->setIsLocalMedia(true);
        m_posted.clear();
        m_alerts->clear();
    }

    void cleanup()
    {
        // Leaves the receiver idle for the next test. After a drop there may be no transmitter,
        // and then there is nothing to stop.
        if (auto t = KwDeviceController::sharedDeviceController().transmitter()) {
            bool stopped = false;
            t->stopPlayingMedia([&stopped](const QUrl &, const core::OptionalError &) { stopped = true; });
            QTRY_VERIFY(stopped);
        }
        QTest::qWait(20); // the player's own queued work
        // The player goes before the host it points to.
        m_player.reset();
        m_host.reset();
    }

    // The audio player shown without an item asks for a file of the receiver's audio types;
    // the chosen file is served to the receiver under a token address.
    void localAudioFileChosenInThePanel()
    {
        m_player->setIsVideoStreaming(false);
        // With no playlist set, appearing opens the file panel instead of playing.
        m_player->viewWillAppear();
        QTRY_VERIFY(m_player->openPanel());
        QFileDialog *panel = m_player->openPanel();
        QCOMPARE(panel->nameFilters(), QStringList{"Audio (*.mp3 *.aac *.wav)"});
        const int before = count("media.play");
        mediatest::choose(panel, file("Morning Song.wav"));
        QTRY_COMPARE(count("media.play"), before + 1);
        const QJsonObject params = lastParams("media.play");
        QCOMPARE(params.value("kind").toString(), QStringLiteral("audio"));
        // isNull() is true only for an explicit JSON null; a missing key gives an undefined value.
        // The player must therefore send the subtitle key even when there is none.
        QVERIFY(params.value("subtitle").isNull());
        const QUrl url(params.value("url").toString());
        QCOMPARE(url.scheme(), QStringLiteral("http"));
        QCOMPARE(url.fileName(), QStringLiteral("Morning Song.wav"));
        // Fetches the address just as a receiver would, so this covers the local file server as
        // well as the request.
        QCOMPARE(fetch(url), wavBytes(300));
        QCOMPARE(m_player->playlist().size(), 1);
        QCOMPARE(m_player->playlistCurrentIndex(), std::size_t(0));
        QCOMPARE(m_player->currentPlayingObject()->mediaURL(), QUrl::fromLocalFile(file("Morning Song.wav")));
        QCOMPARE(m_player->displayString(), QStringLiteral("Morning Song.wav"));
        // With a single item there is nowhere to go, so the next button is hidden;
        // playlistWalksOn() checks the opposite with three items.
        QVERIFY(m_player->playNextBtn()->isHidden());
        QVERIFY(m_player->hasDisconnectAction());
        // The wireless display was started for media.
        QCOMPARE(lastParams("display.start").value("kind").toString(), QStringLiteral("media"));
    }

    // A local player shown again with an item plays it again.
    void localPlayerShownAgainPlaysItsItem()
    {
        m_player->setIsVideoStreaming(false);
        const auto list = localFiles({"a.wav"});
        playAt(list, 0);
        const int before = count("media.play");
        // playAt() has already made the player appear once. This second call finds an item in
        // place, so it plays again and opens no panel.
        m_player->viewWillAppear();
        QTRY_COMPARE(count("media.play"), before + 1);
        QVERIFY(!m_player->openPanel());
    }

    void videoPlaysWithTheSubtitleBesideIt()
    {
        m_player->setIsVideoStreaming(true);
        playAt(localFiles({"film.mp4"}), 0);
        const QJsonObject params = lastParams("media.play");
        QCOMPARE(params.value("kind").toString(), QStringLiteral("video"));
        const QUrl subtitle(params.value("subtitle").toString());
        QCOMPARE(subtitle.fileName(), QStringLiteral("film.srt"));
        // Both addresses are fetched, because the subtitle and the video are served separately.
        QCOMPARE(fetch(subtitle), QByteArray("1\n00:00:01,000 --> 00:00:02,000\nHello\n"));
        QCOMPARE(fetch(QUrl(params.value("url").toString())), QByteArray(4096, 'v'));
    }

    // Start pauses mirroring; the times follow the receiver; a full elapsed time resets the
    // display a second later.
    void receiverReportsStartAndTimes()
    {
        m_player->setIsVideoStreaming(false);
        const auto list = localFiles({"Morning Song.wav"});
        playAt(list, 0);
        // The url in the notification is not the one being played; the player reacts to it all the
        // same.
        QVERIFY(notify("media.started", {{"url", "x"}}));
        QTRY_COMPARE(m_player->isPlaying(), 1);
        QCOMPARE(m_player->isPaused(), 0);
        QCOMPARE(m_posted, QStringList{"pauseDisplay"});
        QVERIFY(notify("media.total", {{"seconds", 120}}));
        QTRY_COMPARE(m_player->videoTotalTime(), qint64(120));
        QVERIFY(notify("media.elapsed", {{"seconds", 0}})); // ignored
        QVERIFY(notify("media.elapsed", {{"seconds", 60}}));
        QTRY_COMPARE(m_player->videoPlayTime(), qint64(60));
        // The slider counts in seconds: its range is the total time and its value the elapsed
        // time.
        QCOMPARE(m_player->slider()->maximum(), 120);
        QCOMPARE(m_player->slider()->value(), 60);
        QCOMPARE(m_player->findChild<QLabel *>("videoPlayTime")->text(), QStringLiteral("1:00"));
        QCOMPARE(m_player->findChild<QLabel *>("videoTotalTime")->text(), QStringLiteral("2:00"));
        m_player->resize(1000, 600);
        mediatest::screenshot(m_player.get(), QStringLiteral("media-player-playing"));

        // Created before the full elapsed time is reported, so the one-second reset timer started
        // by that report runs on the driven clock.
        testsupport::ClockDriver clock;
        QVERIFY(notify("media.elapsed", {{"seconds", 120}}));
        QTRY_COMPARE(m_player->videoPlayTime(), qint64(120));
        // 900 ms is still short of the second, so the time stays at 120. The next 200 ms make 1100
        // ms and the reset fires. Only the times are cleared; the title stays.
        clock.advance(std::chrono::milliseconds(900), std::chrono::milliseconds(100));
        QCOMPARE(m_player->videoPlayTime(), qint64(120));
        clock.advance(std::chrono::milliseconds(200), std::chrono::milliseconds(100));
        QTRY_COMPARE(m_player->videoPlayTime(), qint64(0));
        QCOMPARE(m_player->videoTotalTime(), qint64(0));
        QCOMPARE(m_player->displayString(), QStringLiteral("Morning Song.wav"));
    }

    void playlistWalksOn_data()
    {
        QTest::addColumn<int>("start");
        QTest::addColumn<QString>("how"); // "end", "next", "previous"
        QTest::addColumn<int>("repeat");
        QTest::addColumn<QString>("then"); // the file played next, or "" for a stop
        // Row 0 is A, 1 is B and 2 is C. Only the end of an item looks at repeat: from C it stops
        // with repeat 0 and goes to A with repeat 1, while the buttons wrap round even with repeat
        // 0.
        QTest::newRow("end of A plays B") << 0 << "end" << 0 << "b.wav";
        QTest::newRow("end of C without repeat stops") << 2 << "end" << 0 << "";
        QTest::newRow("end of C with repeat plays A") << 2 << "end" << 1 << "a.wav";
        QTest::newRow("next from C plays A") << 2 << "next" << 0 << "a.wav";
        QTest::newRow("next from A plays B") << 0 << "next" << 0 << "b.wav";
        QTest::newRow("previous from A plays C") << 0 << "previous" << 0 << "c.wav";
        QTest::newRow("previous from B plays A") << 1 << "previous" << 0 << "a.wav";
    }
    void playlistWalksOn()
    {
        QFETCH(int, start);
        QFETCH(QString, how);
        QFETCH(int, repeat);
        QFETCH(QString, then);
        m_player->setIsVideoStreaming(false);
        m_player->setIsRepeat(repeat);
        const auto list = localFiles({"a.wav", "b.wav", "c.wav"});
        playAt(list, start);
        QVERIFY(!m_player->playNextBtn()->isHidden());
        // Read after playAt(), so its own play request is not counted below.
        const int plays = count("media.play"), stops = count("media.stop"), images = count("image.show");
        if (how == QLatin1String("end"))
            QVERIFY(notify("media.ended", {{"url", "x"}}));
        else if (how == QLatin1String("next"))
            m_player->playNextBtn()->click();
        else
            m_player->playPrevBtn()->click();
        if (then.isEmpty()) {
            // Stopped; mirroring was not running, so the receiver shows the start image.
            QTRY_COMPARE(count("image.show"), images + 1);
            // Checked without waiting: the stop has to reach the receiver before the start image
            // does.
            QCOMPARE(count("media.stop"), stops + 1);
            QCOMPARE(count("media.play"), plays);
            QCOMPARE(m_player->isPlaying(), 0);
            // A stopped player reports paused as 1, not 0.
            QCOMPARE(m_player->isPaused(), 1);
            QVERIFY(!m_player->hasDisconnectAction());
            // The picture travels as base64 text inside the JSON, so it is decoded back to JPEG
            // before its size is checked.
            const QImage shown = QImage::fromData(QByteArray::fromBase64(lastParams("image.show").value("jpeg").toString().toLatin1()), "JPEG");
            QCOMPARE(shown.size(), QSize(1280, 720)); // the built-in start image
        } else {
            QTRY_COMPARE(count("media.play"), plays + 1);
            QCOMPARE(lastPlayedName(), then);
            // A playing item is stopped before the next one starts.
            QCOMPARE(count("media.stop"), how == QLatin1String("end") ? stops : stops + 1);
        }
        // Leaves time for an unwanted second play request to show up before the final count.
        QTest::qWait(50);
        QCOMPARE(count("media.play"), then.isEmpty() ? plays : plays + 1);
    }

    void endWithAnErrorShowsItAndMovesOn()
    {
        m_player->setIsVideoStreaming(false);
        playAt(localFiles({"a.wav", "b.wav"}), 0);
        const int plays = count("media.play");
        // Unlike the cancel code in the next test, an ordinary error code shows the message to the
        // user and the playlist carries on.
        QVERIFY(notify("media.ended", {{"url", "x"}, {"error", QJsonObject{{"code", 5}, {"message", "Cannot decode the file"}}}}));
        QTRY_COMPARE(count("media.play"), plays + 1);
        QCOMPARE(lastPlayedName(), QStringLiteral("b.wav"));
        QCOMPARE(m_host->indicators, QStringList{"Cannot decode the file"});
    }

    // The user-cancelled code stops quietly and plays nothing more.
    void endCancelledStopsQuietly()
    {
        m_player->setIsVideoStreaming(false);
        playAt(localFiles({"a.wav", "b.wav"}), 0);
        // Brings isPlaying() to 1 first, so the later fall to 0 really comes from the cancelled
        // end.
        QVERIFY(notify("media.started", {{"url", "x"}}));
        QTRY_COMPARE(m_player->isPlaying(), 1);
        const int plays = count("media.play"), stops = count("media.stop");
        QVERIFY(notify("media.ended", {{"url", "x"}, {"error", QJsonObject{{"code", 3072}, {"message", "cancelled"}}}}));
        QTRY_COMPARE(count("media.stop"), stops + 1);
        QTRY_COMPARE(m_player->isPlaying(), 0);
        QCOMPARE(m_player->isPaused(), 1);
        // b.wav is still waiting in the list, so a wrong step onward would show up here as an
        // extra play.
        QTest::qWait(50);
        QCOMPARE(count("media.play"), plays);
        QVERIFY(m_host->indicators.isEmpty());
        QVERIFY(!m_player->hasDisconnectAction());
    }

    void controlsReachTheReceiver()
    {
        m_player->setIsVideoStreaming(false);
        playAt(localFiles({"Morning Song.wav"}), 0);
        QVERIFY(notify("media.started", {{"url", "x"}}));
        QTRY_COMPARE(m_player->isPlaying(), 1);

        // Has to exist before the first click to catch the lines the player logs.
        core::ConsoleCapture console;
        QToolButton *toggle = m_player->playPauseButton();
        QVERIFY(shows(toggle, QStyle::SP_MediaPause)); // playing: it offers to pause
        toggle->click(); // playing: pause
        // These pause, resume, volume and seek counts are absolute, not differences, so an earlier
        // test that sends one of these requests to Media Room would upset them.
        QTRY_COMPARE(count("media.pause"), 1);
        // Checked means paused. The click flips the button first, so pausing logs 1 and resuming
        // logs 0.
        QVERIFY(toggle->isChecked());
        QVERIFY(shows(toggle, QStyle::SP_MediaPlay)); // paused: it offers to play on
        toggle->click(); // paused: resume
        QTRY_COMPARE(count("media.resume"), 1);
        QVERIFY(!toggle->isChecked());
        QVERIFY(shows(toggle, QStyle::SP_MediaPause));
        QVERIFY(console.contains("[button.value boolValue]:1"));
        QVERIFY(console.contains("[button.value boolValue]:0"));
        // Paused, then the receiver starts (the next item): playing again, offering the pause.
        toggle->click();
        QTRY_COMPARE(count("media.pause"), 2);
        QVERIFY(shows(toggle, QStyle::SP_MediaPlay));
        QVERIFY(notify("media.started", {{"url", "x"}}));
        QTRY_VERIFY(!toggle->isChecked());
        QVERIFY(shows(toggle, QStyle::SP_MediaPause));

        m_player->findChild<QPushButton *>("mediaStreamingVolumeUp")->click();
        m_player->findChild<QPushButton *>("mediaStreamingVolumeDown")->click();
        QTRY_COMPARE(count("media.volume"), 2);
        // The records keep the order of arrival, so the first is the volume up (+1) and the second
        // the volume down (-1).
        const auto volumes = m_rx->records(m_room, "media.volume");
        QCOMPARE(volumes.at(0).value("params").toObject().value("step").toInt(), 1);
        QCOMPARE(volumes.at(1).value("params").toObject().value("step").toInt(), -1);

        QVERIFY(notify("media.total", {{"seconds", 300}}));
        // Wait for the range first: setValue() clamps to the maximum, so 42 would not hold on a
        // shorter range.
        QTRY_COMPARE(m_player->slider()->maximum(), 300);
        m_player->slider()->setValue(42);
        m_player->sliderClicked(m_player->slider());
        QTRY_COMPARE(count("media.seek"), 1);
        QCOMPARE(lastParams("media.seek").value("seconds").toDouble(), 42.0);
        // A click on the bar seeks to the clicked point, not one page step on.
        QSlider *slider = m_player->slider();
        // The click needs real geometry, so the player is given a size and shown before the
        // slider's width is read.
        m_player->resize(800, 500);
        m_player->show();
        QVERIFY(QTest::qWaitForWindowExposed(m_player.get()));
        QTest::mouseClick(slider, Qt::LeftButton, {}, QPoint(slider->width() * 3 / 4, slider->height() / 2));
        QTRY_COMPARE(count("media.seek"), 2);
        const double clicked = lastParams("media.seek").value("seconds").toDouble();
        // Three quarters of 300 seconds is 225. The 20 seconds of slack cover the handle's width
        // and rounding, while one default page step of 10 from 42 would land near 52.
        QVERIFY2(qAbs(clicked - 225) <= 20, qPrintable(QString::number(clicked)));

        const int stops = count("media.stop");
        m_player->findChild<QPushButton *>("mediaStreamingStop")->click();
        QTRY_COMPARE(count("media.stop"), stops + 1);
        QTRY_COMPARE(m_player->isPlaying(), 0);
    }

    // Nothing playing: the toggle plays the current item.
    void toggleWithNothingPlayingPlays()
    {
        m_player->setIsVideoStreaming(false);
        playAt(localFiles({"a.wav"}), 0);
        bool stopped = false;
        // Stopped through the transmitter, not the player's stop button, so the player has to work
        // out from the connection that nothing is playing.
        KwDeviceController::sharedDeviceController().transmitter()->stopPlayingMedia(
            [&stopped](const QUrl &, const core::OptionalError &) { stopped = true; });
        QTRY_VERIFY(stopped);
        QToolButton *toggle = m_player->playPauseButton();
        // Puts the button in its paused look without a click. The click then unchecks it and logs
        // 0, which with an item loaded would mean resume; here it has to play instead.
        toggle->setChecked(true);
        const int plays = count("media.play"), pauses = count("media.pause"), resumes = count("media.resume");
        core::ConsoleCapture console;
        toggle->click();
        QTRY_COMPARE(count("media.play"), plays + 1);
        QCOMPARE(lastPlayedName(), QStringLiteral("a.wav"));
        QVERIFY(!toggle->isChecked());
        QVERIFY(console.contains("[button.value boolValue]:0"));
        QCOMPARE(count("media.pause"), pauses);
        QCOMPARE(count("media.resume"), resumes);
    }

    // A file chosen while another plays: the receiver stops the first, then plays the new one,
    // which is the whole playlist now.
    void fileChosenWhileAnotherPlays()
    {
        m_player->setIsVideoStreaming(false);
        playAt(localFiles({"a.wav", "b.wav"}), 0);
        QVERIFY(notify("media.started", {{"url", "x"}}));
        QTRY_COMPARE(m_player->isPlaying(), 1);
        const int plays = count("media.play"), stops = count("media.stop");
        m_player->mediaStreamingOpenFile(m_player.get());
        QTRY_VERIFY(m_player->openPanel());
        mediatest::choose(m_player->openPanel(), file("c.wav"));
        QTRY_COMPARE(count("media.play"), plays + 1);
        // One stop for a.wav. The loop below then checks that it went out before the new play,
        // which the counts alone can't show.
        QCOMPARE(count("media.stop"), stops + 1);
        const auto all = m_rx->records(m_room, QString());
        // Ends up holding the positions of the last stop and the last play among the records of
        // all kinds. The local playAt hides the method of that name for the rest of this function.
        qsizetype stopAt = -1, playAt = -1;
        for (qsizetype i = 0; i < all.size(); ++i) {
            const QString kind = all.at(i).value("kind").toString();
            if (kind == QLatin1String("media.stop"))
                stopAt = i;
            else if (kind == QLatin1String("media.play"))
                playAt = i;
        }
        QVERIFY2(stopAt >= 0 && playAt > stopAt, "the stop goes out before the new play");
        QCOMPARE(lastPlayedName(), QStringLiteral("c.wav"));
        QCOMPARE(m_player->playlist().size(), 1);
        QCOMPARE(m_player->displayString(), QStringLiteral("c.wav"));
        QVERIFY(m_player->playNextBtn()->isHidden());
    }

    // A web item: its page is looked up, and the stream found plays on the receiver as it is
    // (no local file server, no subtitle). A page that names a local file plays nothing, and
    // the file is not served.
    void webItemPlaysTheSourceFound()
    {
        m_player->setIsVideoStreaming(true);
        m_player->setIsLocalMedia(false);
        auto page = webview::ScriptBridgeFake::create(Abathur::offlinePageBaseURL());
        // Must be in place before viewWillAppear(), which starts the lookup of the page.
        m_player->setSrcExtractor(Abathur::createWithWKBridge(page, page, Quillo_Sites::production));
        const auto list = mediatest::webPlaylist({"http://p/a", "http://p/b"});
        m_player->setPlaylist(list);
        m_player->setPlaylistCurrentIndex(0);
        const int plays = count("media.play");
        m_player->viewWillAppear();
        QVERIFY(testsupport::waitFor([&] { return page->pageCalls("getMedia").size() >= 1; }));
        QCOMPARE(page->pageCalls("getMedia").last().data.toMap().value("page").toString(), QStringLiteral("http://p/a"));
        // Answers the latest call to the page of any kind, so getMedia must be the last call made
        // at this point.
        QVERIFY(page->answer(int(page->pageCalls().size()) - 1,
                             QVariantMap{{"playlist", QVariantList{QVariantMap{{"src", "http://127.0.0.1:9/a.mp4"}}}}}));
        QTRY_COMPARE(count("media.play"), plays + 1);
        // Compared in full, not by file name: the address found goes to the receiver unchanged,
        // not through the local file server.
        QCOMPARE(lastParams("media.play").value("url").toString(), QStringLiteral("http://127.0.0.1:9/a.mp4"));
        QCOMPARE(lastParams("media.play").value("kind").toString(), QStringLiteral("video"));
        QVERIFY(lastParams("media.play").value("subtitle").isNull());
        QCOMPARE(m_host->indicators, QStringList{"Loading"});

        // The next item's page answers with a file of this computer.
        const QUrl local = QUrl::fromLocalFile(file("film.mp4"));
        // Counted before the click, so the wait below can't be satisfied by the first item's
        // lookup.
        const int calls = int(page->pageCalls("getMedia").size());
        m_player->playNextBtn()->click();
        QVERIFY(testsupport::waitFor([&] { return page->pageCalls("getMedia").size() > calls; }));
        QVERIFY(page->answer(int(page->pageCalls().size()) - 1,
                             QVariantMap{{"playlist", QVariantList{QVariantMap{{"src", local.toString()}}}}}));
        // Both lookups show "Loading"; the refused file then adds the error.
        QTRY_COMPARE(m_host->indicators, (QStringList{"Loading", "Loading", "Cannot get media source"}));
        QTest::qWait(100);
        QCOMPARE(count("media.play"), plays + 1);
    }

    // Mirroring that ran unpaused is paused while the receiver plays and resumed after.
    void mirroringPausedAndResumedAroundPlayback()
    {
        KwAVSessionUtility &session = KwAVSessionUtility::sharedInstance();
        // The source and the provider factory must be set before startCapture(), which needs both.
        session.setTransmitterSource(std::make_shared<NoReceivers>());
        session.setProviderFactory([](const AbstractCaptureDevice &) { return std::make_shared<FixedPictureProvider>(); });
        session.startCapture(AbstractCaptureDevice(kCaptureDeviceMainDisplay, 1, kCaptureDeviceMainDisplay));
        QVERIFY(session.isRunning());
        QVERIFY(!KwAVSessionUtility::isPaused());

        m_player->setIsVideoStreaming(false);
        const auto list = localFiles({"a.wav"});
        m_player->setPlaylist(list);
        m_player->setPlaylistCurrentIndex(0);
        const int plays = count("media.play");
        m_player->viewWillAppear(); // mirroring not paused; plays the item
        QTRY_COMPARE(count("media.play"), plays + 1);
        // This records whether mirroring was paused when the player appeared, and decides at the
        // end whether to resume it or leave it alone.
        QVERIFY(!m_player->isMirrorPaused());
        QVERIFY(notify("media.started", {{"url", "x"}}));
        QTRY_VERIFY(KwAVSessionUtility::isPaused());
        const int images = count("image.show");
        QVERIFY(notify("media.ended", {{"url", "x"}}));
        QTRY_VERIFY(!KwAVSessionUtility::isPaused());
        QCOMPARE(m_posted, (QStringList{"pauseDisplay", "resumeDisplay"}));
        QTest::qWait(50);
        // Mirroring is back on the receiver, so no start image may cover it.
        QCOMPARE(count("image.show"), images);

        // Paused before the player appeared: left paused, and the start image is shown.
        m_posted.clear();
        // Paused by the session itself, before the player appears again, so the player must treat
        // the pause as not its own.
        session.pauseDisplay();
        QVERIFY(KwAVSessionUtility::isPaused());
        m_player->viewWillAppear();
        QTRY_COMPARE(count("media.play"), plays + 2);
        QVERIFY(m_player->isMirrorPaused());
        QVERIFY(notify("media.started", {{"url", "x"}}));
        QTRY_COMPARE(m_player->isPlaying(), 1);
        QVERIFY(notify("media.ended", {{"url", "x"}}));
        QTRY_COMPARE(count("image.show"), images + 1);
        QVERIFY(KwAVSessionUtility::isPaused());
        // The player posts neither a pause nor a resume, as the pause isn't its to undo.
        QVERIFY(m_posted.isEmpty());

        // The session outlives this test, so it is put back: later tests expect no mirroring to be
        // running.
        session.stopCapture();
        session.setTransmitterSource(nullptr);
        session.setProviderFactory(nullptr);
    }

    // In the main window the back button stops playback; in a web window it only leaves.
    void backButtonStopsOnlyInTheMainWindow()
    {
        // A web window's player, playing a stream.
        m_player->setIsVideoStreaming(true);
        m_player->setIsLocalMedia(false);
        // The address is a stream already, so it is played without any page lookup.
        playAt({mediatest::item(QUrl(QStringLiteral("http://127.0.0.1:9/film.mp4")), QUrl("http://p/film"), "Film")}, 0);
        int stops = count("media.stop");
        m_player->findChild<QPushButton *>("backButtonClicked")->click();
        QCOMPARE(m_host->shown, QStringList{kWindowedSubViewPortalGrid});
        QTest::qWait(100);
        QCOMPARE(count("media.stop"), stops);
        // Leaving empties the player even though the receiver plays on.
        QVERIFY(m_player->playlist().isEmpty());
        QVERIFY(!m_player->currentPlayingObject());

        // The main window's player.
        KwTavloMainWindowController main;
        auto *player = new Controller(&main, &main, main.windowTargetView());
        player->setIsVideoStreaming(false);
        player->setIsLocalMedia(true);
        // Entered before the view is shown, so that showViewController() brings up this player,
        // which the test can drive.
        main.viewControllersDictionary().insert(kWindowedSubViewMediaStreamingAudio, player);
        main.showViewController(kWindowedSubViewMediaStreamingAudio, nullptr);
        QTRY_COMPARE(main.viewController(), player);
        QTRY_VERIFY(player->openPanel());
        const int plays = count("media.play");
        mediatest::choose(player->openPanel(), file("a.wav"));
        QTRY_COMPARE(count("media.play"), plays + 1);
        stops = count("media.stop");
        player->findChild<QPushButton *>("backButtonClicked")->click();
        QTRY_COMPARE(count("media.stop"), stops + 1);
        QTRY_VERIFY(main.viewController() != player);
        QCOMPARE(main.viewController(), main.viewControllersDictionary().value(kWindowedSubViewPortalGrid).data());

        // Shown again without an item it asks for a file; going back with the panel open
        // closes the panel with the player.
        main.showViewController(kWindowedSubViewMediaStreamingAudio, nullptr);
        QTRY_COMPARE(main.viewController(), player);
        QTRY_VERIFY(player->openPanel());
        // A QPointer turns null only when the dialog is destroyed, so the check below proves more
        // than that the panel was hidden.
        QPointer<QFileDialog> panel = player->openPanel();
        player->findChild<QPushButton *>("backButtonClicked")->click();
        QTRY_VERIFY(main.viewController() != player);
        QTRY_VERIFY(panel.isNull());
    }

    // A receiver with a join code asks for it before playing: cancelling the prompt shows
    // nothing and plays nothing; the right code plays.
    void joinCodeAskedBeforePlayback()
    {
        KwDevicePtr coded = kitfixture::discover(QStringLiteral("Coded Room"));
        QVERIFY(coded);
        // Connecting alone raises no prompt: the first alert counted below comes from trying to
        // play. This replaces the connection to Media Room, which init() restores for the next
        // test.
        QVERIFY(kitfixture::connectTo(coded));
        m_player->setIsVideoStreaming(false);
        m_player->setPlaylist(localFiles({"a.wav"}));
        m_player->setPlaylistCurrentIndex(0);
        // Queued before the player appears, because the prompt takes its answer from the script.
        m_alerts->addAnswer(ui::AlertSecondButtonReturn); // Cancel
        m_player->viewWillAppear();
        QTRY_COMPARE(m_alerts->count(), 1);
        QCOMPARE(m_alerts->last().alert.buttons.size(), 2);
        // Gives a wrongly sent play request time to reach the receiver before the count is
        // checked.
        QTest::qWait(200);
        QVERIFY(m_host->indicators.isEmpty());
        QVERIFY(m_host->shown.isEmpty());
        QCOMPARE(count("media.play", m_coded), 0);

        m_alerts->addAnswer(ui::AlertFirstButtonReturn, QStringLiteral("1234"));
        // Asks to play directly, without appearing again. The cancelled prompt left the item in
        // place, so the code is asked for once more and two alerts are counted in all.
        m_player->mediaStreamingPlay(m_host.get());
        QTRY_COMPARE(count("media.play", m_coded), 1);
        QCOMPARE(m_alerts->count(), 2);
        QVERIFY(m_host->indicators.isEmpty());
    }

    // A receiver that goes away during playback shows the disconnect alert; after the item
    // ended it does not.
    void receiverGoneDuringPlaybackShowsTheAlert()
    {
        m_player->setIsVideoStreaming(false);
        playAt(localFiles({"a.wav"}), 0);
        QVERIFY(notify("media.ended", {{"url", "x"}}));
        // The end of the item takes the disconnect action away, so the drop that follows has
        // nothing to report.
        QTRY_VERIFY(!m_player->hasDisconnectAction());
        QVERIFY(m_rx->command(m_room, {{"cmd", "drop"}}).value("ok").toBool());
        // Waits until the loss has been noticed, either as no device at all or as a different one;
        // only then does an alert count of 0 mean anything.
        QTRY_VERIFY(!KwDeviceController::sharedDeviceController().connectedDevice()
                    || !KwDeviceController::sharedDeviceController().connectedDevice()->isEqual(*m_device));
        QTest::qWait(100);
        QCOMPARE(m_alerts->count(), 0);

        // Connects again within the test, because the second half needs a live session to lose.
        ensureConnected();
        playAt(localFiles({"b.wav"}), 0);
        QVERIFY(m_player->hasDisconnectAction());
        QVERIFY(m_rx->command(m_room, {{"cmd", "drop"}}).value("ok").toBool());
        // The item was still playing when the receiver went, so exactly one alert appears.
        QTRY_COMPARE(m_alerts->count(), 1);
        QCOMPARE(m_alerts->last().alert.messageText, QStringLiteral("Disconnected by device(WifiDisplay)"));
    }
};

// The moc include below is needed because the Q_OBJECT class is declared in this source file
// rather than in a header.
TAVLO_GUI_TEST_MAIN(TestMediaStreamingE2E)
#include "tst_mediastreaming_e2e.moc"
