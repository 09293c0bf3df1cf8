/*
 * Defines the values that pass between a host and an account flow, and the three entry points that
 * start one. The host describes the redirect target in a request, and the entry point gives that
 * request, the coordinator and the callback to a new flow, starts it and returns it. The flow
 * later reports with a ZyAuthState and, on failure, a ZyAuthError.
 */
#include "ZyAuth/Classes/ZyAuth.h"
#include "TavloSSOProxy/Classes/TavloAuthAPINode.h"
#include "ZyAuth/Classes/ZyAuthFlows.h"

const double ZyAuthVersionNumber = 1.0;
// The leading "@(#)" is the mark by which the Unix "what" tool finds version texts in a binary.
// The version in it has to be kept equal to the number above.
const char ZyAuthVersionString[] = "@(#)PROGRAM:ZyAuth  PROJECT:ZyAuth-1.0";

// ---- enumerations ------------------------------------------------------------------------

QString rawValue(ZyAuthSiteEnvironment environment)
{
    switch (environment) {
    case ZyAuthSiteEnvironment::dev: return TavloAuthAPINode::devHost();
    case ZyAuthSiteEnvironment::alpha: return TavloAuthAPINode::alphaHost();
    case ZyAuthSiteEnvironment::production: return TavloAuthAPINode::productionHost();
    }
    // Reached only by a value cast from outside the enumeration, which gives a null string.
    return {};
}

std::optional<ZyAuthSiteEnvironment> ZyAuthSiteEnvironmentFromRawValue(const QString &raw)
{
    // Searches through rawValue(), so the hosts are listed in one place only. The text must be
    // equal in full, and if two stages had the same host, the first in this list would win.
    for (ZyAuthSiteEnvironment environment : {ZyAuthSiteEnvironment::dev, ZyAuthSiteEnvironment::alpha,
                                              ZyAuthSiteEnvironment::production}) {
        if (rawValue(environment) == raw)
            return environment;
    }
    return std::nullopt;
}

QString rawValue(ZyAuthServiceConnectType type)
{
    // Everything that is not YouTube comes out as "facebook", so a third service needs its own
    // branch here and in the reverse function below.
    return type == ZyAuthServiceConnectType::YouTube ? QStringLiteral("youtube")
                                                     : QStringLiteral("facebook");
}

std::optional<ZyAuthServiceConnectType> ZyAuthServiceConnectTypeFromRawValue(const QString &raw)
{
    if (raw == QLatin1String("youtube"))
        return ZyAuthServiceConnectType::YouTube;
    if (raw == QLatin1String("facebook"))
        return ZyAuthServiceConnectType::Facebook;
    return std::nullopt;
}

// ---- requests ----------------------------------------------------------------------------

ZyAuthRequest::ZyAuthRequest(ZyAuthSiteEnvironment environment, const QString &customScheme,
                             const QVariant &context)
    : m_environment(environment), m_customScheme(customScheme), m_context(context)
{
}

// Leaves the custom scheme unset, just as the other constructor leaves the redirect URL unset. A
// request thus has exactly one of the two, and the optional that holds a value tells which; an
// empty URL still counts as set.
ZyAuthRequest::ZyAuthRequest(ZyAuthSiteEnvironment environment, const QUrl &redirectURL,
                             const QVariant &context)
    : m_environment(environment), m_context(context), m_redirectURL(redirectURL)
{
}

ZyAuthRequest::~ZyAuthRequest() = default;

ZyAuthServiceConnectRequest::ZyAuthServiceConnectRequest(
    ZyAuthSiteEnvironment environment, const QString &customScheme, const QVariant &context,
    const QUrl &serviceConnectURL, const QString &accessToken, ZyAuthServiceConnectType type)
    : ZyAuthRequest(environment, customScheme, context)
    , m_serviceConnectURL(serviceConnectURL), m_accessToken(accessToken), m_type(type)
{
}

// Passes an invalid QVariant as the context, so a caller without one gets that back.
ZyAuthServiceConnectRequest::ZyAuthServiceConnectRequest(
    ZyAuthSiteEnvironment environment, const QString &customScheme, const QUrl &serviceConnectURL,
    const QString &accessToken, ZyAuthServiceConnectType type)
    : ZyAuthServiceConnectRequest(environment, customScheme, QVariant(), serviceConnectURL,
                                  accessToken, type)
{
}

ZyAuthServiceConnectRequest::ZyAuthServiceConnectRequest(
    ZyAuthSiteEnvironment environment, const QUrl &redirectURL, const QVariant &context,
    const QUrl &serviceConnectURL, const QString &accessToken, ZyAuthServiceConnectType type)
    : ZyAuthRequest(environment, redirectURL, context)
    , m_serviceConnectURL(serviceConnectURL), m_accessToken(accessToken), m_type(type)
{
}

ZyAuthServiceConnectRequest::ZyAuthServiceConnectRequest(
    ZyAuthSiteEnvironment environment, const QUrl &redirectURL, const QUrl &serviceConnectURL,
    const QString &accessToken, ZyAuthServiceConnectType type)
    : ZyAuthServiceConnectRequest(environment, redirectURL, QVariant(), serviceConnectURL,
                                  accessToken, type)
{
}

// ---- state and errors --------------------------------------------------------------------

QString ZyAuthState::debugDescription() const
{
    // Tests whether the optional is set, not its text: an empty token also prints as masked. A
    // fresh state prints "isAuthorized = false, token = nil".
    return QStringLiteral("<ZyAuthState: isAuthorized = %1, token = %2>")
        .arg(isAuthorized ? QStringLiteral("true") : QStringLiteral("false"),
             token ? QStringLiteral("<masked>") : QStringLiteral("nil"));
}

// The action code takes part in the comparison of errors, so two failed connects with different
// codes are not equal.
ZyAuthError ZyAuthError::serviceConnectFailed(qint64 oauthActionCode)
{
    return ZyAuthError(Case::serviceConnectFailed, oauthActionCode);
}

ZyAuthError ZyAuthError::userCancel() { return ZyAuthError(Case::userCancel, 0); }
ZyAuthError ZyAuthError::unknownError() { return ZyAuthError(Case::unknownError, 0); }

core::Error ZyAuthError::toError() const
{
    // The action code is not carried over: a failed connect gives code 0 whatever its action code
    // was, and a cancel gives 1. Read oauthActionCode() before converting if it matters.
    return core::Error(ErrorDomain, static_cast<int>(m_case));
}

ZyAuthFlow::~ZyAuthFlow() = default;

// ---- entry points ------------------------------------------------------------------------

std::shared_ptr<ZyAuthFlow> ZyAuth::login(const std::shared_ptr<ZyAuthRequest> &request,
                                          ZyAuthBrowserCoordinator *browserCoordinator,
                                          ZyAuthCallback callback)
{
    auto flow = std::make_shared<ZyAuthLoginFlow>(request, browserCoordinator, std::move(callback));
    // Starts only after the flow has a shared owner. The callback can run inside this call, when
    // the caller does not have the returned pointer yet, so it must not depend on that pointer.
    flow->presentAuthRquest();
    return flow;
}

std::shared_ptr<ZyAuthFlow> ZyAuth::logout(const std::shared_ptr<ZyAuthRequest> &request,
                                           ZyAuthBrowserCoordinator *browserCoordinator,
                                           ZyAuthCallback callback)
{
    auto flow = std::make_shared<ZyAuthLogoutFlow>(request, browserCoordinator, std::move(callback));
    flow->presentAuthRquest();
    return flow;
}

std::shared_ptr<ZyAuthFlow>
ZyAuth::connectToService(const std::shared_ptr<ZyAuthServiceConnectRequest> &request,
                         ZyAuthBrowserCoordinator *browserCoordinator, ZyAuthCallback callback)
{
    // Takes the derived request type, because this flow also needs the service's page, the access
    // token and the service type.
    auto flow = std::make_shared<ZyAuthServiceConnectFlow>(request, browserCoordinator,
                                                           std::move(callback));
    flow->presentAuthRquest();
    return flow;
}
