#pragma once
// Addresses of the receiver's feature pages and of the maker's pages.
//
// Receiver pages live on the receiver's web root under /pages/<name> (see
// platform/Beamwright/PROTOCOL.md, "Receiver web root"): zyair, comment, orvex, pravo, drennel,
// advanced and zyboard. A device without a web root (none given, the offline placeholder, a
// receiver that announces no web port) gives an empty QUrl.
//
// The firmware description is the connected receiver's /firmware/ota.json; an empty QUrl while
// no receiver with a web root is connected.
//
// The maker's fixed pages are settings (SolvaneUtilityKeys.h) with registered defaults.
// All methods are safe from any thread.
#include "Beamwright/KwDevice.h"
#include <QUrl>
#include <QVariantMap>

class KwFunctionURLs
{
public:
    static QUrl zyairSupportURLWithDevice(const KwDevicePtr &device);
    static QUrl commentURLWithDevice(const KwDevicePtr &device);
    static QUrl orvexURLWithDevice(const KwDevicePtr &device);
    static QUrl pravoURLWithDevice(const KwDevicePtr &device);
    static QUrl drennelURLWithDevice(const KwDevicePtr &device);
    static QUrl advancedURLWithDevice(const KwDevicePtr &device);
    // The board page with the entries of `extra` ("username", "role") as query items, in key
    // order. "username" arrives percent-escaped (UTF-8) and is carried once-escaped, so the
    // page reads the plain name back; values that are not texts or numbers are left out.
    static QUrl zyboardURLWithDevice(const KwDevicePtr &device, const QVariantMap &extra);

    static QUrl firmwareOTAURL();
    static QUrl wireNoticeLearnMoreURL();

    // The page address for a page name on a device's web root (empty without one).
    static QUrl pageURL(const KwDevicePtr &device, const QString &pageName);
};
