#pragma once
// Account flows in the user's default browser: log in to the maker's account service, log
// out, and connect a YouTube or Facebook account to it.
//
// An entry point opens the flow's auth page through a ZyAuthBrowserCoordinator and returns the
// flow. When the browser comes back to the flow's redirect target, the host hands the URL to
// the flow's resumeAuthorizationFlowWithURL() (for the coordinator's own serverURL, by setting
// the coordinator's currentAuthorizationFlow), and the flow reports through the callback:
// its state, the request's context and an error. The flow never ends by itself; every
// handled redirect reports again with the same state object.
#include "core/Error.h"
#include <QString>
#include <QUrl>
#include <QVariant>
#include <functional>
#include <memory>
#include <optional>

class ZyAuthBrowserCoordinator;

extern const double ZyAuthVersionNumber;  // 1.0
extern const char ZyAuthVersionString[];  // names the library and its version

// The stage of the auth server; the raw value is its HTTPS base URL (no path, no "/"), the
// same text as the sign-on proxy's auth node gives for that stage.
enum class ZyAuthSiteEnvironment { dev = 0, alpha = 1, production = 2 };
QString rawValue(ZyAuthSiteEnvironment environment);
std::optional<ZyAuthSiteEnvironment> ZyAuthSiteEnvironmentFromRawValue(const QString &raw);

// The service whose account is connected: "youtube" or "facebook".
enum class ZyAuthServiceConnectType { YouTube = 0, Facebook = 1 };
QString rawValue(ZyAuthServiceConnectType type);
std::optional<ZyAuthServiceConnectType> ZyAuthServiceConnectTypeFromRawValue(const QString &raw);

class ZyAuthRequest
{
public:
    // A redirect target of a custom scheme that the host handles ("myscheme" gives
    // "myscheme://login" for a login), or an explicit redirect URL such as a coordinator's
    // serverURL. The context is the caller's own value; the flows hand it back.
    ZyAuthRequest(ZyAuthSiteEnvironment environment, const QString &customScheme,
                  const QVariant &context = QVariant());
    ZyAuthRequest(ZyAuthSiteEnvironment environment, const QUrl &redirectURL,
                  const QVariant &context = QVariant());
    virtual ~ZyAuthRequest();

    ZyAuthSiteEnvironment environment() const { return m_environment; }
    std::optional<QString> customScheme() const { return m_customScheme; }
    QVariant context() const { return m_context; }
    std::optional<QUrl> redirectURL() const { return m_redirectURL; }

private:
    ZyAuthSiteEnvironment m_environment;
    std::optional<QString> m_customScheme;
    QVariant m_context;
    std::optional<QUrl> m_redirectURL;
};

class ZyAuthServiceConnectRequest : public ZyAuthRequest
{
public:
    // serviceConnectURL: the service's own authorisation page; accessToken: the user's token
    // of the maker's account service; type: which connect endpoint gets the service's answer.
    ZyAuthServiceConnectRequest(ZyAuthSiteEnvironment environment, const QString &customScheme,
                                const QVariant &context, const QUrl &serviceConnectURL,
                                const QString &accessToken, ZyAuthServiceConnectType type);
    ZyAuthServiceConnectRequest(ZyAuthSiteEnvironment environment, const QString &customScheme,
                                const QUrl &serviceConnectURL, const QString &accessToken,
                                ZyAuthServiceConnectType type);
    ZyAuthServiceConnectRequest(ZyAuthSiteEnvironment environment, const QUrl &redirectURL,
                                const QVariant &context, const QUrl &serviceConnectURL,
                                const QString &accessToken, ZyAuthServiceConnectType type);
    ZyAuthServiceConnectRequest(ZyAuthSiteEnvironment environment, const QUrl &redirectURL,
                                const QUrl &serviceConnectURL, const QString &accessToken,
                                ZyAuthServiceConnectType type);

    QUrl serviceConnectURL() const { return m_serviceConnectURL; }
    QString accessToken() const { return m_accessToken; }
    ZyAuthServiceConnectType type() const { return m_type; }

private:
    QUrl m_serviceConnectURL;
    QString m_accessToken;
    ZyAuthServiceConnectType m_type;
};

// The state of one flow; only a flow makes one.
class ZyAuthState
{
public:
    bool isAuthorized = false;
    std::optional<QString> token;

    // Names both members; the token only as a mask that tells whether one is set.
    QString debugDescription() const;

private:
    ZyAuthState() = default;
    friend class ZyAuthFlowBase;
};

class ZyAuthError
{
public:
    enum class Case { serviceConnectFailed = 0, userCancel = 1, unknownError = 2 };
    inline static const QString ErrorDomain = QStringLiteral("ZyAuth.ZyAuthError");

    static ZyAuthError serviceConnectFailed(qint64 oauthActionCode);
    static ZyAuthError userCancel();
    static ZyAuthError unknownError();

    Case errorCase() const { return m_case; }
    qint64 oauthActionCode() const { return m_code; } // serviceConnectFailed only, else 0
    // As a platform error: this domain, the case's position as code, no user info.
    core::Error toError() const;
    bool operator==(const ZyAuthError &other) const
    {
        return m_case == other.m_case && m_code == other.m_code;
    }

private:
    ZyAuthError(Case c, qint64 code) : m_case(c), m_code(code) {}
    Case m_case;
    qint64 m_code;
};

using ZyAuthCallback = std::function<void(const std::shared_ptr<ZyAuthState> &state,
                                          const QVariant &context,
                                          const std::optional<ZyAuthError> &error)>;

// A running flow as the host sees it.
class ZyAuthFlow
{
public:
    virtual ~ZyAuthFlow();
    // True when `url` is this flow's redirect (same host, port and path as its target while
    // its coordinator exists); the flow then reports through its callback.
    virtual bool resumeAuthorizationFlowWithURL(const QUrl &url) = 0;
};

class ZyAuth
{
public:
    ZyAuth() = delete;
    // Each makes the flow, opens its page through the coordinator and returns it. With no
    // coordinator nothing opens and nothing is reported; when the browser cannot be opened
    // the callback gets (state, no context, userCancel) before the call returns.
    static std::shared_ptr<ZyAuthFlow> login(const std::shared_ptr<ZyAuthRequest> &request,
                                             ZyAuthBrowserCoordinator *browserCoordinator,
                                             ZyAuthCallback callback);
    static std::shared_ptr<ZyAuthFlow> logout(const std::shared_ptr<ZyAuthRequest> &request,
                                              ZyAuthBrowserCoordinator *browserCoordinator,
                                              ZyAuthCallback callback);
    static std::shared_ptr<ZyAuthFlow>
    connectToService(const std::shared_ptr<ZyAuthServiceConnectRequest> &request,
                     ZyAuthBrowserCoordinator *browserCoordinator, ZyAuthCallback callback);
};
