/*
 * Sends one event to the collector whose address is read from the settings on each call, so a
 * changed setting applies from the next event on. An empty or unfetchable address gives false
 * before any request; true means that a request was started, not that it arrived, and a failed one
 * is not repeated here.
 */
#include "SolvaneUtility/KwTrackerCollector.h"
#include "SolvaneUtility/KwUtilityLog.h"
#include "core/AppInfo.h"
#include "core/Http.h"
#include "core/UserDefaults.h"
#include <QDateTime>
#include <QJsonDocument>
#include <QUrl>

namespace solvane {

bool postToCollector(const QString &collectorSettingKey, QJsonObject event)
{
    const QString text = core::UserDefaults::standard().stringForKey(collectorSettingKey).trimmed();
    if (text.isEmpty())
        return false;
    const QUrl url(text, QUrl::StrictMode);
    if (!core::Http::isFetchable(url)) {
        qCWarning(lcSolvaneUtility) << "collector setting" << collectorSettingKey << "holds no web address";
        return false;
    }
    // These three replace top-level entries of the same name in the caller's event.
    event.insert(QStringLiteral("app"), core::AppInfo::bundleIdentifier());
    event.insert(QStringLiteral("appVersion"), core::AppInfo::shortVersion());
    event.insert(QStringLiteral("time"), QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs));
    const QString tracker = event.value(QStringLiteral("tracker")).toString();
    const QString name = event.value(QStringLiteral("event")).toString();
    // The handler captures copies, as it may run after this function has returned.
    core::Http::postJSON(url, QJsonDocument(event), [tracker, name](const QJsonDocument &, const core::HttpResponse &r) {
        if (r.error)
            qCInfo(lcSolvaneUtility) << tracker << "could not deliver" << name << ":" << r.error->toString();
    }, 15000);
    return true;
}

} // namespace solvane
