#pragma once
// A small OpenID Connect client for installed applications: issuer discovery, the
// authorisation-code request with PKCE (S256) and state, presentation in the system browser,
// the loopback redirect listener and the code exchange. GUI thread only.
#include "core/Error.h"
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <deque>
#include <functional>
#include <memory>
#include <optional>

class QTcpServer;
class QTcpSocket;

namespace tavlo::oidc {

// Error domains and codes.
inline const QString kGeneralErrorDomain = QStringLiteral("TavloOIDC.GeneralError");
inline const QString kOAuthAuthorizationErrorDomain = QStringLiteral("TavloOIDC.OAuthAuthorization");
inline const QString kOAuthTokenErrorDomain = QStringLiteral("TavloOIDC.OAuthToken");
enum GeneralErrorCode {
    kErrorInvalidDiscoveryDocument = -2,
    kErrorProgramCanceledFlow = -4,
    kErrorNetwork = -5,
    kErrorServer = -6,
    kErrorJSONDeserialization = -7,
    kErrorTokenResponseConstruction = -8,
    kErrorBrowserOpen = -14,
    kErrorInvalidConfiguration = -16,
    kErrorStateMismatch = -17,
    kErrorRedirectListener = -18,
};
// OAuth error texts ("access_denied", ...) as codes; unknown texts give kOAuthErrorOther.
enum OAuthErrorCode {
    kOAuthInvalidRequest = -2,
    kOAuthUnauthorizedClient = -3,
    kOAuthAccessDenied = -4,
    kOAuthUnsupportedResponseType = -5,
    kOAuthInvalidScope = -6,
    kOAuthServerError = -7,
    kOAuthTemporarilyUnavailable = -8,
    kOAuthInvalidClient = -9,
    kOAuthInvalidGrant = -10,
    kOAuthUnsupportedGrantType = -11,
    kOAuthErrorOther = -61439,
};
int oauthErrorCode(const QString &errorText);

struct ServiceConfiguration
{
    QUrl issuer;
    QUrl authorizationEndpoint;
    QUrl tokenEndpoint;
};

using DiscoveryCallback = std::function<void(const std::optional<ServiceConfiguration> &, const core::OptionalError &)>;
// Reads "<issuer>/.well-known/openid-configuration"; its "issuer" must name the issuer.
void discoverServiceConfiguration(const QUrl &issuer, DiscoveryCallback callback);

struct AuthorizationRequest
{
    AuthorizationRequest(const ServiceConfiguration &configuration, const QString &clientID,
                         const QString &clientSecret, const QStringList &scopes, const QUrl &redirectURL,
                         const QString &responseType, const QVariantMap &additionalParameters = {});

    ServiceConfiguration configuration;
    QString clientID;
    QString clientSecret;
    QStringList scopes;
    QUrl redirectURL;
    QString responseType;
    QVariantMap additionalParameters;
    QString state;         // random, checked on the redirect
    QString codeVerifier;  // PKCE secret, sent only to the token endpoint
    QString codeChallenge; // S256 of the verifier

    QUrl authorizationRequestURL() const;
};

struct AuthState
{
    std::optional<QString> accessToken;
    std::optional<QString> refreshToken;
    std::optional<QString> idToken;
};

using AuthStateCallback = std::function<void(const std::optional<AuthState> &, const core::OptionalError &)>;

// One authorisation in the browser, waiting for its redirect.
class AuthorizationFlow : public std::enable_shared_from_this<AuthorizationFlow>
{
public:
    AuthorizationFlow(AuthorizationRequest request, AuthStateCallback callback);
    // Handles a redirect to the request's redirect address: checks state, reads the code or
    // the error, exchanges the code. False (and nothing happens) for any other address or a
    // flow that already finished.
    bool resumeExternalUserAgentFlow(const QUrl &url);
    // Finishes the flow without calling back.
    void cancel();
    // Finishes the flow with an error (ignored once finished).
    void failWithError(const core::Error &error);
    bool isFinished() const { return m_finished; }
    const AuthorizationRequest &request() const { return m_request; }

private:
    void finish(const std::optional<AuthState> &state, const core::OptionalError &error);
    void exchangeCode(const QString &code);

    AuthorizationRequest m_request;
    AuthStateCallback m_callback;
    bool m_finished = false;
};

// Opens an address in the user's browser; replaceable (tests drive the browser themselves).
using ExternalUserAgent = std::function<bool(const QUrl &)>;
void setExternalUserAgent(ExternalUserAgent agent); // empty: the desktop's default browser

// Opens the request in the browser and returns the pending flow; on failure to open, the
// callback gets kErrorBrowserOpen (on the main queue) and the flow is already finished.
std::shared_ptr<AuthorizationFlow> presentAuthorizationRequest(const AuthorizationRequest &request,
                                                               AuthStateCallback callback);

// The loopback listener for the browser's redirect: binds 127.0.0.1 on a free port, hands the
// first redirect its current flow accepts to that flow, sends the browser on to the success
// page and stops listening. Other requests get 404.
class RedirectHTTPHandler : public QObject
{
    Q_OBJECT
public:
    explicit RedirectHTTPHandler(const QUrl &successURL);
    ~RedirectHTTPHandler() override;

    // "http://127.0.0.1:<port>/", or an empty URL when the listener cannot start.
    QUrl startHTTPListener(core::OptionalError *error = nullptr);
    void cancelHTTPListener();
    bool isListening() const;

    std::shared_ptr<AuthorizationFlow> currentAuthorizationFlow;

private:
    void handleConnection(QTcpSocket *socket);
    void handleRequest(QTcpSocket *socket, const QByteArray &target);
    void armIdleLimit(QTcpSocket *socket);

    QUrl m_successURL;
    QUrl m_redirectBase;
    QPointer<QTcpServer> m_server;
    // Open browser connections, oldest first: at most 16, each closed after 15 s of silence.
    std::deque<QPointer<QTcpSocket>> m_connections;
};

} // namespace tavlo::oidc
