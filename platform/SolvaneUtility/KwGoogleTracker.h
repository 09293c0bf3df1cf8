#pragma once
// The analytics tracker for application events and receiver events.
//
// setupTracker() is called once at launch with the application's tracking identifier and the
// receiver events' tracking identifier. Events go, as an HTTP POST of JSON, to the collector
// address under kKwGoogleTrackerCollectorURL; without a collector, or before set-up, nothing
// is sent. Application event body:
//   {"tracker": "KwGoogleTracker", "trackingId": <application id>, "event": name,
//    "parameters": {...}, "app", "appVersion", "time"}
// Receiver event body (commitDongle):
//   {"tracker": "KwGoogleTracker", "trackingId": <receiver id>, "event": "dongle",
//    "parameters": {"hostName", "ssid", "version", "appPlatform", "screenWidth",
//                   "screenHeight", "language", "otaVendor"}, "app", "appVersion", "time"}
#include "SolvaneUtility/KwUsageTracker.h"

class KwGoogleTracker : public KwUsageTracker
{
public:
    static void setupTracker(const QString &analyticsIdentifier, const QString &dongleAnalyticsIdentifier);
    static QString analyticsIdentifier();
    static QString dongleAnalyticsIdentifier();

    // One receiver event; the arguments pass as given. False when nothing was sent (no
    // collector, or no receiver tracking identifier).
    static bool commitDongle(const QString &hostName, const QString &ssid, const QString &version,
                             const QString &appPlatform, quint64 screenWidth, quint64 screenHeight,
                             const QString &language, const QString &otaVendor);

    QString className() const override { return QStringLiteral("KwGoogleTracker"); }
    void trackEvent(const QString &eventName, const QVariantMap &parameters) override;
};
