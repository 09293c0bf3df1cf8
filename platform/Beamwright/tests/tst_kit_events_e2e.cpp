// What a receiver sends a connected sender, and the sender's playback and control commands,
// against real tavlo-receiver processes on loopback: remote input only while it is on, the
// conference and split-screen events with their answers, media playback with its callbacks and
// state, the receiver ending the display, and the device-event listeners.
#include "Beamwright/KwDeviceController.h"
#include "TestSupport.h"
#include "ZyScreenService/testing/KitFixture.h"
#include "ZyScreenService/testing/ReceiverFixture.h"
#include <QCoreApplication>
#include <QEventLoop>
#include <QFile>
#include <QMutex>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QThread>
#include <atomic>

namespace {
// Every test drives this one shared controller, so whatever a test leaves on it (callbacks,
// listeners, a connection) would reach the next one. That is why init() and cleanup() both reset
// it.
KwDeviceController &controller() { return KwDeviceController::sharedDeviceController(); }

using Journal = testsupport::CallJournal;

// QString::arg() formats a double in its short form, so 5.0 becomes "5" and 1.5 stays "1.5". The
// expected strings rely on this: a move of (5, -6) is journalled as "move 5,-6".
QString pt(QPointF p) { return QStringLiteral("%1,%2").arg(p.x()).arg(p.y()); }
QString sz(QSizeF s) { return QStringLiteral("%1x%2").arg(s.width()).arg(s.height()); }

// Turns each callback into one text line, so that a test can compare the order, the kind and the
// numbers of the input in a single list comparison.
struct HID : GenericDeviceHIDEventListener
{
    Journal j;
    void mousePluggedIn() override { j.add("pluggedIn"); }
    void mousePluggedOut() override { j.add("pluggedOut"); }
    void mouseMoveDetected(QPointF d) override { j.add("move " + pt(d)); }
    void leftMouseDragged(QPointF d) override { j.add("drag " + pt(d)); }
    void LeftMouseDownDetected() override { j.add("leftDown"); }
    void LeftMouseUpDetected() override { j.add("leftUp"); }
    void RightMouseDownDetected() override { j.add("rightDown"); }
    void RightMouseUpDetected() override { j.add("rightUp"); }
    void touchEventConvertedToSingleMouseEvent_Down(QPointF p, QSizeF b) override { j.add("touchDown " + pt(p) + " " + sz(b)); }
    void touchEventConvertedToSingleMouseEvent_Up(QPointF p, QSizeF b) override { j.add("touchUp " + pt(p) + " " + sz(b)); }
    void touchEventConvertedToSingleMouseEvent_Dragged(QPointF p, QSizeF b) override { j.add("touchDrag " + pt(p) + " " + sz(b)); }
};

struct Host : KwDataTransmitterHostControlDelegate
{
    Journal j;
    // What the automatic display request gets as its answer. It has to be set before the delegate
    // is installed, because the callback may come on another thread.
    QByteArray autoImage;
    void transmitterHostControlWaitForResponse(KwDataTransmitter *) override { j.add("wait"); }
    void transmitterHostControlHostDidAcceptRequest(KwDataTransmitter *) override { j.add("accepted"); }
    void transmitterHostControlDenyFromHost(KwDataTransmitter *) override { j.add("denied"); }
    void transmitterHostControlDidReceiveCancelRequestStream(KwDataTransmitter *, const QString &guest) override
    {
        j.add("cancel " + guest);
    }
    void transmitterHostControlDidAskedToDisconnect(KwDataTransmitter *) override { j.add("disconnect"); }
    void hostControlDidReceiveAskFullscreen(KwDataTransmitter *, const QString &guest, const QString &name,
                                            Answer completion) override
    {
        j.add("fullscreen " + guest + " " + name);
        // The first answer is what the receiver must see. The test checks for allowed with mode 1
        // and later counts the answers, so a second one that got through would show up both ways.
        completion(true, 1);
        completion(false, 2); // a second answer is ignored
    }
    bool transmitterHostControlDidReceiveAskRequestStream(KwDataTransmitter *, const QString &guest, const QString &,
                                                          Answer completion) override
    {
        j.add("share " + guest);
        // The answer is given before the method returns, unlike the Silent delegate further down,
        // which returns true and drops its completion.
        completion(false, 2); // answered at once
        return false;
    }
    QByteArray hostControlDidAskedToAutoWifiDisplay(KwDataTransmitter *) override
    {
        j.add("autoImage");
        return autoImage;
    }
    void hostControlAutoWifiDisplayDidDisconnected(KwDataTransmitter *) override { j.add("autoEnded"); }
    void transmitterProjectorDidNotifyDisconnect(KwDataTransmitter *) override { j.add("projector"); }
    // A notice with a method the sender does not know ends here. Journalling the code lets the
    // test place the failure exactly between its neighbours.
    void transmitterHostControlDidParseJRPCMessageFailed(KwDataTransmitter *, const core::Error &e) override
    {
        j.add(QStringLiteral("parseFailed %1").arg(e.code));
    }
};

// Leaves the validator unanswered. Against a receiver without a passcode the start succeeds all
// the same; against one with a passcode it ends as cancelled by the user.
struct NoPrompt : PasscodeProtocol
{
    void validatePasscode(PasscodeValidator *) override {}
};

struct Listener : KwDeviceControllerListener
{
    Journal j;
    // Guards lastTransmitter, which is written on the thread that delivers the callback and read
    // by the test on its own thread.
    QMutex m;
    KwDataTransmitterPtr lastTransmitter;
    void connectedDeviceDidChange(KwDeviceController *c, KwDataTransmitterPtr t, KwDevicePtr device) override
    {
        {
            // The transmitter is stored before the journal line is added, so a test that has
            // waited for the line can rely on finding the transmitter too. The lock is released
            // before the controller is asked anything.
            QMutexLocker l(&m);
            lastTransmitter = t;
        }
        // The controller already answers with the new device when its listeners hear of it.
        const bool current = c->connectedDevice() && device && c->connectedDevice()->isEqual(*device);
        // Builds "name mode state". A connected receiver gives "Lobby live current"; the demo
        // device has an empty name, which leaves a leading space as in " offline current"; a null
        // device would give "- live stale".
        j.add(QStringLiteral("%1 %2 %3").arg(device ? device->displayName() : "-", device && device->isOfflineMode() ? "offline" : "live",
                                             current ? "current" : "stale"));
    }
};

// Wraps a method and its parameters in the command that makes the receiver process send that
// notice to the connected sender.
QJsonObject notify(const QString &method, const QJsonObject &params = {})
{
    return QJsonObject{{"cmd", "notify"}, {"method", method}, {"params", params}};
}

// Blocks in a local event loop until the reply has finished. If the server refuses or drops the
// connection before any HTTP answer, the status attribute is missing and *status becomes 0, which
// callers must count as not served.
QByteArray fetch(const QUrl &u, int *status)
{
    QNetworkAccessManager nam;
    // A proxy set up on the machine could otherwise take the loopback requests and answer them
    // itself.
    nam.setProxy(QNetworkProxy::NoProxy);
    QNetworkReply *r = nam.get(QNetworkRequest(u));
    QEventLoop loop;
    QObject::connect(r, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    loop.exec();
    *status = r->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    const QByteArray body = r->readAll();
    r->deleteLater();
    return body;
}

// The resident memory of this process, in KiB.
qint64 residentKiB()
{
    // Linux describes the process in this file. Where it cannot be opened the result is -1 rather
    // than a size.
    QFile f(QStringLiteral("/proc/self/status"));
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    // For a line such as "VmRSS:   51200 kB", mid(6) drops the label, trimming leaves "51200 kB",
    // and the first word gives 51200.
    for (const QByteArray &line : f.readAll().split('\n'))
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').value(0).toLongLong();
    return -1;
}

// A GET on a plain socket that reads only when told to.
struct SlowClient
{
    QTcpSocket socket;
    // The running total over all calls of readAll(), with the HTTP response header included. It is
    // therefore larger than the file once a whole transfer has come in.
    qint64 received = 0;
    explicit SlowClient(const QUrl &url)
    {
        socket.setProxy(QNetworkProxy::NoProxy);
        // With a bounded buffer Qt stops taking data from the system once 64 KiB are waiting. The
        // TCP window then fills and the server can send no more, which is what makes this client
        // slow. It also keeps the client's own share small when the memory of this process is
        // measured.
        socket.setReadBufferSize(64 * 1024);
        // QHostAddress parses numeric addresses and looks up no names, so the URL must carry an IP
        // address, as the loopback URLs here do.
        socket.connectToHost(QHostAddress(url.host()), quint16(url.port()));
        socket.waitForConnected(3000);
        // The path goes out percent-encoded because a raw space, for instance from a file name,
        // would end the target early in the request line.
        socket.write("GET " + url.path(QUrl::FullyEncoded).toLatin1() + " HTTP/1.1\r\nHost: x\r\n\r\n");
        socket.flush();
    }
    // Reads until the server closes or `limit` bytes came; the byte count.
    qint64 readAll(qint64 limit = -1, int timeoutMs = 20000)
    {
        // Zero lifts the limit, so from here on the socket takes data as fast as the server sends
        // it.
        socket.setReadBufferSize(0);
        // The bytes are collected before the state is looked at. The limit is compared with the
        // total since construction, not with what this call read: after 1 MiB has been read, a
        // second call with the same limit returns on its first look.
        testsupport::waitFor([&] {
            received += socket.readAll().size();
            return socket.state() == QAbstractSocket::UnconnectedState || (limit > 0 && received >= limit);
        }, timeoutMs);
        // Picks up what reached the socket's buffer after the last look, such as the final bytes
        // before the server closed.
        received += socket.readAll().size();
        return received;
    }
};
} // namespace

// A test commands the receiver process through rx->command(), then checks two sides: what the
// sender's callbacks journalled, and what the receiver recorded of the sender's messages.
// Connections are made through the shared controller, not by the fixture.
class TestKitEvents : public QObject
{
    Q_OBJECT

    std::unique_ptr<ReceiverFixture> rx;

    // One receiver called `name`, connected (not displaying).
    KwDataTransmitterPtr connectToReceiver(const QString &name, QJsonObject config = {})
    {
        // Replaces the fixture of an earlier call. A failed start or connection returns null, so
        // callers check the pointer before using it.
        rx = std::make_unique<ReceiverFixture>();
        config["name"] = name;
        // start() returns the index of the new receiver. The first one is 0, which is the index
        // the tests pass to command() and records().
        if (rx->start(config) != 0) {
            qWarning() << rx->lastError();
            return nullptr;
        }
        // The discovery is built from the running fixture, so the receiver has to be started
        // first.
        kitfixture::useDiscovery(kitfixture::quickLoopbackDiscovery(*rx), /*withDemoDevice=*/true);
        auto device = kitfixture::discover(name);
        if (!device || !kitfixture::connectTo(device))
            return nullptr;
        return controller().transmitter();
    }

private slots:
    // Resetting before a test as well as after it means a test does not depend on how the state
    // was left before the first one ran.
    void init() { controller().resetForTesting(); }
    void cleanup()
    {
        // The controller lets go of its connection and callbacks while the receiver still exists.
        // With the opposite order it could see the link break and report it during the tear-down.
        controller().resetForTesting();
        rx.reset();
    }

    // Each row becomes one run of receiverWebRoot(). The body is looked for inside the answer, and
    // an empty array is contained in any other, so the 404 rows check the status alone.
    void receiverWebRoot_data()
    {
        QTest::addColumn<bool>("withDocuments");
        QTest::addColumn<QString>("path");
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body"); // expected part of the body
        QTest::newRow("theme") << true << "/theme/theme.json" << 200 << QByteArray("\"md5\":\"abc\"");
        QTest::newRow("theme image") << true << "/theme/logo.png" << 200 << QByteArray("\x89PNG");
        QTest::newRow("unknown image") << true << "/theme/other.png" << 404 << QByteArray();
        // %2F is an encoded slash: decoded, the path would read /theme/../config.json and leave
        // the theme folder. The receiver has to answer as if the file did not exist.
        QTest::newRow("escape") << true << "/theme/..%2Fconfig.json" << 404 << QByteArray();
        QTest::newRow("no theme") << false << "/theme/theme.json" << 404 << QByteArray();
        QTest::newRow("firmware") << true << "/firmware/ota.json" << 200 << QByteArray("\"version\":\"3.1.0\"");
        QTest::newRow("no firmware") << false << "/firmware/ota.json" << 404 << QByteArray();
        QTest::newRow("page") << false << "/pages/zyair" << 200 << QByteArray("<h1>zyair</h1>");
        // The name decodes to <script>. The page puts its name into a heading, as the row above
        // shows, so a name with markup has to be turned down.
        QTest::newRow("page name is plain") << false << "/pages/%3Cscript%3E" << 404 << QByteArray();
    }

    void receiverWebRoot()
    {
        QFETCH(bool, withDocuments);
        QFETCH(QString, path);
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        rx = std::make_unique<ReceiverFixture>();
        QJsonObject config{{"name", "Web Root"}};
        if (withDocuments) {
            config["theme"] = QJsonObject{{"md5", "abc"}, {"main_background", QJsonObject{}}};
            // JSON cannot carry raw bytes, so the image travels as base64. The key is the file
            // name under /theme/ at which the receiver serves it.
            config["themeImages"] = QJsonObject{{"logo.png", QString::fromLatin1(QByteArray("\x89PNG\r\n\x1a\n....").toBase64())}};
            config["firmware"] = QJsonObject{{"version", "3.1.0"}, {"content", QJsonObject{{"vendor", "korvane"}}}};
        }
        QVERIFY2(rx->start(config) == 0, qPrintable(rx->lastError()));
        QUrl url = rx->webRoot(0);
        // Tolerant mode keeps percent sequences as they are. The default mode would encode the
        // percent sign itself and ask for "..%252Fconfig.json", so the escape row would no longer
        // test an encoded slash.
        url.setPath(path, QUrl::TolerantMode);
        int got = 0;
        const QByteArray answer = fetch(url, &got);
        QCOMPARE(got, status);
        QVERIFY2(answer.contains(body), answer.constData());
    }

    void remoteInputOnlyWhileEnabled()
    {
        auto t = connectToReceiver("Input Room");
        QVERIFY(t);
        HID hid;
        // Registered before the input is switched on, so that the silence checked next is due to
        // the switch and not to a missing listener.
        t->hidEventController()->addHIDEventListener(&hid);

        // Not enabled yet: the receiver's input goes nowhere.
        rx->command(0, {{"cmd", "mouse"}, {"event", "move"}, {"dx", 5}, {"dy", 6}});
        // Nothing signals that an event did not happen, so the test gives a wrongly forwarded one
        // 300 ms to show up.
        QTest::qWait(300);
        QVERIFY(hid.j.all().isEmpty());

        t->hidEventController()->setEnableHIDControl(true);
        QVERIFY(t->hidEventController()->isHIDControlEnabled());
        // Waiting for the record makes sure the receiver knows of the switch before it is told to
        // send input.
        QCOMPARE(rx->waitForRecord(0, "hid.enable")["params"].toObject()["on"].toBool(), true);
        // Thirteen events go out and eleven must arrive. The wheel is dropped because it has no
        // callback, and the second touch down because positions cannot be related to a base of
        // width 0.
        const QList<QJsonObject> events{
            {{"cmd", "mouse"}, {"event", "pluggedIn"}},
            {{"cmd", "mouse"}, {"event", "move"}, {"dx", 5}, {"dy", -6}},
            {{"cmd", "mouse"}, {"event", "leftDown"}},
            {{"cmd", "mouse"}, {"event", "drag"}, {"dx", 1.5}, {"dy", 2}},
            {{"cmd", "mouse"}, {"event", "leftUp"}},
            {{"cmd", "mouse"}, {"event", "rightDown"}},
            {{"cmd", "mouse"}, {"event", "rightUp"}},
            {{"cmd", "mouse"}, {"event", "wheel"}},                       // not ours: ignored
            {{"cmd", "touch"}, {"phase", "down"}, {"x", 960}, {"y", 540}, {"baseWidth", 1920}, {"baseHeight", 1080}},
            {{"cmd", "touch"}, {"phase", "drag"}, {"x", 970}, {"y", 550}, {"baseWidth", 1920}, {"baseHeight", 1080}},
            {{"cmd", "touch"}, {"phase", "down"}, {"x", 1}, {"y", 1}, {"baseWidth", 0}, {"baseHeight", 1080}}, // no base
            {{"cmd", "touch"}, {"phase", "up"}, {"x", 970}, {"y", 550}, {"baseWidth", 1920}, {"baseHeight", 1080}},
            {{"cmd", "mouse"}, {"event", "pluggedOut"}},
        };
        for (const QJsonObject &e : events)
            QCOMPARE(rx->command(0, e)["ok"].toBool(), true);
        // The unplug event is sent last, so once it has arrived the earlier events have been dealt
        // with and the list can be compared as a whole.
        QVERIFY(hid.j.waitFor("pluggedOut"));
        QCOMPARE(hid.j.all(), (QStringList{"pluggedIn", "move 5,-6", "leftDown", "drag 1.5,2", "leftUp", "rightDown",
                                           "rightUp", "touchDown 960,540 1920x1080", "touchDrag 970,550 1920x1080",
                                           "touchUp 970,550 1920x1080", "pluggedOut"}));
        // The callbacks must come on a thread other than the GUI thread, so a listener that
        // touches widgets has to switch threads itself.
        QVERIFY(!hid.j.onGui);

        // Off again: the receiver is told, and its input goes nowhere.
        hid.j.clear();
        t->hidEventController()->setEnableHIDControl(false);
        // The record of switching on may still be in the list under the same name, so the
        // predicate picks the one that says off.
        QVERIFY(!rx->waitForRecord(0, "hid.enable", [](const QJsonObject &r) { return !r["params"].toObject()["on"].toBool(); }).isEmpty());
        rx->command(0, {{"cmd", "mouse"}, {"event", "leftDown"}});
        QTest::qWait(300);
        QVERIFY(hid.j.all().isEmpty());
        // The listener lives on this function's stack and was registered by address, so it has to
        // be taken out before the function returns.
        t->hidEventController()->removeHIDEventListener(&hid);
    }

    void conferenceAndSplitScreenEvents()
    {
        auto t = connectToReceiver("Meeting Room");
        QVERIFY(t);
        auto *conf = t->conferenceController();
        auto *split = t->splitScreenController();
        QVERIFY(conf && split);
        QCOMPARE(conf->currentRole(), int(TransmitterRoleNone));

        // Without a delegate a request is refused with (NO, 2).
        rx->command(0, {{"cmd", "ask"}, {"guest", "127.0.0.9"}, {"name", "Guest"}, {"fullscreen", false}});
        QJsonObject answer = rx->waitForRecord(0, "conference.answer");
        QCOMPARE(answer["params"].toObject()["allowed"].toBool(), false);
        QCOMPARE(answer["params"].toObject()["mode"].toInt(), 2);

        Host host;
        // Four bytes and 96 more make 100, the size the receiver must report for the image further
        // down.
        host.autoImage = QByteArray("\xFF\xD8\xFF\xE0", 4) + QByteArray(96, 'j');
        conf->setHostControlDelegate(&host);
        QCOMPARE(conf->hostControlDelegate(), &host);

        // A fullscreen request goes to its own delegate call; only the first answer counts.
        rx->command(0, {{"cmd", "ask"}, {"guest", "127.0.0.8"}, {"name", "Ben"}, {"fullscreen", true}});
        // Answers to earlier requests stay in the records, so each one is found by the guest it
        // was given for.
        answer = rx->waitForRecord(0, "conference.answer", [](const QJsonObject &r) { return r["params"].toObject()["guest"] == "127.0.0.8"; });
        QCOMPARE(answer["params"].toObject()["allowed"].toBool(), true);
        QCOMPARE(answer["params"].toObject()["mode"].toInt(), 1);
        // A share request answered at once.
        rx->command(0, {{"cmd", "ask"}, {"guest", "127.0.0.7"}, {"name", "Cy"}, {"fullscreen", false}});
        answer = rx->waitForRecord(0, "conference.answer", [](const QJsonObject &r) { return r["params"].toObject()["guest"] == "127.0.0.7"; });
        QCOMPARE(answer["params"].toObject()["allowed"].toBool(), false);
        QTest::qWait(200);
        QCOMPARE(rx->records(0, "conference.answer").size(), 3);

        // The automatic display's image comes from the delegate.
        rx->command(0, {{"cmd", "autoImage"}});
        QCOMPARE(rx->waitForRecord(0, "conference.autoImage")["params"].toObject()["size"].toInt(), 100);

        // Notices in order, each to its own delegate call.
        for (const QJsonObject &n : {notify("conference.waitForResponse"), notify("conference.accepted"),
                                     notify("conference.denied"), notify("conference.cancel", {{"guest", "127.0.0.7"}}),
                                     notify("conference.autoDisplayEnded"), notify("projector.disconnect"),
                                     notify("no.such.event"), notify("conference.disconnect")})
            QCOMPARE(rx->command(0, n)["ok"].toBool(), true);
        // The disconnect notice is the last of the eight, so its arrival means that the earlier
        // ones have been delivered.
        QVERIFY(host.j.waitFor("disconnect"));
        // The first three entries come from the requests above, the rest from the notices in the
        // order they were sent. The unknown method is reported as a protocol failure in its own
        // place, and the notice after it is still delivered.
        QCOMPARE(host.j.all(), (QStringList{"fullscreen 127.0.0.8 Ben", "share 127.0.0.7", "autoImage", "wait",
                                            "accepted", "denied", "cancel 127.0.0.7", "autoEnded", "projector",
                                            QStringLiteral("parseFailed %1").arg(kKwErrorProtocol), "disconnect"}));
        QVERIFY(!host.j.onGui);

        // A delegate that never answers: the receiver counts the silence as a refusal.
        struct Silent : KwDataTransmitterHostControlDelegate
        {
            bool transmitterHostControlDidReceiveAskRequestStream(KwDataTransmitter *, const QString &, const QString &,
                                                                  Answer) override
            {
                return true;
            }
        } silent;
        conf->setHostControlDelegate(&silent);
        // The short timeout belongs to this request and keeps the test from waiting out a longer
        // default.
        rx->command(0, {{"cmd", "ask"}, {"guest", "127.0.0.6"}, {"name", "Dee"}, {"fullscreen", false}, {"timeoutMs", 300}});
        answer = rx->waitForRecord(0, "conference.answer", [](const QJsonObject &r) { return r["params"].toObject()["guest"] == "127.0.0.6"; });
        QCOMPARE(answer["params"].toObject()["allowed"].toBool(), false);
        QCOMPARE(answer["params"].toObject()["mode"].toInt(), 2);
        // A refusal by the user also reads as not allowed with mode 2. The error field is what
        // tells the silence apart from it.
        QVERIFY(answer["params"].toObject().contains("error"));

        // The guest withdraws its request.
        conf->cancelRequest();
        QVERIFY(!rx->waitForRecord(0, "conference.cancelRequest").isEmpty());
        // The delegate is a local object installed by address, so it is taken out once the test is
        // done with it.
        conf->setHostControlDelegate(nullptr);

        // Split screen: the pause and resume blocks, and every sender leaving the display.
        std::atomic<int> paused{0}, resumed{0};
        split->setPauseBlock([&] { ++paused; });
        split->setResumeBlock([&] { ++resumed; });
        rx->command(0, notify("split.pause"));
        rx->command(0, notify("split.resume"));
        // The resume was sent after the pause, so once it has been counted the pause must have
        // been counted too and can be checked without waiting.
        QVERIFY(testsupport::waitFor([&] { return resumed.load() == 1; }));
        QCOMPARE(paused.load(), 1);
        split->disconnectAllWifiDisplay();
        QVERIFY(!rx->waitForRecord(0, "split.disconnectAll").isEmpty());

        // A place out of range never reaches the observers as a wrapped number.
        std::atomic<int> observed{-1};
        // The direct connection runs the lambda on whichever thread emits the signal, without
        // waiting for an event loop. For that reason observed is atomic, and -1 stands for not
        // called yet.
        QObject::connect(t.get(), &KwDataTransmitter::screenPositionChanged, t.get(), [&](int p) { observed = p; },
                         Qt::DirectConnection);
        rx->command(0, {{"cmd", "split"}, {"screenNumber", 4}, {"position", 70000}});
        QVERIFY(testsupport::waitFor([&] { return observed.load() != -1; }));
        // The place is held at the 16-bit maximum: 70000 becomes 65535. Cut to 16 bits it would
        // have become 70000 - 65536 = 4464, which looks like a valid place.
        QCOMPARE(observed.load(), 65535);
        QCOMPARE(split->screenNumber(), quint16(4));
        QCOMPARE(t->property("screenPosition").toInt(), 65535);
    }

    void mediaPlaybackControlsAndCallbacks()
    {
        auto t = connectToReceiver("Cinema", QJsonObject{{"passcode", "2468"}});
        QVERIFY(t);
        Journal j;
        t->setMediaSteamingStart([&](const QUrl &u) { j.add("start " + u.toString()); });
        // Writes "end <url> ok" without an error and "end <url> <domain>/<code>" with one, so the
        // domain is checked along with the code.
        t->setMediaSteamingEnd([&](const QUrl &u, const core::OptionalError &e) {
            j.add(QStringLiteral("end %1 %2").arg(u.toString(), e ? QStringLiteral("%1/%2").arg(e->domain).arg(e->code) : "ok"));
        });
        t->setMediaSteamingTotalTime([&](qint64 s) { j.add(QStringLiteral("total %1").arg(s)); });
        t->setMediaSteamingElapseTime([&](qint64 s) { j.add(QStringLiteral("elapsed %1").arg(s)); });

        // Without the join code the prompt is cancelled: the failure block, user-cancelled.
        std::atomic<qint64> failure{0};
        // Zero means that the block has not run, and -2 that it ran without an error, so a call
        // without an error ends the wait but fails the comparison.
        t->startWifiWithPasscode([] {}, [&](const core::OptionalError &e) { failure = e ? e->code : -2; }, {},
                                 std::make_shared<NoPrompt>());
        QVERIFY(testsupport::waitFor([&] { return failure.load() != 0; }));
        QCOMPARE(failure.load(), qint64(kKwErrorUserCancelled));

        struct Code : PasscodeProtocol
        {
            // Answers from within the prompt call itself, with the passcode the receiver was
            // started with.
            void validatePasscode(PasscodeValidator *v) override { v->checkPasscode("2468"); }
        };
        std::atomic<bool> started{false};
        std::atomic<int> disconnects{0};
        t->startWifiWithPasscode([&] { started = true; }, {}, [&](KwDevicePtr) { ++disconnects; }, std::make_shared<Code>());
        QVERIFY(testsupport::waitFor([&] { return started.load(); }));
        QCOMPARE(rx->waitForRecord(0, "display.start")["params"].toObject()["kind"].toString(), QStringLiteral("media"));

        // A web address passes as it is, with its subtitle.
        const QUrl movie("http://127.0.0.1:9/movie.mp4");
        t->playVideoMedia(movie, QUrl("https://127.0.0.1:9/movie.srt"));
        QJsonObject play = rx->waitForRecord(0, "media.play");
        QCOMPARE(play["params"].toObject()["url"].toString(), movie.toString());
        QCOMPARE(play["params"].toObject()["subtitle"].toString(), QStringLiteral("https://127.0.0.1:9/movie.srt"));
        QCOMPARE(play["params"].toObject()["kind"].toString(), QStringLiteral("video"));
        // The play command alone makes the sender count as streaming. It counts as playing only
        // after the receiver has reported the start, which happens below.
        QVERIFY(t->isMediaStreaming());
        QVERIFY(!t->isMediaStreamingPlaying());

        // The receiver names a different address here on purpose. The journal must show the start
        // with the movie's own address, so the sender reports what it asked for and not what the
        // notice claims.
        rx->command(0, notify("media.started", {{"url", "http://elsewhere.invalid/"}}));
        rx->command(0, notify("media.total", {{"seconds", 120}}));
        rx->command(0, notify("media.elapsed", {{"seconds", 7}}));
        QVERIFY(j.waitFor("elapsed 7"));
        // Times no 64-bit integer holds count as absent; fractions are cut.
        rx->command(0, notify("media.total", {{"seconds", 1e300}}));
        rx->command(0, notify("media.elapsed", {{"seconds", -1e300}}));
        // This is 2^63, one more than the largest qint64. The largest qint64 itself rounds up to
        // this value as a double, so a plain "not greater than the maximum" check would let it
        // through.
        rx->command(0, notify("media.elapsed", {{"seconds", 9223372036854775808.0}}));
        rx->command(0, notify("media.elapsed", {{"seconds", 8.9}}));
        QVERIFY(j.waitFor("elapsed 8"));
        QVERIFY(t->isMediaStreamingPlaying());
        QVERIFY(!t->isMediaStreamingPause());

        t->pausePlayingMedia();
        // Checked right after the call, with no wait: the pause state changes on the sender at
        // once and does not depend on a reply from the receiver.
        QVERIFY(t->isMediaStreamingPause());
        QVERIFY(!t->isMediaStreamingPlaying());
        t->resumePlayingMedia();
        QVERIFY(t->isMediaStreamingPlaying());
        t->volumeUp();
        t->volumeDown();
        t->seekToTime(42);
        t->seekToTime(-3);
        // A negative time is sent as 0. Since this seek is the last command, its record also means
        // that the commands before it have been recorded.
        QVERIFY(!rx->waitForRecord(0, "media.seek", [](const QJsonObject &r) { return r["params"].toObject()["seconds"].toDouble() == 0; }).isEmpty());
        QStringList commands;
        // Walks the records of every kind and keeps the playback commands, so that their order
        // across different kinds can be compared. The play and display records are skipped.
        for (const QJsonObject &r : rx->records(0)) {
            const QString k = r["kind"].toString();
            const QJsonObject p = r["params"].toObject();
            if (k == "media.volume")
                commands << QStringLiteral("volume %1").arg(p["step"].toInt());
            else if (k == "media.seek")
                commands << QStringLiteral("seek %1").arg(p["seconds"].toDouble());
            else if (k == "media.pause" || k == "media.resume")
                commands << k;
        }
        QCOMPARE(commands, (QStringList{"media.pause", "media.resume", "volume 1", "volume -1", "seek 42", "seek 0"}));

        // The receiver reports the end with an error: the error domain of media playback.
        rx->command(0, notify("media.ended", {{"url", movie.toString()}, {"error", QJsonObject{{"code", 1000}, {"message", "gone"}}}}));
        const QString ended = QStringLiteral("end %1 %2/1000").arg(movie.toString(), kKwMediaStreamingStandardErrorDomain);
        QVERIFY(j.waitFor(ended));
        QVERIFY(!t->isMediaStreaming());
        // An end for playback that is over already is not reported again.
        rx->command(0, notify("media.ended", {{"url", movie.toString()}}));
        QTest::qWait(300);
        // The oversized total and both unusable elapsed times arrive as 0, and 8.9 as 8. The end
        // stands there once, although the receiver sent it twice.
        QCOMPARE(j.all(), (QStringList{"start " + movie.toString(), "total 120", "elapsed 7", "total 0", "elapsed 0",
                                       "elapsed 0", "elapsed 8", ended}));

        // An audio file that ends by itself: no error.
        j.clear();
        const QUrl song("https://127.0.0.1:9/song.mp3");
        t->playAudioMeida(song);
        // The video's play record is still in the list, so the predicate looks for the audio one.
        QCOMPARE(rx->waitForRecord(0, "media.play", [](const QJsonObject &r) { return r["params"].toObject()["kind"] == "audio"; })["params"].toObject()["url"].toString(),
                 song.toString());
        rx->command(0, notify("media.ended", {{"url", song.toString()}}));
        QVERIFY(j.waitFor("end " + song.toString() + " ok"));

        // A stop of our own answers its completion, and no end block runs for it.
        j.clear();
        t->playAudioMeida(song);
        // The third play record: one for the movie and two for the song. Waiting for it makes sure
        // the stop that follows meets a playback the receiver knows of.
        QVERIFY(testsupport::waitFor([&] { return rx->records(0, "media.play").size() == 3; }));
        std::atomic<bool> stopped{false};
        // The completion must name the song and carry no error; with anything else the flag stays
        // false and the wait below runs out.
        t->stopPlayingMedia([&](const QUrl &u, const core::OptionalError &e) { stopped = !e && u == song; });
        QVERIFY(testsupport::waitFor([&] { return stopped.load(); }));
        QVERIFY(!rx->waitForRecord(0, "media.stop").isEmpty());
        QVERIFY(!t->isMediaStreaming());
        QVERIFY(j.all().isEmpty());

        // The receiver ending the display during playback tells the disconnect block once.
        t->playAudioMeida(song);
        QVERIFY(testsupport::waitFor([&] { return rx->records(0, "media.play").size() == 4; }));
        rx->command(0, notify("display.stopped", {{"reason", "closed"}}));
        // The second notice finds the display already ended. Without a guard in the sender it
        // would raise the count to 2, which the wait below gives it time to do.
        rx->command(0, notify("display.stopped", {{"reason", "again"}}));
        QVERIFY(testsupport::waitFor([&] { return disconnects.load() == 1; }));
        QTest::qWait(300);
        QCOMPARE(disconnects.load(), 1);
        QVERIFY(!t->isWIFIDisplayOn());
    }

    void localSubtitleServedBesideItsMedia()
    {
        auto t = connectToReceiver("Subtitles");
        QVERIFY(t);
        std::atomic<bool> started{false};
        // This receiver was started without a passcode, so a prompt that gives no answer does not
        // stop the start.
        t->startWifiWithPasscode([&] { started = true; }, {}, {}, std::make_shared<NoPrompt>());
        QVERIFY(testsupport::waitFor([&] { return started.load(); }));
        QTemporaryDir dir;
        QFile movie(dir.filePath("talk.mp4")), sub(dir.filePath("talk.srt"));
        QVERIFY(movie.open(QIODevice::WriteOnly) && sub.open(QIODevice::WriteOnly));
        movie.write(QByteArray(3000, 'm'));
        sub.write("1\n00:00:01,000 --> 00:00:02,000\nHello\n");
        // Closing writes the buffered bytes to disk. Served before that, the files could come out
        // empty or short.
        movie.close();
        sub.close();
        // The receiver cannot open the sender's local paths, so both files have to reach it as
        // URLs that the sender serves.
        t->playVideoMedia(QUrl::fromLocalFile(movie.fileName()), QUrl::fromLocalFile(sub.fileName()));
        const QJsonObject play = rx->waitForRecord(0, "media.play")["params"].toObject();
        const QUrl media(play["url"].toString()), subtitle(play["subtitle"].toString());
        QVERIFY(!subtitle.isEmpty());
        QCOMPARE(subtitle.host(), media.host());
        // The receiver is connected over loopback, so the files must be offered at a loopback
        // address that it can reach.
        QVERIFY(QHostAddress(media.host()).isLoopback());
        int status = 0;
        QCOMPARE(fetch(subtitle, &status), QByteArray("1\n00:00:01,000 --> 00:00:02,000\nHello\n"));
        QCOMPARE(status, 200);
        QCOMPARE(fetch(media, &status).size(), 3000);

        // A new playback of a web address ends the serving of the previous files.
        t->playVideoMedia(QUrl("http://127.0.0.1:9/other.mp4"));
        // The second play record shows that the new playback has been sent, so the old addresses
        // can now be tried.
        QVERIFY(testsupport::waitFor([&] { return rx->records(0, "media.play").size() == 2; }));
        fetch(subtitle, &status);
        // Both a 404 and a refused connection, which leaves the status at 0, count as no longer
        // served.
        QCOMPARE(status == 200, false);
        fetch(media, &status);
        QCOMPARE(status == 200, false);
    }

    void largeLocalMediaIsStreamedNotBuffered()
    {
        auto t = connectToReceiver("Big Screen");
        QVERIFY(t);
        std::atomic<bool> started{false};
        t->startWifiWithPasscode([&] { started = true; }, {}, {}, std::make_shared<NoPrompt>());
        QVERIFY(testsupport::waitFor([&] { return started.load(); }));
        QTemporaryDir dir;
        // The space in the name also puts the address through percent-encoding on its way to the
        // receiver and back.
        QFile movie(dir.filePath("long film.mp4"));
        constexpr qint64 size = 256 * 1024 * 1024;
        QVERIFY(movie.open(QIODevice::WriteOnly) && movie.resize(size)); // sparse: no disk used
        movie.close();
        t->playVideoMedia(QUrl::fromLocalFile(movie.fileName()));
        const QUrl url(rx->waitForRecord(0, "media.play")["params"].toObject()["url"].toString());
        QVERIFY(url.isValid());

        // A receiver that reads slowly does not make the sender hold the whole file.
        const qint64 before = residentKiB();
        SlowClient slow(url);
        // During this time the client's socket takes at most its 64 KiB, while the sender has the
        // chance to read ahead as far as it is going to.
        QTest::qWait(1500);
        const qint64 grown = residentKiB() - before;
        // Sender and client share this process. Holding the whole file would add 262144 KiB, well
        // above the limit of 98304 KiB, which still leaves room for ordinary buffers.
        QVERIFY2(grown < 96 * 1024, qPrintable(QStringLiteral("grew by %1 KiB").arg(grown)));
        QVERIFY(slow.readAll() > size); // the whole file after the header
        // What exceeds the file size is the response header, so a body sent with surplus bytes
        // would fail here.
        QVERIFY(slow.received - size < 512);

        // The end of the playback cuts off a transfer under way.
        SlowClient cut(url);
        // The total may pass 1 MiB a little, because the last read takes whatever is waiting. The
        // transfer is then clearly under way but far from its end.
        QVERIFY(cut.readAll(1024 * 1024) >= 1024 * 1024);
        std::atomic<bool> stopped{false};
        t->stopPlayingMedia([&](const QUrl &, const core::OptionalError &) { stopped = true; });
        QVERIFY(testsupport::waitFor([&] { return stopped.load(); }));
        // The count goes on from the first megabyte. It stays below the file size, header
        // included, only if the server closed the connection early.
        QVERIFY(cut.readAll() < size);
    }

    void displayEndsWhenTheReceiverSaysSoOrTheLinkGoes()
    {
        auto t = connectToReceiver("Projector");
        QVERIFY(t);
        std::atomic<int> disconnects{0};
        // Set once on the controller and used for both displays below, so the count goes to 1 with
        // the receiver's notice and to 2 with the lost link.
        controller().setWifiDisplayDisconnectCallback([&] { ++disconnects; });
        QVERIFY(kitfixture::startWifiDisplay(std::make_shared<NoPrompt>()));
        QVERIFY(t->isWIFIDisplayOn());

        rx->command(0, notify("display.stopped", {{"reason", "taken"}}));
        QVERIFY(testsupport::waitFor([&] { return disconnects.load() == 1; }));
        QVERIFY(!t->isWIFIDisplayOn());

        // On again, then the link drops: the display callback once, the link loss once.
        QVERIFY(kitfixture::startWifiDisplay(std::make_shared<NoPrompt>()));
        // Two records show that the second start really went to the receiver and was not answered
        // from leftover state.
        QCOMPARE(rx->records(0, "display.start").size(), 2);
        struct Messages : KwRemoteHostMessageListenerProtocol
        {
            std::atomic<int> lost{0};
            void didReceiveMessage(const QString &m, const KwRemoteHost *) override
            {
                if (m == kKwRemoteHostMessageTCPDisconnected)
                    ++lost;
            }
        } msgs;
        t->keySender()->addMessageListener(&msgs);
        rx->command(0, {{"cmd", "drop"}});
        // The two reports may come in either order, so the wait ends when both counts are reached.
        // The pause after it would let a repeated report show up.
        QVERIFY(testsupport::waitFor([&] { return disconnects.load() == 2 && msgs.lost.load() == 1; }));
        QTest::qWait(300);
        QCOMPARE(disconnects.load(), 2);
        QCOMPARE(msgs.lost.load(), 1);
        QVERIFY(!t->isWIFIDisplayOn());
        // The listener is a local object registered by address and has to be removed before it
        // goes out of scope.
        t->keySender()->removeMessageListener(&msgs);

        // Without a receiver the start answers at once with the not-connected code.
        std::atomic<qint64> code{0};
        controller().setWifiDisplayStartCallback([&](const core::OptionalError &e) { code = e ? e->code : -2; });
        controller().startWifiDisplay(std::make_shared<NoPrompt>());
        QVERIFY(testsupport::waitFor([&] { return code.load() != 0; }));
        QCOMPARE(code.load(), qint64(kKwErrorDeviceNotConnected));
    }

    void deviceEventListenersToldOfEachChange()
    {
        rx = std::make_unique<ReceiverFixture>();
        QCOMPARE(rx->start({{"name", "Lobby"}}), 0);
        // The second receiver differs in its vendor and gets index 1. Both are started before the
        // discovery is built from the fixture.
        QCOMPARE(rx->start({{"name", "Other Vendor"}, {"vendor", "someoneelse"}}), 1);
        kitfixture::useDiscovery(kitfixture::quickLoopbackDiscovery(*rx), /*withDemoDevice=*/true);
        Listener listener;
        controller().addDeviceEventListener(&listener);
        controller().addDeviceEventListener(&listener); // once is enough

        auto lobby = kitfixture::discover("Lobby");
        QVERIFY(lobby);
        // The scanner's predicate keeps receivers of our vendor only.
        QTest::qWait(600);
        for (const auto &d : controller().discoveredDevices())
            QVERIFY(d->displayName() != QStringLiteral("Other Vendor"));

        QVERIFY(kitfixture::connectTo(lobby));
        QVERIFY(listener.j.waitFor("Lobby live current"));
        {
            QMutexLocker l(&listener.m);
            // The listener must have been given the very transmitter the controller now returns.
            // The lock is needed because the callback stores it on another thread.
            QCOMPARE(listener.lastTransmitter, controller().transmitter());
        }
        QVERIFY(kitfixture::connectTo(KwDemoDeviceScanner::offlineDevice()));
        // One change to the receiver and one to the demo device make two entries. Had the second
        // registration counted, there would be four.
        QVERIFY(testsupport::waitFor([&] { return listener.j.all().size() == 2; }));
        QCOMPARE(listener.j.all(), (QStringList{"Lobby live current", " offline current"}));
        QVERIFY(!listener.j.onGui);
        // The demo device has a transmitter of its own, checked next, yet it does not count as a
        // connected device.
        QVERIFY(!controller().isDeviceConnected());
        QVERIFY(dynamic_cast<KwDemoDataTransmitter *>(controller().transmitter().get()));
        // The receiver hears that this sender left.
        QVERIFY(!rx->waitForRecord(0, "link.closed").isEmpty());

        // Without registrations nothing is found and a receiver cannot be connected.
        controller().removeDeviceEventListener(&listener);
        controller().unregisterAllScannerForAllDevices();
        std::atomic<qint64> code{0};
        // The callback stores the error code, or -2 for a connection without an error, so that 0
        // can mean it has not run yet.
        controller().setConnectionCallback([&](KwDevicePtr, const core::OptionalError &e) { code = e ? e->code : -2; });
        // The device object found earlier is still held here, but without a registered scanner for
        // it the controller refuses to connect.
        controller().connect(lobby);
        QVERIFY(testsupport::waitFor([&] { return code.load() != 0; }));
        QCOMPARE(code.load(), qint64(kKwErrorRefused));
        // The listener was removed before this attempt, so its journal must still hold just the
        // two earlier changes.
        QCOMPARE(listener.j.all().size(), 2);
    }
};

TAVLO_TEST_MAIN(TestKitEvents)
#include "tst_kit_events_e2e.moc"
