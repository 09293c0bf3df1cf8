/*
 * Lets a web page talk to the application's sign-in delegate over a script bridge. create and
 * createWithWKBridge each build a proxy around one bridge and register its message handlers; a
 * message then has to pass an origin check before it reaches the delegate or the console. Sign-in,
 * sign-out and token messages need a page from the maker's sites of the current stage, while log
 * and init messages go by pageIsServed, whose rule m_servedPageOrigins can replace. The handlers
 * hold the proxy weakly, so a message that comes after its end does nothing.
 */
#include "TavloSSOProxy/Classes/TavloSSOProxy.h"
#include "TavloSSOProxy/Classes/GoogleAuth.h"
#include "TavloSSOProxy/Classes/TavloAuthAPINode.h"
#include "TavloSSOProxy/Classes/TavloChannelAPINode.h"
#include "TavloSSOProxy/Classes/TavloCloudAPINode.h"
#include "TavloSSOProxy/Classes/TavloHomeAPINode.h"
#include "TavloSSOProxy/Classes/TavloSSOLog.h"
#include "core/Log.h"
#include "core/UserDefaults.h"
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonValue>

using tavlo::sso::TavloScriptBridge;

namespace {

// A valid QVariant that holds a null, as opposed to the invalid QVariant that stands for no data.
QVariant nullValue()
{
    return QVariant::fromValue(nullptr);
}

struct Origin
{
    QString scheme;
    QString host;
    int port = -1;
    bool operator==(const Origin &) const = default;
};

// Brings addresses to one form for comparison: an https address without a port equals the same one
// with port 443, and letter case in the host does not count. Other schemes without a port keep -1.
// An address without a host has no origin.
std::optional<Origin> originOf(const QUrl &url)
{
    if (!url.isValid() || url.host().isEmpty())
        return std::nullopt;
    Origin origin;
    origin.scheme = url.scheme().toLower();
    origin.host = url.host().toLower();
    const int defaultPort = origin.scheme == QLatin1String("https") ? 443
                            : origin.scheme == QLatin1String("http") ? 80
                                                                      : -1;
    origin.port = url.port(defaultPort);
    return origin;
}

} // namespace

std::shared_ptr<TavloSSOProxy> TavloSSOProxy::create(std::shared_ptr<Bridge> bridge, void *)
{
    // Handlers are registered after a shared_ptr owns the proxy, because they use weak_from_this,
    // which would still be empty in the constructor.
    std::shared_ptr<TavloSSOProxy> proxy(new TavloSSOProxy);
    proxy->m_bridgeOldFashionWebView = bridge;
    if (bridge) {
        proxy->registerHandlers(*bridge);
        // With a strong capture, a bridge that stores this callback would keep alive the very
        // proxy that holds the bridge.
        std::weak_ptr<TavloSSOProxy> weak = proxy;
        bridge->observeDocumentChanges([weak] {
            if (auto self = weak.lock())
                self->documentChanged();
        });
    }
    return proxy;
}

// Differs from create in the slot it fills: pageIsTrusted, pageIsServed and registerProxyFunction
// turn to this bridge when the other slot is empty.
std::shared_ptr<TavloSSOProxy> TavloSSOProxy::createWithWKBridge(std::shared_ptr<Bridge> wkbridge, void *)
{
    std::shared_ptr<TavloSSOProxy> proxy(new TavloSSOProxy);
    proxy->m_bridgeWKWebView = wkbridge;
    if (wkbridge) {
        proxy->registerHandlers(*wkbridge);
        std::weak_ptr<TavloSSOProxy> weak = proxy;
        wkbridge->observeDocumentChanges([weak] {
            if (auto self = weak.lock())
                self->documentChanged();
        });
    }
    return proxy;
}

// Hands out the raw pointer as long as the delegate's lifetime token is alive, so a destroyed
// delegate reads as none.
TavloAppSSOManagerDelegate *TavloSSOProxy::delegate() const
{
    return m_delegateLifetime.expired() ? nullptr : m_delegate;
}

void TavloSSOProxy::setDelegate(TavloAppSSOManagerDelegate *delegate)
{
    m_delegate = delegate;
    // Without a delegate the token is a default weak_ptr, which counts as expired.
    m_delegateLifetime = delegate ? delegate->delegateLifetime() : std::weak_ptr<void>();
}

void TavloSSOProxy::registerHandlers(Bridge &bridge)
{
    bridge.registerHandler(kAppLog, _h_appLog());
    bridge.registerHandler(kOnUserSignIn, _h_ssoManager_onUserSignIn());
    bridge.registerHandler(kOnUserSignOut, _h_ssoManager_onUserSignOut());
    bridge.registerHandler(kGetGoogleAuthTokens, _h_ssoManager_getGoogleAuthTokens());
    bridge.registerHandler(kGetWeChatAuthTokens, _h_ssoManager_getWeChatAuthTokens());
    bridge.registerHandler(kBridgeInited, _h_bridgeInited());
}

bool TavloSSOProxy::isTrustedPageOrigin(const QUrl &pageOrigin)
{
    const std::optional<Origin> origin = originOf(pageOrigin);
    if (!origin)
        return false;
    // The stage as the server sites read it: only a stored text "Alpha" or "Dev" selects a test
    // stage; anything else, of any type, is production.
    const QVariant stored = core::UserDefaults::standard().objectForKey(QStringLiteral("kTavloSiteStage"));
    const QString stage = stored.typeId() == QMetaType::QString ? stored.toString() : QString();
    QStringList hosts;
    if (stage == QLatin1String("Alpha")) {
        hosts = {TavloAuthAPINode::alphaHost(), TavloCloudAPINode::alphaHost(), TavloChannelAPINode::alphaHost(),
                 TavloHomeAPINode::alphaHost()};
    } else if (stage == QLatin1String("Dev")) {
        hosts = {TavloAuthAPINode::devHost(), TavloCloudAPINode::devHost(), TavloChannelAPINode::devHost(),
                 TavloHomeAPINode::devHost()};
    } else {
        hosts = {TavloAuthAPINode::productionHost(), TavloCloudAPINode::productionHost(),
                 TavloChannelAPINode::productionHost(), TavloHomeAPINode::productionHost()};
    }
    for (const QString &host : hosts) {
        // Scheme, host and port must all match, so an http page does not pass for an https site.
        // Each listed host text needs its scheme: without one originOf gives nullopt, which never
        // equals the page's origin.
        if (originOf(QUrl(host)) == origin)
            return true;
    }
    return false;
}

bool TavloSSOProxy::pageIsTrusted() const
{
    const std::shared_ptr<Bridge> bridge = m_bridgeOldFashionWebView ? m_bridgeOldFashionWebView : m_bridgeWKWebView;
    if (!bridge)
        return false;
    const QUrl origin = bridge->pageOrigin();
    if (isTrustedPageOrigin(origin))
        return true;
    // Path, query, user information and fragment are cut from the logged address, since they can
    // carry codes or tokens.
    qCWarning(lcTavloSSO).noquote() << "sign-in request from an untrusted page ignored:"
                                    << origin.adjusted(QUrl::RemovePath | QUrl::RemoveQuery | QUrl::RemoveUserInfo
                                                       | QUrl::RemoveFragment)
                                           .toString();
    return false;
}

bool TavloSSOProxy::pageIsServed() const
{
    const std::shared_ptr<Bridge> bridge = m_bridgeOldFashionWebView ? m_bridgeOldFashionWebView : m_bridgeWKWebView;
    if (!bridge)
        return false;
    const QUrl origin = bridge->pageOrigin();
    // A function in m_servedPageOrigins decides alone, with no fallback to the trusted hosts. The
    // log and init handlers ask here; the sign-in and token handlers ask pageIsTrusted and are not
    // widened by it.
    if (m_servedPageOrigins ? m_servedPageOrigins(origin) : isTrustedPageOrigin(origin))
        return true;
    qCDebug(lcTavloSSO).noquote() << "page message from a page that is not served ignored:"
                                  << origin.adjusted(QUrl::RemovePath | QUrl::RemoveQuery | QUrl::RemoveUserInfo
                                                     | QUrl::RemoveFragment)
                                         .toString();
    return false;
}

void TavloSSOProxy::documentChanged()
{
    // The page that asked for the Google tokens is gone: nobody is left to hand them to.
    if (!m_googleSignInPending)
        return;
    // Cleared before the cancel, so a further document change finds nothing pending and does not
    // cancel again.
    m_googleSignInPending = false;
    qCInfo(lcTavloSSO) << "the page left before Google sign-in ended; sign-in cancelled";
    GoogleAuth::cancelExistingAuth();
}

QString TavloSSOProxy::pageLogText(const QVariant &data)
{
    const QString text = pageDataText(data);
    QString line;
    line.reserve(text.size());
    for (const QChar c : text) {
        const char16_t u = c.unicode();
        if (u == '\n')
            line += QLatin1String("\\n");
        else if (u == '\r')
            line += QLatin1String("\\r");
        else if (u == '\t')
            line += QLatin1String("\\t");
        else if (u < 0x20 || (u >= 0x7f && u <= 0x9f) || u == 0x2028 || u == 0x2029)
            line += QStringLiteral("\\u%1").arg(uint(u), 4, 16, QLatin1Char('0'));
        else
            line += c;
    }
    return line;
}

// An invalid value and a null both read "nil". Objects and arrays become compact JSON, and other
// values their plain text, so a page string appears without quotes.
QString TavloSSOProxy::pageDataText(const QVariant &data)
{
    if (!data.isValid() || data.isNull())
        return QStringLiteral("nil");
    const QJsonValue json = QJsonValue::fromVariant(data);
    if (json.isObject())
        return QString::fromUtf8(QJsonDocument(json.toObject()).toJson(QJsonDocument::Compact));
    if (json.isArray())
        return QString::fromUtf8(QJsonDocument(json.toArray()).toJson(QJsonDocument::Compact));
    return data.toString();
}

TavloSSOProxy::Handler TavloSSOProxy::trustedDataHandler(DataRequest request) const
{
    std::weak_ptr<const TavloSSOProxy> weakSelf = weak_from_this();
    return [weakSelf, request](const QVariant &data, const TavloScriptBridge::Reply &) {
        // The const method yields a const pointer, but the delegate takes a proxy it may change,
        // hence the cast. The lock keeps the proxy alive through the delegate's call.
        auto self = std::const_pointer_cast<TavloSSOProxy>(weakSelf.lock());
        if (!self || !self->pageIsTrusted())
            return;
        if (TavloAppSSOManagerDelegate *delegate = self->delegate())
            (delegate->*request)(self.get(), data.isValid() ? data : nullValue());
    };
}

TavloSSOProxy::Handler TavloSSOProxy::trustedTokenHandler(TokenRequest request) const
{
    std::weak_ptr<const TavloSSOProxy> weakSelf = weak_from_this();
    const bool google = request == &TavloAppSSOManagerDelegate::getGoogleAuthTokens;
    return [weakSelf, request, google](const QVariant &, const TavloScriptBridge::Reply &reply) {
        auto self = std::const_pointer_cast<TavloSSOProxy>(weakSelf.lock());
        // Without a reply function there is nobody to give the tokens to, so the delegate is not
        // asked.
        if (!self || !reply || !self->pageIsTrusted())
            return;
        TavloAppSSOManagerDelegate *delegate = self->delegate();
        if (!delegate)
            return;
        // Set before the request, because the delegate may answer at once; set afterwards, the
        // flag would stay on after the sign-in had ended.
        if (google)
            self->m_googleSignInPending = true;
        // Trust is asked again when the tokens come: the page shown by then must still be one
        // of the maker's (the bridge itself drops an answer for a document that has gone).
        (delegate->*request)(self.get(), [weakSelf, reply, google](const QVariant &value) {
            auto self = std::const_pointer_cast<TavloSSOProxy>(weakSelf.lock());
            if (!self)
                return;
            // Cleared even if the page fails the check below, so that a later document change does
            // not cancel a sign-in that is already over.
            if (google)
                self->m_googleSignInPending = false;
            if (self->pageIsTrusted())
                reply(value);
        });
    };
}

TavloSSOProxy::Handler TavloSSOProxy::_h_appLog() const
{
    std::weak_ptr<const TavloSSOProxy> weakSelf = weak_from_this();
    return [weakSelf](const QVariant &data, const TavloScriptBridge::Reply &) {
        auto self = weakSelf.lock();
        if (!self || !self->pageIsServed())
            return;
        core::consoleLine(QStringLiteral("Javascript->App->log: ") + pageLogText(data));
    };
}

TavloSSOProxy::Handler TavloSSOProxy::_h_ssoManager_onUserSignIn() const
{
    return trustedDataHandler(&TavloAppSSOManagerDelegate::tavloSSOUserSignIn);
}

TavloSSOProxy::Handler TavloSSOProxy::_h_ssoManager_onUserSignOut() const
{
    return trustedDataHandler(&TavloAppSSOManagerDelegate::tavloSSOUserSignOut);
}

TavloSSOProxy::Handler TavloSSOProxy::_h_ssoManager_getGoogleAuthTokens() const
{
    return trustedTokenHandler(&TavloAppSSOManagerDelegate::getGoogleAuthTokens);
}

TavloSSOProxy::Handler TavloSSOProxy::_h_ssoManager_getWeChatAuthTokens() const
{
    return trustedTokenHandler(&TavloAppSSOManagerDelegate::getWeChatAuthTokens);
}

TavloSSOProxy::Handler TavloSSOProxy::_h_bridgeInited() const
{
    std::weak_ptr<const TavloSSOProxy> weakSelf = weak_from_this();
    return [weakSelf](const QVariant &, const TavloScriptBridge::Reply &reply) {
        auto self = std::const_pointer_cast<TavloSSOProxy>(weakSelf.lock());
        if (!self || !self->pageIsServed())
            return;
        // The delegate is told before the page gets its reply, so functions it registers during
        // this call are known to the bridge by then.
        if (TavloAppSSOManagerDelegate *delegate = self->delegate())
            delegate->ssoBridgeInited(self.get());
        // The page gets its answer even when no delegate is set.
        if (reply)
            reply(nullValue());
    };
}

// The page reaches the handler by callbackName, or by name if there is no callbackName: name "a"
// with callback "b" registers "b" and reports both. With neither name, or without a bridge,
// nothing happens.
void TavloSSOProxy::registerProxyFunction(const std::optional<QString> &name,
                                          const std::optional<QString> &callbackName, Handler handler)
{
    const std::shared_ptr<Bridge> bridge = m_bridgeOldFashionWebView ? m_bridgeOldFashionWebView : m_bridgeWKWebView;
    if (!bridge)
        return;
    const std::optional<QString> handlerName = callbackName ? callbackName : name;
    if (!handlerName)
        return;
    // Registered before the page is told, so that the page can call the function as soon as it
    // hears of it.
    bridge->registerHandler(*handlerName, std::move(handler));
    QVariantMap info;
    info.insert(QStringLiteral("name"), name ? QVariant(*name) : nullValue());
    info.insert(QStringLiteral("callback"), *handlerName);
    bridge->callHandler(QStringLiteral("registerProxyFunction"), info);
}

// Returns an empty text when the resource cannot be opened, which injectJS takes as nothing to
// inject.
QString TavloSSOProxy::JS()
{
    QFile file(QStringLiteral(":/TavloSSOProxy/SSOProxy.js"));
    if (!file.open(QIODevice::ReadOnly))
        return QString();
    return QString::fromUtf8(file.readAll());
}

void TavloSSOProxy::injectJS(tavlo::sso::TavloScriptEvaluator *webview)
{
    if (!webview)
        return;
    // Asks first whether the page already has the object, so that it is not given the script
    // again. The expression yields an empty text when the global is missing or null, and typeof
    // avoids the ReferenceError that naming an undeclared global would raise.
    webview->evaluateJavaScript(
        QStringLiteral("(typeof TavloSSOProxy_iOSOSX === 'undefined' || TavloSSOProxy_iOSOSX === null)"
                       " ? '' : String(TavloSSOProxy_iOSOSX)"),
        [webview](const QVariant &result) {
            // No result differs from a missing global, which gives an empty text: the state of the
            // page is unknown here, so nothing is injected.
            if (!result.isValid() || result.isNull())
                return;
            if (!result.toString().isEmpty())
                return;
            qCDebug(lcTavloSSO).noquote() << QStringLiteral("Injecting SSOManager JS ... \u25C9\u25C9\u25C9 ");
            const QString script = JS();
            if (script.isEmpty())
                return;
            webview->evaluateJavaScript(script, [](const QVariant &) {});
        });
}
