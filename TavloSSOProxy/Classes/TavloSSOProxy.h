#pragma once
// The page sign-in proxy: six page-to-app handlers on a web view's script bridge that pass the
// account pages' sign-in, sign-out and token requests to a delegate, and the page script that
// calls them.
//
// Only the maker's own pages may act on the account: sign-in, sign-out and the token requests
// are answered for pages whose origin is the auth, cloud, channel or home host of the current
// server stage; any other page gets no answer and reaches no delegate. A token is handed over
// only while a trusted page is still the one shown when it comes: the bridge drops answers for
// a document that has gone, and a Google sign-in the page started is cancelled when the page
// moves on. "appLog" and "bridgeInited" serve the pages the web-channel bridge on the same
// bridge serves (setServedPageOrigins(); the trusted pages when none is set), and a page's log
// text becomes one console line with its control characters escaped.
// GUI thread only.
#include "TavloSSOProxy/linux/TavloScriptBridge.h"
#include <QUrl>
#include <QVariant>
#include <functional>
#include <memory>
#include <optional>

class TavloSSOProxy;

// Every method is optional: the defaults do nothing and report false ("not implemented").
// The proxy holds its delegate weakly: a destroyed delegate is never called.
class TavloAppSSOManagerDelegate
{
public:
    using Callback = std::function<void(const QVariant &value)>;
    virtual ~TavloAppSSOManagerDelegate() = default;

    virtual bool getAppInfo(TavloSSOProxy *proxy, const Callback &callback) { return false; }
    virtual bool tavloSSOUserSignIn(TavloSSOProxy *proxy, const QVariant &userInfo) { return false; }
    virtual bool tavloSSOUserSignOut(TavloSSOProxy *proxy, const QVariant &userInfo) { return false; }
    virtual bool getGoogleAuthTokens(TavloSSOProxy *proxy, const Callback &callback) { return false; }
    virtual bool getWeChatAuthTokens(TavloSSOProxy *proxy, const Callback &callback) { return false; }
    virtual bool ssoBridgeInited(TavloSSOProxy *proxy) { return false; }

    std::weak_ptr<void> delegateLifetime() const { return m_lifetime; }

private:
    std::shared_ptr<char> m_lifetime = std::make_shared<char>();
};

class TavloSSOProxy : public std::enable_shared_from_this<TavloSSOProxy>
{
public:
    using Bridge = tavlo::sso::TavloScriptBridge;
    using Handler = Bridge::Handler;

    // Page handler names.
    static inline const QString kAppLog = QStringLiteral("appLog");
    static inline const QString kOnUserSignIn = QStringLiteral("ssoManager.onUserSignIn");
    static inline const QString kOnUserSignOut = QStringLiteral("ssoManager.onUserSignOut");
    static inline const QString kGetGoogleAuthTokens = QStringLiteral("ssoProxy.getGoogleAuthTokens");
    static inline const QString kGetWeChatAuthTokens = QStringLiteral("ssoProxy.getWeChatAuthTokens");
    static inline const QString kBridgeInited = QStringLiteral("bridgeInited");

    // Over the bridge of the application's web view (`webView` is not used) and, for
    // symmetry with other web views, over a second kind of bridge. Both register the six
    // handlers; the bridge keeps them and they hold the proxy weakly.
    static std::shared_ptr<TavloSSOProxy> create(std::shared_ptr<Bridge> bridge, void *webView = nullptr);
    static std::shared_ptr<TavloSSOProxy> createWithWKBridge(std::shared_ptr<Bridge> wkbridge,
                                                             void *webView = nullptr);

    std::shared_ptr<Bridge> bridgeWKWebView() const { return m_bridgeWKWebView; }
    void setBridgeWKWebView(std::shared_ptr<Bridge> bridge) { m_bridgeWKWebView = std::move(bridge); }
    std::shared_ptr<Bridge> bridgeOldFashionWebView() const { return m_bridgeOldFashionWebView; }
    void setBridgeOldFashionWebView(std::shared_ptr<Bridge> bridge) { m_bridgeOldFashionWebView = std::move(bridge); }

    TavloAppSSOManagerDelegate *delegate() const;
    void setDelegate(TavloAppSSOManagerDelegate *delegate);

    // Which pages "appLog" and "bridgeInited" answer (by origin). Unset: the trusted pages.
    using OriginCheck = std::function<bool(const QUrl &origin)>;
    void setServedPageOrigins(OriginCheck check) { m_servedPageOrigins = std::move(check); }

    // The handlers as registered.
    Handler _h_appLog() const;
    Handler _h_ssoManager_onUserSignIn() const;
    Handler _h_ssoManager_onUserSignOut() const;
    Handler _h_ssoManager_getGoogleAuthTokens() const;
    Handler _h_ssoManager_getWeChatAuthTokens() const;
    Handler _h_bridgeInited() const;

    // Registers `handler` under callbackName (else name) and asks the page script to make a
    // page function for it.
    void registerProxyFunction(const std::optional<QString> &name,
                               const std::optional<QString> &callbackName = std::nullopt,
                               Handler handler = {});

    // Evaluates the page script in the web view unless the page already has it.
    static void injectJS(tavlo::sso::TavloScriptEvaluator *webview);
    // The page script; empty when the resource cannot be read.
    static QString JS();

    // Whether a page of this origin may act on the account (the stage is read afresh).
    static bool isTrustedPageOrigin(const QUrl &origin);

    // A page's data as console lines show it: "nil" for none, compact JSON for an object or an
    // array, else the value's text.
    static QString pageDataText(const QVariant &data);
    // The same as one line for the log: line breaks and other control characters (and the
    // Unicode line and paragraph separators) escaped as \n, \r, \t or \uXXXX.
    static QString pageLogText(const QVariant &data);

private:
    TavloSSOProxy() = default;
    void registerHandlers(Bridge &bridge);
    bool pageIsTrusted() const;
    bool pageIsServed() const;
    void documentChanged();
    // Handlers that serve trusted pages only and pass the page's data, or a reply callback,
    // to one of the delegate's methods.
    using DataRequest = bool (TavloAppSSOManagerDelegate::*)(TavloSSOProxy *, const QVariant &);
    using TokenRequest = bool (TavloAppSSOManagerDelegate::*)(TavloSSOProxy *, const TavloAppSSOManagerDelegate::Callback &);
    Handler trustedDataHandler(DataRequest request) const;
    Handler trustedTokenHandler(TokenRequest request) const;

    std::shared_ptr<Bridge> m_bridgeWKWebView;
    std::shared_ptr<Bridge> m_bridgeOldFashionWebView;
    TavloAppSSOManagerDelegate *m_delegate = nullptr;
    std::weak_ptr<void> m_delegateLifetime;
    OriginCheck m_servedPageOrigins;
    bool m_googleSignInPending = false; // a Google sign-in this page asked for runs
};
