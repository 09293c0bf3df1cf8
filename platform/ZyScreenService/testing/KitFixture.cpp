/*
 * Takes the shared device controller through the steps of mirroring to a receiver: discovery
 * settings, scanning, connecting, starting the wireless display. The settings builders only fill
 * in values; useDiscovery hands them to the controller along with the scanners and belongs before
 * discover. The later steps start something on the controller and wait in testsupport::waitFor, so
 * mirrorTo can chain their plain results.
 */
#include "ZyScreenService/testing/KitFixture.h"

#include "TestSupport.h"
#include <atomic>

namespace kitfixture {

namespace {
KwDeviceController &controller()
{
    return KwDeviceController::sharedDeviceController();
}
} // namespace

KwDiscoverySettings loopbackDiscovery(const ReceiverFixture &rx)
{
    KwDiscoverySettings s;
    s.port = rx.discoveryPort();
    s.broadcastAllInterfaces = false; // nothing leaves loopback
    s.broadcastLoopback = true;
    return s;
}

KwDiscoverySettings quickLoopbackDiscovery(const ReceiverFixture &rx)
{
    KwDiscoverySettings s = loopbackDiscovery(rx);
    s.probeIntervalMs = 200;
    return s;
}

KwDiscoverySettings unicastDiscovery(const ReceiverFixture &rx, int index)
{
    KwDiscoverySettings s;
    s.port = rx.discoveryPort();
    s.broadcastAllInterfaces = false;
    s.broadcastLoopback = false;
    s.unicastTargets = {rx.address(index) + QLatin1Char(':') + QString::number(rx.discoveryPort())};
    return s;
}

void useDiscovery(const KwDiscoverySettings &settings, bool withDemoDevice)
{
    controller().setDiscoverySettings(settings);
    controller().registerScanner(KwScannerClass::KwGenericDeviceScanner, KwGenericDeviceScanner::tavloSummitPredicate(),
                                 KwTransmitterClass::KwGenericDeviceDataTransmitter, KwDeviceClass::KwGenericDevice);
    if (withDemoDevice)
        controller().registerScanner(KwScannerClass::KwDemoDeviceScanner, KwTransmitterClass::KwDemoDataTransmitter,
                                     KwDeviceClass::KwDemoDevice);
}

KwDevicePtr discover(const QString &name, int timeoutMs)
{
    controller().startScan();
    KwDevicePtr found;
    testsupport::waitFor([&] {
        // No break at a match: of two devices with the same name, the later in the list is
        // answered.
        for (const KwDevicePtr &d : controller().discoveredDevices())
            if (d->displayName() == name)
                found = d;
        return found != nullptr;
    }, timeoutMs);
    return found;
}

bool connectTo(const KwDevicePtr &device)
{
    // Shared with the callback, which may still come after a time-out.
    auto connected = std::make_shared<std::atomic<int>>(0);
    // Set before connect() so that a quick answer is not missed. 0 means no answer yet, 1 success,
    // 2 an error; the wait ends on either, so a refusal fails at once instead of after 8 s.
    controller().setConnectionCallback([connected](KwDevicePtr, const core::OptionalError &e) {
        *connected = e ? 2 : 1;
    });
    controller().connect(device);
    return testsupport::waitFor([&] { return connected->load() != 0; }, 8000) && *connected == 1;
}

bool startWifiDisplay(std::shared_ptr<PasscodeProtocol> prompt)
{
    auto started = std::make_shared<std::atomic<int>>(0);
    controller().setWifiDisplayStartCallback([started](const core::OptionalError &e) {
        *started = e ? 2 : 1;
    });
    controller().startWifiDisplay(std::move(prompt));
    return testsupport::waitFor([&] { return started->load() != 0; }, 10000) && *started == 1;
}

bool mirrorTo(const QString &name, std::shared_ptr<PasscodeProtocol> prompt)
{
    const KwDevicePtr device = discover(name);
    // Stops at the first failure, so a null device never reaches connectTo. The waits add up to 5
    // + 8 + 10 = 23 s at most.
    return device && connectTo(device) && startWifiDisplay(std::move(prompt));
}

} // namespace kitfixture
