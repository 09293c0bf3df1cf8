// The transmitter kit against real tavlo-receiver processes on loopback.
#include "TavloBitmask/TavloBitmask.h"
#include "Beamwright/KwDeviceController.h"
#include "Beamwright/KwLocalFileServer.h"
#include "Beamwright/KwRpcChannel.h"
#include "TestSupport.h"
#include "ZyScreenService/testing/KitFixture.h"
#include "ZyScreenService/testing/ReceiverFixture.h"
#include <QCoreApplication>
#include <QEventLoop>
#include <QFile>
#include <QJsonDocument>
#include <QMutex>
#include <QNetworkDatagram>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QThread>
#include <QUdpSocket>
#include <QtConcurrent/QtConcurrentRun>
#include <atomic>

namespace {
using kitfixture::discover;

// True when the caller runs on another thread than the one the application object lives in. The
// callbacks below call it first thing, because it judges the thread that is running at that
// moment.
bool offGuiThread() { return QThread::currentThread() != QCoreApplication::instance()->thread(); }

// Records what the controller reports. The callbacks are expected on a thread other than the
// test's, so both lists are written and read under m.
struct Delegate : KwDeviceControllerDelegate
{
    QMutex m;
    QStringList found, gone;
    // Latches: one callback on the application's thread sets it and nothing clears it, so a single
    // check at the end covers all callbacks before it.
    std::atomic<bool> onGui{false};
    void foundNewDevice(KwDeviceController *, KwDevicePtr d) override
    {
        if (!offGuiThread()) onGui = true;
        QMutexLocker l(&m);
        found << d->displayName();
    }
    void deviceDisappeared(KwDeviceController *, KwDevicePtr d) override
    {
        QMutexLocker l(&m);
        gone << d->displayName();
    }
};

// Plays the person at the passcode prompt: it tries its codes in order and stops at the first that
// is accepted. With no codes it returns without having checked one, which is how a test cancels
// the prompt.
struct Prompt : PasscodeProtocol
{
    QStringList codes;
    QList<bool> answers;
    QList<int> locked; // the validator's lockedSeconds() after each code
    std::atomic<int> ends{0};
    std::atomic<bool> onGui{false};
    // Fills answers and locked in step, one entry per code tried, so index i of both belongs to
    // codes[i]. After an accepted code the rest are not tried: {"0000", right code} gives {false,
    // true}.
    void validatePasscode(PasscodeValidator *v) override
    {
        if (!offGuiThread()) onGui = true;
        for (const QString &c : codes) {
            const bool ok = v->checkPasscode(c);
            answers << ok;
            locked << v->lockedSeconds();
            if (ok)
                return;
        }
    }
    void validateEnd() override { ++ends; }
};

// Collects the messages a transmitter passes on. The listener is called while the test is polling,
// so texts is guarded by m.
struct Messages : KwRemoteHostMessageListenerProtocol
{
    QMutex m;
    QStringList texts;
    void didReceiveMessage(const QString &message, const KwRemoteHost *) override
    {
        QMutexLocker l(&m);
        texts << message;
    }
    // Counts exact matches, case included. It takes m itself, and QMutex is not recursive, so
    // don't call it with m held.
    int count(const QString &t) { QMutexLocker l(&m); return int(texts.count(t)); }
};

// Lets a guest stream, with mode 2, but not within the call that asks: the completion is queued to
// the application's thread and runs when that thread next handles events.
struct HostDelegate : KwDataTransmitterHostControlDelegate
{
    std::atomic<int> roleChanges{0};
    bool transmitterHostControlDidReceiveAskRequestStream(KwDataTransmitter *, const QString &guest, const QString &,
                                                          Answer completion) override
    {
        // Answer later, from another thread, like a sheet on the GUI thread would.
        QMetaObject::invokeMethod(QCoreApplication::instance(), [completion] { completion(true, 2); }, Qt::QueuedConnection);
        // Returned before the completion has run; the answer proper follows through the queued
        // call.
        return true;
    }
    void transmitterHostControlRoleDidChange(KwDataTransmitter *) override { ++roleChanges; }
};

// The configuration a test receiver starts with: two services enabled, and versions that tests
// compare with later ("1.2.3" for the device, "2.0.0" and "korvane" for the firmware).
QJsonObject receiverConfig(const QString &name, const QString &passcode = {})
{
    QJsonObject c{{"name", name},
                  {"services", QJsonObject{{kRemoteServiceMusic, kRemoteServiceEnable},
                                           {kRemoteServiceFirmwareOTA, kRemoteServiceEnable}}},
                  {"srcvers", "1.2.3"},
                  {"firmware", QJsonObject{{"version", "2.0.0"}, {"content", QJsonObject{{"vendor", "korvane"}}}}}};
    // The key is left out altogether without a passcode, so an open receiver is configured by its
    // absence and not by an empty code.
    if (!passcode.isEmpty())
        c["passcode"] = passcode;
    return c;
}
} // namespace

class TestKitEndToEnd : public QObject
{
    Q_OBJECT

    KwDeviceController &controller() { return KwDeviceController::sharedDeviceController(); }

    // Points discovery at the receivers of rx. Tests call it after starting their receivers and
    // before looking for a device.
    void useFixture(const ReceiverFixture &rx)
    {
        KwDiscoverySettings s = kitfixture::quickLoopbackDiscovery(rx);
        // Tests of vanishing depend on this value: a graceful stop has to be noticed in less time
        // (1200 ms), a silent receiver within 4000 ms.
        s.vanishAfterMs = 1500;
        kitfixture::useDiscovery(s, /*withDemoDevice=*/true);
    }

    // Connects and answers the connection error (empty on success).
    core::OptionalError connectTo(KwDevicePtr device, int *calls = nullptr)
    {
        // The three values are shared with the callback, which captures by value: an answer that
        // comes after the wait below has given up still writes to live memory. done is set last,
        // so whoever sees it true also sees the result.
        auto count = std::make_shared<std::atomic<int>>(0);
        auto result = std::make_shared<core::OptionalError>();
        auto done = std::make_shared<std::atomic<bool>>(false);
        // Installed before connect(), so that an answer that comes at once is not missed.
        controller().setConnectionCallback([=](KwDevicePtr, const core::OptionalError &e) {
            ++*count;
            *result = e;
            *done = true;
        });
        controller().connect(device);
        testsupport::waitFor([&] { return done->load(); }, 8000);
        // Time for a second answer to show up in the count, were there one.
        QTest::qWait(200);
        if (calls)
            *calls = *count;
        // No answer counts as an error too. A test that expects a failure therefore also checks
        // that calls is 1; a timeout would leave it at 0.
        return done->load() ? *result : core::Error(QStringLiteral("test"), -1, QStringLiteral("no answer"));
    }

    // Starts the display and answers the start's error, empty on success. It works like
    // connectTo(), with shared state that a late callback may still write to, and waits up to 10 s
    // because the prompt's codes are tried within that time.
    core::OptionalError startDisplay(std::shared_ptr<Prompt> prompt)
    {
        auto result = std::make_shared<core::OptionalError>();
        auto done = std::make_shared<std::atomic<bool>>(false);
        controller().setWifiDisplayStartCallback([=](const core::OptionalError &e) {
            *result = e;
            *done = true;
        });
        controller().startWifiDisplay(prompt);
        testsupport::waitFor([&] { return done->load(); }, 10000);
        return done->load() ? *result : core::Error(QStringLiteral("test"), -1, QStringLiteral("no answer"));
    }

private slots:
    // The controller is one object shared by all tests in the process, so each test begins by
    // clearing what the one before left in it.
    void init() { controller().resetForTesting(); }
    // Qt Test runs this after a failed test as well, where the QVERIFY has returned before the
    // test's own last lines.
    void cleanup()
    {
        controller().resetForTesting();
        KwRpcChannel::setWireTap(nullptr);
    }

    // Two receivers, found and then lost in two ways: one is stopped, the other killed. start()
    // answers the receiver's index, which address(), stop() and kill() take afterwards.
    void discoveryInOrderAndVanishing()
    {
        ReceiverFixture rx;
        QVERIFY2(rx.start(receiverConfig("Room A")) == 0, qPrintable(rx.lastError()));
        QVERIFY2(rx.start(receiverConfig("Room B")) == 1, qPrintable(rx.lastError()));
        useFixture(rx);
        Delegate dg;
        controller().setDelegate(&dg);
        controller().startScan();
        QVERIFY(testsupport::waitFor([&] { return controller().discoveredDevices().size() == 2; }, 5000));
        QStringList names;
        for (auto &d : controller().discoveredDevices())
            names << d->displayName();
        {
            // Held in a scope of its own: the wait further down takes m again in its condition,
            // and the delegate needs it to report the device that goes.
            QMutexLocker l(&dg.m);
            QCOMPARE(names, dg.found); // discovery order
        }
        QVERIFY(!dg.onGui);
        const auto first = controller().discoveredDevices().first();
        // Either receiver may have announced itself first, so the expected address is chosen by
        // the name.
        QCOMPARE(first->ipAddress(), first->displayName() == "Room A" ? rx.address(0) : rx.address(1));
        QCOMPARE(first->srcvers(), QStringLiteral("1.2.3"));

        // A graceful stop says goodbye: the device goes at once.
        QVERIFY(rx.stop(0));
        // The wait is shorter than the 1500 ms after which silence makes a device vanish, so
        // silence counted from the stop would come too late to pass.
        QVERIFY(testsupport::waitFor([&] { QMutexLocker l(&dg.m); return dg.gone == QStringList{"Room A"}; }, 1200));
        QCOMPARE(controller().discoveredDevices().size(), 1);
        QCOMPARE(controller().discoveredDevices().first()->displayName(), QStringLiteral("Room B"));

        // A receiver that just goes silent vanishes after a few seconds.
        rx.kill(1);
        QVERIFY(testsupport::waitFor([&] { return controller().discoveredDevices().isEmpty(); }, 4000));
        // dg is a local of this test; the controller has to let go of its pointer before dg is
        // destroyed.
        controller().setDelegate(nullptr);
    }

    // A flood of announcements from receivers that do not exist: at most 256 are kept; the
    // newest unknown ones are ignored past that, and known ones still refresh.
    void announcementFloodKeepsAtMost256()
    {
        QUdpSocket fake; // stands in for receivers: it hears the probes and answers them
        // Port 0 lets the system choose a free port, which the settings below then read back.
        QVERIFY(fake.bind(QHostAddress(QStringLiteral("127.0.0.1")), 0));
        KwDiscoverySettings ds;
        ds.port = fake.localPort();
        // With both broadcasts off, the probes go to the one unicast target, the fake, and real
        // receivers on the network stay out of the count.
        ds.broadcastAllInterfaces = false;
        ds.broadcastLoopback = false;
        ds.unicastTargets = {QStringLiteral("127.0.0.1:%1").arg(fake.localPort())};
        ds.probeIntervalMs = 200;
        // Long enough that no flooded device vanishes while the test counts: each of them
        // announces itself once, apart from the one that is renamed.
        ds.vanishAfterMs = 60000;
        kitfixture::useDiscovery(ds, false);
        Delegate dg;
        controller().setDelegate(&dg);
        controller().startScan();
        // A probe has to come first, because its sender address and port tell where the kit
        // expects the answers.
        QVERIFY(testsupport::waitFor([&] { return fake.hasPendingDatagrams(); }));
        const QNetworkDatagram probe = fake.receiveDatagram();
        // Sends one announcement. The device id is made from i alone, so the same i with another
        // name is the same device renamed, not a further one.
        auto announce = [&](int i, const QString &name) {
            const QJsonObject o{{"tavlo", 1}, {"type", "announce"}, {"deviceid", QStringLiteral("spoof-%1").arg(i)},
                                {"name", name}, {"class", "generic"}, {"vendor", "tavlo"}, {"controlPort", 9},
                                {"lines", QJsonObject{{"tavlo", true}, {"summit", true}, {"official", true}}}};
            fake.writeDatagram(QJsonDocument(o).toJson(QJsonDocument::Compact), probe.senderAddress(), quint16(probe.senderPort()));
        };
        for (int i = 0; i < 2000; ++i) {
            announce(i, QStringLiteral("Spoof %1").arg(i));
            // Pauses after i = 99, 199 and so on, 20 times 5 ms in all, so the kit can empty its
            // socket between bursts of 100.
            if (i % 100 == 99)
                QTest::qWait(5); // the kit's socket buffer is not the thing under test
        }
        QVERIFY(testsupport::waitFor([&] { return controller().discoveredDevices().size() == 256; }));
        // Reaching 256 could be a moment on the way up; after another 300 ms the count must still
        // be the same.
        QTest::qWait(300);
        QCOMPARE(controller().discoveredDevices().size(), 256);
        {
            QMutexLocker l(&dg.m);
            // The delegate is told of the devices that are kept and of no others: one report each,
            // none for the ignored rest.
            QCOMPARE(dg.found.size(), 256);
        }
        // Late is a device that came after the list was full, and it is sent before Renamed. Once
        // Renamed has been reported, Late has had its turn, so its absence is a result and not a
        // matter of timing.
        announce(1999, QStringLiteral("Late"));
        announce(3, QStringLiteral("Renamed"));
        // A known device whose name changed is reported through foundNewDevice again, so the new
        // name turns up in found.
        QVERIFY(testsupport::waitFor([&] { QMutexLocker l(&dg.m); return dg.found.contains(QStringLiteral("Renamed")); }));
        QMutexLocker l(&dg.m);
        QVERIFY(!dg.found.contains(QStringLiteral("Late")));
        // The rename keeps the device at its place: id 3 was the fourth to be announced and is
        // still at index 3.
        QCOMPARE(controller().discoveredDevices().at(3)->displayName(), QStringLiteral("Renamed"));
        // Released before the delegate is detached, so a callback that is waiting for m can
        // finish.
        l.unlock();
        controller().setDelegate(nullptr);
    }

    // Covers one device from connecting to its receiver's death: a single answer per attempt, the
    // services it offers, and the archived form that finds it again.
    void connectAnsweredOnceWithServices()
    {
        ReceiverFixture rx;
        QVERIFY2(rx.start(receiverConfig("Room C")) == 0, qPrintable(rx.lastError()));
        useFixture(rx);
        // Without a connection connectedDevice() is still a device, one in offline mode, so it can
        // be used without a null check here.
        QVERIFY(controller().connectedDevice()->isOfflineMode());
        QVERIFY(!controller().isDeviceConnected());
        auto device = discover("Room C");
        QVERIFY(device);
        int calls = 0;
        // connectTo() answers the error, so the negation means success.
        QVERIFY(!connectTo(device, &calls));
        QCOMPARE(calls, 1);
        QVERIFY(controller().isDeviceConnected());
        // Compared by isEqual() and not by pointer: what counts is that it is the same receiver.
        QVERIFY(controller().connectedDevice()->isEqual(*device));
        const auto services = controller().connectedDevice()->bitmaskDictionary();
        QVERIFY(services);
        QCOMPARE(services->value(kRemoteServiceMusic).toString(), kRemoteServiceEnable);
        QVERIFY(dynamic_cast<KwGenericDeviceDataTransmitter *>(controller().transmitter().get()));
        QVERIFY(rx.waitForRecord(0, "hello").contains("sender"));

        // Archived and restored, the device is still equal (the preferred receiver).
        auto restored = KwPrototypeDevice::unarchive(device->archivedData());
        // unarchive() answers null for an archive it doesn't accept, as the next line shows with a
        // class name that looks like a path.
        QVERIFY(restored && restored->isEqual(*device));
        QVERIFY(!KwPrototypeDevice::unarchive("{\"type\":\"archive\",\"class\":\"../../x\"}"));

        // A receiver that is gone: the connection fails, answered once.
        rx.kill(0);
        // The device object outlives its receiver, so connecting to it is still a valid call. The
        // count of 1 shows that the kit itself reported the failure, since a timeout in
        // connectTo() would also answer an error but leave 0.
        int failedCalls = 0;
        QVERIFY(connectTo(device, &failedCalls));
        QCOMPARE(failedCalls, 1);
    }

    // A receiver with a code: connecting needs none, starting the display does. The same
    // connection sees a cancelled prompt first and then a wrong code followed by the right one.
    void joinCodeChallengeResponse()
    {
        const QString code = QStringLiteral("Zq7secret");
        ReceiverFixture rx;
        QVERIFY2(rx.start(receiverConfig("Room D", code)) == 0, qPrintable(rx.lastError()));
        useFixture(rx);
        auto device = discover("Room D");
        // The announcement already tells that a code is needed, before there is a connection.
        QVERIFY(device && device->wantsPasscode());
        QVERIFY(!connectTo(device));

        // Every byte either way on the control link (outlives this function: shared).
        struct Wire { QMutex mutex; QByteArray bytes; };
        auto wire = std::make_shared<Wire>();
        // Set after the connection is up, so hello, which goes in the clear, is not part of what
        // is captured. The tap gets both directions and appends them to one buffer.
        KwRpcChannel::setWireTap([wire](const QByteArray &b, bool) {
            QMutexLocker l(&wire->mutex);
            wire->bytes += b;
        });

        // A cancelled prompt ends the attempt with the user-cancelled code.
        auto cancelled = std::make_shared<Prompt>();
        // An empty Prompt checks no code, which the kit takes as cancelled. The display must be
        // off afterwards, and the connection must still serve the next attempt.
        auto err = startDisplay(cancelled);
        QVERIFY(err);
        QCOMPARE(err->code, qint64(kKwErrorUserCancelled));
        QVERIFY(!controller().transmitter()->isWIFIDisplayOn());

        auto prompt = std::make_shared<Prompt>();
        prompt->codes = {QStringLiteral("0000"), code};
        err = startDisplay(prompt);
        QVERIFY2(!err, err ? qPrintable(err->toString()) : "");
        // The wrong code did not end the attempt: the same validator took the second one.
        QCOMPARE(prompt->answers, (QList<bool>{false, true}));
        QCOMPARE(prompt->ends.load(), 1);
        QVERIFY(!prompt->onGui);
        QVERIFY(controller().transmitter()->isWIFIDisplayOn());
        // One start for two attempts: the cancelled one and the wrong code did not get as far as
        // the receiver's display.
        QCOMPARE(rx.records(0, "display.start").size(), 1);
        {
            // The tap may still be running on another thread, hence the lock. The size is checked
            // first because an empty capture would pass the three searches after it without
            // proving anything.
            QMutexLocker l(&wire->mutex);
            // Sealed since the exchange after hello: not even the method names show.
            QVERIFY(wire->bytes.size() > 200);
            QVERIFY(!wire->bytes.contains("pake."));
            QVERIFY(!wire->bytes.contains("display.start"));
            QVERIFY(!wire->bytes.contains(code.toUtf8()));
        }
    }

    // Three wrong codes lock the receiver, and the lock holds against the right one too.
    void wrongAttemptsAreLimited()
    {
        ReceiverFixture rx;
        QJsonObject cfg = receiverConfig("Room E", "4321");
        cfg["maxWrongAttempts"] = 3;
        QVERIFY2(rx.start(cfg) == 0, qPrintable(rx.lastError()));
        useFixture(rx);
        auto device = discover("Room E");
        QVERIFY(device);
        QVERIFY(!connectTo(device));
        auto prompt = std::make_shared<Prompt>();
        prompt->codes = {"1", "2", "3", "4321"}; // the right code comes too late: locked
        // An error is expected here. The answers below show that it came after all four codes and
        // not from a prompt that gave up early.
        QVERIFY(startDisplay(prompt));
        QCOMPARE(prompt->answers, (QList<bool>{false, false, false, false}));
        QVERIFY(!rx.records(0, "auth.locked").isEmpty());
        // The right code during the lockout is not called wrong: the wait the receiver gave
        // (its lock lasts 60 s) is handed to the prompt; wrong codes before it carry none.
        QCOMPARE(prompt->locked.mid(0, 3), (QList<int>{0, 0, 0}));
        // The lower bound leaves ten seconds for the codes to be tried and the answer to come
        // back; the upper one is the full length of the lock.
        QVERIFY2(prompt->locked.at(3) > 50 && prompt->locked.at(3) <= 60, qPrintable(QString::number(prompt->locked.at(3))));
    }

    // Sends commands both ways over one connection: keys, host control and split screen. What the
    // kit sent is read from the receiver's records, what the receiver sent from the kit's own
    // state.
    void keysHostControlAndSplitScreen()
    {
        ReceiverFixture rx;
        QVERIFY2(rx.start(receiverConfig("Room F")) == 0, qPrintable(rx.lastError()));
        useFixture(rx);
        auto device = discover("Room F");
        QVERIFY(device);
        QVERIFY(!connectTo(device));
        auto t = controller().transmitter();
        KwKeySender *keys = t->keySender();
        keys->sendKey(100);
        keys->sendKey(112);
        // The character goes out as its number, so 'a' is recorded as 97.
        keys->sendVendorKey('a');
        keys->sendVendorKey(-1);
        keys->sendKey(-5); // not a key code: never sent
        // The last of the four valid keys; once it is recorded, the three sent before it are there
        // as well.
        QVERIFY(!rx.waitForRecord(0, "key.vendor", [](const QJsonObject &r) { return r["params"].toObject()["unit"].toInt() == -1; }).isEmpty());
        QStringList seen;
        // Both kinds of key go into one list, vendor keys marked with a v, so the comparison also
        // checks their order relative to each other: 100, 112, v97, v-1.
        for (const QJsonObject &r : rx.records(0)) {
            const QString k = r["kind"].toString();
            if (k == "key.send")
                seen << QString::number(r["params"].toObject()["code"].toInt());
            else if (k == "key.vendor")
                seen << QStringLiteral("v%1").arg(r["params"].toObject()["unit"].toInt());
        }
        QCOMPARE(seen, (QStringList{"100", "112", "v97", "v-1"}));

        // Host control: the receiver asks, our delegate answers later, the answer is recorded.
        HostDelegate hd;
        auto *conf = t->conferenceController();
        QVERIFY(conf);
        // In place before the receiver changes the role, otherwise the change would go uncounted.
        conf->setHostControlDelegate(&hd);
        // Role 0 is what makes isHost() true. The version goes out as a number and is read back as
        // text.
        QCOMPARE(rx.command(0, {{"cmd", "role"}, {"role", 0}, {"version", 2}})["ok"].toBool(), true);
        QVERIFY(testsupport::waitFor([&] { return conf->isHost(); }));
        QCOMPARE(conf->version(), QStringLiteral("2"));
        QCOMPARE(hd.roleChanges.load(), 1);
        rx.command(0, {{"cmd", "ask"}, {"guest", "127.0.0.9"}, {"name", "Guest"}, {"fullscreen", false}});
        // The delegate's completion has run by the time this record exists; allowed and mode are
        // the two values it was called with.
        const QJsonObject answer = rx.waitForRecord(0, "conference.answer");
        QCOMPARE(answer["params"].toObject()["allowed"].toBool(), true);
        QCOMPARE(answer["params"].toObject()["mode"].toInt(), 2);
        conf->setHostName(QStringLiteral("Anna"));
        QCOMPARE(rx.waitForRecord(0, "conference.setHostName")["params"].toObject()["name"].toString(), QStringLiteral("Anna"));
        // hd is a local, so the controller's pointer to it is cleared while it is still alive.
        conf->setHostControlDelegate(nullptr);

        // Split screen: the receiver's report is observable, our command is recorded.
        std::atomic<int> observed{-1};
        // A direct connection runs the lambda on whatever thread emits the signal, which is why
        // observed is atomic. It starts at -1, which stands for no report yet.
        QObject::connect(t.get(), &KwDataTransmitter::screenPositionChanged, t.get(),
                         [&](int pos) { observed = pos; }, Qt::DirectConnection);
        rx.command(0, {{"cmd", "split"}, {"screenNumber", 2}, {"position", 2}});
        QVERIFY(testsupport::waitFor([&] { return observed.load() == 2; }));
        QCOMPARE(t->splitScreenController()->screenNumber(), quint16(2));
        // The screen number comes first, then the position. Two different values (4 and 3) would
        // show the two being swapped on the way.
        t->splitScreenController()->setSplitControlWithScreenNumber(4, 3);
        const QJsonObject split = rx.waitForRecord(0, "split.set");
        QCOMPARE(split["params"].toObject()["screenNumber"].toInt(), 4);
        QCOMPARE(split["params"].toObject()["position"].toInt(), 3);
    }

    void linkLossRaisedOnceLocally()
    {
        ReceiverFixture rx;
        QVERIFY2(rx.start(receiverConfig("Room G")) == 0, qPrintable(rx.lastError()));
        useFixture(rx);
        auto device = discover("Room G");
        QVERIFY(device);
        QVERIFY(!connectTo(device));
        Messages msgs;
        // Kept for the whole test: the controller falls back to its offline device after the loss,
        // while the listener has to be removed from the transmitter it was added to.
        auto t = controller().transmitter();
        t->keySender()->addMessageListener(&msgs);
        // The receiver cannot fake a link loss; its ordinary messages pass.
        rx.command(0, {{"cmd", "message"}, {"text", kKwRemoteHostMessageTCPDisconnected.toLower()}});
        // Sent after the faked loss, so that when this one has arrived the fake has been dealt
        // with, and the count of 0 below means it was held back.
        rx.command(0, {{"cmd", "message"}, {"text", "SETTING_CHANGE_TO"}});
        QVERIFY(testsupport::waitFor([&] { return msgs.count("SETTING_CHANGE_TO") == 1; }));
        QCOMPARE(msgs.count(kKwRemoteHostMessageTCPDisconnected), 0);

        rx.command(0, {{"cmd", "drop"}});
        QVERIFY(testsupport::waitFor([&] { return msgs.count(kKwRemoteHostMessageTCPDisconnected) == 1; }));
        // A loss can be noticed in more than one place; half a second gives a second message time
        // to arrive before the count is taken again.
        QTest::qWait(500);
        QCOMPARE(msgs.count(kKwRemoteHostMessageTCPDisconnected), 1);
        QVERIFY(!controller().isDeviceConnected());
        QVERIFY(controller().connectedDevice()->isOfflineMode());
        t->keySender()->removeMessageListener(&msgs);
    }

    void missedKeepAlivesAreALinkLoss()
    {
        // These values are for the kit's side: a ping every 200 ms and a loss after 1000 ms of
        // silence. They are made the defaults before connecting, so the new channel starts with
        // them.
        KwRpcOptions fast;
        fast.pingIntervalMs = 200;
        fast.idleTimeoutMs = 1000;
        KwRpcChannel::setDefaultOptions(fast);
        ReceiverFixture rx;
        QJsonObject cfg = receiverConfig("Room H");
        cfg["keepAliveMs"] = 200;
        // Far longer than the test, so that the receiver does not close the link on its own
        // account: the loss has to be found by the kit.
        cfg["idleTimeoutMs"] = 60000;
        QVERIFY2(rx.start(cfg) == 0, qPrintable(rx.lastError()));
        useFixture(rx);
        auto device = discover("Room H");
        QVERIFY(device);
        QVERIFY(!connectTo(device));
        Messages msgs;
        controller().transmitter()->keySender()->addMessageListener(&msgs);
        // Longer than the idle timeout of 1000 ms, so a link without working pings would already
        // be lost here.
        QTest::qWait(1500); // pings keep the link alive
        QCOMPARE(msgs.count(kKwRemoteHostMessageTCPDisconnected), 0);
        // Unlike in the test before, the receiver is not told to drop the link; the kit has to
        // conclude the loss from pings that go unanswered.
        rx.command(0, {{"cmd", "stopReading"}});
        QVERIFY(testsupport::waitFor([&] { return msgs.count(kKwRemoteHostMessageTCPDisconnected) == 1; }, 4000));
        controller().transmitter()->keySender()->removeMessageListener(&msgs);
        // The defaults hold for the whole process, so the tests that follow would otherwise run
        // with the short timeouts.
        KwRpcChannel::setDefaultOptions(KwRpcOptions{});
    }

    // Peers that open connections to the local file server and never finish a request: past a
    // limit the oldest of them are dropped, and a real request is still served.
    void localFileServerDropsUnfinishedRequests()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath("clip.mp4");
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(QByteArray(100, 'x'));
        // Closed before it is served, so that the bytes have left QFile's buffer.
        f.close();
        KwLocalFileServer &server = KwLocalFileServer::sharedInstance();
        const KwLocalFileServer::Grant grant = server.grant(path, {}, QHostAddress(QHostAddress::LocalHost));
        QVERIFY(grant.media.isValid());
        constexpr int kIdle = 100;
        std::vector<std::unique_ptr<QTcpSocket>> idle;
        for (int i = 0; i < kIdle; ++i) {
            auto s = std::make_unique<QTcpSocket>();
            s->connectToHost(QHostAddress::LocalHost, server.port());
            QVERIFY(s->waitForConnected(3000));
            // The request line without the blank line that ends a request's head, so the server
            // has to go on waiting for the rest.
            s->write("GET / HTTP/1.1\r\n");
            s->flush();
            idle.push_back(std::move(s));
        }
        // Counts the sockets the server has closed, as seen from this end.
        auto closed = [&] {
            return int(std::count_if(idle.begin(), idle.end(), [](const std::unique_ptr<QTcpSocket> &s) {
                return s->state() == QAbstractSocket::UnconnectedState;
            }));
        };
        // At most 32 unfinished requests may stay open, so at least 100 - 32 = 68 of the sockets
        // must have been closed.
        QVERIFY2(testsupport::waitFor([&] { return closed() >= kIdle - 32; }), qPrintable(QString::number(closed())));
        // Checks which ones went: the newest is still connected, the first one opened is not.
        QCOMPARE(idle.back()->state(), QAbstractSocket::ConnectedState);
        QVERIFY(idle.front()->state() == QAbstractSocket::UnconnectedState);

        // Comes while unfinished connections are still open, which is the situation a real
        // receiver would meet.
        QTcpSocket request;
        request.connectToHost(QHostAddress::LocalHost, server.port());
        QVERIFY(request.waitForConnected(3000));
        request.write("GET " + grant.media.path(QUrl::FullyEncoded).toUtf8() + " HTTP/1.1\r\n\r\n");
        QByteArray answer;
        QVERIFY(testsupport::waitFor([&] {
            request.waitForReadyRead(10);
            // The answer may arrive in pieces; it is complete when it ends with the file's 100
            // bytes.
            answer += request.readAll();
            return answer.endsWith(QByteArray(100, 'x'));
        }));
        QVERIFY(answer.startsWith("HTTP/1.1 200"));
        // The server is shared by the process, so the grant is taken back before the next test.
        server.revoke();
    }

    // The local file server listens on the address the receiver reaches us on only, and a
    // Range it cannot represent is answered 416, not with some other part of the file.
    void localFileServerAddressAndRanges_data()
    {
        // Each row is asked of the ten-byte file 0123456789, whose valid positions are 0 to 9. An
        // empty range stands for a request without a Range header.
        QTest::addColumn<QByteArray>("range");
        QTest::addColumn<QByteArray>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::newRow("none") << QByteArray() << QByteArray("200") << QByteArray("0123456789");
        QTest::newRow("first bytes") << QByteArray("bytes=0-3") << QByteArray("206") << QByteArray("0123");
        QTest::newRow("open end") << QByteArray("bytes=7-") << QByteArray("206") << QByteArray("789");
        // A suffix counts from the end: the last 2 of 10 bytes are positions 8 and 9.
        QTest::newRow("suffix") << QByteArray("bytes=-2") << QByteArray("206") << QByteArray("89");
        // An end beyond the file is cut to the last byte, so 8-100 is served as 8-9. This differs
        // from the next row, whose end has 20 digits and fits no 64-bit number.
        QTest::newRow("end past the file") << QByteArray("bytes=8-100") << QByteArray("206") << QByteArray("89");
        QTest::newRow("end past 64 bits") << QByteArray("bytes=0-99999999999999999999") << QByteArray("416") << QByteArray();
        QTest::newRow("start past 64 bits") << QByteArray("bytes=99999999999999999999-") << QByteArray("416") << QByteArray();
        QTest::newRow("several ranges") << QByteArray("bytes=0-1,4-5") << QByteArray("416") << QByteArray();
        // The first position after the last byte: nothing is left to send, so it is refused and
        // not answered with an empty 206.
        QTest::newRow("start past the end") << QByteArray("bytes=10-") << QByteArray("416") << QByteArray();
        // A unit the server doesn't know makes it ignore the header and send the whole file, as
        // HTTP provides.
        QTest::newRow("other unit") << QByteArray("lines=0-1") << QByteArray("200") << QByteArray("0123456789");
    }
    void localFileServerAddressAndRanges()
    {
        QFETCH(QByteArray, range);
        QFETCH(QByteArray, status);
        QFETCH(QByteArray, body);
        QTemporaryDir dir;
        const QString path = dir.filePath("clip.mp4");
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("0123456789");
        f.close();
        KwLocalFileServer &server = KwLocalFileServer::sharedInstance();
        const KwLocalFileServer::Grant grant = server.grant(path, {}, QHostAddress(QStringLiteral("127.0.0.1")));
        QVERIFY(grant.media.isValid());
        QCOMPARE(grant.media.host(), QStringLiteral("127.0.0.1"));

        // Loopback is a whole network of addresses, so a server that listened on all of them would
        // accept this connection.
        QTcpSocket elsewhere; // another address of this machine
        elsewhere.connectToHost(QHostAddress(QStringLiteral("127.0.0.7")), server.port());
        QVERIFY(!elsewhere.waitForConnected(2000));

        QTcpSocket request;
        request.connectToHost(QHostAddress(QStringLiteral("127.0.0.1")), server.port());
        QVERIFY(request.waitForConnected(3000));
        // Left without the closing blank line, so that a Range header can still be added; the line
        // is completed when the request is written.
        QByteArray head = "GET " + grant.media.path(QUrl::FullyEncoded).toUtf8() + " HTTP/1.1\r\n";
        if (!range.isEmpty())
            head += "Range: " + range + "\r\n";
        request.write(head + "\r\n");
        QByteArray answer;
        QVERIFY(testsupport::waitFor([&] {
            request.waitForReadyRead(10);
            answer += request.readAll();
            // Reads until the server closes the connection, so that the body below is all that was
            // sent and surplus bytes would be noticed.
            return request.state() == QAbstractSocket::UnconnectedState;
        }));
        QVERIFY2(answer.startsWith("HTTP/1.1 " + status), answer.constData());
        // The body begins after the four characters of the first blank line. The comparison is
        // exact, which for the 416 rows means no body at all.
        QCOMPARE(answer.mid(answer.indexOf("\r\n\r\n") + 4), body);
        server.revoke();
    }

    // Plays a local file on a real receiver and fetches it the way the receiver would, then tries
    // neighbouring paths, an unsupported scheme, and the same address after playback has ended.
    void localMediaServedUnderTokenPath()
    {
        ReceiverFixture rx;
        QVERIFY2(rx.start(receiverConfig("Room I")) == 0, qPrintable(rx.lastError()));
        useFixture(rx);
        auto device = discover("Room I");
        QVERIFY(device);
        QVERIFY(!connectTo(device));
        auto t = controller().transmitter();
        std::atomic<bool> started{false};
        // The receiver has no passcode, so the Prompt without codes is not expected to be asked.
        t->startWifiWithPasscode([&] { started = true; }, {}, {}, std::make_shared<Prompt>());
        QVERIFY(testsupport::waitFor([&] { return started.load(); }));

        QTemporaryDir dir;
        const QString path = dir.filePath("clip.mp4");
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
        // 19 characters of text and 5000 of filling make the 5019 bytes that the fetch below
        // expects.
        f.write(QByteArray("not really a movie ") + QByteArray(5000, 'x'));
        f.close();
        // Lies next to the played file but is never handed to the transmitter, so no address may
        // lead to it.
        QFile other(dir.filePath("secret.txt"));
        QVERIFY(other.open(QIODevice::WriteOnly));
        other.write("private");
        other.close();

        t->playVideoMedia(QUrl::fromLocalFile(path));
        const QJsonObject play = rx.waitForRecord(0, "media.play");
        const QUrl url(play["params"].toObject()["url"].toString());
        QCOMPARE(url.scheme(), QStringLiteral("http"));
        // The path begins with a slash, so value(0) of the split is empty and value(1) is the
        // first segment. If the file's name shows in the path, that segment has to be 32
        // characters long.
        QVERIFY(!url.path().contains("clip.mp4") || url.path().split('/').value(1).size() == 32);

        // Fetches an address and waits in a local event loop until the reply has finished. The
        // body is read out before the reply is released.
        auto fetch = [](const QUrl &u, int *status) {
            QNetworkAccessManager nam;
            QNetworkReply *r = nam.get(QNetworkRequest(u));
            QEventLoop loop;
            QObject::connect(r, &QNetworkReply::finished, &loop, &QEventLoop::quit);
            loop.exec();
            *status = r->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
            const QByteArray body = r->readAll();
            r->deleteLater();
            return body;
        };
        int status = 0;
        QCOMPARE(fetch(url, &status).size(), 5019);
        QCOMPARE(status, 200);
        QUrl wrong = url;
        // section() with -2 drops the last segment and keeps the token, so the request differs
        // from a good one in the file name alone.
        wrong.setPath(url.path().section('/', 0, -2) + "/secret.txt");
        fetch(wrong, &status);
        QCOMPARE(status, 404);
        QUrl traversal = url;
        // The same valid token, with a step up out of its path.
        traversal.setPath(url.path().section('/', 0, -2) + "/../secret.txt");
        fetch(traversal, &status);
        QCOMPARE(status, 404);

        // Media that is neither a local file nor http(s) never reaches the receiver.
        std::atomic<bool> refused{false};
        t->setMediaSteamingEnd([&](const QUrl &, const core::OptionalError &e) { if (e) refused = true; });
        // Resolving an address that has its own scheme gives that address, so what is offered for
        // playing is the ftp one.
        t->playAudioMeida(QUrl("file:///etc/passwd").resolved(QUrl("ftp://example.invalid/a.mp3")));
        QVERIFY(testsupport::waitFor([&] { return refused.load(); }));
        // Still the one record of the video: the refused media left no trace at the receiver.
        QCOMPARE(rx.records(0, "media.play").size(), 1);

        std::atomic<bool> stopped{false};
        t->stopPlayingMedia([&](const QUrl &, const core::OptionalError &) { stopped = true; });
        QVERIFY(testsupport::waitFor([&] { return stopped.load(); }));
        // The same address that answered 200 above. Stopping takes back the grant, so an address
        // kept from earlier is worth nothing.
        fetch(url, &status);
        QCOMPARE(status, 404); // only while it plays
    }

    void firmwareDescription()
    {
        ReceiverFixture rx;
        QVERIFY2(rx.start(receiverConfig("Room J")) == 0, qPrintable(rx.lastError()));
        useFixture(rx);
        auto device = discover("Room J");
        QVERIFY(device);
        QVERIFY(!connectTo(device));
        // The firmware calls belong to an interface of their own, which the transmitter of this
        // device class also has to provide.
        auto *ota = dynamic_cast<KwDataTransmitter_OTA *>(controller().transmitter().get());
        QVERIFY(ota);
        std::optional<KwJSONRPCResponse> reply;
        std::atomic<bool> done{false};
        // The callback fills reply before it sets done, so the test reads reply only once it is
        // complete.
        ota->getDeviceOTADescription([&](std::optional<KwJSONRPCResponse> r) {
            reply = r;
            done = true;
        });
        QVERIFY(testsupport::waitFor([&] { return done.load(); }));
        QVERIFY(reply);
        QCOMPARE(reply->result.toObject()["content"].toObject()["vendor"].toString(), QStringLiteral("korvane"));

        QUrl descr = rx.webRoot(0);
        descr.setPath("/firmware/ota.json");
        // getOTAUpdateVersion() answers by its return value and so blocks until it knows. It runs
        // on a pool thread while this one keeps waiting for the future to finish.
        auto version = QtConcurrent::run([&] { return ota->getOTAUpdateVersion(descr); });
        QVERIFY(testsupport::waitFor([&] { return version.isFinished(); }, 12000));
        // A lookup that found nothing becomes an empty text, which fails the comparison with a
        // readable message.
        QCOMPARE(version.result().value_or(QString()), QStringLiteral("2.0.0"));

        std::atomic<qint64> written{0};
        // Three states: -1 for no answer yet, 0 for refused, 1 for ready. The wait ends on 1
        // alone, so a refusal fails the test.
        std::atomic<int> ready{-1};
        // The second number given to the progress callback is kept. Each call overwrites the last,
        // so the check below sees the final count.
        ota->setDeviceOTAReady([&](bool ok) { ready = ok ? 1 : 0; }, [&](qint64, qint64 w) { written = w; });
        QVERIFY(testsupport::waitFor([&] { return ready.load() == 1; }));
        QCOMPARE(written.load(), qint64(4096));
    }

    // A receiver whose firmware description never ends: the sender stops reading after the
    // size a description can have instead of buffering whatever comes.
    void endlessFirmwareDescriptionIsCutOff()
    {
        QTcpServer server;
        QVERIFY(server.listen(QHostAddress::LocalHost, 0));
        // Endless as far as the client can tell, but bounded at 64 MiB so that the test ends even
        // if the client takes all of it.
        constexpr qint64 kEndless = 64LL << 20;
        qint64 written = 0;
        bool clientLeft = false;
        // Becomes null by itself when the socket is deleted, so the wait at the end can tell a
        // deleted socket from an open one.
        QPointer<QTcpSocket> peer;
        connect(&server, &QTcpServer::newConnection, &server, [&] {
            peer = server.nextPendingConnection();
            QTcpSocket *s = peer;
            const QByteArray chunk(64 * 1024, ' ');
            // Tops up the socket and stops once 256 KiB are waiting to go out. It runs again
            // whenever bytes have left, so written stays close to what the client has taken and
            // can serve as a measure of it.
            auto more = [s, chunk, &written] {
                while (written < kEndless && s->bytesToWrite() < 256 * 1024) {
                    s->write(chunk);
                    written += chunk.size();
                }
                // Reached only when everything has been sent; the server then closes, and the
                // disconnect handler leaves clientLeft false.
                if (written >= kEndless && s->bytesToWrite() == 0)
                    s->disconnectFromHost();
            };
            // True only if the connection ended before the full amount was queued, which means
            // that the other side hung up.
            connect(s, &QTcpSocket::disconnected, s, [&] { clientLeft = written < kEndless; });
            connect(s, &QTcpSocket::bytesWritten, s, more);
            // No Content-Length is given, so the client cannot refuse by size in advance and has
            // to count while reading. The version stands at the very start, yet the string after
            // it is never closed, so the text is no complete JSON.
            s->write("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\n\r\n"
                     "{\"version\": \"9.9.9\", \"pad\": \"");
            more();
        });
        KwDeviceRecord record;
        record.deviceId = QStringLiteral("rx-ota");
        record.name = QStringLiteral("Room O");
        record.deviceClass = QStringLiteral("generic");
        record.ipAddress = QStringLiteral("127.0.0.1");
        record.controlPort = 1;
        // Built directly from a made-up record, without discovery or a control link: fetching the
        // description needs just the address passed in.
        KwGenericDeviceDataTransmitter t(KwPrototypeDevice::make(record));
        QUrl url(QStringLiteral("http://127.0.0.1/firmware/ota.json"));
        url.setPort(server.serverPort());
        // The client blocks on a pool thread because the server lives on this one: bytesWritten
        // has to be delivered here for the stream to go on.
        auto version = QtConcurrent::run([&] { return t.getOTAUpdateVersion(url); });
        QVERIFY(testsupport::waitFor([&] { return version.isFinished(); }, 15000));
        // A description that was cut off yields no version, not the 9.9.9 that had already been
        // read.
        QVERIFY(!version.result());
        QVERIFY(testsupport::waitFor([&] { return !peer || peer->state() == QAbstractSocket::UnconnectedState; }));
        // 16 MiB is a loose limit, as written also counts bytes still held in the sockets'
        // buffers. It lies far enough below 64 MiB to tell a client that stopped from one that
        // read on.
        QVERIFY2(clientLeft && written < 16LL << 20, qPrintable(QString::number(written)));
    }
};

TAVLO_TEST_MAIN(TestKitEndToEnd)
#include "tst_kit_e2e.moc"
