// The page-to-app handlers of the bridge object.
#include "Quenrel/Pod/Classes/Core/Abathur.h"
#include "Quenrel/Pod/Classes/Core/QuenrelLog.h"
#include "TavloSSOProxy/Classes/TavloSSOProxy.h"
#include "core/AppInfo.h"
#include "core/Log.h"
#include "core/UserDefaults.h"
#include <QLocale>
#include <QSysInfo>
#include <cmath>
#include <mutex>

using quenrel::lcQuenrel;

namespace {

// Builds the closures that answer calls from the web page. The shared pattern is to hold the
// bridge object weakly, check the page's loosely typed data with the small readers at the top,
// then call a delegate member if one is set and reply to the page. HTTP requests go through
// sendHttp on the lock queue, and media lookups go on to the job queue or straight to
// vureGetMedia. Values that pages store are counted by one process-wide tally before they reach
// the user defaults.
QVariant nullValue()
{
    // A QVariant holding nullptr is valid, unlike a default-constructed one, so isValid() tells an
    // explicit null from no data at all.
    return QVariant::fromValue(nullptr);
}

// Compares the stored type rather than asking whether a conversion exists: QVariant would gladly
// turn the number 5 into "5", and a page's number would then pass as text.
bool isText(const QVariant &v)
{
    return v.typeId() == QMetaType::QString;
}

bool isDictionary(const QVariant &v)
{
    return v.typeId() == QMetaType::QVariantMap;
}

// A JSON string member; anything else counts as missing.
std::optional<QString> stringMember(const QVariant &data, const QString &key)
{
    // Covers missing data too, since an invalid QVariant is not a map. Callers may therefore pass
    // page data on unchecked.
    if (!isDictionary(data))
        return std::nullopt;
    // An absent key gives an invalid QVariant, which fails isText, so absent, null and wrongly
    // typed members end the same way. An empty string is still a value.
    const QVariant v = data.toMap().value(key);
    return isText(v) ? std::optional<QString>(v.toString()) : std::nullopt;
}

// Walks nested dictionaries and reads a text at the end. For {"otaInfo", "ota_info",
// "ota_fw_file"} the loop steps through the first two names and stringMember reads the third. The
// path needs at least one name, because last() is taken without a check.
std::optional<QString> stringPath(const QVariant &data, const QStringList &path)
{
    QVariant current = data;
    for (int i = 0; i < path.size() - 1; ++i) {
        if (!isDictionary(current))
            return std::nullopt;
        current = current.toMap().value(path.at(i));
    }
    return stringMember(current, path.last());
}

// Reads a whole number from whichever numeric type the variant holds. Texts and booleans give
// nothing: 42 and 42.0 both yield 42, while 42.5, "42" and true yield no value.
std::optional<qint64> integerValue(const QVariant &v)
{
    switch (v.typeId()) {
    case QMetaType::Int:
    case QMetaType::LongLong:
    case QMetaType::UInt:
        return v.toLongLong();
    case QMetaType::Double: {
        const double d = v.toDouble();
        // Above 2^53, about 9.007e15, a double can no longer hold each whole number exactly, so
        // the bound stops just short of that. It also keeps the cast to qint64 in range; 1.0e16 is
        // refused although it has no fraction.
        if (std::isfinite(d) && std::floor(d) == d && std::fabs(d) < 9.0e15)
            return qint64(d);
        return std::nullopt;
    }
    default:
        return std::nullopt;
    }
}

QString describe(const QVariant &data)
{
    return TavloSSOProxy::pageDataText(data);
}

// Nests the code and text under "error", the form the HTTP replies use. addItemHandler answers
// with the same two members at the top level instead, so the two forms are not interchangeable for
// a page.
QVariantMap errorReply(int code, const QString &description)
{
    return {{QStringLiteral("error"),
             QVariantMap{{QStringLiteral("errorCode"), code}, {QStringLiteral("description"), description}}}};
}

// Keeps the pages' keys apart from the app's own defaults: a page key "token" is stored as
// "AbathurNativeAd_token". Storing, reading and counting must agree on this prefix, or stored
// values can no longer be found.
const QString kNativeAdPrefix = QStringLiteral("AbathurNativeAd_");

// What pages may keep in the user defaults: the defaults file is rewritten whole on every
// later setting, so one page must not make it large.
constexpr qint64 kMaximumStoredValueBytes = 64 * 1024;
// Equal to sixteen values of the largest size, but keys count as well, so sixteen such values
// under different keys no longer fit.
constexpr qint64 kMaximumStoredTotalBytes = 1024 * 1024;

// Sizes are UTF-8 bytes, not QString's UTF-16 units: "é" counts as 2. The key is passed without
// the prefix, in the count from the defaults as well as in later updates, so that the total stays
// comparable.
qint64 storedPairBytes(const QString &key, const QString &value)
{
    return key.toUtf8().size() + value.toUtf8().size();
}

// The bytes the pages keep (keys and values), counted once from the defaults and then kept up
// to date by the store handler, which is the only writer of these keys.
class PageStoreTally
{
public:
    // One tally serves the whole process, because the bridge objects share the same defaults and
    // so the same limit. C++ initialises a local static once even when several threads arrive
    // together.
    static PageStoreTally &shared()
    {
        static PageStoreTally tally;
        return tally;
    }

    // Stores `value` under the page key `key` when it fits; false (nothing stored) otherwise.
    bool store(const QString &key, const QString &value)
    {
        core::UserDefaults &defaults = core::UserDefaults::standard();
        const QString storedKey = kNativeAdPrefix + key;
        // Space is claimed before the write, so a refused value leaves both the defaults and the
        // total as they were.
        if (!reserve(key, value))
            return false;
        // Written with the tally's lock let go: a change of the defaults calls their observers.
        defaults.setString(storedKey, value);
        return true;
    }

private:
    // Checks both limits and moves the total in one locked step, so two callers cannot both claim
    // the same remaining space. With a total of 1000, replacing an 11-byte pair by a 31-byte one
    // gives 1000 - 11 + 31 = 1020.
    bool reserve(const QString &key, const QString &value)
    {
        std::lock_guard lock(m_mutex);
        core::UserDefaults &defaults = core::UserDefaults::standard();
        // The first call counts what earlier runs left in the defaults; a negative total marks
        // that this has not happened. Zero could not serve as the mark, being a true total when
        // nothing is stored.
        if (m_total < 0) {
            m_total = 0;
            for (const QString &stored : defaults.storedKeys(kNativeAdPrefix))
                m_total += storedPairBytes(stored.mid(kNativeAdPrefix.size()), defaults.stringForKey(stored));
        }
        const QString storedKey = kNativeAdPrefix + key;
        const qint64 bytes = storedPairBytes(key, value);
        // An overwrite is charged only for the difference in size. Without this, a page updating
        // one key again and again would use up the limit while storing hardly anything.
        const qint64 replaced = defaults.hasStoredValue(storedKey)
                                    ? storedPairBytes(key, defaults.stringForKey(storedKey))
                                    : 0;
        // The first limit looks at the value alone, the second at keys and values together. Both
        // compare with >, so a value of exactly 65536 bytes passes the first test.
        if (value.toUtf8().size() > kMaximumStoredValueBytes || m_total - replaced + bytes > kMaximumStoredTotalBytes)
            return false;
        m_total += bytes - replaced;
        return true;
    }

    std::mutex m_mutex;
    qint64 m_total = -1; // not counted yet
};

// Answers the page with the delegate's dictionary, or null without one.
AbathurDelegate::DictionaryCallback dictionaryReply(const Abathur::Reply &reply)
{
    // The callback keeps its own copy of the reply, so the delegate may answer after the handler
    // has returned.
    return [reply](const std::optional<QVariantMap> &answer) {
        if (reply)
            reply(answer ? QVariant(*answer) : nullValue());
    };
}

struct NativeAD
{
    QString source;
    QString type;
    QString adID;
};

// The ad the page names: "source", "type" and "adID", all texts; nothing when one is missing.
std::optional<NativeAD> nativeADOf(const QVariant &data)
{
    // Each lookup runs only if the one before it succeeded, so adID has a value only when source
    // and type have one too. The single test below therefore covers the three dereferences.
    const auto source = stringMember(data, QStringLiteral("source"));
    const auto type = source ? stringMember(data, QStringLiteral("type")) : std::nullopt;
    const auto adID = type ? stringMember(data, QStringLiteral("adID")) : std::nullopt;
    if (!adID)
        return std::nullopt;
    return NativeAD{*source, *type, *adID};
}

// The delegate's member a channel handler calls; the handler does nothing while it is empty.
using DelegateNotice = std::function<void(Abathur &)> AbathurDelegate::*;
using DelegateDataNotice = std::function<void(Abathur &, const QVariant &)> AbathurDelegate::*;
using DelegateAddItem = std::function<bool(Abathur &, const QVariant &)> AbathurDelegate::*;

// A handler that tells the delegate, without the page's data.
Abathur::Handler noticeHandler(std::weak_ptr<const Abathur> weak, DelegateNotice notice)
{
    // The weak pointer keeps a stored handler from holding the bridge object alive. The handlers
    // are made in const methods, while the delegate takes a non-const object, hence the
    // const_pointer_cast after locking.
    return [weak, notice](const QVariant &, const Abathur::Reply &) {
        auto self = std::const_pointer_cast<Abathur>(weak.lock());
        if (!self)
            return;
        if (const auto delegate = self->delegate(); delegate && ((*delegate).*notice))
            ((*delegate).*notice)(*self);
    };
}

// A handler that hands the page's data (null when there is none) to the delegate.
Abathur::Handler dataNoticeHandler(std::weak_ptr<const Abathur> weak, DelegateDataNotice notice)
{
    return [weak, notice](const QVariant &data, const Abathur::Reply &) {
        auto self = std::const_pointer_cast<Abathur>(weak.lock());
        if (!self)
            return;
        // A call without data reaches the delegate as an explicit null, so its function always
        // gets a valid QVariant.
        if (const auto delegate = self->delegate(); delegate && ((*delegate).*notice))
            ((*delegate).*notice)(*self, data.isValid() ? data : nullValue());
    };
}

// A handler that offers the page's item to the delegate and answers {"success": true}, or the
// error -1 with `failure` when the delegate did not take it.
Abathur::Handler addItemHandler(std::weak_ptr<const Abathur> weak, DelegateAddItem addItem, const QString &failure)
{
    return [weak, addItem, failure](const QVariant &data, const Abathur::Reply &reply) {
        auto self = std::const_pointer_cast<Abathur>(weak.lock());
        // Checked before the delegate is asked: an item whose outcome cannot be reported to the
        // page is not offered at all.
        if (!self || !reply)
            return;
        // Starts as false so that a missing delegate, an unset member and a refusal all end in the
        // same error answer.
        bool added = false;
        if (const auto delegate = self->delegate(); delegate && ((*delegate).*addItem))
            added = ((*delegate).*addItem)(*self, data.isValid() ? data : nullValue());
        if (added)
            reply(QVariantMap{{QStringLiteral("success"), true}});
        else
            reply(QVariantMap{{QStringLiteral("errorCode"), -1}, {QStringLiteral("description"), failure}});
    };
}

} // namespace

Abathur::Handler Abathur::_h_getAppInfo() const
{
    std::weak_ptr<const Abathur> weak = weak_from_this();
    return [weak](const QVariant &, const Reply &reply) {
        auto self = std::const_pointer_cast<Abathur>(weak.lock());
        if (self) {
            // A delegate that supplies the app information replaces the built-in dictionary
            // entirely; nothing below is merged into its answer. The reply is copied into the
            // callback, so the answer may come later.
            if (const auto delegate = self->delegate(); delegate && delegate->abathurZyChannelGetAppInfo) {
                delegate->abathurZyChannelGetAppInfo(*self, [reply](const QVariant &value) {
                    if (reply)
                        reply(value);
                });
                return;
            }
        }
        // Also reached when the bridge object is gone. The rest comes from the system, the app and
        // the defaults, so the page still gets an answer, merely without the device token.
        QVariantMap info;
        info.insert(QStringLiteral("os"), QStringLiteral("mac"));
        info.insert(QStringLiteral("osVersion"), QSysInfo::prettyProductName());
        QString shortVersion = core::AppInfo::shortVersion();
        if (shortVersion.isEmpty())
            shortVersion = QStringLiteral("developer_version");
        QString build = core::AppInfo::bundleVersion();
        if (build.isEmpty())
            build = QStringLiteral("undefine");
        // Version "3.2" with build "417" gives "3.2(417)". With neither known, the page sees
        // "developer_version(undefine)", so the member keeps its form and is never empty.
        info.insert(kAppVersionKey, shortVersion + QLatin1Char('(') + build + QLatin1Char(')'));
        info.insert(QStringLiteral("protocolVersion"), QStringLiteral("2015_11_11"));
        const QLocale locale = QLocale::system();
        // AnyTerritory means that the system locale names no country, so a fixed word is sent in
        // place of a country code.
        info.insert(QStringLiteral("locale"), locale.territory() == QLocale::AnyTerritory
                                                  ? QStringLiteral("UNKNOWN_LOCALE")
                                                  : QLocale::territoryToCode(locale.territory()));
        // The list is in order of the user's preference, so its first entry is the preferred
        // language. With an empty list the member is left out.
        const QStringList languages = locale.uiLanguages();
        if (!languages.isEmpty())
            info.insert(QStringLiteral("language"), languages.first());
        const QString appId = core::AppInfo::bundleIdentifier();
        info.insert(QStringLiteral("appId"), appId.isEmpty() ? QStringLiteral("com.solvanne.quenrel.unittestapp") : appId);
        info.insert(QStringLiteral("preferredStorage"), QStringLiteral("local"));
        if (self) {
            if (const auto token = self->pushNotificationToken())
                info.insert(QStringLiteral("deviceToken"), *token);
        }
        const core::UserDefaults &defaults = core::UserDefaults::standard();
        // The token may have been stored as text or as a number. Both are sent as text, and any
        // other type leaves the member out.
        const QVariant registration = defaults.objectForKey(QStringLiteral("kMobileRegisterToken"));
        if (isText(registration))
            info.insert(QStringLiteral("mobile-registration-token"), registration.toString());
        else if (integerValue(registration) || registration.typeId() == QMetaType::Double)
            info.insert(QStringLiteral("mobile-registration-token"), registration.toString());
        const QVariant firstLaunch = defaults.objectForKey(QStringLiteral("firstLaunchDate"));
        // The page gets whole seconds since 1970, while Qt counts milliseconds. The integer
        // division drops the rest: 1500000000999 becomes 1500000000.
        if (firstLaunch.typeId() == QMetaType::QDateTime && firstLaunch.toDateTime().isValid())
            info.insert(QStringLiteral("app-first-launch-time"), firstLaunch.toDateTime().toMSecsSinceEpoch() / 1000);
        if (reply)
            reply(info);
    };
}

Abathur::Handler Abathur::_h_appLog() const
{
    // Captures nothing, so page logging works whether or not the bridge object still exists.
    return [](const QVariant &data, const Reply &) {
        core::consoleLine(QStringLiteral("Javascript->App->log: ") + TavloSSOProxy::pageLogText(data));
    };
}

Abathur::Handler Abathur::_h_playPlaylist() const
{
    std::weak_ptr<const Abathur> weak = weak_from_this();
    return [weak](const QVariant &data, const Reply &) {
        auto self = std::const_pointer_cast<Abathur>(weak.lock());
        // A playlist must be a dictionary; anything else is dropped before the delegate sees it,
        // and the page gets no answer in either case.
        if (!self || !isDictionary(data))
            return;
        if (const auto delegate = self->delegate(); delegate && delegate->abathurZyChannelPlayPlaylist)
            delegate->abathurZyChannelPlayPlaylist(*self, data.toMap());
    };
}

Abathur::Handler Abathur::_h_setValueToApp() const
{
    // Both members must be texts, so a number or null as "value" is ignored and leaves an earlier
    // value in place. The page is not answered: a refusal for size shows up only in the app's log.
    return [](const QVariant &data, const Reply &) {
        const auto key = stringMember(data, QStringLiteral("key"));
        if (!key)
            return;
        const auto value = stringMember(data, QStringLiteral("value"));
        if (!value)
            return;
        // Written by the defaults' own writer: forcing a whole-file write per message let a page
        // storing many values hold the GUI thread for seconds.
        if (!PageStoreTally::shared().store(*key, *value))
            qCWarning(lcQuenrel).noquote() << "page value not stored: over the page store's size limits, key" << *key
                                           << "of" << value->toUtf8().size() << "bytes";
    };
}

Abathur::Handler Abathur::_h_getValueFromApp() const
{
    return [](const QVariant &data, const Reply &reply) {
        const auto key = stringMember(data, QStringLiteral("key"));
        if (!key || !reply)
            return;
        // Read as a variant rather than as a string, so a missing entry can be told from a stored
        // empty text: the first answers "failed", the second answers "value" with "".
        const QVariant stored = core::UserDefaults::standard().objectForKey(kNativeAdPrefix + *key);
        if (isText(stored))
            reply(QVariantMap{{QStringLiteral("value"), stored.toString()}});
        else
            reply(QVariantMap{{QStringLiteral("failed"), QStringLiteral("no value")}});
    };
}

Abathur::Handler Abathur::_h_showNativeAD() const
{
    std::weak_ptr<const Abathur> weak = weak_from_this();
    return [weak](const QVariant &data, const Reply &) {
        auto self = std::const_pointer_cast<Abathur>(weak.lock());
        if (!self || !data.isValid())
            return;
        const auto ad = nativeADOf(data);
        if (!ad)
            return;
        const QVariant skip = data.toMap().value(QStringLiteral("skipLoading"));
        // Only a JSON true skips loading. The number 1, the text "true" and a missing member all
        // count as false.
        const bool skipLoading = skip.typeId() == QMetaType::Bool && skip.toBool();
        if (const auto delegate = self->delegate(); delegate && delegate->abathurShowNativeAD)
            delegate->abathurShowNativeAD(*self, ad->source, ad->type, ad->adID, skipLoading);
    };
}

Abathur::Handler Abathur::_h_loadNativeAD() const
{
    std::weak_ptr<const Abathur> weak = weak_from_this();
    return [weak](const QVariant &data, const Reply &reply) {
        auto self = std::const_pointer_cast<Abathur>(weak.lock());
        if (!self || !data.isValid())
            return;
        const auto ad = nativeADOf(data);
        if (!ad)
            return;
        // The reply is wrapped for the delegate, which answers with the ad's dictionary or with
        // nothing, and the page then receives null.
        if (const auto delegate = self->delegate(); delegate && delegate->abathurLoadNativeAD)
            delegate->abathurLoadNativeAD(*self, ad->source, ad->type, ad->adID, dictionaryReply(reply));
    };
}

Abathur::Handler Abathur::_h_upgradeFirmware() const
{
    std::weak_ptr<const Abathur> weak = weak_from_this();
    return [weak](const QVariant &data, const Reply &reply) {
        auto self = std::const_pointer_cast<Abathur>(weak.lock());
        if (!self || !data.isValid())
            return;
        // The texts lie at different depths of the page's data and are gathered here so that one
        // test can refuse an incomplete request. The delegate is not called unless all four are
        // there.
        const auto hostname = stringPath(data, {QStringLiteral("fwInfo"), QStringLiteral("hostname")});
        const auto fwVersion = stringPath(data, {QStringLiteral("fwInfo"), QStringLiteral("firmware_version")});
        const auto updateVersion = stringPath(data, {QStringLiteral("otaInfo"), QStringLiteral("latest_version")});
        const auto otaUrl = stringPath(data, {QStringLiteral("otaInfo"), QStringLiteral("ota_info"), QStringLiteral("ota_fw_file")});
        if (!hostname || !fwVersion || !updateVersion || !otaUrl) {
            if (reply)
                reply(QVariantMap{{QStringLiteral("failed"), QStringLiteral("data missing")}});
            return;
        }
        core::consoleLine(*hostname + QLatin1Char(' ') + *fwVersion + QLatin1Char(' ') + *updateVersion + QLatin1Char(' ') + *otaUrl);
        // Flattens the nested data under the names the delegate expects: otaInfo.latest_version
        // becomes "updateVersion", and otaInfo.ota_info.ota_fw_file becomes "otaUrl".
        const QVariantMap info{{QStringLiteral("hostname"), *hostname},
                               {QStringLiteral("fwVersion"), *fwVersion},
                               {QStringLiteral("updateVersion"), *updateVersion},
                               {QStringLiteral("otaUrl"), *otaUrl}};
        if (const auto delegate = self->delegate(); delegate && delegate->abathurUpgradeFirmware)
            delegate->abathurUpgradeFirmware(*self, info, dictionaryReply(reply));
    };
}

// HTTP proxy.

void Abathur::sendHttp(const QString &method, const QVariant &data, const Reply &reply)
{
    // The queue holds the object until the request is made.
    auto self = shared_from_this();
    // The request is built and sent on the lock queue, so the caller returns at once and the
    // page's answer comes later through the reply. The arguments are captured by value because
    // they must outlive this call.
    m_lockQueue->async([self, method, data, reply] {
        // Data that is not a dictionary fails here as well, so the later data.toMap() calls work
        // on a real map.
        const auto url = stringMember(data, QStringLiteral("url"));
        if (!url) {
            if (reply)
                reply(errorReply(-3, QStringLiteral("Bad argument(s)")));
            return;
        }
        AbathurRequestManager::Request request;
        request.method = method.toLatin1();
        request.urlText = *url;
        const QVariant headers = data.toMap().value(QStringLiteral("headers"));
        // Headers are taken as a whole or not at all: {"A": "x", "B": 1} sets neither, because B
        // is not a text. The request is still sent, without the page's headers.
        if (isDictionary(headers)) {
            const QVariantMap map = headers.toMap();
            AbathurRequestManager::Headers list;
            bool allText = true;
            for (auto it = map.begin(); it != map.end(); ++it) {
                if (!isText(it.value())) {
                    allText = false;
                    break;
                }
                list.append({it.key().toUtf8(), it.value().toString().toUtf8()});
            }
            if (allText)
                request.headers = list;
        }
        // Turns a simple JSON value into the text of the single field "body": true gives "true"
        // and 12 gives "12". A missing body, null, a list or a dictionary leaves the text empty,
        // and the POST still goes out.
        if (method == QLatin1String("POST")) {
            const QVariant body = data.toMap().value(QStringLiteral("body"));
            QString text;
            if (isText(body))
                text = body.toString();
            else if (body.typeId() == QMetaType::Bool)
                text = body.toBool() ? QStringLiteral("true") : QStringLiteral("false");
            else if (integerValue(body) || body.typeId() == QMetaType::Double)
                text = body.toString();
            request.body = AbathurRequestManager::CustomPostEncoding({{QStringLiteral("body"), text}});
        }
        self->debugLog(QStringLiteral("%1 %2").arg(method, *url));
        // A page reaches public addresses only; a page the connected receiver served may also
        // reach that receiver.
        request.publicAddressesOnly = true;
        // Without a bridge there is no page origin to compare, so no exception is set and the
        // public-address rule stands alone.
        if (const BridgePtr bridge = self->pageBridge())
            request.allowedAddress = receiverAddressServing(bridge->pageOrigin());

        const bool head = method == QLatin1String("HEAD");
        std::shared_ptr<AbathurRequestManager> manager = self->m_httpSessionManager;
        if (head) {
            const QVariant isRedirect = data.toMap().value(QStringLiteral("isRedirect"));
            // Redirects are followed unless the page sends a JSON false. A missing member or one
            // of another type, such as 0 or "false", leaves them on.
            request.followRedirects = !(isRedirect.typeId() == QMetaType::Bool && !isRedirect.toBool());
            // On the page's own manager (a manager per HEAD made a network thread each), with
            // the HEAD's own time-out.
            request.timeoutSeconds = 4;
            // The list holds one entry for each HEAD in progress, so the same manager can stand in
            // it several times. It is changed here and in the response callback, hence the mutex.
            // The entry goes in before send, so that the callback finds it.
            std::lock_guard lock(self->m_headWorkersMutex);
            self->m_httpHeadWorkers.append(manager);
        } else if (self->m_log) {
            // Comes after the headers, body and address rules are set, because the echo is a copy
            // of the finished request.
            self->sendDebugEcho(method == QLatin1String("POST") ? QStringLiteral("/post") : QStringLiteral("/get"), request);
        }
        // The response callback holds both weakly. A waiting request thus does not keep the bridge
        // object alive, and the manager is not kept alive by a callback it was given itself.
        std::weak_ptr<Abathur> weak = self;
        std::weak_ptr<AbathurRequestManager> weakManager = manager;
        manager->send(request, [weak, weakManager, head, reply](const AbathurRequestManager::Response &response) {
            if (reply) {
                // A HEAD has no body to decode, so it takes an empty text and cannot end in the
                // "not text" error. For the other methods, a body that does not decode gives no
                // value, which the first branch below tests before the text is dereferenced.
                const std::optional<QString> text = head ? std::optional<QString>(QString()) : response.strictBodyText();
                if (response.received && !text) {
                    reply(errorReply(-1, QStringLiteral("The response body is not text.")));
                } else if (response.received) {
                    // The choice between answer and error rests on whether a response was received
                    // and is text. The HTTP status plays no part in it and is not passed on as a
                    // member of its own.
                    reply(QVariantMap{{QStringLiteral("webInfoObject"),
                                       QVariantMap{{QStringLiteral("webpage"), *text},
                                                   {QStringLiteral("headers"), response.headerDictionary()}}}});
                } else {
                    reply(errorReply(-1, response.errorDescription.isEmpty() ? QStringLiteral("Unkonwn error")
                                                                             : response.errorDescription));
                }
            }
            if (!head)
                return;
            // Runs even when there is no reply to call, since the entry was added regardless. One
            // entry is removed, not every match: with two HEADs in progress the list holds the
            // manager twice, and the second entry belongs to the other request.
            if (auto self = weak.lock()) {
                std::lock_guard lock(self->m_headWorkersMutex);
                const auto worker = weakManager.lock();
                const qsizetype at = self->m_httpHeadWorkers.indexOf(worker);
                if (at >= 0)
                    self->m_httpHeadWorkers.removeAt(at);
            }
        });
    });
}

void Abathur::sendDebugEcho(const QString &path, const AbathurRequestManager::Request &request) const
{
    // The setting is the start of a URL, and the path is appended to it unchanged. An empty
    // setting turns the echo off.
    const QString host = core::UserDefaults::standard().stringForKey(kDebugEchoHostKey);
    if (host.isEmpty())
        return;
    AbathurRequestManager::Request echo = request;
    echo.urlText = host + path;
    // The answer to the echo is only logged. The page's own reply depends on the other request, so
    // a failing echo does not change what the page gets.
    m_httpSessionManager->send(echo, [](const AbathurRequestManager::Response &response) {
        qCDebug(lcQuenrel).noquote() << "debug echo:" << response.status << response.bodyText();
    });
}

// Shared by GET, POST and HEAD, which differ only in the method text captured here; sendHttp
// branches on that text.
Abathur::Handler Abathur::httpProxyHandler(const QString &method) const
{
    std::weak_ptr<const Abathur> weak = weak_from_this();
    return [weak, method](const QVariant &data, const Reply &reply) {
        auto self = std::const_pointer_cast<Abathur>(weak.lock());
        // A call with no data at all gets no answer, whereas data without a "url" text is answered
        // by sendHttp with error -3.
        if (!self || !data.isValid())
            return;
        self->sendHttp(method, data, reply);
    };
}

Abathur::Handler Abathur::_h_VureHttpGet() const
{
    return httpProxyHandler(QStringLiteral("GET"));
}

Abathur::Handler Abathur::_h_VureHttpPost() const
{
    return httpProxyHandler(QStringLiteral("POST"));
}

Abathur::Handler Abathur::_h_vureHttpHead() const
{
    return httpProxyHandler(QStringLiteral("HEAD"));
}

// Media lookup.

Abathur::Handler Abathur::_h_vureOnPlay() const
{
    std::weak_ptr<const Abathur> weak = weak_from_this();
    return [weak](const QVariant &data, const Reply &) {
        auto self = std::const_pointer_cast<Abathur>(weak.lock());
        if (!self)
            return;
        if (!isDictionary(data)) {
            self->debugLog(QStringLiteral("error received onPlay:") + describe(data));
            return;
        }
        self->debugLog(QStringLiteral("received onPlay:") + describe(data));
        const QVariantMap map = data.toMap();
        const auto page = stringMember(data, QStringLiteral("page"));
        const auto contentHostPage = stringMember(data, QStringLiteral("contentHostPage"));
        // The delegate hears of the playback first and may hand back a callback, which then
        // receives the media found below. It can be empty, so each path checks it before calling.
        AbathurDelegate::MediaResult block;
        if (const auto delegate = self->delegate(); delegate && delegate->abathurVureOnPlay)
            block = delegate->abathurVureOnPlay(*self, page, contentHostPage);
        const QVariant mediaValue = map.value(QStringLiteral("media_id"));
        // A whole number in "media_id" wins over the page address: 17 or 17.0 gives 17. A text
        // such as "17" does not count, and the lookup falls back to "page".
        const std::optional<qint64> mediaID = isText(mediaValue) ? std::nullopt : integerValue(mediaValue);
        if (mediaID) {
            std::weak_ptr<Abathur> weakSelf = self;
            // A lookup by number goes straight to the page, outside the job queue. It neither
            // waits for the job in flight nor has that queue's time limit, and its random
            // identifier belongs to no job.
            self->vureGetMedia(std::nullopt, quenrel::randomAlphaNumericString(24), mediaID, VideoQuality::normal,
                               [weakSelf, block](const std::optional<QString> &, const QString &, const std::optional<qint64> &,
                                                 const QVariant &reply) {
                                   if (!block) {
                                       if (auto self = weakSelf.lock())
                                           self->debugLog(QStringLiteral("no callback or vidoe obj is nil, return"));
                                       return;
                                   }
                                   // An answer that is not a dictionary becomes an empty one, so
                                   // the callback has a single type to deal with.
                                   block(isDictionary(reply) ? reply.toMap() : QVariantMap());
                               });
        } else if (page) {
            // This only queues the job; processJobs must follow, or the job would wait until
            // something else moves the queue.
            self->createJobToQueue(*page, std::nullopt, VideoQuality::normal, false, [block](const QVariantMap &reply) {
                if (block)
                    block(reply);
            });
            self->processJobs();
        } else {
            self->debugLog(QStringLiteral("No media_id or page found, this should be an error(onPlay from aiur)"));
            if (block)
                block(QVariantMap());
        }
    };
}

// Channel notices.

Abathur::Handler Abathur::_h_zychannel_addItemAsNext() const
{
    return addItemHandler(weak_from_this(), &AbathurDelegate::abathurZyChannelAddItemAsNext,
                          QStringLiteral("App failed to add item as next"));
}

Abathur::Handler Abathur::_h_zychannel_addItemToUpNext() const
{
    return addItemHandler(weak_from_this(), &AbathurDelegate::abathurZyChannelAddItemAsUpNext,
                          QStringLiteral("App failed to add item to up next"));
}

Abathur::Handler Abathur::_h_zychannel_onUserSignIn() const
{
    return dataNoticeHandler(weak_from_this(), &AbathurDelegate::abathurZyChannelUserSignIn);
}

Abathur::Handler Abathur::_h_zychannel_onUserSignOut() const
{
    return noticeHandler(weak_from_this(), &AbathurDelegate::abathurZyChannelUserSignOut);
}

Abathur::Handler Abathur::_h_zychannel_getConnectedDevice() const
{
    std::weak_ptr<const Abathur> weak = weak_from_this();
    // The delegate answers directly through its return value, so the reply is sent before the
    // handler returns. No delegate and no connected device both reach the page as null.
    return [weak](const QVariant &, const Reply &reply) {
        auto self = std::const_pointer_cast<Abathur>(weak.lock());
        if (!self)
            return;
        std::optional<QVariantMap> device;
        if (const auto delegate = self->delegate(); delegate && delegate->abathurZyChannelGetConnectedDevice)
            device = delegate->abathurZyChannelGetConnectedDevice(*self);
        if (reply)
            reply(device ? QVariant(*device) : nullValue());
    };
}

Abathur::Handler Abathur::_h_zychannel_showAppSettings() const
{
    return noticeHandler(weak_from_this(), &AbathurDelegate::abathurZyChannelShowAppSettings);
}

Abathur::Handler Abathur::_h_zychannel_shareVideoLink() const
{
    return dataNoticeHandler(weak_from_this(), &AbathurDelegate::abathurZyChannelShareVideoLink);
}

void Abathur::validateOptionalHandler()
{
    // Both kinds of web view may be set, and each one that exists is told.
    const auto announce = [this](const QString &name) {
        if (m_bridgeWKWebView)
            m_bridgeWKWebView->callHandler(name);
        if (m_bridgeOldFashionWebView)
            m_bridgeOldFashionWebView->callHandler(name);
    };
    // The page is told only of the actions the delegate has set. The checks are made when the page
    // reports its bridge ready, so a member set after that is not announced until this runs again.
    if (auto d = delegate(); d && d->abathurZyChannelAddItemAsNext)
        announce(QStringLiteral("registerHandler_addItemAsNext"));
    if (auto d = delegate(); d && d->abathurZyChannelAddItemAsUpNext)
        announce(QStringLiteral("register_addItemToUpNext"));
    if (auto d = delegate(); d && d->abathurZyChannelUserSignIn)
        announce(QStringLiteral("register_onUserSignIn"));
    if (auto d = delegate(); d && d->abathurZyChannelUserSignOut)
        announce(QStringLiteral("register_onUserSignOut"));
    if (auto d = delegate(); d && d->abathurZyChannelShareVideoLink)
        announce(QStringLiteral("register_shareVideoLink"));
}

Abathur::Handler Abathur::_h_bridgeInited() const
{
    std::weak_ptr<const Abathur> weak = weak_from_this();
    return [weak](const QVariant &, const Reply &reply) {
        auto self = std::const_pointer_cast<Abathur>(weak.lock());
        if (!self)
            return;
        // The page learns the optional actions before the delegate is told that the bridge is
        // ready, and the null reply comes last, as a plain acknowledgement.
        self->validateOptionalHandler();
        if (const auto delegate = self->delegate(); delegate && delegate->abathurBridgeInited)
            delegate->abathurBridgeInited(*self);
        if (reply)
            reply(nullValue());
    };
}
