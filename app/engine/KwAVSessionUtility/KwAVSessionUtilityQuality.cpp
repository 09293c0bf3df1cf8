// Output quality: the quality switch and the receiver's Wi-Fi performance class give an output
// quality 1..6, and each quality one H.264 bitrate.
#include "engine/KwAVSessionUtility/KwAVSessionUtility.h"
#include "core/UserDefaults.h"

// Reads the stored switch afresh on each call. A missing value or one that is not a string becomes
// nullopt, which quailtyForDevice() treats like any setting other than low quality.
qint64 KwAVSessionUtility::quailtyFromUserDefault(const KwPrototypeDevice *device)
{
    const QVariant value = core::UserDefaults::standard().objectForKey(kFramerateSwitch);
    std::optional<QString> state;
    if (value.isValid() && value.typeId() == QMetaType::QString)
        state = value.toString();
    return quailtyForDevice(device, state);
}

qint64 KwAVSessionUtility::quailtyForDevice(const KwPrototypeDevice *device,
                                            const std::optional<QString> &switchState)
{
    if (!device)
        return 2;
    const bool low = switchState && *switchState == kFramerateSwitchLowQuality;
    const auto *generic = dynamic_cast<const KwGenericDevice *>(device);
    const qint64 performance = generic ? generic->WIFIPerformance() : -1000;
    // The key packs both inputs: class 2000 gives 2001 with the low switch (quality 2) and 2002
    // without it (quality 3). A device that is not a KwGenericDevice counts as -1000, so it ends
    // in -999 or -998, where the wire check comes before the other device checks.
    const qint64 key = performance + (low ? 1 : 2);
    switch (key) {
    case 1001: return 1;
    case 1002: return 2;
    case 2001: return 2;
    case 2002: return 3;
    case 3001: return 5;
    case 3002: return 6;
    case -999:
        if (device->isTavloWireDevice())
            return 3;
        if (device->isTavloDevice())
            return 1;
        return 2;
    case -998:
        if (device->isTavloWireDevice())
            return 4;
        if (device->isTavloDevice())
            return 2;
        if (device->isTavloSummitDevice())
            return 3;
        return 2;
    default:
        return 2;
    }
}

qint64 KwAVSessionUtility::qualityBitrate(qint64 quality)
{
    // A higher quality is not always a higher bitrate: 5 gives 12582912, less than 2 does, and 4
    // and 6 share one value. Numbers outside 1..6 get 500000.
    switch (quality) {
    case 1: return 8388608;
    case 2: return 16777216;
    case 3: return 33554432;
    case 4: return 50331648;
    case 5: return 12582912;
    case 6: return 50331648;
    default: return 500000;
    }
}
