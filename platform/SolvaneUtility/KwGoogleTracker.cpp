/*
 * Keeps two tracking identifiers for the whole process and turns events into JSON objects for
 * postToCollector(). setupTracker() writes both under one mutex; trackEvent() reads the
 * application's identifier and commitDongle() the receiver's. An empty identifier counts as not
 * set up, so events arriving before setupTracker() are dropped, not queued.
 */
#include "SolvaneUtility/KwGoogleTracker.h"
#include "SolvaneUtility/KwTrackerCollector.h"
#include "SolvaneUtility/KwUtilityLog.h"
#include "SolvaneUtility/SolvaneUtilityKeys.h"
#include <QJsonObject>
#include <QMutex>

namespace {
// Both texts are read and written only under the mutex, as trackers may be called from any thread.
struct Identifiers
{
    QMutex mutex;
    QString app;
    QString dongle;
};

Identifiers &identifiers()
{
    static Identifiers ids;
    return ids;
}
} // namespace

void KwGoogleTracker::setupTracker(const QString &analyticsIdentifier, const QString &dongleAnalyticsIdentifier)
{
    auto &ids = identifiers();
    QMutexLocker l(&ids.mutex);
    // Trimming turns a blank identifier into an empty one, which the senders take as not set up.
    ids.app = analyticsIdentifier.trimmed();
    ids.dongle = dongleAnalyticsIdentifier.trimmed();
}

QString KwGoogleTracker::analyticsIdentifier()
{
    auto &ids = identifiers();
    QMutexLocker l(&ids.mutex);
    return ids.app;
}

QString KwGoogleTracker::dongleAnalyticsIdentifier()
{
    auto &ids = identifiers();
    QMutexLocker l(&ids.mutex);
    return ids.dongle;
}

void KwGoogleTracker::trackEvent(const QString &eventName, const QVariantMap &parameters)
{
    const QString id = analyticsIdentifier();
    if (id.isEmpty()) {
        qCDebug(lcSolvaneUtility) << "KwGoogleTracker is not set up; event" << eventName << "dropped";
        return;
    }
    // The caller's parameters stay nested, so a parameter named "event" cannot replace the event's
    // own name.
    solvane::postToCollector(kKwGoogleTrackerCollectorURL,
                             QJsonObject{{"tracker", className()},
                                         {"trackingId", id},
                                         {"event", eventName},
                                         {"parameters", QJsonObject::fromVariantMap(parameters)}});
}

bool KwGoogleTracker::commitDongle(const QString &hostName, const QString &ssid, const QString &version,
                                   const QString &appPlatform, quint64 screenWidth, quint64 screenHeight,
                                   const QString &language, const QString &otaVendor)
{
    const QString id = dongleAnalyticsIdentifier();
    if (id.isEmpty()) {
        qCDebug(lcSolvaneUtility) << "KwGoogleTracker is not set up; receiver event dropped";
        return false;
    }
    // The sizes go as doubles because QJsonValue has no unsigned 64-bit form; whole numbers up to
    // 2^53 stay exact.
    const QJsonObject parameters{{"hostName", hostName},
                                 {"ssid", ssid},
                                 {"version", version},
                                 {"appPlatform", appPlatform},
                                 {"screenWidth", double(screenWidth)},
                                 {"screenHeight", double(screenHeight)},
                                 {"language", language},
                                 {"otaVendor", otaVendor}};
    // A static method has no object to ask for className(), so the name is written out and must
    // stay equal to it.
    return solvane::postToCollector(kKwGoogleTrackerCollectorURL,
                                    QJsonObject{{"tracker", QStringLiteral("KwGoogleTracker")},
                                                {"trackingId", id},
                                                {"event", QStringLiteral("dongle")},
                                                {"parameters", parameters}});
}
