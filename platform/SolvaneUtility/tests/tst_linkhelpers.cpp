// The direct-link and wired helpers without a real receiver: address and code input, the
// probes they send, answers they must not take, and the time-out (once) on the process clock.
#include "SolvaneUtility/KwVeltrinHelper.h"
#include "SolvaneUtility/KwWiremodeHelper.h"
#include "Beamwright/KwDeviceController.h"
#include "SolvaneUtility/SolvaneUtilityKeys.h"
#include "TestSupport.h"
#include "core/UserDefaults.h"
#include <QJsonDocument>
#include <QJsonObject>
#include <QThread>
#include <QUdpSocket>
#include <atomic>

using namespace std::chrono_literals;

namespace {
// What the blocks of one helper saw.
struct Outcome
{
    // The counters are atomic because the blocks run on another thread than the test, which polls
    // them.
    std::atomic<int> connections{0};
    std::atomic<int> timeouts{0};
    // Latches: once a block has run on the application's thread it stays true, so one check at the
    // end of a test covers all earlier calls.
    std::atomic<bool> onGuiThread{false};
    // Guards device, since a shared pointer may not be written on one thread while it is read on
    // another.
    QMutex mutex;
    KwDevicePtr device;

    // A template, so that it takes the direct-link and the wired helper alike. The blocks keep a
    // pointer to this object, so it must outlive the helper: tests declare the Outcome first, and
    // the helper is destroyed before it.
    template<class Helper> void attach(Helper &helper)
    {
        helper.setConnectionBlock([this](KwDevicePtr d) {
            noteThread();
            QMutexLocker l(&mutex);
            // Stored before the count goes up, so a test that has seen connections reach 1 finds
            // the device set.
            device = d;
            ++connections;
        });
        helper.setConnectionTimeoutBlock([this] {
            noteThread();
            ++timeouts;
        });
    }
    void noteThread()
    {
        if (QThread::currentThread() == QCoreApplication::instance()->thread())
            onGuiThread = true;
    }
};

// A UDP socket on a loopback address that hears probes and answers only when told.
struct SilentReceiver
{
    QUdpSocket socket;
    // Filled from the socket's readyRead handler, which runs on the test thread while that thread
    // processes events. It needs no lock, but it grows only during waitFor or qWait.
    QList<QPair<QJsonObject, quint16>> probes; // payload, sender port

    // Port 0 lets the system choose a free port, which port() then reports; tests make that port
    // the discovery port so that the helper's probes arrive here.
    explicit SilentReceiver(const QString &address, quint16 port = 0)
    {
        QVERIFY(socket.bind(QHostAddress(address), port));
        QObject::connect(&socket, &QUdpSocket::readyRead, &socket, [this] {
            // Reads until nothing is left, because QUdpSocket does not signal again for new
            // datagrams while an earlier one is unread.
            while (socket.hasPendingDatagrams()) {
                // Sized to the waiting datagram, as the part that does not fit a smaller buffer
                // would be lost.
                QByteArray data(int(socket.pendingDatagramSize()), '\0');
                QHostAddress from;
                quint16 fromPort = 0;
                socket.readDatagram(data.data(), data.size(), &from, &fromPort);
                // The sender's port is kept because an answer has to go back to it. Data that is
                // no JSON object is recorded with an empty payload.
                probes.append({QJsonDocument::fromJson(data).object(), fromPort});
            }
        });
    }
    quint16 port() const { return socket.localPort(); }
    // Sends a well-formed announcement to the searching side's port. The payload holds no address,
    // so the address the announcement comes from is the one the sending socket is bound to; that
    // is how a test chooses between the right receiver and a wrong one.
    void announce(QUdpSocket &from, quint16 toPort, const QString &deviceId)
    {
        const QJsonObject a{{"tavlo", 1},        {"type", "announce"}, {"deviceid", deviceId},
                            {"name", deviceId},  {"class", "generic"}, {"vendor", "tavlo"},
                            {"controlPort", 48700}, {"webPort", 48701},
                            {"lines", QJsonObject{{"tavlo", true}}}};
        from.writeDatagram(QJsonDocument(a).toJson(QJsonDocument::Compact), QHostAddress::LocalHost, toPort);
    }
};
} // namespace

class TestLinkHelpers : public QObject
{
    Q_OBJECT

    void useDiscoveryPort(quint16 port)
    {
        // The settings belong to the shared controller and outlast the test function, so a test
        // that expects probes sets its own port before it starts the search.
        KwDiscoverySettings s;
        s.port = port;
        s.broadcastAllInterfaces = false;
        KwDeviceController::sharedDeviceController().setDiscoverySettings(s);
    }

private slots:
    void codesOfKnownAddresses_data()
    {
        QTest::addColumn<QString>("address");
        QTest::addColumn<QString>("code");
        QTest::newRow("0.0.0.1") << "0.0.0.1" << "4000001";
        QTest::newRow("10.0.0.1") << "10.0.0.1" << "8500001";
        // The address starts with the bits 01, 11111, 10000, so Z (31) and G (16) follow the first
        // symbol. D is 13, or 01101: check bits 011 and address bits 01.
        QTest::newRow("127.0.0.2") << "127.0.0.2" << "DZG0002";
        QTest::newRow("192.168.1.20") << "192.168.1.20" << "V0AG08M";
        QTest::newRow("255.255.255.254") << "255.255.255.254" << "BZZZZZY";
    }
    void codesOfKnownAddresses()
    {
        QFETCH(QString, address);
        QFETCH(QString, code);
        QCOMPARE(KwVeltrinHelper::codeForAddress(address), code);
        QCOMPARE(KwVeltrinHelper::addressForCode(code), std::optional<QString>(address));
    }

    void codeRoundTrip()
    {
        // Every address comes back from its code; spread over the whole range.
        quint32 a = 1;
        for (int i = 0; i < 5000; ++i) {
            // A fixed sequence, so a failure can be repeated. The unsigned arithmetic wraps at 32
            // bits, and with this multiplier and odd increment no value recurs within the 5000
            // steps. The first address tried is 1664525 + 1013904223 = 1015568748 as a number.
            a = a * 1664525u + 1013904223u;
            const QString address = QHostAddress(a).toString();
            const QString code = KwVeltrinHelper::codeForAddress(address);
            // Small addresses must keep their leading zero symbols, or codes would differ in
            // length.
            QCOMPARE(code.size(), 7);
            QCOMPARE(KwVeltrinHelper::addressForCode(code), std::optional<QString>(address));
        }
    }

    // Replaces each of the seven symbols by each of the 31 others and counts the wrong codes that
    // still decode.
    void codeCheckCatchesSingleTypos()
    {
        const QString code = KwVeltrinHelper::codeForAddress("192.168.1.20");
        const QString alphabet = QStringLiteral("0123456789ABCDEFGHJKMNPQRSTVWXYZ");
        int accepted = 0;
        for (int pos = 0; pos < code.size(); ++pos)
            for (QChar c : alphabet) {
                // The symbol itself is no typo; counting it would add the correct code once per
                // position.
                if (c == code[pos])
                    continue;
                QString typo = code;
                typo[pos] = c;
                if (KwVeltrinHelper::addressForCode(typo))
                    ++accepted;
            }
        // One symbol changes up to five bits; the 3-bit check refuses most such typos.
        QVERIFY2(accepted < 7 * 31 / 4, qPrintable(QString::number(accepted)));
    }

    void typedInput_data()
    {
        QTest::addColumn<QString>("input");
        QTest::addColumn<QString>("address"); // empty: invalid
        QTest::newRow("address") << "192.168.1.20" << "192.168.1.20";
        QTest::newRow("address with blanks") << "  127.0.0.2 \n" << "127.0.0.2";
        // The last part, 010, must read as 10; C-style parsing would take it as octal 8.
        QTest::newRow("leading zeros are decimal") << "192.168.001.010" << "192.168.1.10";
        QTest::newRow("code") << "V0AG08M" << "192.168.1.20";
        QTest::newRow("loopback code") << "DZG0002" << "127.0.0.2";
        QTest::newRow("loopback code, grouped") << "dzg-0002" << "127.0.0.2";
        QTest::newRow("code lower case, grouped") << "v0a-g08m" << "192.168.1.20";
        QTest::newRow("code with spaces") << " V0A G08M " << "192.168.1.20";
        QTest::newRow("code O for 0, L for 1") << "VOAGO8M" << "192.168.1.20";
        QTest::newRow("I read as 1") << "4OOOOOI" << "0.0.0.1";
        QTest::newRow("empty") << "" << "";
        QTest::newRow("host name") << "localhost" << "";
        // The classic socket parsers take this as 127.0.0.1. Here four parts are required.
        QTest::newRow("short form") << "127.1" << "";
        QTest::newRow("one number") << "2130706434" << "";
        QTest::newRow("octet too large") << "192.168.1.256" << "";
        QTest::newRow("five parts") << "1.2.3.4.5" << "";
        QTest::newRow("IPv6") << "::1" << "";
        QTest::newRow("unspecified") << "0.0.0.0" << "";
        QTest::newRow("broadcast") << "255.255.255.255" << "";
        QTest::newRow("multicast") << "224.0.0.251" << "";
        // The check bits of this code are right, so it is refused for the address it holds: the
        // rules for usable addresses apply after decoding too.
        QTest::newRow("code of the unspecified address") << KwVeltrinHelper::codeForAddress("0.0.0.0") << "";
        QTest::newRow("code too short") << "V0AG08" << "";
        QTest::newRow("code too long") << "V0AG08MM" << "";
        QTest::newRow("U is no symbol") << "V0AG08U" << "";
        QTest::newRow("wrong check") << "V0AG08N" << "";
        // Unicode counts these characters as digits, but an address takes ASCII digits alone.
        QTest::newRow("non-ASCII digits") << QStringLiteral("١٢٧.0.0.1") << "";
    }
    void typedInput()
    {
        QFETCH(QString, input);
        QFETCH(QString, address);
        const auto parsed = KwVeltrinHelper::addressFromInput(input);
        QCOMPARE(parsed.value_or(QString()), address);

        // Searching sends probes: only loopback addresses are searched here.
        if (!address.isEmpty() && !address.startsWith(QLatin1String("127.")))
            return;
        SilentReceiver rx("127.0.0.2");
        useDiscoveryPort(rx.port());
        Outcome outcome;
        KwVeltrinHelper helper;
        outcome.attach(helper);
        QCOMPARE(helper.connectToAddress(input), !address.isEmpty());
        QCOMPARE(helper.isSearching(), !address.isEmpty());
        if (!address.isEmpty())
            QVERIFY(testsupport::waitFor([&] { return !rx.probes.isEmpty(); }, 3000));
    }

    // Drives the process clock by hand, so the time-out is tested to the millisecond, while probes
    // and answers still travel in real time.
    void timesOutOnceWhenNobodyAnswers()
    {
        testsupport::ClockDriver clock;
        SilentReceiver rx("127.0.0.2");
        useDiscoveryPort(rx.port());
        Outcome outcome;
        KwVeltrinHelper helper;
        outcome.attach(helper);
        QVERIFY(helper.connectToAddress("127.0.0.2"));

        // The probes reach the address on the discovery port, and keep coming.
        QVERIFY(testsupport::waitFor([&] { return rx.probes.size() >= 2; }, 3000));
        // Two probes have arrived though the driven clock has not moved, so the repetition of
        // probes does not depend on it.
        QCOMPARE(rx.probes.first().first.value("type").toString(), QStringLiteral("probe"));
        QCOMPARE(rx.probes.first().first.value("tavlo").toInt(), 1);

        // An announcement from another address is not the receiver that was asked for.
        SilentReceiver other("127.0.0.3");
        // Right in form and sent to the right port, but from 127.0.0.3. The check that connections
        // stayed 0 comes at the end of the test.
        other.announce(other.socket, rx.probes.first().second, "impostor");
        QTest::qWait(200);

        // Stops one millisecond short of the limit. The later step of 2 ms ends one millisecond
        // past it, so the two checks enclose the limit.
        clock.advance(KwVeltrinHelper::kConnectionTimeout - 1ms, 100ms);
        QTest::qWait(200);
        QCOMPARE(outcome.timeouts.load(), 0);
        clock.advance(2ms);
        QVERIFY(testsupport::waitFor([&] { return outcome.timeouts.load() == 1; }));
        QVERIFY(!helper.isSearching());

        // Once: later time and late answers change nothing, and the probes stop.
        rx.announce(rx.socket, rx.probes.last().second, "late");
        clock.advance(60s, 1s);
        // Lets probes already on their way arrive before the count is taken; the second wait then
        // has to leave that count unchanged.
        QTest::qWait(700);
        const qsizetype heard = rx.probes.size();
        QTest::qWait(700);
        QCOMPARE(rx.probes.size(), heard);
        QCOMPARE(outcome.timeouts.load(), 1);
        QCOMPARE(outcome.connections.load(), 0);
        QVERIFY(!outcome.onGuiThread);
    }

    void answerFromTheAddressConnects()
    {
        SilentReceiver rx("127.0.0.2");
        useDiscoveryPort(rx.port());
        Outcome outcome;
        KwVeltrinHelper helper;
        outcome.attach(helper);
        // Starts from the code, so decoding, search and answer are covered in one pass.
        QVERIFY(helper.connectToAddress(KwVeltrinHelper::codeForAddress("127.0.0.2")));
        QVERIFY(testsupport::waitFor([&] { return !rx.probes.isEmpty(); }, 3000));
        // A datagram that is no announcement, then a real one.
        rx.socket.writeDatagram("{\"tavlo\":1,\"type\":\"goodbye\",\"deviceid\":\"x\"}", QHostAddress::LocalHost,
                                rx.probes.first().second);
        // Sent after the goodbye message from the same socket. Had that one been taken for an
        // answer, the device identifier below would be x and not rx-7.
        rx.announce(rx.socket, rx.probes.first().second, "rx-7");
        QVERIFY(testsupport::waitFor([&] { return outcome.connections.load() == 1; }));
        {
            QMutexLocker l(&outcome.mutex);
            QCOMPARE(outcome.device->deviceIdentifier(), QStringLiteral("rx-7"));
            // The announcement names no address, so this one has to come from the datagram's
            // sender; the web root below joins it with the announced web port.
            QCOMPARE(outcome.device->ipAddress(), QStringLiteral("127.0.0.2"));
            QCOMPARE(outcome.device->remoteHost()->webRootHost(), QUrl("http://127.0.0.2:48701"));
        }
        // A second answer is not handed on, and the time-out never comes.
        rx.announce(rx.socket, rx.probes.first().second, "rx-7");
        QTest::qWait(300);
        QCOMPARE(outcome.connections.load(), 1);
        QCOMPARE(outcome.timeouts.load(), 0);
        QVERIFY(!outcome.onGuiThread);
    }

    // Starts a second search 3 s into the first. After another 2.5 s the first would be 5.5 s old
    // and the second is 2.5 s old; a call now could only come from the first. After 3 s more the
    // second is 5.5 s old and must time out.
    void newSearchReplacesTheOld()
    {
        testsupport::ClockDriver clock;
        SilentReceiver rx("127.0.0.2");
        useDiscoveryPort(rx.port());
        Outcome outcome;
        KwVeltrinHelper helper;
        outcome.attach(helper);
        QVERIFY(helper.connectToAddress("127.0.0.2"));
        clock.advance(3s, 100ms);
        QVERIFY(helper.connectToAddress("127.0.0.2"));
        // The first search's time is up, but it was replaced.
        clock.advance(2500ms, 100ms);
        QTest::qWait(200);
        QCOMPARE(outcome.timeouts.load(), 0);
        clock.advance(3s, 100ms);
        QVERIFY(testsupport::waitFor([&] { return outcome.timeouts.load() == 1; }));
        // Leaves ample time for a second call, in case the replaced search still held a timer.
        clock.advance(10s, 1s);
        QTest::qWait(200);
        QCOMPARE(outcome.timeouts.load(), 1);
    }

    void droppedHelperCallsNothing()
    {
        testsupport::ClockDriver clock;
        SilentReceiver rx("127.0.0.2");
        useDiscoveryPort(rx.port());
        // Declared outside the block, so the counters can still be read after the helper is gone.
        Outcome outcome;
        {
            KwVeltrinHelper helper;
            outcome.attach(helper);
            QVERIFY(helper.connectToAddress("127.0.0.2"));
            QVERIFY(testsupport::waitFor([&] { return !rx.probes.isEmpty(); }, 3000));
        }
        const quint16 proberPort = rx.probes.first().second;
        // Answers the port the destroyed helper probed from. Neither this nor the clock moving
        // past the limit may reach the blocks.
        rx.announce(rx.socket, proberPort, "rx-8");
        clock.advance(10s, 500ms);
        QTest::qWait(300);
        QCOMPARE(outcome.timeouts.load(), 0);
        QCOMPARE(outcome.connections.load(), 0);
    }

    void wiredHelperProbesTheLinkAddress()
    {
        testsupport::ClockDriver clock;
        auto &defaults = core::UserDefaults::standard();
        // The built-in link address is never probed here: only read.
        defaults.removeObject(kKwWiremodeDeviceAddress);
        QCOMPARE(KwWiremodeHelper::wireDeviceAddress(), QStringLiteral("192.168.169.1"));

        SilentReceiver rx("127.0.0.4");
        useDiscoveryPort(rx.port());
        // Set before connectToWireDevice, since the setting is looked up for the search about to
        // start.
        defaults.setString(kKwWiremodeDeviceAddress, "127.0.0.4");
        Outcome outcome;
        KwWiremodeHelper helper;
        outcome.attach(helper);
        helper.connectToWireDevice();
        QVERIFY(testsupport::waitFor([&] { return !rx.probes.isEmpty(); }, 3000));
        // The wired limit is 8 s: the clock goes to 7999 ms here and to 8001 ms with the next
        // step.
        clock.advance(KwWiremodeHelper::kConnectionTimeout - 1ms, 200ms);
        QTest::qWait(200);
        QCOMPARE(outcome.timeouts.load(), 0);
        clock.advance(2ms);
        QVERIFY(testsupport::waitFor([&] { return outcome.timeouts.load() == 1; }));
        clock.advance(30s, 1s);
        QTest::qWait(200);
        QCOMPARE(outcome.timeouts.load(), 1);
        QVERIFY(!outcome.onGuiThread);
    }

    void wiredHelperWithoutAUsableAddressTimesOutAtOnce()
    {
        testsupport::ClockDriver clock; // stands still: the answer must not wait for it
        auto &defaults = core::UserDefaults::standard();
        for (const char *bad : {"", "wire-receiver.local", "0.0.0.0", "239.1.2.3"}) {
            // In turn an empty text, a host name, the unspecified address and a multicast address;
            // none of them names a single receiver by IPv4 address.
            defaults.setString(kKwWiremodeDeviceAddress, QString::fromLatin1(bad));
            QVERIFY(KwWiremodeHelper::wireDeviceAddress().isEmpty());
            // New for each value, so the count starts at 0 and a late call from the previous
            // helper cannot be mistaken for this one's.
            Outcome outcome;
            KwWiremodeHelper helper;
            outcome.attach(helper);
            helper.connectToWireDevice();
            QVERIFY2(testsupport::waitFor([&] { return outcome.timeouts.load() == 1; }), bad);
            // Gives a second call time to show up before the count is checked again.
            QTest::qWait(100);
            QCOMPARE(outcome.timeouts.load(), 1);
            QCOMPARE(outcome.connections.load(), 0);
        }
        // Leaves the registered default in force again.
        defaults.removeObject(kKwWiremodeDeviceAddress);
    }
};

TAVLO_TEST_MAIN(TestLinkHelpers)
#include "tst_linkhelpers.moc"
