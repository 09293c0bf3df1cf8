#pragma once
// The start image: what a connected receiver shows while nothing is mirrored. For each
// receiver the advertising service of the home site names an image, which is downloaded and
// kept in the application's disk cache under a key made from the receiver's host name; the
// current image is the connected receiver's stored one, else the built-in start image.
#include "Beamwright/KwDataTransmitter.h"
#include "Beamwright/KwDevice.h"
#include "core/Error.h"
#include <QFuture>
#include <QImage>
#include <QUrlQuery>
#include <QVariantMap>
#include <functional>
#include <optional>

namespace core {
class DiskCache;
}

// A settled promise: a value, or the error that rejected it.
template<typename T>
struct StartImagePromiseResult
{
    std::optional<T> value;
    core::Error error;
    bool isFulfilled() const { return value.has_value(); }
};
using OTAConfigResult = StartImagePromiseResult<QVariantMap>;
using OTAVendorResult = StartImagePromiseResult<QString>;

class StartImageDataCoordinator
{
public:
    using Result = std::function<void(const QImage &image)>; // a null image: nothing

    static StartImageDataCoordinator &sharedInstance();

    // Fetches the receiver's start image in the background and stores it; `result` (may be
    // empty) is called once with the image, or with a null image on any failure (at once
    // when there is no connected transmitter with firmware operations).
    void update(const KwDevicePtr &device, Result result);
    // The stored image of the device, else the built-in one; never null.
    QImage current(const KwDevicePtr &device) const;
    // The same for the device controller's connected receiver.
    QImage current() const;

    // The cache key of a device: "StartImageDataCoordinator.data." and its host name, or
    // "Default" without one.
    static QString storageUniqueID(const KwPrototypeDevice *device);
    // The advertising query's parameters for a device and its firmware configuration.
    static QUrlQuery advertisingQuery(const KwPrototypeDevice &device, const QVariantMap &otaConfig);
    static QImage builtInStartImage();

    static inline const QString kAdvertisingPath = QStringLiteral("/adver.php");

private:
    StartImageDataCoordinator();
    core::DiskCache &cache() const;
};

// The receiver's firmware configuration (the object under "content" of its firmware
// description), or the rejection {"StartImageDataCoordinator", 404}.
QFuture<OTAConfigResult> getOTAConfig(KwDataTransmitter_OTA *transmitter);
// The configuration's "vendor" text, "none" when it has none; rejected as getOTAConfig.
QFuture<OTAVendorResult> getOTAVendor(KwDataTransmitter_OTA *transmitter);

// Bundle versions as the advertising query reports them.
std::optional<QString> releaseVersionNumber();
std::optional<QString> buildVersionNumber();
QString releaseVersionNumberPretty(); // "v1.0.0" style; "v1.0.0" without a version
