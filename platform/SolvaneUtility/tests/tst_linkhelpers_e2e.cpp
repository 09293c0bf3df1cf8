// The direct-link and wired helpers and the page addresses against real tavlo-receiver
// processes on loopback.
#include "Beamwright/KwDeviceController.h"
#include "SolvaneUtility/KwFunctionURLs.h"
#include "SolvaneUtility/KwVeltrinHelper.h"
#include "SolvaneUtility/KwWiremodeHelper.h"
#include "SolvaneUtility/SolvaneUtilityKeys.h"
#include "TestSupport.h"
#include "ZyScreenService/testing/KitFixture.h"
#include "ZyScreenService/testing/ReceiverFixture.h"
#include "core/Http.h"
#include "core/UserDefaults.h"
#include <QMutex>
#include <QThread>
#include <atomic>
#include <thread>

using namespace std::chrono_literals;

namespace {
// The configuration a receiver process is started with. The version it runs, 1.2.3, differs from
// the firmware version on offer, 2.0.0, so a test can tell which of the two it has read.
QJsonObject receiverConfig(const QString &name)
{
    return QJsonObject{{"name", name},
                       {"srcvers", "1.2.3"},
                       {"lines", QJsonObject{{"tavlo", true}, {"summit", true}, {"official", true}}},
                       {"services", QJsonObject{{"kRemoteServiceFirmwareOTA", "kRemoteServiceEnable"}}},
                       {"firmware", QJsonObject{{"version", "2.0.0"}, {"content", QJsonObject{{"vendor", "korvane"}}}}}};
}

// The blocks of one helper, wired as the portal wires them: the connection block hands the
// device to the device controller, whose connection callback is counted.
struct Portal
{
    // The counters rise in order: found when the search hands over a device, answers when the
    // controller reports on the connection. Waiting for answers therefore covers both steps.
    std::atomic<int> found{0}, timeouts{0}, answers{0};
    std::atomic<bool> onGuiThread{false};
    QMutex mutex;
    KwDevicePtr device;
    // Stays empty when the connection succeeds. Guarded by the mutex, as device is.
    core::OptionalError error;

    // The blocks and the controller's callback keep a pointer to this object, so tests declare the
    // portal before the helper, which is then destroyed first.
    template<class Helper> void attach(Helper &helper)
    {
        helper.setConnectionBlock([this](KwDevicePtr d) {
            note();
            {
                // The lock ends with this inner block, before the controller is called. The
                // connection callback takes the same mutex, which is not recursive, so a callback
                // made from within connect would otherwise hang.
                QMutexLocker l(&mutex);
                device = d;
            }
            ++found;
            auto &controller = KwDeviceController::sharedDeviceController();
            // Set before connect, so that a quick answer cannot come before there is a callback to
            // count it.
            controller.setConnectionCallback([this](KwDevicePtr, const core::OptionalError &e) {
                QMutexLocker l(&mutex);
                // Written before the count goes up, so a test that has seen the answer reads the
                // matching error.
                error = e;
                ++answers;
            });
            controller.connect(d);
        });
        helper.setConnectionTimeoutBlock([this] {
            note();
            ++timeouts;
        });
    }
    // Called from both helper blocks. The flag is never cleared, so a single call on the
    // application's thread is enough to fail the check at the end of a test.
    void note()
    {
        if (QThread::currentThread() == QCoreApplication::instance()->thread())
            onGuiThread = true;
    }
    // Returns a copy made under the lock, so the caller can go on using the device without holding
    // it.
    KwDevicePtr foundDevice()
    {
        QMutexLocker l(&mutex);
        return device;
    }
};
} // namespace

class TestLinkHelpersEndToEnd : public QObject
{
    Q_OBJECT

    KwDeviceController &controller() { return KwDeviceController::sharedDeviceController(); }

    // Points discovery at the fixture's receivers. The tests call it after the first receivers
    // have started and before any search, as the helpers probe the discovery port set here.
    void useFixture(const ReceiverFixture &rx)
    {
        kitfixture::useDiscovery(kitfixture::loopbackDiscovery(rx), /*withDemoDevice=*/true);
    }

private slots:
    void init() { controller().resetForTesting(); }
    // Qt Test runs this after a failed test too, so neither a connection nor a changed link
    // address is carried into the next one.
    void cleanup()
    {
        controller().resetForTesting();
        core::UserDefaults::standard().removeObject(kKwWiremodeDeviceAddress);
    }

    void connectsByAddressThenByCode()
    {
        ReceiverFixture rx;
        // start returns the receiver's index, which the later calls for address, identifier and
        // web root take.
        QVERIFY2(rx.start(receiverConfig("Room 1")) == 0, qPrintable(rx.lastError()));
        QVERIFY2(rx.start(receiverConfig("Room 2")) == 1, qPrintable(rx.lastError()));
        useFixture(rx);

        // By address: of two receivers on the same discovery port, the one asked for.
        {
            Portal portal;
            KwVeltrinHelper helper;
            portal.attach(helper);
            // Asks for the second receiver, so taking whichever answers first would not pass
            // reliably.
            QVERIFY(helper.connectToAddress(rx.address(1)));
            // Waits for the controller's answer and not just for the found device, because the
            // checks below need a finished connection.
            QVERIFY(testsupport::waitFor([&] { return portal.answers.load() == 1; }, 8000));
            QMutexLocker l(&portal.mutex);
            // The message may be evaluated even when the check passes, so it must not dereference
            // an empty error.
            QVERIFY2(!portal.error, portal.error ? qPrintable(portal.error->toString()) : "");
            QCOMPARE(portal.device->displayName(), QStringLiteral("Room 2"));
            QCOMPARE(portal.device->ipAddress(), rx.address(1));
            QCOMPARE(portal.device->deviceIdentifier(), rx.deviceId(1));
            QVERIFY(!portal.onGuiThread);
        }
        // Helper and portal are gone by now; the connection belongs to the controller and must
        // outlast them.
        QVERIFY(controller().isDeviceConnected());
        QCOMPARE(controller().connectedDevice()->deviceIdentifier(), rx.deviceId(1));

        // By code: the other one.
        {
            Portal portal;
            KwVeltrinHelper helper;
            portal.attach(helper);
            const QString code = KwVeltrinHelper::codeForAddress(rx.address(0));
            // Lower case with a dash after the third symbol, as a person might type it: DZG0002
            // would become dzg-0002. The search starts while Room 2 is still connected, so success
            // also means that the controller changes receivers.
            QVERIFY(helper.connectToAddress(code.toLower().insert(3, QLatin1Char('-'))));
            QVERIFY(testsupport::waitFor([&] { return portal.answers.load() == 1; }, 8000));
            QCOMPARE(portal.foundDevice()->displayName(), QStringLiteral("Room 1"));
            // Leaves time for a second answer or a stray time-out before both are counted.
            QTest::qWait(300);
            QCOMPARE(portal.found.load(), 1);
            QCOMPARE(portal.timeouts.load(), 0);
        }
        QCOMPARE(controller().connectedDevice()->deviceIdentifier(), rx.deviceId(0));
    }

    void pagesAndFirmwareOfTheConnectedReceiver()
    {
        ReceiverFixture rx;
        QVERIFY2(rx.start(receiverConfig("Room 3")) == 0, qPrintable(rx.lastError()));
        useFixture(rx);
        Portal portal;
        KwVeltrinHelper helper;
        portal.attach(helper);
        QVERIFY(helper.connectToAddress(rx.address(0)));
        QVERIFY(testsupport::waitFor([&] { return portal.answers.load() == 1; }, 8000));
        QVERIFY(controller().isDeviceConnected());

        // The firmware description address is the one the transmitter reads the version from.
        const QUrl ota = KwFunctionURLs::firmwareOTAURL();
        QCOMPARE(ota, QUrl(rx.webRoot(0).toString() + "/firmware/ota.json"));
        // Reading firmware versions is an ability of certain transmitters, so the cast doubles as
        // a check that this receiver's transmitter has it.
        auto *otaTransmitter = dynamic_cast<KwDataTransmitter_OTA *>(controller().transmitter().get());
        QVERIFY(otaTransmitter);
        std::optional<QString> version;
        // The version is handed back as a return value, so the call occupies its thread until the
        // receiver has replied. A thread of its own leaves the test thread free to process events
        // meanwhile.
        std::thread worker([&] { version = otaTransmitter->getOTAUpdateVersion(ota); });
        QVERIFY(testsupport::waitFor([&] { return version.has_value(); }, 12000));
        worker.join();
        // The version from the firmware description, not the 1.2.3 the receiver itself reports.
        QCOMPARE(*version, QStringLiteral("2.0.0"));

        // The feature pages are served by the receiver's web root.
        const KwDevicePtr device = controller().connectedDevice();
        // The user name is given already escaped, as zyboardURLWithDevice expects it.
        const QList<QPair<QUrl, QString>> pages{{KwFunctionURLs::pravoURLWithDevice(device), "pravo"},
                                                {KwFunctionURLs::commentURLWithDevice(device), "comment"},
                                                {KwFunctionURLs::zyboardURLWithDevice(device, {{"username", "Anna%27s%20Mac"},
                                                                                              {"role", "host"}}),
                                                 "zyboard"}};
        for (const auto &page : pages) {
            std::optional<core::HttpResponse> reply;
            core::Http::get(page.first, [&](const core::HttpResponse &r) { reply = r; }, 5000);
            QVERIFY(testsupport::waitFor([&] { return reply.has_value(); }));
            QVERIFY2(!reply->error, qPrintable(page.first.toString()));
            QVERIFY(reply->body.contains(page.second.toUtf8()));
            // A matching body alone does not show who served it. The receiver's own record of the
            // request, with the page name among its parameters, does.
            QVERIFY(!rx.waitForRecord(0, "http.page", [&](const QJsonObject &r) {
                          return r.value("params").toObject().value("name").toString() == page.second;
                      }).isEmpty());
        }

        // Back to the offline placeholder: no description address.
        rx.kill(0);
        QVERIFY(testsupport::waitFor([&] { return !controller().isDeviceConnected(); }, 10000));
        QVERIFY(KwFunctionURLs::firmwareOTAURL().isEmpty());
    }

    void wiredConnectionToTheLinkAddress()
    {
        ReceiverFixture rx;
        QVERIFY2(rx.start(receiverConfig("Room 4")) == 0, qPrintable(rx.lastError()));
        QJsonObject wired = receiverConfig("Tavlo Wire");
        // Replaces the three lines of the common configuration. The wire line sets this receiver
        // apart from Room 4, and isTavloWireDevice is checked against it below.
        wired["lines"] = QJsonObject{{"tavlo", true}, {"wire", true}};
        QVERIFY2(rx.start(wired) == 1, qPrintable(rx.lastError()));
        useFixture(rx);
        // Has to be stored before connectToWireDevice. Room 4 is on the same discovery port but at
        // another address, so finding the wired receiver shows that the address decided.
        core::UserDefaults::standard().setString(kKwWiremodeDeviceAddress, rx.address(1));

        Portal portal;
        KwWiremodeHelper helper;
        portal.attach(helper);
        helper.connectToWireDevice();
        QVERIFY(testsupport::waitFor([&] { return portal.answers.load() == 1; }, 8000));
        QCOMPARE(portal.foundDevice()->displayName(), QStringLiteral("Tavlo Wire"));
        QVERIFY(portal.foundDevice()->isTavloWireDevice());
        QVERIFY(controller().isDeviceConnected());
        QTest::qWait(300);
        QCOMPARE(portal.timeouts.load(), 0);
        QVERIFY(!portal.onGuiThread);
    }

    void receiverThatComesUpDuringTheSearchIsFound()
    {
        ReceiverFixture rx;
        // Started first just to obtain an address and a discovery port; stopping it then leaves
        // that address with nobody to answer.
        QVERIFY2(rx.start(receiverConfig("Room 6")) == 0, qPrintable(rx.lastError()));
        useFixture(rx);
        const QString address = rx.address(0);
        QVERIFY(rx.stop(0));

        testsupport::ClockDriver clock; // the search's time stands still however slow the start
        Portal portal;
        KwVeltrinHelper helper;
        portal.attach(helper);
        QVERIFY(helper.connectToAddress(address));
        QTest::qWait(1200); // the first probes find nobody there
        QJsonObject again = receiverConfig("Room 6 restarted");
        // Ties the new process to the address being searched; on another one its answer would not
        // count.
        again["bindAddress"] = address;
        // The stopped receiver keeps index 0, so the new one gets 1.
        QVERIFY2(rx.start(again) == 1, qPrintable(rx.lastError()));
        QVERIFY(testsupport::waitFor([&] { return portal.answers.load() == 1; }, 8000));
        // The new name shows that the device comes from the restarted process and not from
        // anything remembered of the first.
        QCOMPARE(portal.foundDevice()->displayName(), QStringLiteral("Room 6 restarted"));
        QCOMPARE(portal.timeouts.load(), 0);
    }

    // Covers the time-out against a real address whose receiver has gone, and then that the ended
    // search stays ended when a receiver returns there.
    void timesOutOnceWithNoReceiver()
    {
        ReceiverFixture rx;
        QVERIFY2(rx.start(receiverConfig("Room 5")) == 0, qPrintable(rx.lastError()));
        useFixture(rx);
        const QString address = rx.address(0);
        QVERIFY(rx.stop(0));

        testsupport::ClockDriver clock;
        Portal portal;
        KwVeltrinHelper helper;
        portal.attach(helper);
        QVERIFY(helper.connectToAddress(address));
        QTest::qWait(1500); // several probes go unanswered
        // One millisecond short of the limit; the next step of 2 ms crosses it.
        clock.advance(KwVeltrinHelper::kConnectionTimeout - 1ms, 100ms);
        QTest::qWait(200);
        QCOMPARE(portal.timeouts.load(), 0);
        clock.advance(2ms);
        QVERIFY(testsupport::waitFor([&] { return portal.timeouts.load() == 1; }));

        // A receiver that comes up at the address afterwards is not taken: the search is over.
        QJsonObject again = receiverConfig("Room 5 again");
        again["bindAddress"] = address;
        QVERIFY2(rx.start(again) >= 0, qPrintable(rx.lastError()));
        clock.advance(60s, 1s);
        // Real time for the new receiver to hear and answer a probe, had any still been sent. The
        // restart test above waits equally long for its first probes.
        QTest::qWait(1200);
        QCOMPARE(portal.timeouts.load(), 1);
        QCOMPARE(portal.found.load(), 0);
        QCOMPARE(portal.answers.load(), 0);
        // No device was handed over, so the controller was never asked to connect and still has
        // its offline placeholder.
        QVERIFY(!controller().isDeviceConnected());
        QVERIFY(!portal.onGuiThread);
    }
};

TAVLO_TEST_MAIN(TestLinkHelpersEndToEnd)
#include "tst_linkhelpers_e2e.moc"
