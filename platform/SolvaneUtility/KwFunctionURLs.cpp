/*
 * Builds page addresses from a device's web root and reads one further address from the settings.
 * The device pages go through pageURL, which puts its own path on the root found by webRoot; the
 * firmware address does the same for the connected device. An empty QUrl stands for "no address"
 * at each step and is passed on to the caller.
 */
#include "SolvaneUtility/KwFunctionURLs.h"
#include "Beamwright/KwDeviceController.h"
#include "SolvaneUtility/KwUtilityDefaults.h"
#include "SolvaneUtility/KwUtilityLog.h"
#include "SolvaneUtility/SolvaneUtilityKeys.h"
#include "core/UserDefaults.h"

namespace {

QUrl webRoot(const KwDevicePtr &device)
{
    if (!device || device->isDemoDevice())
        return {};
    const auto host = device->remoteHost();
    if (!host)
        return {};
    return host->webRootHost();
}

// A setting that must hold an http or https address; anything else reads as absent.
QUrl webSetting(const QString &key)
{
    solvane::ensureUtilityDefaults();
    const QUrl url(core::UserDefaults::standard().stringForKey(key).trimmed(), QUrl::StrictMode);
    const QString scheme = url.scheme().toLower();
    if (!url.isValid() || url.host().isEmpty() || (scheme != QLatin1String("http") && scheme != QLatin1String("https"))) {
        qCWarning(lcSolvaneUtility) << "setting" << key << "holds no web address";
        return {};
    }
    return url;
}

} // namespace

QUrl KwFunctionURLs::pageURL(const KwDevicePtr &device, const QString &pageName)
{
    QUrl url = webRoot(device);
    if (url.isEmpty())
        return {};
    url.setPath(QStringLiteral("/pages/") + pageName);
    return url;
}

QUrl KwFunctionURLs::zyairSupportURLWithDevice(const KwDevicePtr &device)
{
    return pageURL(device, QStringLiteral("zyair"));
}

QUrl KwFunctionURLs::commentURLWithDevice(const KwDevicePtr &device)
{
    return pageURL(device, QStringLiteral("comment"));
}

QUrl KwFunctionURLs::orvexURLWithDevice(const KwDevicePtr &device)
{
    return pageURL(device, QStringLiteral("orvex"));
}

QUrl KwFunctionURLs::pravoURLWithDevice(const KwDevicePtr &device)
{
    return pageURL(device, QStringLiteral("pravo"));
}

QUrl KwFunctionURLs::drennelURLWithDevice(const KwDevicePtr &device)
{
    return pageURL(device, QStringLiteral("drennel"));
}

QUrl KwFunctionURLs::advancedURLWithDevice(const KwDevicePtr &device)
{
    return pageURL(device, QStringLiteral("advanced"));
}

QUrl KwFunctionURLs::zyboardURLWithDevice(const KwDevicePtr &device, const QVariantMap &extra)
{
    QUrl url = pageURL(device, QStringLiteral("zyboard"));
    if (url.isEmpty())
        return {};
    QByteArray query;
    // The map is walked in key order, so the query order does not depend on how it was filled.
    // Values of types other than those listed, lists and maps among them, are left out.
    for (auto it = extra.cbegin(); it != extra.cend(); ++it) {
        const QVariant &v = it.value();
        const int type = v.metaType().id();
        if (type != QMetaType::QString && type != QMetaType::Int && type != QMetaType::LongLong
            && type != QMetaType::UInt && type != QMetaType::ULongLong && type != QMetaType::Double
            && type != QMetaType::Bool)
            continue;
        QString value = v.toString();
        // The caller escapes the user name; undo that so it is escaped exactly once here.
        if (it.key() == QLatin1String("username"))
            value = QUrl::fromPercentEncoding(value.toUtf8());
        if (!query.isEmpty())
            query += '&';
        // Key and value are escaped separately, so an "&" or "=" inside them cannot split a pair.
        // A username given as "a%20b" was decoded to "a b" and leaves as "a%20b" again, not
        // "a%2520b".
        query += QUrl::toPercentEncoding(it.key()) + '=' + QUrl::toPercentEncoding(value);
    }
    // Escaping leaves only ASCII, so the Latin-1 conversion loses nothing. When no entry was kept
    // the query stays unset.
    if (!query.isEmpty())
        url.setQuery(QString::fromLatin1(query), QUrl::StrictMode);
    return url;
}

QUrl KwFunctionURLs::firmwareOTAURL()
{
    auto &controller = KwDeviceController::sharedDeviceController();
    if (!controller.isDeviceConnected())
        return {};
    // A connected demo device has no web root, so it ends with an empty address too.
    QUrl url = webRoot(controller.connectedDevice());
    if (url.isEmpty())
        return {};
    url.setPath(QStringLiteral("/firmware/ota.json"));
    return url;
}

QUrl KwFunctionURLs::wireNoticeLearnMoreURL()
{
    return webSetting(kKwWireNoticeLearnMoreURL);
}
