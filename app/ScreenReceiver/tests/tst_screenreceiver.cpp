// The receiver window with a real sender: the transmitter kit finds the window's own receiver
// service on loopback, connects, mirrors a picture (left half red, right half blue) that the
// window decodes and shows pixel for pixel; then stop display, media playback, volume steps,
// disconnect and the main window's close walk the window through its states. Beside it: the
// window's own rules (showing a visible window, the script kept for the next page load, sender
// texts that cannot run as script, a failed display layer) and the sub-view variant.
#include "Beamwright/KwDeviceController.h"
#include "Beamwright/Kwh264ImageCompressor.h"
#include "ScreenReceiver/KwScreenScripts.h"
#include "ScreenReceiver/KwScreenViewController.h"
#include "ScreenReceiver/KwZyScreenWindowController.h"
#include "TestSupport.h"
#include "ZyScreenService/testing/KitFixture.h"
#include "core/AppInfo.h"
#include "core/UserDefaults.h"
#include "webview/EngineCheck.h"
#include <QProcess>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QUdpSocket>
#include <QtTest>
#include <thread>
#include <QtWebEngineCore/qtwebenginecoreglobal.h>

namespace {

quint16 freeUdpPort()
{
    QUdpSocket s;
    s.bind(QHostAddress::LocalHost, 0);
    return s.localPort();
}

KwZyScreenConfig testConfig(const QString &name, quint16 discoveryPort)
{
    KwZyScreenConfig c = KwZyScreenWindowController::defaultServiceConfig();
    c.identity.name = name;
    c.identity.hostName = name;
    c.bindAddress = QStringLiteral("127.0.0.1");
    c.discoveryPort = discoveryPort;
    return c;
}

KwDeviceController &controller() { return KwDeviceController::sharedDeviceController(); }

struct NoCodePrompt : PasscodeProtocol
{
    void validatePasscode(PasscodeValidator *v) override { v->checkPasscode(QString()); }
};

// Types the given codes in turn until one is taken.
struct CodePrompt : PasscodeProtocol
{
    explicit CodePrompt(QStringList c) : codes(std::move(c)) {}
    QStringList codes;
    void validatePasscode(PasscodeValidator *v) override
    {
        for (const QString &code : codes)
            if (v->checkPasscode(code))
                return;
    }
};

// Runs a script in the page and waits for its value.
QVariant evaluate(webview::WebView *view, const QString &script)
{
    QVariant out;
    bool done = false;
    view->webPage()->evaluateJavaScript(script, [&](const QVariant &v) {
        out = v;
        done = true;
    });
    testsupport::waitFor([&] { return done; }, 5000);
    return out;
}

bool pageSays(webview::WebView *view, const QString &script, const QVariant &expected, int timeoutMs = 8000)
{
    return testsupport::waitFor([&] { return evaluate(view, script) == expected; }, timeoutMs);
}

bool near(QRgb c, QColor want, int tolerance = 48)
{
    return qAbs(qRed(c) - want.red()) <= tolerance && qAbs(qGreen(c) - want.green()) <= tolerance
        && qAbs(qBlue(c) - want.blue()) <= tolerance;
}

// A 1280 x 720 picture, left half red and right half blue, compressed and sent a frame a call.
struct Source
{
    Kwh264ImageCompressor compressor;
    KwPixelBufferRef buffer;
    explicit Source(QSize size)
    {
        compressor.setResolution(QSizeF(size));
        compressor.setKeyFrameInterval(10);
        compressor.setup();
        buffer = KwPixelBuffer::create(size.width(), size.height());
        for (int y = 0; y < size.height(); ++y) {
            std::uint8_t *row = buffer->row(y);
            for (int x = 0; x < size.width(); ++x) {
                const bool left = x < size.width() / 2;
                row[4 * x + 0] = left ? 0 : 255;   // B
                row[4 * x + 1] = 0;                // G
                row[4 * x + 2] = left ? 255 : 0;   // R
                row[4 * x + 3] = 255;
            }
        }
    }
    void sendTo(KwDataTransmitter &t)
    {
        buffer->setCaptureTime(KwPixelBuffer::monotonicNanoseconds());
        compressor.setCompletionHandler([&](const QByteArray &data, int w, int h) { t.sendH264Data(data, w, h); });
        compressor.compressRawImage(buffer);
    }
};

QString pactl(const QStringList &args, bool *ok = nullptr)
{
    QProcess p;
    p.start(QStringLiteral("pactl"), args);
    const bool done = p.waitForFinished(5000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
    if (ok)
        *ok = done;
    return QString::fromUtf8(p.readAllStandardOutput());
}

double sinkVolume()
{
    const auto m = QRegularExpression(QStringLiteral(":\\s*(\\d+)\\s*/")).match(pactl({"get-sink-volume", "@DEFAULT_SINK@"}));
    return m.hasMatch() ? m.captured(1).toDouble() / 65536.0 : -1;
}

KwMediaSampleBuffer pictureBuffer(QSize size, QColor colour)
{
    KwMediaSampleBuffer b;
    b.size = size;
    b.image = KwPixelBuffer::create(size.width(), size.height());
    for (int y = 0; y < size.height(); ++y) {
        auto *px = reinterpret_cast<QRgb *>(b.image->row(y));
        for (int x = 0; x < size.width(); ++x)
            px[x] = colour.rgb();
    }
    return b;
}
} // namespace

class TestScreenReceiver : public QObject
{
    Q_OBJECT

private slots:
    void cleanup() { controller().resetForTesting(); }

    void senderCastsToTheWindow()
    {
        QWidget mainWindow;
        mainWindow.setWindowTitle(QStringLiteral("main"));
        mainWindow.resize(400, 300);
        mainWindow.show();

        const quint16 port = freeUdpPort();
        KwZyScreenWindowController rx;
        rx.setServiceConfig(testConfig(QStringLiteral("Desk Screen"), port));
        rx.setParentController(&mainWindow);
        QCOMPARE(rx.parentController(), &mainWindow);
        QVERIFY(!rx.screenServer()->isStandaloneApp());
        rx.showScreenView(nullptr);
        QVERIFY(testsupport::waitFor([&] { return rx.isWindowLoaded() && rx.window()->isVisible(); }));
        QWidget *w = rx.window();
        QCOMPARE(w->size(), QSize(960, 540));
        QCOMPARE(w->minimumSize(), QSize(960, 540));
        QVERIFY(rx.screenServer()->waitUntilStarted());
        // Started: the name in the label, the title and the defaults; idle: nothing shown yet.
        QVERIFY(testsupport::waitFor([&] { return rx.screenName() == QLatin1String("Desk Screen"); }));
        QVERIFY(testsupport::waitFor([&] { return rx.zyscreenLabel()->text() == QLatin1String("Desk Screen"); }));
        QCOMPARE(w->windowTitle(), QStringLiteral("Desk Screen"));
        QCOMPARE(core::UserDefaults::standard().stringForKey(QStringLiteral("LocalScreenService")), QStringLiteral("Desk Screen"));
        QVERIFY(rx.webView()->isHidden());
        QVERIFY(rx.videolayerView()->isHidden());
        QCOMPARE(w->findChild<QWidget *>(QStringLiteral("webView")), rx.webView());
        QCOMPARE(w->findChild<QWidget *>(QStringLiteral("videolayerView")), rx.videolayerView());
        QCOMPARE(w->findChild<QLabel *>(QStringLiteral("zyscreenLabel")), rx.zyscreenLabel());

        // The kit finds the window's receiver and connects: the page (standby) is shown.
        KwDiscoverySettings s;
        s.port = port;
        s.broadcastAllInterfaces = false;
        s.broadcastLoopback = false;
        s.unicastTargets = {QStringLiteral("127.0.0.1")};
        s.probeIntervalMs = 200;
        kitfixture::useDiscovery(s);
        const KwDevicePtr device = kitfixture::discover(QStringLiteral("Desk Screen"));
        QVERIFY(device);
        QCOMPARE(device->srcvers(), core::AppInfo::shortVersion()); // senders list it with a version
        QVERIFY(kitfixture::connectTo(device));
        QVERIFY(testsupport::waitFor([&] { return rx.webView()->isVisible(); }));
        QVERIFY(pageSays(rx.webView(), "document.getElementById('s').textContent", QStringLiteral("Waiting for a sender")));

        // The receiver asks for a join code made at its start, shown over the page.
        const QString code = rx.joinCode();
        QVERIFY(QRegularExpression(QStringLiteral("^[0-9]{4}$")).match(code).hasMatch());
        QVERIFY(rx.joinCodeLabel()->isVisible());
        QCOMPARE(rx.joinCodeLabel()->text(), QStringLiteral("Join code: ") + code);
        QCOMPARE(w->findChild<QLabel *>(QStringLiteral("joinCodeLabel")), rx.joinCodeLabel());
        // Before joining, nothing reaches this computer: no volume step, no media command, no
        // display without the code or with a wrong one.
        KwDataTransmitterPtr t = controller().transmitter();
        QVERIFY(t);
        bool pulse = false;
        pactl({"info"}, &pulse);
        if (pulse)
            pactl({"set-sink-volume", "@DEFAULT_SINK@", "32768"});
        t->volumeUp();
        t->seekToTime(7);
        QTest::qWait(500);
        if (pulse)
            QVERIFY(qAbs(sinkVolume() - 0.5) < 0.001);
        QVERIFY(rx.webviewLoadCompleteScript() != QLatin1String("seek(7.000000)"));
        QVERIFY(!kitfixture::startWifiDisplay(std::make_shared<NoCodePrompt>()));
        const QString wrong = code == QLatin1String("0000") ? QStringLiteral("0001") : QStringLiteral("0000");
        QVERIFY(!kitfixture::startWifiDisplay(std::make_shared<CodePrompt>(QStringList{wrong})));
        QVERIFY(rx.videolayerView()->isHidden());

        // Mirroring: the stream shows in the video view, the window takes the stream's size.
        QVERIFY(kitfixture::startWifiDisplay(std::make_shared<CodePrompt>(QStringList{code})));
        Source source(QSize(1280, 720));
        const QSize stream(1280, 720);
        const bool shown = testsupport::waitFor([&] {
            source.sendTo(*t);
            QTest::qWait(30);
            return rx.videolayerView()->isVisible() && w->size() == stream && rx.videolayer()
                && rx.videolayer()->surface()->currentSize() == stream;
        }, 15000);
        QVERIFY(shown);
        QCOMPARE(rx.previousSize(), stream);
        QCOMPARE(rx.contentAspectRatio(), stream);
        QCOMPARE(rx.videolayerView()->size(), stream);
        QCOMPARE(rx.videolayer()->geometry(), QRect(QPoint(), stream));
        // Pixel for pixel: the picture fills the view, red on the left, blue on the right.
        QVERIFY(testsupport::waitFor([&] {
            const QImage shot = w->grab().toImage();
            return shot.size() == stream && near(shot.pixel(320, 360), Qt::red) && near(shot.pixel(960, 360), Qt::blue)
                && near(shot.pixel(20, 20), Qt::red) && near(shot.pixel(1260, 700), Qt::blue);
        }));
        // A resize by the user: the layer follows the view.
        w->resize(1000, 700);
        QVERIFY(testsupport::waitFor([&] { return rx.videolayer()->geometry() == QRect(0, 0, 1000, 700); }));
        {
            const QImage shot = w->grab().toImage();
            const QRect fit = rx.videolayer()->videoRect(); // 1000 x 562, centred: black bars
            QCOMPARE(fit, QRect(0, 69, 1000, 562));
            QVERIFY(near(shot.pixel(500, 10), Qt::black, 8));
            QVERIFY(near(shot.pixel(250, 350), Qt::red));
            QVERIFY(near(shot.pixel(750, 350), Qt::blue));
        }
        // The same size again changes nothing; after a new connect it is applied again.
        rx.screenServiceDidUpdateVideoFormatDescription(rx.screenServer(), stream);
        QTest::qWait(100);
        QCOMPARE(w->size(), QSize(1000, 700));
        rx.screenServiceDidReceiveConnect(rx.screenServer());
        QCOMPARE(rx.previousSize(), QSize(0, 0));
        rx.screenServiceDidUpdateVideoFormatDescription(rx.screenServer(), stream);
        QVERIFY(testsupport::waitFor([&] { return w->size() == stream; }));

        // Stop display: back to the standby page, increments of one.
        controller().stopWifiDisplay();
        QVERIFY(testsupport::waitFor([&] { return rx.videolayerView()->isHidden(); }));
        QVERIFY(rx.webView()->isVisible());
        QCOMPARE(w->sizeIncrement(), QSize(1, 1));
        QVERIFY(pageSays(rx.webView(), "document.getElementById('s').textContent", QStringLiteral("Waiting for a sender")));

        // Media playback: the page plays it; the commands reach the page.
        t->playVideoMedia(QUrl(QStringLiteral("http://127.0.0.1:9/clip.mp4")));
        QVERIFY(pageSays(rx.webView(), "(document.querySelector('video') || {}).src || ''",
                         QStringLiteral("http://127.0.0.1:9/clip.mp4")));
        QVERIFY(rx.videolayerView()->isHidden());
        t->seekToTime(12);
        QVERIFY(testsupport::waitFor([&] { return rx.webviewLoadCompleteScript() == QLatin1String("seek(12.000000)"); }));
        t->pausePlayingMedia();
        QVERIFY(testsupport::waitFor([&] { return rx.webviewLoadCompleteScript() == QLatin1String("pauseVideo()"); }));

        // Volume steps from the joined sender move the system output (when a sound server runs).
        if (pulse) {
            pactl({"set-sink-volume", "@DEFAULT_SINK@", "32768"});
            t->volumeUp();
            QVERIFY(testsupport::waitFor([&] { return qAbs(sinkVolume() - 0.6) < 0.001; }));
            t->volumeDown();
            QVERIFY(testsupport::waitFor([&] { return qAbs(sinkVolume() - 0.5) < 0.001; }));
        }

        std::atomic<bool> stopped{false};
        t->stopPlayingMedia([&](const QUrl &, const core::OptionalError &) { stopped = true; });
        QVERIFY(testsupport::waitFor([&] { return stopped.load(); }));
        QVERIFY(pageSays(rx.webView(), "document.querySelector('video') === null", true));

        // The sender leaves: the page is hidden.
        controller().connect(KwDemoDeviceScanner::offlineDevice());
        QVERIFY(testsupport::waitFor([&] { return rx.webView()->isHidden(); }));
        QVERIFY(rx.screenServer()->isRunning());

        // Closing the main window closes the receiver window and stops the service.
        mainWindow.close();
        QVERIFY(testsupport::waitFor([&] { return !w->isVisible(); }));
        QVERIFY(!rx.screenServer()->isRunning());
        QVERIFY(!rx.streamEndpoint());
        QVERIFY(rx.webView()->isHidden());
        QVERIFY(rx.videolayerView()->isHidden());
    }

    // One controller for the process: the service's delegate and connection listener, embedded
    // in the application; gone with the event loop's end, its service stopped.
    void sharedInstance()
    {
        KwZyScreenWindowController &shared = KwZyScreenWindowController::sharedInstance();
        QCOMPARE(&KwZyScreenWindowController::sharedInstance(), &shared);
        QCOMPARE(shared.screenServer()->delegate(), static_cast<KwZyScreenServiceDelegate *>(&shared));
        QVERIFY(!shared.screenServer()->isStandaloneApp());
        QVERIFY(!shared.isWindowLoaded()); // the window loads on first show
        QCOMPARE(shared.parent(), qApp);
        KwZyScreenWindowController *other = nullptr;
        std::thread([&] { other = &KwZyScreenWindowController::sharedInstance(); }).join();
        QCOMPARE(other, &shared);
    }

    // Showing a visible window neither moves it nor restarts the service; after a close it
    // starts again.
    void showingAVisibleWindow()
    {
        KwZyScreenWindowController rx;
        rx.setServiceConfig(testConfig(QStringLiteral("Again"), freeUdpPort()));
        rx.showScreenView(nullptr);
        QVERIFY(testsupport::waitFor([&] { return rx.isWindowLoaded() && rx.window()->isVisible(); }));
        QVERIFY(rx.screenServer()->waitUntilStarted());
        QWidget *w = rx.window();
        w->move(150, 120);
        w->resize(1100, 700);
        QVERIFY(testsupport::waitFor([&] { return w->pos() == QPoint(150, 120) && w->size() == QSize(1100, 700); }));
        const quint16 controlPort = rx.screenServer()->controlPort();
        const auto endpoint = rx.streamEndpoint();
        rx.showScreenView(nullptr);
        QTest::qWait(200);
        QCOMPARE(w->pos(), QPoint(150, 120));
        QCOMPARE(w->size(), QSize(1100, 700));
        QCOMPARE(rx.screenServer()->controlPort(), controlPort);
        QCOMPARE(rx.streamEndpoint(), endpoint);

        rx.closeScreenView(nullptr);
        QVERIFY(testsupport::waitFor([&] { return !w->isVisible(); }));
        QVERIFY(!rx.screenServer()->isRunning());
        rx.showScreenView(nullptr);
        QVERIFY(testsupport::waitFor([&] { return w->isVisible(); }));
        QVERIFY(rx.screenServer()->waitUntilStarted());
        QCOMPARE(w->size(), QSize(960, 540));
        // Shown again where it was closed.
        QVERIFY(testsupport::waitFor([&] { return w->pos() == QPoint(150, 120); }));
        QVERIFY(rx.streamEndpoint());
    }

    // A script made before the page loaded runs again when the load finishes, once.
    void scriptKeptForThePageLoad()
    {
        KwZyScreenWindowController rx;
        QWidget *w = rx.window();
        QSignalSpy loaded(&rx, &KwZyScreenWindowController::webViewDidFinishLoad);
        rx.executeJavaScript(QStringLiteral("document.title = 'kept'"));
        QCOMPARE(rx.webviewLoadCompleteScript(), QStringLiteral("document.title = 'kept'"));
        QVERIFY(loaded.wait(10000));
        QCOMPARE(rx.webviewLoadCompleteScript(), QString());
        QVERIFY(pageSays(rx.webView(), "document.title", QStringLiteral("kept")));
        // The next load does not run it again.
        rx.webView()->reload();
        QVERIFY(loaded.wait(10000));
        QVERIFY(pageSays(rx.webView(), "document.title", QStringLiteral("Tavlo Screen")));
        // A later call replaces the kept one.
        rx.executeJavaScript(QStringLiteral("document.title = 'first'"));
        rx.executeJavaScript(QStringLiteral("document.title = 'second'"));
        QCOMPARE(rx.webviewLoadCompleteScript(), QStringLiteral("document.title = 'second'"));
        rx.webView()->reload();
        QVERIFY(loaded.wait(10000));
        QVERIFY(pageSays(rx.webView(), "document.title", QStringLiteral("second")));
        Q_UNUSED(w);
    }

    // A sender's address or callback name goes to the page as a text: quotes in it cannot end
    // the script's string and run code of their own.
    void senderTextStaysText()
    {
        QCOMPARE(KwScreenScripts::updateDisplay(QStringLiteral("http://127.0.0.1:9/a")),
                 QStringLiteral("updateDisplay(\"http://127.0.0.1:9/a\");"));
        QCOMPARE(KwScreenScripts::playVideo(QStringLiteral("http://127.0.0.1:9/v.mp4"), QStringLiteral("mediaCallback")),
                 QStringLiteral("playVideo(\"http://127.0.0.1:9/v.mp4\", \"mediaCallback\");"));
        QCOMPARE(KwScreenScripts::seek(12), QStringLiteral("seek(12.000000)"));

        KwZyScreenWindowController rx;
        rx.window()->show();
        QSignalSpy loaded(&rx, &KwZyScreenWindowController::webViewDidFinishLoad);
        QVERIFY(loaded.wait(10000));
        const QString hostile = QStringLiteral("http://127.0.0.1:9/x\");window.injected=1;(\"\\\u2028</script>");
        rx.screenServiceDidReceiveDisplay(rx.screenServer(), hostile);
        QVERIFY(testsupport::waitFor([&] { return rx.webView()->isVisible(); }));
        QVERIFY(pageSays(rx.webView(), "document.querySelectorAll('iframe').length", 1));
        QCOMPARE(evaluate(rx.webView(), "typeof window.injected"), QVariant(QStringLiteral("undefined")));
        QVERIFY(evaluate(rx.webView(), "document.querySelector('iframe').src").toString().startsWith("http://127.0.0.1:9/x%22)"));
        rx.screenServiceDidReceiveMediaPlay(rx.screenServer(), QStringLiteral("http://127.0.0.1:9/v.mp4"),
                                            QStringLiteral("cb\");window.injected=2;//"));
        QVERIFY(pageSays(rx.webView(), "(document.querySelector('video') || {}).src || ''",
                         QStringLiteral("http://127.0.0.1:9/v.mp4")));
        QCOMPARE(evaluate(rx.webView(), "typeof window.injected"), QVariant(QStringLiteral("undefined")));
    }

    // The display layer: made by a handshake without error, replaced once when it failed,
    // pictures dropped while there is none.
    void displayLayer()
    {
        KwZyScreenWindowController rx;
        QWidget *w = rx.window();
        w->resize(640, 360);
        w->show();
        QVERIFY(QTest::qWaitForWindowExposed(w));
        KwZyScreenService *svc = rx.screenServer();

        // No layer yet: pictures are dropped; a failed handshake makes none.
        rx.screenServiceDidReceiveStreamSampleBuffer(svc, pictureBuffer(QSize(64, 36), Qt::green), 0, 0);
        rx.screenServiceDidStreamHandShaked(svc, core::Error(QStringLiteral("test"), 1, QStringLiteral("no stream")), 0);
        QTest::qWait(100);
        QVERIFY(!rx.videolayer());
        QVERIFY(rx.videolayerView()->isHidden());

        rx.screenServiceDidStreamHandShaked(svc, std::nullopt, 0);
        QVERIFY(testsupport::waitFor([&] { return rx.videolayer() && rx.videolayerView()->isVisible(); }));
        QPointer<KwSampleBufferDisplayLayer> first = rx.videolayer();
        rx.screenServiceDidReceiveStreamSampleBuffer(svc, pictureBuffer(QSize(64, 36), Qt::green), 0, 0);
        QVERIFY(testsupport::waitFor([&] { return near(w->grab().toImage().pixel(320, 180), Qt::green); }));

        // A buffer without a picture fails the layer; the next buffers replace it, once.
        rx.screenServiceDidReceiveStreamSampleBuffer(svc, KwMediaSampleBuffer{}, 0, 0);
        QCOMPARE(first->surface()->status(), KwMediaDisplaySurface::StatusFailed);
        for (int i = 0; i < 5; ++i)
            rx.screenServiceDidReceiveStreamSampleBuffer(svc, pictureBuffer(QSize(64, 36), Qt::blue), 0, 0);
        QVERIFY(testsupport::waitFor([&] { return first.isNull(); }));
        QPointer<KwSampleBufferDisplayLayer> second = rx.videolayer();
        QVERIFY(second);
        QTest::qWait(100);
        QCOMPARE(rx.videolayer(), second.data());
        QCOMPARE(rx.videolayerView()->findChildren<KwSampleBufferDisplayLayer *>().size(), 1);
        rx.screenServiceDidReceiveStreamSampleBuffer(svc, pictureBuffer(QSize(64, 36), Qt::blue), 0, 0);
        QVERIFY(testsupport::waitFor([&] { return near(w->grab().toImage().pixel(320, 180), Qt::blue); }));

        // The stream socket ends: the page again.
        rx.screenServiceDidStreamSocketDisconnect(svc, std::nullopt);
        QVERIFY(testsupport::waitFor([&] { return rx.videolayerView()->isHidden(); }));
    }

    // The service's calls come from its own threads: the page follows connect, time-out and
    // disconnect, a stream's size is applied again after a connect, and media play leaves the
    // video for the page.
    void callbacksFromServiceThreads()
    {
        KwZyScreenWindowController rx;
        QWidget *w = rx.window();
        w->show();
        QVERIFY(QTest::qWaitForWindowExposed(w));
        KwZyScreenService *svc = rx.screenServer();
        auto onServiceThread = [](const std::function<void()> &call) { std::thread(call).join(); };

        onServiceThread([&] { rx.screenServiceDidUpdateVideoFormatDescription(svc, QSize(800, 600)); });
        QVERIFY(testsupport::waitFor([&] { return w->size() == QSize(800, 600); }));
        QCOMPARE(rx.contentAspectRatio(), QSize(800, 600));
        onServiceThread([&] { rx.screenServiceDidReceiveConnect(svc); });
        QCOMPARE(rx.previousSize(), QSize(0, 0));
        QVERIFY(testsupport::waitFor([&] { return rx.webView()->isVisible(); }));
        onServiceThread([&] { rx.screenServiceDidTimeout(svc); });
        QVERIFY(testsupport::waitFor([&] { return rx.webView()->isHidden(); }));
        onServiceThread([&] { rx.screenServiceDidReceiveConnect(svc); });
        QVERIFY(testsupport::waitFor([&] { return rx.webView()->isVisible(); }));

        onServiceThread([&] { rx.screenServiceDidStreamHandShaked(svc, std::nullopt, 0); });
        QVERIFY(testsupport::waitFor([&] { return rx.videolayerView()->isVisible() && rx.videolayer(); }));
        onServiceThread([&] { rx.screenServiceDidReceiveMediaPlay(svc, QStringLiteral("http://127.0.0.1:9/v.mp4"),
                                                                  QStringLiteral("done")); });
        QVERIFY(testsupport::waitFor([&] { return rx.videolayerView()->isHidden(); }));
        QVERIFY(rx.webView()->isVisible());
        QCOMPARE(rx.webviewLoadCompleteScript(), QStringLiteral("playVideo(\"http://127.0.0.1:9/v.mp4\", \"done\");"));
        onServiceThread([&] { rx.screenServiceDidReceiveMediaSeek(svc, 2.5); });
        QCOMPARE(rx.webviewLoadCompleteScript(), QStringLiteral("seek(2.500000)"));
        onServiceThread([&] { rx.screenServiceDidReceiveMediaResume(svc); });
        QCOMPARE(rx.webviewLoadCompleteScript(), QStringLiteral("resumeVideo()"));
        onServiceThread([&] { rx.screenServiceDidReceiveMediaStop(svc); });
        QCOMPARE(rx.webviewLoadCompleteScript(), QStringLiteral("stopVideo()"));

        onServiceThread([&] { rx.screenServiceDidReceiveDisconnect(svc); });
        QVERIFY(testsupport::waitFor([&] { return rx.webView()->isHidden(); }));
        // The same size as before the connect is applied again.
        w->resize(1000, 700);
        onServiceThread([&] { rx.screenServiceDidUpdateVideoFormatDescription(svc, QSize(800, 600)); });
        QVERIFY(testsupport::waitFor([&] { return w->size() == QSize(800, 600); }));
    }

    // A web engine that cannot start ends the process it starts in. Shown in a child run of this
    // program whose engine cannot find its helper process (it aborts as it starts): both
    // receiver windows show the receiver's name without the page, and the application lives.
    void webEngineThatCannotStart()
    {
        QString output;
        QVERIFY2(testsupport::passesInChild(
                     QStringLiteral("engineFailsChild"),
                     { { QStringLiteral("TAVLO_WEB_ENGINE_CHECK_CHILD"), QStringLiteral("1") },
                       { QStringLiteral("QTWEBENGINEPROCESS_PATH"), QStringLiteral("/nonexistent/QtWebEngineProcess") } },
                     &output),
                 qPrintable(output));
    }

    void engineFailsChild()
    {
        if (!qEnvironmentVariableIsSet("TAVLO_WEB_ENGINE_CHECK_CHILD"))
            QSKIP("run by webEngineThatCannotStart in a child process");
        webview::EngineCheck &check = webview::EngineCheck::instance();
        check.start();
        QTRY_VERIFY_WITH_TIMEOUT(check.state() != webview::EngineCheck::State::Checking, 30000);
        QCOMPARE(check.state(), webview::EngineCheck::State::Failed);

        KwZyScreenWindowController rx;
        rx.setServiceConfig(testConfig(QStringLiteral("Desk Screen"), freeUdpPort()));
        rx.showScreenView(nullptr);
        QVERIFY(testsupport::waitFor([&] { return rx.isWindowLoaded() && rx.window()->isVisible(); }));
        QVERIFY(rx.screenServer()->waitUntilStarted());
        QVERIFY(testsupport::waitFor([&] { return rx.zyscreenLabel()->text() == QLatin1String("Desk Screen"); }));
        QVERIFY(!rx.webView());
        QVERIFY(!rx.window()->findChild<QWidget *>(QStringLiteral("webView")));

        KwScreenViewController view(nullptr, nullptr);
        view.setServiceConfig(testConfig(QStringLiteral("Sub Screen"), freeUdpPort()));
        view.resize(800, 450);
        view.show();
        view.viewWillAppear();
        QVERIFY(view.screenServer()->waitUntilStarted());
        QVERIFY(testsupport::waitFor([&] { return view.zyscreenLabel()->text() == QLatin1String("Sub Screen"); }));
        QVERIFY(view.zyscreenLabel()->isVisible());
        QVERIFY(!view.findChild<QWidget *>(QStringLiteral("webView")));
    }

    // The sub-view variant: starts its own service on first appearance; the video view appears
    // with the first picture its layer takes.
    void subViewVariant()
    {
        const quint16 port = freeUdpPort();
        KwScreenViewController view(nullptr, nullptr);
        QCOMPARE(view.objectName(), QStringLiteral("KwScreenViewController"));
        view.setServiceConfig(testConfig(QStringLiteral("Sub Screen"), port));
        view.resize(800, 450);
        view.show();
        view.viewWillAppear();
        QVERIFY(view.screenServer());
        QVERIFY(view.screenServer()->waitUntilStarted());
        QVERIFY(testsupport::waitFor([&] { return view.zyscreenLabel()->text() == QLatin1String("Sub Screen"); }));
        QVERIFY(view.webView()->isVisible());
        QVERIFY(view.videolayerView()->isHidden());

        KwDiscoverySettings s;
        s.port = port;
        s.broadcastAllInterfaces = false;
        s.broadcastLoopback = false;
        s.unicastTargets = {QStringLiteral("127.0.0.1")};
        s.probeIntervalMs = 200;
        kitfixture::useDiscovery(s);
        QVERIFY(kitfixture::mirrorTo(QStringLiteral("Sub Screen"), std::make_shared<NoCodePrompt>()));
        KwDataTransmitterPtr t = controller().transmitter();
        Source source(QSize(1280, 720));
        QVERIFY(testsupport::waitFor([&] {
            source.sendTo(*t);
            QTest::qWait(30);
            return view.videolayerView()->isVisible() && view.videolayer()
                && view.videolayer()->surface()->currentSize() == QSize(1280, 720);
        }, 15000));
        QVERIFY(testsupport::waitFor([&] {
            const QImage shot = view.grab().toImage();
            return near(shot.pixel(200, 225), Qt::red) && near(shot.pixel(600, 225), Qt::blue);
        }));
        QCOMPARE(view.size(), QSize(800, 450)); // the stream's size changes nothing around it
        controller().stopWifiDisplay();
        QVERIFY(testsupport::waitFor([&] { return view.videolayerView()->isHidden(); }));
        QVERIFY(testsupport::waitFor([&] { return view.webviewLoadCompleteScript() == QLatin1String("standby()"); }));
    }
};

int main(int argc, char **argv)
{
    if (const std::optional<int> status = webview::EngineCheck::runCommand(argc, argv))
        return *status;
    testsupport::prepareTestEnvironment();
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    QApplication app(argc, argv);
    app.setAttribute(Qt::AA_Use96Dpi, true);
    TestScreenReceiver tc;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&tc, argc, argv);
}

#include "tst_screenreceiver.moc"
