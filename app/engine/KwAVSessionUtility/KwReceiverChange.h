#pragma once
// The one way the application changes receivers: the receiver list, Direct Link, Wired
// Connection and the automatic connection at start-up all connect through here, so that
// capture and sound for the receiver being left stop first (Direct Link's and Wired
// Connection's device search answers on the kit's thread: any thread will do).
#include "Beamwright/KwDeviceController.h"

namespace KwReceiverChange {

// Stops what streams to the current receiver (KwAVSessionUtility::receiverWillChange), then
// makes `callback` the device controller's connection callback and connects to `device`.
void connect(const KwDevicePtr &device, KwDeviceController::ConnectionCallback callback);

} // namespace KwReceiverChange
