// Page scripts: reading, probing and injecting them, choosing the newer media-detection script,
// and the script update from the maker's web host.
#include "Quenrel/Pod/Classes/Core/Abathur.h"
#include "Quenrel/Pod/Classes/Core/QuenrelLog.h"
#include "TavloSSOProxy/Classes/TavloSSOProxy.h"
#include "core/DiskCache.h"
#include "core/NotificationCenter.h"
#include "core/UserDefaults.h"
#include <QDir>
#include <QFile>
#include <QMutex>
#include <QUrlQuery>
#include <atomic>

using quenrel::lcQuenrel;

namespace {

QMutex resourceFolderMutex;
QString resourceFolder; // guarded

// With no folder set, `Utility` is read from the embedded resource :/Quenrel/Utility.js, otherwise
// from Utility.js in that folder. The lock covers only the copy of the path, not the file access.
// A file that cannot be opened gives an empty string, which callers get as the script.
QString readScript(const QString &name)
{
    QString folder;
    {
        QMutexLocker lock(&resourceFolderMutex);
        folder = resourceFolder;
    }
    QFile file(folder.isEmpty() ? QStringLiteral(":/Quenrel/%1.js").arg(name)
                                : QDir(folder).filePath(name + QStringLiteral(".js")));
    if (!file.open(QIODevice::ReadOnly)) {
        qCWarning(lcQuenrel) << "page script resource missing:" << name;
        return QString();
    }
    return QString::fromUtf8(file.readAll());
}

QString vureBridgeJS()
{
    return readScript(QStringLiteral("VureProxy"));
}

// The expression that gives a page global as text: "" when the page does not define it.
QString globalProbe(const QString &global)
{
    // typeof comes first because it can name an undeclared variable without throwing. The name is
    // pasted in unquoted at each %1, so it must be a plain JavaScript identifier.
    return QStringLiteral("(typeof %1 === 'undefined' || %1 === null) ? '' : String(%1)").arg(global);
}

// The largest download the script update takes.
constexpr qint64 kMaximumScriptBytes = 4 * 1024 * 1024;

std::atomic<bool> updateOverHttpAllowed = false;

// Two conditions must hold: an accepted scheme, and an origin that matches a configured site or is
// accepted by TavloSSOProxy. The testing switch relaxes only the scheme. Since webHostForSite()
// reads the settings, a host stored there counts as a site.
bool isUpdateHost(const QUrl &url)
{
    const bool secure = url.scheme() == QLatin1String("https")
                        || (updateOverHttpAllowed && url.scheme() == QLatin1String("http"));
    if (!secure || url.host().isEmpty())
        return false;
    for (const Quillo_Sites site : {Quillo_Sites::production, Quillo_Sites::test}) {
        if (webview::sameOrigin(url, QUrl(Abathur::webHostForSite(site))))
            return true;
    }
    return TavloSSOProxy::isTrustedPageOrigin(webview::originOf(url));
}

// Only the address of this tag is used, as a constant identity for the class; its value has no
// meaning.
const char kClassTag = 0;

} // namespace

const void *Abathur::classObject()
{
    return &kClassTag;
}

// An empty folder switches back to the embedded resources. Scripts are read anew at each use, so
// the change shows on the next read.
void Abathur::setScriptResourceFolderForTesting(const QString &folder)
{
    QMutexLocker lock(&resourceFolderMutex);
    resourceFolder = folder;
}

void Abathur::setUpdateOverHttpAllowedForTesting(bool allowed)
{
    updateOverHttpAllowed = allowed;
}

QString Abathur::utilityJS()
{
    return readScript(QStringLiteral("Utility"));
}

QString Abathur::zychannelBridgeJS()
{
    return readScript(QStringLiteral("ZyChannelProxy"));
}

// Looks for the versions only in the first 200 characters of each script; a version that stands
// later is not seen. An empty script on either side gives nothing and sets `error` if one was
// passed; on success `error` is left untouched.
std::optional<QString> Abathur::selectLatestJSWithJs1(const QString &js1, const QString &js2, AbathurRuntimeError *error)
{
    const QString prefix1 = js1.left(200);
    const QString prefix2 = js2.left(200);
    if (prefix1.isEmpty() || prefix2.isEmpty()) {
        if (error)
            *error = AbathurRuntimeError::errorParamter;
        return std::nullopt;
    }
    // js2 must be strictly newer to win, so equal versions return js1.
    return versionOrdersBefore(quenrel::vureVersion(prefix1), quenrel::vureVersion(prefix2)) ? js2 : js1;
}

// Differs from selectLatestJSWithJs1() in searching the whole text of both scripts for the
// version.
std::optional<QString> Abathur::selectLatestJS_deprecateWithJs1(const QString &js1, const QString &js2,
                                                               AbathurRuntimeError *error)
{
    if (js1.isEmpty() || js2.isEmpty()) {
        if (error)
            *error = AbathurRuntimeError::errorParamter;
        return std::nullopt;
    }
    return versionOrdersBefore(quenrel::vureVersion(js1), quenrel::vureVersion(js2)) ? js2 : js1;
}

// Builds the text that gets injected: the detection script first, then the proxy, joined so that
// one evaluation runs both.
QString Abathur::vureJS()
{
    const QString resource = readScript(QStringLiteral("detect_dynamic_video"));
    const QString proxy = vureBridgeJS();
    QString chosen = resource;
    // The bundled script is passed as js1, so it wins a tie, and a cached copy older than it is
    // ignored. If either text is empty the selection gives nothing and the bundled script stays.
    if (const std::optional<QString> cached = core::DiskCache::defaultCache().string(JavascriptCacheKey))
        chosen = selectLatestJSWithJs1(resource, *cached).value_or(resource);
    return chosen + proxy;
}

// `done` is called on every path, also without a web view, so that callers can chain on it.
void Abathur::injectUtilityJS(const WebViewPtr &webView, std::function<void()> done)
{
    if (!webView) {
        if (done)
            done();
        return;
    }
    webView->evaluateJavaScript(globalProbe(QStringLiteral("AbathurJavascriptUtility")), [webView, done](const QVariant &result) {
        // Only a valid, empty answer means the page lacks the utility. An invalid result proves
        // nothing about the page, so nothing is injected then.
        if (result.isValid() && result.toString().isEmpty()) {
            qCDebug(lcQuenrel).noquote() << QStringLiteral("Injecting Utility JS ... (;◉∀◉)オッ(∀◉)◉ハッ(;∀)◉◉ヨ ");
            // The result is not awaited: `done` follows as soon as the script has been handed
            // over.
            webView->evaluateJavaScript(utilityJS());
        }
        if (done)
            done();
    });
}

// `done` receives the injected version, or nothing when there was no web view or the page's script
// was not older.
void Abathur::injectVureJS(const WebViewPtr &webView, std::function<void(const std::optional<QString> &)> done)
{
    if (!webView) {
        if (done)
            done(std::nullopt);
        return;
    }
    webView->evaluateJavaScript(globalProbe(QStringLiteral("KW_JS_VERSION")), [webView, done](const QVariant &result) {
        const QString pageText = result.isValid() ? result.toString() : QString();
        const QString pageVersion = quenrel::vureVersion(pageText + QLatin1Char(';'));
        // Read once and captured, so the version reported is that of the text evaluated, even if
        // an update replaces the cached script before the utility step ends.
        const QString script = vureJS();
        const QString newVersion = quenrel::vureVersion(script);
        // An equal version counts as up to date, so repeated calls do not inject the same script
        // again.
        if (!versionOrdersBefore(pageVersion, newVersion)) {
            qCDebug(lcQuenrel).noquote() << QStringLiteral("ver_F2E_Vure already exists: ") + pageVersion
                                                + QStringLiteral(" and no need to update");
            if (done)
                done(std::nullopt);
            return;
        }
        injectUtilityJS(webView, [webView, done, script, newVersion] {
            qCDebug(lcQuenrel).noquote() << QStringLiteral("Abathur injecting VureJS (") + newVersion
                                                + QStringLiteral(") -> 魔貫光殺砲（ﾟДﾟ）σ弌弌弌弌弌弌弌弌弌弌弌弌弌弌弌弌弌弌弌弌⊃");
            webView->evaluateJavaScript(script);
            if (done)
                done(newVersion);
        });
    });
}

// Unlike injectVureJS() this compares no versions: whatever non-empty value the page reports keeps
// the proxy it has.
void Abathur::injectZyChannelProxyJS(const WebViewPtr &webView, std::function<void()> done)
{
    if (!webView) {
        if (done)
            done();
        return;
    }
    webView->evaluateJavaScript(globalProbe(QStringLiteral("iOSAppChannelProxyVersion")), [webView, done](const QVariant &result) {
        // An invalid probe result is treated like an existing proxy, so nothing is injected into a
        // page that gave no answer.
        if (!result.isValid() || !result.toString().isEmpty()) {
            qCDebug(lcQuenrel).noquote() << "iOSAppChannelProxy already exists";
            if (done)
                done();
            return;
        }
        const QString proxy = zychannelBridgeJS();
        injectUtilityJS(webView, [webView, done, proxy] {
            qCDebug(lcQuenrel).noquote() << QStringLiteral("Abathur injecting zychannel proxy -> 龜派氣功(ﾟДﾟ)< ============O))");
            webView->evaluateJavaScript(proxy);
            if (done)
                done();
        });
    });
}

// Afterwards vureJS() falls back to the bundled script until an update is stored again.
void Abathur::removeCacheVureJavascript()
{
    core::DiskCache::defaultCache().remove(JavascriptCacheKey);
}

// A stored setting takes precedence over the built-in host. Any site other than test is treated as
// production.
QString Abathur::webHostForSite(Quillo_Sites site)
{
    const core::UserDefaults &defaults = core::UserDefaults::standard();
    QString host = site == Quillo_Sites::test ? defaults.stringForKey(kTestWebHostKey)
                                              : defaults.stringForKey(kProductionWebHostKey);
    if (host.isEmpty())
        host = site == Quillo_Sites::test ? QStringLiteral("https://test.korvane.com") : QStringLiteral("https://www.korvane.com");
    while (host.endsWith(QLatin1Char('/')))
        host.chop(1);
    return host;
}

// `host` is expected without a trailing slash, as webHostForSite() returns it.
void Abathur::refreshJavascriptWithHost(const QString &host, RefreshCompletion complete)
{
    refreshJavascriptWithUrlString(host + QStringLiteral("/view/updatejs.php"), std::move(complete));
}

// `complete` gets success only when a newer script was stored. False therefore also covers an
// answer that is no newer than the current script, and then carries the current version.
void Abathur::refreshJavascriptWithUrlString(const QString &urlString, RefreshCompletion complete)
{
    QUrl url(urlString, QUrl::StrictMode);
    const bool usable = url.isValid() && !url.host().isEmpty();
    if (usable) {
        // Starts from the query the URL already has, so its items are kept and the two new ones
        // follow them.
        QUrlQuery query(url);
        query.addQueryItem(QStringLiteral("app_id"), QStringLiteral("ios"));
        query.addQueryItem(QStringLiteral("version"), QStringLiteral("0.0.0.4"));
        url.setQuery(query);
    }
    const std::optional<QString> requestURL = usable ? std::optional<QString>(url.toString(QUrl::FullyEncoded)) : std::nullopt;
    auto finish = [complete](bool success, const QString &version, const std::optional<QString> &requestURL) {
        if (complete)
            complete(success, version, requestURL);
    };
    if (!usable || !isUpdateHost(url)) {
        // Scripts run in every page with the whole bridge: they come only over https from the
        // maker's own hosts.
        qCInfo(lcQuenrel).noquote() << QStringLiteral("Failed to pull JS from ") + requestURL.value_or(urlString);
        // Queued even though the outcome is known, so the completion does not run inside the
        // caller's own call.
        core::MainQueue::async([finish, requestURL] { finish(false, quenrel::vureVersion(vureJS()), requestURL); });
        return;
    }
    auto manager = AbathurRequestManager::newRequestManager(20);
    AbathurRequestManager::Request request;
    request.urlText = *requestURL;
    // A redirect would take the script from somewhere else: its 3xx answer is no script.
    request.followRedirects = false;
    manager->send(request, [manager, finish, requestURL](const AbathurRequestManager::Response &response) {
        // Taken when the answer arrives, not when the request left, so a script stored meanwhile
        // by another refresh is what the download is compared with.
        const QString current = quenrel::vureVersion(vureJS());
        // This limit is 4194304 bytes and comes on top of the request manager's cap. Under the
        // default 8 MiB cap a 6 MiB body arrives but is refused here; a lower stored cap already
        // fails the request.
        if (!response.received || response.status != 200 || response.body.size() > kMaximumScriptBytes) {
            qCInfo(lcQuenrel).noquote() << QStringLiteral("Failed to pull JS from ") + *requestURL;
            finish(false, current, requestURL);
            return;
        }
        const QString text = response.bodyText();
        const QString version = quenrel::vureVersion(text);
        // Status 200 alone does not prove a script: a text without a recognisable version, such as
        // an HTML page, must not reach the cache.
        if (version.isEmpty()) {
            qCInfo(lcQuenrel).noquote() << QStringLiteral("JS pulled from ") + *requestURL
                                               + QStringLiteral(" does not seem to be valid -> ") + text.left(200);
            finish(false, current, requestURL);
            return;
        }
        qCInfo(lcQuenrel).noquote() << QStringLiteral("JS pulled from ") + *requestURL + QStringLiteral(", version: ") + version;
        if (!versionOrdersBefore(current, version)) {
            finish(false, current, requestURL);
            return;
        }
        // Stored before the notification, so an observer that calls vureJS() in response already
        // gets the new text.
        core::DiskCache::defaultCache().setString(JavascriptCacheKey, text);
        core::NotificationCenter::defaultCenter().post(VureJavascriptUpdateNotification, classObject());
        finish(true, version, requestURL);
    });
}

// Passes on only the success flag; callers that need the version or the URL use
// refreshJavascriptWithHost().
void Abathur::refreshJavascript(Quillo_Sites site, std::function<void(bool)> complete)
{
    refreshJavascriptWithHost(webHostForSite(site), [complete](bool success, const std::optional<QString> &,
                                                               const std::optional<QString> &) {
        if (complete)
            complete(success);
    });
}
