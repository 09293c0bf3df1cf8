/*
 * Builds the name shown for a receiver. The overload without a role looks up this sender's current
 * conference role, but only for a Summit receiver, and passes it to the other overload, which does
 * the formatting.
 */
#include "DeviceList/KwDeviceDisplayName.h"
#include "Beamwright/KwDeviceController.h"
#include <QCoreApplication>

QString TransmitterRoleStringValue(int role)
{
    switch (role) {
    case TransmitterRoleHost: return QStringLiteral("host");
    case TransmitterRoleGuest: return QStringLiteral("guest");
    default: return QString(QLatin1String(""));
    }
}

QString appDisplayName(const KwPrototypeDevice &device, int conferenceRole)
{
    // A null name becomes an empty one, so callers never get a null string.
    const QString name = device.displayName().isNull() ? QString(QLatin1String("")) : device.displayName();
    if (device.isDemoDevice())
        return device.isOfflineMode() ? QCoreApplication::translate("KwDevice", "No device") : QString(QLatin1String(""));
    if (dynamic_cast<const KwGenericDevice *>(&device) && device.isTavloSummitDevice()) {
        // Without this check any other role would leave a bare hyphen before the name; role 1 with
        // "Room" gives "guest-Room".
        if (conferenceRole == TransmitterRoleHost || conferenceRole == TransmitterRoleGuest)
            return TransmitterRoleStringValue(conferenceRole) + QLatin1Char('-') + name;
    }
    return name;
}

QString appDisplayName(const KwPrototypeDevice &device)
{
    int role = TransmitterRoleNone;
    if (dynamic_cast<const KwGenericDevice *>(&device) && device.isTavloSummitDevice()) {
        if (KwDataTransmitterPtr t = KwDeviceController::sharedDeviceController().transmitter()) {
            if (KwConferenceController *conference = t->conferenceController())
                role = conference->currentRole();
        }
    }
    return appDisplayName(device, role);
}
