// The receiver service on loopback: the transmitter kit connects to it like to any receiver,
// and every connection and service callback that the receiver window relies on is raised, in
// order, off the GUI thread. A plain protocol client checks the receiver's rules: hello first,
// the join code before the display, web addresses only, the lock after wrong codes, the
// time-out of a silent sender.
#include "Beamwright/KwDeviceController.h"
#include "Beamwright/KwJoinExchange.h"
#include "Beamwright/KwRpcChannel.h"
#include "Beamwright/KwMediaChannel.h"
#include "TestSupport.h"
#include "ZyScreenService/testing/ReceiverFixture.h"
#include "ZyScreenService/KwJoinLimiter.h"
#include "ZyScreenService/KwMediaStreamEndpoint.h"
#include "ZyScreenService/KwZyScreenService.h"
#include <QCoreApplication>
#include <QLocalSocket>
#include <QMutex>
#include <QNetworkProxy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>
#include <QUdpSocket>
#include <QtTest>
#include <atomic>

namespace {
const QString kCode = QStringLiteral("1357");

quint16 freeUdpPort()
{
    QUdpSocket s;
    s.bind(QHostAddress::LocalHost, 0);
    return s.localPort();
}

struct Journal : testsupport::CallJournal, KwZyScreenServiceDelegate, KwZyScreenServiceConnectionDelegate
{
    void screenServiceDidReceiveConnect(KwZyScreenService *) override { add("connect"); }
    void screenServiceDidReceiveDisconnect(KwZyScreenService *) override { add("disconnect"); }
    void screenServiceDidTimeout(KwZyScreenService *) override { add("timeout"); }
    void screenServiceDidStart(KwZyScreenService *s) override { add("start " + s->screenDisplayName()); }
    void screenServiceDidReceiveDisplay(KwZyScreenService *, const QString &url) override { add("display " + url); }
    void screenServiceDidReceiveStopDisplay(KwZyScreenService *) override { add("stopDisplay"); }
    void screenServiceDidReceiveStream(KwZyScreenService *) override { add("stream"); }
    void screenServiceDidStreamHandShaked(KwZyScreenService *, const core::OptionalError &e, double) override
    {
        add(e ? "handshake error" : "handshake");
    }
    void screenServiceDidStreamSocketDisconnect(KwZyScreenService *, const core::OptionalError &) override
    {
        add("streamGone");
    }
    void screenServiceDidReceiveMediaPlay(KwZyScreenService *, const QString &url, const QString &callback) override
    {
        add("play " + url + " " + (callback.isEmpty() ? "-" : "cb"));
    }
    void screenServiceDidReceiveMediaPause(KwZyScreenService *) override { add("pause"); }
    void screenServiceDidReceiveMediaResume(KwZyScreenService *) override { add("resume"); }
    void screenServiceDidReceiveMediaStop(KwZyScreenService *) override { add("stop"); }
    void screenServiceDidReceiveMediaSeek(KwZyScreenService *, double s) override { add(QStringLiteral("seek %1").arg(s)); }
    void screenServiceDidReceiveMediaIncreaseVolume(KwZyScreenService *) override { add("volume+"); }
    void screenServiceDidReceiveMediaDecreaseVolume(KwZyScreenService *) override { add("volume-"); }
};

// A bare protocol client on the test's thread.
struct Client
{
    KwRpcChannel *channel = nullptr;
    explicit Client(quint16 port, KwRpcOptions options = {}, const QString &from = {})
    {
        auto *socket = new QTcpSocket;
        socket->setProxy(QNetworkProxy::NoProxy);
        if (!from.isEmpty())
            socket->bind(QHostAddress(from), 0);
        channel = new KwRpcChannel(socket, options);
        QObject::connect(socket, &QTcpSocket::connected, channel, [this] { channel->start(); });
        socket->connectToHost(QHostAddress::LocalHost, port);
    }
    ~Client() { delete channel; }
    // The result, or the error code (result undefined).
    QJsonValue call(const QString &method, const QJsonObject &params = {}, int *error = nullptr)
    {
        std::atomic<bool> done{false};
        QJsonValue out;
        int code = 0;
        channel->request(method, params, [&](const QJsonValue &r, const std::optional<KwRpcError> &e) {
            out = r;
            code = e ? e->code : 0;
            done = true;
        });
        testsupport::waitFor([&] { return done.load(); }, 5000);
        if (error)
            *error = done ? code : -999;
        return out;
    }
    int errorOf(const QString &method, const QJsonObject &params = {})
    {
        int e = 0;
        call(method, params, &e);
        return e;
    }
    // hello, then the exchange with the empty code: the channel is sealed afterwards.
    QJsonObject greet(const QString &name)
    {
        const QJsonObject hello = call("hello", {{"protocol", kKwProtocolVersion}, {"hostName", name}}).toObject();
        token = hello["session"].toString();
        if (!token.isEmpty())
            verify(QString(), false);
        return hello;
    }
    // The join-code exchange: 0 when it ended well, else the error code.
    int verify(const QString &code, bool withCode = true, int *retryAfter = nullptr)
    {
        std::atomic<bool> done{false};
        int result = 0;
        KwJoinExchange::run(channel, token, code, withCode, [&](const QByteArray &key, const std::optional<KwRpcError> &e) {
            result = e ? e->code : 0;
            if (!e)
                sessionKey = key;
            if (e && retryAfter)
                *retryAfter = e->data.toObject()["retryAfter"].toInt();
            done = true;
        });
        testsupport::waitFor([&] { return done.load(); }, 5000);
        return done ? result : -999;
    }
    QString token;
    QByteArray sessionKey;
};

struct CodePrompt : PasscodeProtocol
{
    void validatePasscode(PasscodeValidator *v) override { v->checkPasscode(kCode); }
};
} // namespace

class TestZyScreenService : public QObject
{
    Q_OBJECT

    std::unique_ptr<KwZyScreenService> service;
    std::shared_ptr<KwMediaStreamEndpoint> endpoint;
    Journal journal;
    quint16 discoveryPort = 0;

    bool startService(KwZyScreenConfig c)
    {
        service = std::make_unique<KwZyScreenService>();
        discoveryPort = freeUdpPort();
        c.bindAddress = QStringLiteral("127.0.0.1");
        c.discoveryPort = discoveryPort;
        c.identity.deviceId = QStringLiteral("desk-1");
        c.identity.audioCodecs = {QStringLiteral("pcm")};
        service->setConfig(c);
        service->setDelegate(&journal);
        service->addConnectionListener(&journal);
        endpoint = KwMediaStreamEndpoint::attach(service.get(), QHostAddress::LocalHost);
        if (!endpoint)
            return false;
        endpoint->receiver().setPlaysAudio(false);
        service->start();
        return service->waitUntilStarted();
    }

    KwDeviceController &controller() { return KwDeviceController::sharedDeviceController(); }

private slots:
    void init() { journal.take(); }
    void cleanup()
    {
        controller().resetForTesting();
        if (service)
            service->stop();
        endpoint.reset();
        service.reset();
    }

    void kitSessionRaisesEachCallback()
    {
        KwZyScreenConfig c;
        c.identity.name = QStringLiteral("Desk Receiver");
        c.identity.deviceClass = QStringLiteral("screen");
        c.passcode = kCode;
        QVERIFY(startService(c));
        QVERIFY(service->isRunning());
        QCOMPARE(service->screenDisplayName(), QStringLiteral("Desk Receiver"));
        QVERIFY(journal.waitFor("start Desk Receiver"));
        QVERIFY(service->webPageURL().isValid());
        service->setIsStandaloneApp(false);
        QVERIFY(!service->isStandaloneApp());

        // The kit finds it by a probe to its address and connects.
        KwDiscoverySettings s;
        s.port = discoveryPort;
        s.broadcastAllInterfaces = false;
        s.broadcastLoopback = false;
        s.unicastTargets = {QStringLiteral("127.0.0.1")};
        s.probeIntervalMs = 200;
        controller().setDiscoverySettings(s);
        controller().registerScanner(KwScannerClass::KwGenericDeviceScanner, KwGenericDeviceScanner::tavloSummitPredicate(),
                                     KwTransmitterClass::KwGenericDeviceDataTransmitter, KwDeviceClass::KwGenericDevice);
        controller().startScan();
        QVERIFY(testsupport::waitFor([&] { return !controller().discoveredDevices().isEmpty(); }));
        const KwDevicePtr device = controller().discoveredDevices().first();
        QCOMPARE(device->displayName(), QStringLiteral("Desk Receiver"));
        QVERIFY(dynamic_cast<KwScreenDevice *>(device.get()));
        QVERIFY(device->wantsPasscode());
        std::atomic<int> connected{0};
        controller().setConnectionCallback([&](KwDevicePtr, const core::OptionalError &e) { connected = e ? 2 : 1; });
        controller().connect(device);
        QVERIFY(testsupport::waitFor([&] { return connected.load() != 0; }));
        QCOMPARE(connected.load(), 1);
        QVERIFY(journal.waitFor("connect"));
        auto *screen = dynamic_cast<KwScreenDataTransmitter *>(controller().transmitter().get());
        QVERIFY(screen);

        // Mirroring: the join code, the stream, its handshake; then the stream handshake of
        // the screen transmitter answers at once.
        std::atomic<int> started{0};
        controller().setWifiDisplayStartCallback([&](const core::OptionalError &e) { started = e ? 2 : 1; });
        controller().startWifiDisplay(std::make_shared<CodePrompt>());
        QVERIFY(testsupport::waitFor([&] { return started.load() != 0; }, 10000));
        QCOMPARE(started.load(), 1);
        QVERIFY(journal.waitFor("handshake"));
        std::atomic<int> shaken{0};
        screen->h264HandShaking(false, [&](const core::OptionalError &e) { shaken = e ? 2 : 1; });
        QVERIFY(testsupport::waitFor([&] { return shaken.load() != 0; }));
        QCOMPARE(shaken.load(), 1);

        // Media playback commands, each to its own callback.
        screen->playVideoMedia(QUrl("http://127.0.0.1:9/clip.mp4"));
        screen->pausePlayingMedia();
        screen->resumePlayingMedia();
        screen->seekToTime(12);
        screen->volumeUp();
        screen->volumeDown();
        std::atomic<bool> stopped{false};
        screen->stopPlayingMedia([&](const QUrl &, const core::OptionalError &) { stopped = true; });
        QVERIFY(testsupport::waitFor([&] { return stopped.load(); }));
        QVERIFY(journal.waitFor("stop"));

        // The display goes off, then the sender leaves.
        controller().stopWifiDisplay();
        QVERIFY(journal.waitFor("stopDisplay"));
        controller().connect(KwDemoDeviceScanner::offlineDevice());
        QVERIFY(journal.waitFor("disconnect"));
        QTest::qWait(200);
        QStringList seen = journal.all();
        seen.removeAll("streamGone"); // the stream socket's end may come before or after the stop
        QCOMPARE(seen, (QStringList{"start Desk Receiver", "connect", "stream", "handshake",
                                    "play http://127.0.0.1:9/clip.mp4 cb", "pause", "resume", "seek 12", "volume+",
                                    "volume-", "stop", "stopDisplay", "disconnect"}));
        QVERIFY(!journal.onGui);
        QVERIFY(service->connectedSenders().isEmpty());
    }

    void receiverRules()
    {
        KwZyScreenConfig c;
        c.identity.name = QStringLiteral("Strict");
        c.passcode = kCode;
        c.maxWrongAttempts = 2;
        c.lockSeconds = 60;
        QVERIFY(startService(c));
        Client client(service->controlPort());
        QCOMPARE(client.errorOf("display.start", {{"kind", "mirror"}}), 1);        // hello first
        {
            // An older sender is told which versions meet, not answered with garbage.
            std::optional<KwRpcError> refused;
            client.channel->request("hello", {{"protocol", 1}, {"hostName", "x"}},
                                    [&](const QJsonValue &, const std::optional<KwRpcError> &e) { refused = e; });
            QVERIFY(testsupport::waitFor([&] { return refused.has_value(); }));
            QCOMPARE(refused->code, -32600);
            QCOMPARE(refused->message, QStringLiteral("unsupported protocol version 1: this receiver speaks version 2"));
        }
        int err = 0;
        const QJsonObject hello = client.call("hello", {{"protocol", 2}, {"hostName", "Tester"}}, &err).toObject();
        QCOMPARE(err, 0);
        QCOMPARE(hello["protocol"].toInt(), 2);
        QCOMPARE(hello["passcode"].toBool(), true);
        QCOMPARE(hello["session"].toString().size(), 32);
        QVERIFY(journal.waitFor("connect"));
        client.token = hello["session"].toString();

        // Nothing but the key exchange before the channel is sealed.
        QCOMPARE(client.errorOf("key.send", {{"code", 100}}), 9);
        QCOMPARE(client.errorOf("pake.confirm", {{"confirm", QString(44, 'A')}}), 5); // none started
        QCOMPARE(client.verify(QString(), false), 0);
        QVERIFY(client.channel->isSealed());

        // Every call that shows something needs the join code.
        QCOMPARE(client.errorOf("display.start", {{"kind", "mirror"}}), 2);
        QCOMPARE(client.errorOf("display.url", {{"url", "http://127.0.0.1:9/page"}}), 2);
        QCOMPARE(client.errorOf("media.play", {{"kind", "video"}, {"url", "http://127.0.0.1:9/a.mp4"}}), 2);
        // A share that is no group element is refused.
        QCOMPARE(client.errorOf("pake.start", {{"share", QString::fromLatin1(QByteArray(32, '\xff').toBase64())}, {"code", true}}), -32602);
        QCOMPARE(client.verify(kCode), 0);
        QCOMPARE(client.errorOf("display.start", {{"kind", "mirror"}}), 0);
        QCOMPARE(client.errorOf("display.stop"), 0);

        // Web addresses only, for pages and for media.
        QCOMPARE(client.errorOf("display.url", {{"url", "file:///etc/passwd"}}), -32602);
        QCOMPARE(client.errorOf("display.url", {{"url", "javascript:alert(1)"}}), -32602);
        QCOMPARE(client.errorOf("display.url", {{"url", "https://127.0.0.1:9/board?x=1"}}), 0);
        QVERIFY(journal.waitFor("display https://127.0.0.1:9/board?x=1"));
        QCOMPARE(client.errorOf("media.play", {{"kind", "video"}, {"url", "ftp://127.0.0.1/a.mp4"}}), -32602);
        QCOMPARE(client.errorOf("media.play", {{"kind", "video"}, {"url", "http://127.0.0.1:9/a.mp4"}, {"subtitle", "file:///x.srt"}}), -32602);
        QCOMPARE(client.errorOf("key.send", {{"code", 70000}}), -32602);
        QCOMPARE(client.errorOf("key.vendor", {{"unit", -2}}), -32602);
        QCOMPARE(client.errorOf("split.set", {{"screenNumber", -1}, {"position", 0}}), -32602);
        QCOMPARE(client.errorOf("image.show", {{"jpeg", QString::fromLatin1(QByteArray("GIF89a").toBase64())}}), -32602);
        QCOMPARE(client.errorOf("ota.description"), 7); // no firmware configured
        QCOMPARE(client.errorOf("no.such.method"), -32601);

        // A second sender from the same address: wrong codes lock that address.
        Client other(service->controlPort());
        other.greet("Other");
        QCOMPARE(other.verify("0000"), 3);
        QCOMPARE(other.verify("1111"), 3);
        int retryAfter = 0;
        QCOMPARE(other.verify(kCode, true, &retryAfter), 4); // locked: even the right code is not checked
        QVERIFY(retryAfter > 0 && retryAfter <= 60);
        QVERIFY(other.channel->isOpen());
        QCOMPARE(other.verify(QString(), false), 0); // the lock is on codes, not on the channel
        QCOMPARE(service->connectedSenders().size(), 2);
    }

    // Wrong codes per address and per receiver, on a clock the test drives: rotating
    // addresses gets a handful of guesses, then one per back-off, which doubles up to its cap.
    void wrongCodesLimitedPerAddressAndReceiver()
    {
        KwJoinLimiter l;
        l.setPolicy({3, 60, 600});
        const qint64 s = 1000;
        l.wrongCode("10.0.0.1", 0);
        l.wrongCode("10.0.0.1", 1 * s);
        QCOMPARE(l.retryAfter("10.0.0.1", 1 * s), 0);
        l.wrongCode("10.0.0.1", 2 * s); // the address's third: it and the receiver are locked
        QCOMPARE(l.retryAfter("10.0.0.1", 2 * s), 60);
        QCOMPARE(l.retryAfter("10.0.0.9", 2 * s), 60);
        QCOMPARE(l.retryAfter("10.0.0.9", 62 * s), 0);
        // After the lock every wrong code, from whatever address, doubles the wait.
        int expected = 60;
        qint64 now = 62 * s;
        for (int i = 0; i < 6; ++i) {
            l.wrongCode(QStringLiteral("10.0.1.%1").arg(i), now);
            expected = std::min(expected * 2, 600);
            QCOMPARE(l.retryAfter(QStringLiteral("10.0.2.%1").arg(i), now), expected);
            now += qint64(expected) * s;
            QCOMPARE(l.retryAfter(QStringLiteral("10.0.2.%1").arg(i), now), 0);
        }
        QCOMPARE(expected, 600); // capped
        // A quiet spell as long as the cap ends the back-off; so does a right code.
        now += 601 * s;
        l.wrongCode("10.0.3.1", now);
        QCOMPARE(l.retryAfter("10.0.3.2", now), 0);
        l.wrongCode("10.0.3.2", now);
        l.wrongCode("10.0.3.3", now); // three within the window again: back to 60 s
        QCOMPARE(l.retryAfter("10.0.3.4", now), 60);
        l.rightCode("10.0.3.4");
        QCOMPARE(l.retryAfter("10.0.3.3", now), 0);
    }

    // The same on the wire: senders from ever new loopback addresses are held back once the
    // receiver as a whole saw too many wrong codes, and the right code then gets the wait time.
    void rotatingAddressesDoNotHelp()
    {
        KwZyScreenConfig c;
        c.identity.name = QStringLiteral("Guarded");
        c.passcode = kCode;
        c.maxWrongAttempts = 3;
        QVERIFY(startService(c));
        QList<int> answers;
        for (int i = 0; i < 5; ++i) {
            Client guesser(service->controlPort(), {}, QStringLiteral("127.0.0.%1").arg(10 + i));
            guesser.greet(QStringLiteral("Guesser %1").arg(i));
            answers << guesser.verify(QStringLiteral("%1").arg(9000 + i));
        }
        QCOMPARE(answers, (QList<int>{3, 3, 3, 4, 4}));
        Client user(service->controlPort(), {}, QStringLiteral("127.0.0.40"));
        user.greet(QStringLiteral("User"));
        int retryAfter = 0;
        QCOMPARE(user.verify(kCode, true, &retryAfter), 4);
        QVERIFY(retryAfter > 0 && retryAfter <= 60);
    }

    // Someone in the middle of the first exchange (it has none to break: no code) relays the
    // exchange with the code unchanged between both ends: the ends bound it to different keys,
    // so it fails the confirmation, counts as a wrong code and seals nothing. Its own guess at
    // the receiver fails too.
    void manInTheMiddleFailsConfirmation()
    {
        KwZyScreenConfig c;
        c.identity.name = QStringLiteral("Watched");
        c.passcode = kCode;
        QVERIFY(startService(c));

        QTcpServer relay;
        QVERIFY(relay.listen(QHostAddress::LocalHost));
        Client sender(relay.serverPort());
        QVERIFY(relay.waitForNewConnection(3000));
        KwRpcChannel toSender(relay.nextPendingConnection());
        toSender.start();
        Client toReceiver(service->controlPort());
        KwJoinResponder responder;
        int relayedConfirms = 0;
        QString token;
        toSender.setMessageHandler([&](const QString &m, const QJsonObject &p, const std::optional<qint64> &id) {
            if (m == QLatin1String("hello")) {
                token = toReceiver.greet(QStringLiteral("Middle"))["session"].toString();
                QJsonObject hello{{"protocol", 2}, {"passcode", true}, {"session", token}};
                toSender.respond(*id, hello);
                return;
            }
            if (!toSender.isSealed()) { // its own exchange with the sender, as the receiver
                responder.handle(&toSender, m, p, id, token, QString(), {});
                return;
            }
            if (m == QLatin1String("pake.confirm"))
                ++relayedConfirms;
            // Everything else, the exchange with the code included, goes on as it came.
            toReceiver.channel->request(m, p, [&toSender, id](const QJsonValue &r, const std::optional<KwRpcError> &e) {
                if (!id)
                    return;
                if (e)
                    toSender.respondError(*id, e->code, e->message, e->data);
                else
                    toSender.respond(*id, r);
            });
        });
        sender.greet(QStringLiteral("Victim"));
        QVERIFY(sender.channel->isSealed());
        QCOMPARE(sender.errorOf("key.send", {{"code", 100}}), 0); // the middle reads and relays

        QCOMPARE(sender.verify(kCode), 3); // the right code, but not the same exchange
        QCOMPARE(relayedConfirms, 1);
        QCOMPARE(toReceiver.errorOf("display.start", {{"kind", "mirror"}}), 2);
        QCOMPARE(toReceiver.verify(QStringLiteral("2468")), 3);
        QCOMPARE(toReceiver.errorOf("display.start", {{"kind", "mirror"}}), 2);
    }

    // A sender that says hello again while its stream runs gets a new session; the stream of
    // the old one is closed, not left running past the control connection's end.
    void secondHelloEndsTheOldStream()
    {
        QVERIFY(startService(KwZyScreenConfig{}));
        auto client = std::make_unique<Client>(service->controlPort());
        const QString first = client->greet("Twice")["session"].toString();
        const int mediaPort = client->call("display.start", {{"kind", "mirror"}})["mediaPort"].toInt();
        QVERIFY(mediaPort > 0);
        std::atomic<int> opened{0};
        // Without the session key, whoever knows the token gets no frame in: the first one ends it.
        KwMediaChannel::Options unsealed;
        auto refused = KwMediaChannel::open(QHostAddress::LocalHost, quint16(mediaPort), first, unsealed,
                                            [&](const core::OptionalError &e) { opened = e ? 2 : 1; });
        QVERIFY(testsupport::waitFor([&] { return opened.load() != 0; }));
        refused->sendImage(QByteArray(64, 'x'), 8, 8);
        QVERIFY(testsupport::waitFor([&] { return !refused->isOpen(); }));
        QCOMPARE(endpoint->receiver().record().images, std::int64_t(0));
        opened = 0;
        KwMediaChannel::Options options;
        options.sessionKey = client->sessionKey;
        auto media = KwMediaChannel::open(QHostAddress::LocalHost, quint16(mediaPort), first, options,
                                          [&](const core::OptionalError &e) { opened = e ? 2 : 1; });
        QVERIFY(testsupport::waitFor([&] { return opened.load() != 0; }));
        QCOMPARE(opened.load(), 1);
        QVERIFY(endpoint->receiver().hasSession(first));

        const QString second = client->call("hello", {{"protocol", 2}, {"hostName", "Twice"}})["session"].toString();
        QCOMPARE(second.size(), 32);
        QVERIFY(second != first);
        QVERIFY(testsupport::waitFor([&] { return !endpoint->receiver().hasSession(first); }));
        QVERIFY(testsupport::waitFor([&] { return !media->isOpen(); }));
        client.reset();
    }

    // The receiver tool's local control socket takes command lines; one that never ends is
    // not buffered without end: the client is dropped and the tool keeps answering others.
    void toolDropsEndlessCommandLine()
    {
        ReceiverFixture rx;
        const int index = rx.start({{"name", "Tool"}});
        QVERIFY2(index >= 0, qPrintable(rx.lastError()));
        QLocalSocket client;
        client.connectToServer(rx.controlSocketPath(index));
        QVERIFY(client.waitForConnected(3000));
        const QByteArray chunk(64 * 1024, '{');
        for (int i = 0; i < 48 && client.state() == QLocalSocket::ConnectedState; ++i) {
            client.write(chunk);
            client.waitForBytesWritten(1000);
        }
        QVERIFY(client.state() == QLocalSocket::UnconnectedState || client.waitForDisconnected(5000));
        QCOMPARE(rx.command(index, {{"cmd", "senders"}}).value("ok").toBool(), true);
        QVERIFY(rx.stop(index));
    }

    void silentSenderTimesOut()
    {
        KwZyScreenConfig c;
        c.identity.name = QStringLiteral("Impatient");
        c.idleTimeoutMs = 600;
        c.keepAliveIntervalMs = 200;
        QVERIFY(startService(c));

        // Greets, then never says anything again.
        QTcpSocket raw;
        raw.setProxy(QNetworkProxy::NoProxy);
        raw.connectToHost(QHostAddress::LocalHost, service->controlPort());
        QVERIFY(raw.waitForConnected(3000));
        raw.write(KwRpcChannel::encodeFrame(QJsonObject{{"jsonrpc", "2.0"}, {"id", 1}, {"method", "hello"},
                                                        {"params", QJsonObject{{"protocol", 2}, {"hostName", "Mute"}}}}));
        QVERIFY(raw.waitForBytesWritten(1000));
        QVERIFY(journal.waitFor("connect"));
        QVERIFY(journal.waitFor("timeout", 4000));
        QVERIFY(!journal.all().contains("disconnect"));

        // One that leaves properly is a disconnect, not a time-out.
        journal.take();
        {
            Client polite(service->controlPort());
            polite.greet("Polite");
            QVERIFY(journal.waitFor("connect"));
        }
        QVERIFY(journal.waitFor("disconnect"));
        QCOMPARE(journal.all(), (QStringList{"connect", "disconnect"}));
    }
};

TAVLO_TEST_MAIN(TestZyScreenService)
#include "tst_zyscreenservice.moc"
