// Discovery datagrams as the kit reads them: an announcement becomes a receiver record, a device
// and its archive (which must read back). Also the stored archive itself, read as a peer's text.
#include "Beamwright/KwDevice.h"
#include <QJsonDocument>
#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size > 16384) // larger datagrams are dropped unread
        return 0;
    const QByteArray bytes = QByteArray::fromRawData(reinterpret_cast<const char *>(data), qsizetype(size));
    const QJsonDocument doc = QJsonDocument::fromJson(bytes);
    if (doc.isObject()) {
        const QJsonObject o = doc.object();
        if (const auto record = KwDeviceRecord::fromAnnouncement(o, QStringLiteral("127.0.0.2"))) {
            const KwDevicePtr device = KwPrototypeDevice::make(*record);
            if (device) {
                (void)device->displayName();
                (void)device->bitmaskDictionary();
                (void)device->convertedLegacyBitmask();
                (void)device->remoteHost();
                const KwDevicePtr back = KwPrototypeDevice::unarchive(device->archivedData());
                if (!back || !back->isEqual(*device))
                    __builtin_trap(); // an archive must read back as the same receiver
            }
        }
        (void)o.value(QLatin1String("deviceid")).toString(); // a goodbye reads only this
    }
    (void)KwPrototypeDevice::unarchive(bytes);
    return 0;
}
