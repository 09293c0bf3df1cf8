#pragma once
// The transmitter kit's side of end-to-end tests against ReceiverFixture's receivers:
// discovery that sends nothing past loopback, the scanner of our receivers, finding a receiver
// by name, connecting and turning its wireless display on.
//
//   ReceiverFixture rx;
//   rx.start({{"name", "Room 1"}});
//   kitfixture::useDiscovery(kitfixture::quickLoopbackDiscovery(rx));
//   QVERIFY(kitfixture::mirrorTo("Room 1", prompt));
//
// Everything acts on the shared device controller and waits by processing events; use it from
// the test's thread.
#include "Beamwright/KwDeviceController.h"
#include "Beamwright/KwPasscode.h"
#include "ZyScreenService/testing/ReceiverFixture.h"
#include <QString>
#include <memory>

namespace kitfixture {

// The fixture's discovery port and no interface broadcasts (the loopback broadcast stays);
// everything else as KwDiscoverySettings has it.
KwDiscoverySettings loopbackDiscovery(const ReceiverFixture &rx);
// The same with a probe every 200 ms, so that receivers show up quickly.
KwDiscoverySettings quickLoopbackDiscovery(const ReceiverFixture &rx);
// Receiver `index` only, by unicast to its address: no broadcasts at all.
KwDiscoverySettings unicastDiscovery(const ReceiverFixture &rx, int index);

// Gives the controller `settings` and registers the scanner of our receivers; with
// `withDemoDevice` the demo device's scanner too.
void useDiscovery(const KwDiscoverySettings &settings, bool withDemoDevice = false);

// Starts scanning and waits until the receiver called `name` is discovered; null on time-out.
KwDevicePtr discover(const QString &name, int timeoutMs = 5000);
// Connects to `device`; true once the controller answers without an error (8 s at most).
bool connectTo(const KwDevicePtr &device);
// Turns the wireless display on, `prompt` answering the join code; true once it started
// without an error (10 s at most).
bool startWifiDisplay(std::shared_ptr<PasscodeProtocol> prompt);
// discover(name), connectTo and startWifiDisplay in a row.
bool mirrorTo(const QString &name, std::shared_ptr<PasscodeProtocol> prompt);

} // namespace kitfixture
