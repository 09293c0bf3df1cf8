/*
 * Serves flag queries from a mutex-guarded table and works out a link rating from live encoder
 * figures. The flag getters go through recordFor, which copies the record under the lock and tells
 * whether one exists, so each getter picks its own answer for a missing one. deviceWyFaiStatus
 * leaves the table alone: it asks the capture session for the current heads, without holding
 * m_mutex, and passes the matching head's bitrate share to wyFaiStatusForRatio.
 */
#include "engine/KwAVSessionUtility/DeviceStatusHelper.h"
#include "ImageDataProvider/EngineLog.h"

DeviceStatusHelper::DeviceStatusHelper() = default;

DeviceStatusHelper &DeviceStatusHelper::shared()
{
    static DeviceStatusHelper instance;
    return instance;
}

QString DeviceStatusHelper::keyForDevice(const KwPrototypeDevice *device)
{
    // A null device and one without a host name share a key, and so the same record.
    const QString host = device ? device->hostName() : QString();
    return host.isEmpty() ? QStringLiteral("UNKNOWN") : host;
}

DeviceStatus DeviceStatusHelper::recordFor(const KwPrototypeDevice *device, bool *found) const
{
    QMutexLocker lock(&m_mutex);
    const auto it = status.constFind(keyForDevice(device));
    *found = it != status.constEnd();
    return *found ? *it : DeviceStatus();
}

bool DeviceStatusHelper::deviceAudioStatus(const KwPrototypeDevice *device) const
{
    bool found = false;
    const DeviceStatus s = recordFor(device, &found);
    return found && s.audioRunning;
}

bool DeviceStatusHelper::deviceH264Status(const KwPrototypeDevice *device) const
{
    bool found = false;
    const DeviceStatus s = recordFor(device, &found);
    return found && s.h264Running;
}

bool DeviceStatusHelper::devicePasscodeStatus(const KwPrototypeDevice *device) const
{
    bool found = false;
    const DeviceStatus s = recordFor(device, &found);
    return found && s.passcodePassed;
}

bool DeviceStatusHelper::deviceIsFHD(const KwPrototypeDevice *device) const
{
    bool found = false;
    const DeviceStatus s = recordFor(device, &found);
    // True lets setCompressorResFittingDongle keep its 1920x1080 cap; false lowers it to 1280x720.
    return found ? s.FHD : true;
}

void DeviceStatusHelper::setDevicePasscodeStatus(const KwPrototypeDevice *device, bool passed)
{
    QMutexLocker lock(&m_mutex);
    const auto it = status.find(keyForDevice(device));
    if (it != status.end())
        it->passcodePassed = passed;
}

DeviceStatusHelper::WyFaiStatus DeviceStatusHelper::wyFaiStatusForRatio(double ratio)
{
    // Strict bounds, tested from the top: exactly 0.5 is Good, exactly 0.25 Poor and exactly 0.15
    // Worst.
    if (ratio > 0.5)
        return WyFaiStatus::Best;
    if (ratio > 0.25)
        return WyFaiStatus::Good;
    if (ratio > 0.15)
        return WyFaiStatus::Poor;
    return WyFaiStatus::Worst;
}

#include "engine/KwAVSessionUtility/KwAVSessionUtility.h"

DeviceStatusHelper::WyFaiStatus DeviceStatusHelper::deviceWyFaiStatus(const KwPrototypeDevice *device) const
{
    const auto source = KwAVSessionUtility::sharedInstance().transmitterSource();
    if (!source || !source->transmitter())
        return WyFaiStatus::Worst;
    const auto heads = source->hydra();
    if (!heads)
        return WyFaiStatus::Worst;
    std::shared_ptr<Kwh264ImageCompressor> candidate;
    // The loop does not stop at a match, so the last matching head wins; a null device matches
    // none.
    for (const KwAVSessionHead &head : *heads) {
        const KwDevicePtr connected = head.transmitter ? head.transmitter->connectedDevice() : nullptr;
        if (device && connected && connected->isEqual(*device))
            candidate = head.compressor;
    }
    // Keeps a zero maximum out of the division below. A candidate also proves device non-null,
    // which the log line needs for displayName().
    if (!candidate || candidate->maxBitrate() <= 0)
        return WyFaiStatus::Worst;
    // Cast before dividing: 600000 of 2400000 gives 0.25, hence Poor, where integer division would
    // give 0.
    const double ratio = double(candidate->bitrate()) / double(candidate->maxBitrate());
    qCDebug(lcEngine).nospace() << "Wi-Fi rating of "
                                << (device->displayName().isEmpty() ? QStringLiteral("UNKNOWN_DEVICE")
                                                                    : device->displayName())
                                << ": ratio " << ratio << ", bitrate " << candidate->bitrate()
                                << " of " << candidate->maxBitrate();
    return wyFaiStatusForRatio(ratio);
}
