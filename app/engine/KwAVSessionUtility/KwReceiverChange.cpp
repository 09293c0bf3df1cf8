/*
 * Moves the application to another receiver, installing the new callback before connecting so that
 * it is in place from the start; a null device changes nothing.
 */
#include "engine/KwAVSessionUtility/KwReceiverChange.h"
#include "engine/KwAVSessionUtility/KwAVSessionUtility.h"

namespace KwReceiverChange {

void connect(const KwDevicePtr &device, KwDeviceController::ConnectionCallback callback)
{
    if (!device)
        return;
    KwAVSessionUtility::sharedInstance().receiverWillChange();
    KwDeviceController &dc = KwDeviceController::sharedDeviceController();
    dc.setConnectionCallback(std::move(callback));
    dc.connect(device);
}

} // namespace KwReceiverChange
