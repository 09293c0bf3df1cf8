/*
 * Fetches a start picture for a device over the network, keeps it in a disk cache under the
 * device's host name and hands it out on request. An update runs as a chain: the transmitter's OTA
 * configuration becomes query parameters, the site answers with JSON naming an image, and that
 * image is downloaded, decoded and stored. Reading is separate and starts no request: it returns
 * the stored picture, or the built-in one until an update has succeeded for that host. The cache
 * is the only link between the two halves, so both must build the key the same way.
 */
#include "StartImage/StartImageDataCoordinator.h"
#include "Beamwright/KwDeviceController.h"
#include "Shell/AppLog.h"
#include "TavloSitesManager/Classes/TavloSitesManager.h"
#include "core/AppInfo.h"
#include "core/DiskCache.h"
#include "core/Http.h"
#include "core/UserDefaults.h"
#include <QJsonDocument>
#include <QJsonObject>
#include <QPromise>
#include <memory>

namespace {

const QString kErrorDomain = QStringLiteral("StartImageDataCoordinator");
const QString kFallbackAppName = QStringLiteral("TavloSummit");

// Maps and lists become compact JSON so that a nested value fits in one parameter: a list of 1 and
// 2 gives [1,2]. A null value becomes empty text, so its key is still sent.
QString queryText(const QVariant &value)
{
    switch (value.typeId()) {
    case QMetaType::QString: return value.toString();
    case QMetaType::Bool: return value.toBool() ? QStringLiteral("true") : QStringLiteral("false");
    case QMetaType::QVariantMap:
    case QMetaType::QVariantList:
        return QString::fromUtf8(QJsonDocument::fromVariant(value).toJson(QJsonDocument::Compact));
    default: return value.isNull() ? QString() : value.toString();
    }
}

} // namespace

std::optional<QString> releaseVersionNumber()
{
    const QVariant v = core::AppInfo::value(QStringLiteral("CFBundleShortVersionString"));
    // An entry of another type counts as missing and is not converted.
    if (v.typeId() != QMetaType::QString)
        return std::nullopt;
    return v.toString();
}

std::optional<QString> buildVersionNumber()
{
    const QVariant v = core::AppInfo::value(QStringLiteral("CFBundleVersion"));
    if (v.typeId() != QMetaType::QString)
        return std::nullopt;
    return v.toString();
}

QString releaseVersionNumberPretty()
{
    // A version of 2.3 gives v2.3; without a string entry the result is v1.0.0.
    return QStringLiteral("v") + releaseVersionNumber().value_or(QStringLiteral("1.0.0"));
}

// Failures arrive as a normal result carrying an error, not as an exception, so continuations must
// check isFulfilled() before they read the value.
QFuture<OTAConfigResult> getOTAConfig(KwDataTransmitter_OTA *transmitter)
{
    // QPromise can only be moved; sharing it lets both the reject helper and the reply callback
    // hold it and keeps it alive until the reply comes.
    auto promise = std::make_shared<QPromise<OTAConfigResult>>();
    QFuture<OTAConfigResult> future = promise->future();
    promise->start();
    auto reject = [promise](const QString &message) {
        OTAConfigResult r;
        r.error = core::Error(kErrorDomain, 404, message.isEmpty() ? QStringLiteral("ota_config not available") : message);
        r.error.userInfo.insert(QStringLiteral("NSLocalizedDescriptionKey"), r.error.description);
        promise->addResult(r);
        promise->finish();
    };
    if (!transmitter) {
        // The future is already finished when returned here, so a continuation attached to it
        // still runs.
        reject({});
        return future;
    }
    transmitter->getDeviceOTADescription([promise, reject](std::optional<KwJSONRPCResponse> reply) {
        qCDebug(lcApp) << "firmware description:" << (reply ? reply->result : QJsonValue());
        // Only an object inside "content" counts. An empty object is accepted as an empty
        // configuration, while a missing reply, an array or a string is rejected.
        if (reply && reply->result.isObject() && reply->result.toObject().value(QStringLiteral("content")).isObject()) {
            OTAConfigResult r;
            r.value = reply->result.toObject().value(QStringLiteral("content")).toObject().toVariantMap();
            promise->addResult(r);
            promise->finish();
            return;
        }
        reject(reply ? reply->JSONRPCMessage : QString());
    });
    return future;
}

QFuture<OTAVendorResult> getOTAVendor(KwDataTransmitter_OTA *transmitter)
{
    return getOTAConfig(transmitter).then([](const OTAConfigResult &config) {
        OTAVendorResult r;
        if (!config.isFulfilled()) {
            r.error = config.error;
            return r;
        }
        const QVariant vendor = config.value->value(QStringLiteral("vendor"));
        // A configuration without a textual vendor is still a success and yields "none"; an error
        // means the configuration itself could not be had.
        r.value = vendor.typeId() == QMetaType::QString ? vendor.toString() : QStringLiteral("none");
        return r;
    });
}

StartImageDataCoordinator::StartImageDataCoordinator()
{
    cache();
}

StartImageDataCoordinator &StartImageDataCoordinator::sharedInstance()
{
    // The instance is never deleted, so callbacks that finish late can still reach it.
    static StartImageDataCoordinator *shared = new StartImageDataCoordinator;
    return *shared;
}

core::DiskCache &StartImageDataCoordinator::cache() const
{
    // The signed-in user's data lives in the same cache, named the same way (also when the
    // bundle has no identifier); their keys never meet.
    return core::DiskCache::named(core::AppInfo::bundleIdentifier());
}

// The host name alone separates entries: tv-1 gives StartImageDataCoordinator.data.tv-1, and
// devices with the same name share a picture. No device and an empty name both map to Default.
QString StartImageDataCoordinator::storageUniqueID(const KwPrototypeDevice *device)
{
    const QString host = device ? device->hostName() : QString();
    return QStringLiteral("StartImageDataCoordinator.data.") + (host.isEmpty() ? QStringLiteral("Default") : host);
}

QUrlQuery StartImageDataCoordinator::advertisingQuery(const KwPrototypeDevice &device, const QVariantMap &otaConfig)
{
    QList<QPair<QString, QString>> items;
    const QString mac = core::UserDefaults::standard().stringForKey(QStringLiteral("mac_address"));
    QString app = core::AppInfo::bundleIdentifier();
    if (app.isEmpty())
        app = kFallbackAppName;
    items << qMakePair(QStringLiteral("al"), QStringLiteral("al"))
          << qMakePair(QStringLiteral("aa"), mac.isEmpty() ? QStringLiteral("unknown_identifer") : mac)
          << qMakePair(QStringLiteral("os"), QStringLiteral("mac"))
          << qMakePair(QStringLiteral("av"), releaseVersionNumberPretty())
          << qMakePair(QStringLiteral("app"), app)
          << qMakePair(QStringLiteral("ac"), device.analyticHostname());
    if (const std::optional<QString> da = device.analyticDongleAddress())
        items << qMakePair(QStringLiteral("da"), *da);
    if (dynamic_cast<const KwGenericDevice *>(&device) && device.remoteHost())
        items << qMakePair(QStringLiteral("family"), device.remoteHost()->family());
    // A configuration key that repeats a parameter adds its value beside the earlier one.
    for (auto it = otaConfig.constBegin(); it != otaConfig.constEnd(); ++it)
        items << qMakePair(it.key(), queryText(it.value()));
    // Each name and value is encoded before joining, so separators inside a value cannot split it:
    // a&b=c is sent as a%26b%3Dc, and a plus sign as %2B.
    QStringList parts;
    for (const auto &item : items)
        parts << QString::fromLatin1(QUrl::toPercentEncoding(item.first)) + QLatin1Char('=')
                + QString::fromLatin1(QUrl::toPercentEncoding(item.second));
    QUrlQuery query;
    query.setQuery(parts.join(QLatin1Char('&')));
    return query;
}

// The callback may be empty. It gets a null image on failure, and the picture stored earlier then
// stays in place. Without a device or an OTA transmitter it runs before this call returns.
void StartImageDataCoordinator::update(const KwDevicePtr &device, Result result)
{
    const KwDataTransmitterPtr transmitter = KwDeviceController::sharedDeviceController().transmitter();
    // The cast gives null both for no transmitter and for one without the OTA interface, so one
    // test covers both.
    auto *ota = dynamic_cast<KwDataTransmitter_OTA *>(transmitter.get());
    if (!ota || !device) {
        if (result)
            result(QImage());
        return;
    }
    // The key is fixed before the requests start, so the picture is filed under the host name the
    // device had at that moment.
    const QString key = storageUniqueID(device.get());
    auto fail = [result] {
        if (result)
            result(QImage());
    };
    // The transmitter stays alive until the chain ends.
    getOTAConfig(ota).then([transmitter, device, key, result, fail](const OTAConfigResult &config) {
        if (!config.isFulfilled()) {
            fail();
            return;
        }
        QUrl url(TavloSitesManager::newHomeSite() + kAdvertisingPath);
        url.setQuery(advertisingQuery(*device, *config.value));
        core::Http::getJSON(url, [device, key, result, fail](const QJsonDocument &doc, const core::HttpResponse &r) {
            const QJsonValue imageURL = doc.object().value(QStringLiteral("iOS")).toObject().value(QStringLiteral("url"));
            // A missing "iOS" object reads as an empty one, so this single test also covers absent
            // levels and a reply that is not an object.
            if (r.error || !imageURL.isString()) {
                fail();
                return;
            }
            const QUrl image(imageURL.toString());
            // Only web images: anything but http and https fails before any request.
            core::Http::get(image, [device, key, result, fail, image](const core::HttpResponse &reply) {
                qCDebug(lcApp).noquote() << "ad image saved for " + (device->hostName().isNull() ? QStringLiteral("nil") : device->hostName())
                                                + ", URL path = " + image.toString();
                if (reply.error) {
                    fail();
                    return;
                }
                // The body may be something other than a picture, such as an HTML page; decoding
                // then gives a null image, which must not replace the stored one.
                const QImage picture = QImage::fromData(reply.body);
                if (picture.isNull()) {
                    fail();
                    return;
                }
                // Stored before the callback runs, so the callback can ask for the current picture
                // afterwards.
                StartImageDataCoordinator::sharedInstance().cache().setImage(key, picture);
                if (result)
                    result(picture);
            });
        });
    });
}

QImage StartImageDataCoordinator::current(const KwDevicePtr &device) const
{
    const QString host = device && !device->hostName().isNull() ? device->hostName() : QStringLiteral("nil");
    // Without a device the cache is skipped, so an entry stored under Default is not shown for no
    // device.
    if (device) {
        const QImage stored = cache().image(storageUniqueID(device.get()));
        if (!stored.isNull()) {
            qCDebug(lcApp).noquote() << "return downloaded start image for (" + host + ")";
            return stored;
        }
    }
    qCDebug(lcApp).noquote() << "return built-in start image for (" + host + ")";
    return builtInStartImage();
}

QImage StartImageDataCoordinator::current() const
{
    return current(KwDeviceController::sharedDeviceController().connectedDevice());
}

QImage StartImageDataCoordinator::builtInStartImage()
{
    // Loaded on first use and kept; the returned copies share its pixel data.
    static const QImage image(QStringLiteral(":/images/Tavlo2_startStreaming_TV_Summit.png"));
    return image;
}
