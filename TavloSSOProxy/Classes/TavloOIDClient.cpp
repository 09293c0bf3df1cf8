/*
 * Signs a user in through the browser with the OpenID Connect authorisation-code flow.
 * discoverServiceConfiguration turns an issuer into endpoints, AuthorizationRequest adds a random
 * state and the PKCE pair, and presentAuthorizationRequest opens the address and returns a waiting
 * AuthorizationFlow. RedirectHTTPHandler catches the redirect on the loopback interface and passes
 * it to currentAuthorizationFlow, which checks the state, trades the code for tokens and reports
 * through finish. The listener has to start before a request that redirects to it is built,
 * because its port is part of the redirect address, and currentAuthorizationFlow has to be set
 * before the redirect arrives.
 */
#include "TavloSSOProxy/Classes/TavloOIDClient.h"
#include "TavloSSOProxy/Classes/TavloSSOLog.h"
#include "core/ConnectionCap.h"
#include "core/Dispatch.h"
#include "core/Http.h"
#include <QCryptographicHash>
#include <QDesktopServices>
#include <QGuiApplication>
#include <QHostAddress>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRandomGenerator>
#include <QTcpServer>
#include <QTcpSocket>
#include <QUrlQuery>

namespace tavlo::oidc {

namespace {

// Applies to all the text gathered from one socket: 16384 bytes without a blank line still wait,
// one more drops the connection.
constexpr int kMaxRequestHeadBytes = 16 * 1024;
constexpr int kMaxConnections = 16;
constexpr int kIdleLimitMs = 15000;

// Uses the URL alphabet without padding, so the text needs no escaping in a query. 32 bytes are
// 256 bits, which at 6 bits a character make 43 characters.
QString base64URL(const QByteArray &bytes)
{
    return QString::fromLatin1(bytes.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

// Fills the buffer in 32-bit words, so byteCount must be a multiple of 4: 32 gives 8 words, while
// 30 would give 7 and leave the last 2 bytes uninitialised.
QString randomURLSafeString(int byteCount)
{
    QByteArray bytes(byteCount, Qt::Uninitialized);
    QRandomGenerator::system()->fillRange(reinterpret_cast<quint32 *>(bytes.data()), byteCount / 4);
    return base64URL(bytes);
}

// Serves both the browser address and the token request body. A space becomes %20 and a plus sign
// %2B, and an ampersand inside a value cannot start a new pair. Order and duplicate keys are kept.
QByteArray formEncoded(const QList<QPair<QString, QString>> &pairs)
{
    QByteArray body;
    for (const auto &[key, value] : pairs) {
        if (!body.isEmpty())
            body += '&';
        body += QUrl::toPercentEncoding(key) + '=' + QUrl::toPercentEncoding(value);
    }
    return body;
}

core::Error generalError(int code, const QString &description)
{
    return core::Error(kGeneralErrorDomain, code, description);
}

// Returned by reference so that setExternalUserAgent can replace it; an empty function means the
// desktop's browser.
ExternalUserAgent &externalUserAgent()
{
    static ExternalUserAgent agent;
    return agent;
}

// Leaves the query out, since the redirect carries its code and state there. An empty path equals
// "/" because a browser requests "/" for it, and a missing port counts as 80 on both sides.
bool sameEndpoint(const QUrl &a, const QUrl &b)
{
    const QString pathA = a.path().isEmpty() ? QStringLiteral("/") : a.path();
    const QString pathB = b.path().isEmpty() ? QStringLiteral("/") : b.path();
    return a.scheme() == b.scheme() && a.host() == b.host() && a.port(80) == b.port(80) && pathA == pathB;
}

} // namespace

// Matches the exact text, for authorisation and token errors alike: "access_denied" gives
// kOAuthAccessDenied, while "Access_Denied" or an empty text gives kOAuthErrorOther.
int oauthErrorCode(const QString &errorText)
{
    static const QHash<QString, int> codes{
        {QStringLiteral("invalid_request"), kOAuthInvalidRequest},
        {QStringLiteral("unauthorized_client"), kOAuthUnauthorizedClient},
        {QStringLiteral("access_denied"), kOAuthAccessDenied},
        {QStringLiteral("unsupported_response_type"), kOAuthUnsupportedResponseType},
        {QStringLiteral("invalid_scope"), kOAuthInvalidScope},
        {QStringLiteral("server_error"), kOAuthServerError},
        {QStringLiteral("temporarily_unavailable"), kOAuthTemporarilyUnavailable},
        {QStringLiteral("invalid_client"), kOAuthInvalidClient},
        {QStringLiteral("invalid_grant"), kOAuthInvalidGrant},
        {QStringLiteral("unsupported_grant_type"), kOAuthUnsupportedGrantType},
    };
    return codes.value(errorText, kOAuthErrorOther);
}

// ---- discovery --------------------------------------------------------------------------

void discoverServiceConfiguration(const QUrl &issuer, DiscoveryCallback callback)
{
    QUrl url = issuer;
    // The fixed part follows the issuer's own path instead of replacing it: "/tenant" and
    // "/tenant/" both lead to "/tenant/.well-known/openid-configuration".
    QString path = url.path();
    if (!path.endsWith(QLatin1Char('/')))
        path += QLatin1Char('/');
    url.setPath(path + QStringLiteral(".well-known/openid-configuration"));
    core::Http::get(url, [issuer, callback = std::move(callback)](const core::HttpResponse &response) {
        if (response.error) {
            callback(std::nullopt, generalError(kErrorNetwork, response.error->toString()));
            return;
        }
        QJsonParseError parseError;
        const QJsonDocument document = QJsonDocument::fromJson(response.body, &parseError);
        // Text that does not parse ends here too, because fromJson then returns a null document.
        if (!document.isObject()) {
            callback(std::nullopt, generalError(kErrorInvalidDiscoveryDocument,
                                                QStringLiteral("discovery document is not a JSON object")));
            return;
        }
        const QJsonObject object = document.object();
        ServiceConfiguration configuration;
        configuration.issuer = QUrl(object.value(QStringLiteral("issuer")).toString());
        configuration.authorizationEndpoint = QUrl(object.value(QStringLiteral("authorization_endpoint")).toString());
        configuration.tokenEndpoint = QUrl(object.value(QStringLiteral("token_endpoint")).toString());
        // Strips trailing slashes so that "/tenant/" and "/tenant" name the same issuer. Another
        // host or path still rejects the document, which keeps one issuer's document from
        // supplying endpoints for another.
        auto trimmed = [](const QUrl &url) {
            QString text = url.toString(QUrl::NormalizePathSegments);
            while (text.endsWith(QLatin1Char('/')))
                text.chop(1);
            return text;
        };
        if (trimmed(configuration.issuer) != trimmed(issuer)) {
            callback(std::nullopt, generalError(kErrorInvalidDiscoveryDocument,
                                                QStringLiteral("discovery document names another issuer")));
            return;
        }
        if (!core::Http::isFetchable(configuration.authorizationEndpoint)
            || !core::Http::isFetchable(configuration.tokenEndpoint)) {
            callback(std::nullopt, generalError(kErrorInvalidDiscoveryDocument,
                                                QStringLiteral("discovery document lacks usable endpoints")));
            return;
        }
        callback(configuration, std::nullopt);
    });
}

// ---- request ----------------------------------------------------------------------------

AuthorizationRequest::AuthorizationRequest(const ServiceConfiguration &configuration, const QString &clientID,
                                           const QString &clientSecret, const QStringList &scopes,
                                           const QUrl &redirectURL, const QString &responseType,
                                           const QVariantMap &additionalParameters)
    : configuration(configuration), clientID(clientID), clientSecret(clientSecret), scopes(scopes),
      redirectURL(redirectURL), responseType(responseType), additionalParameters(additionalParameters),
      state(randomURLSafeString(32)), codeVerifier(randomURLSafeString(32))
{
    // Hashes the verifier's 43 ASCII characters, not the 32 random bytes behind them, because the
    // token endpoint hashes the text it receives.
    codeChallenge = base64URL(QCryptographicHash::hash(codeVerifier.toLatin1(), QCryptographicHash::Sha256));
}

QUrl AuthorizationRequest::authorizationRequestURL() const
{
    QUrl url = configuration.authorizationEndpoint;
    QList<QPair<QString, QString>> pairs;
    // Parameters already in the endpoint's query are kept and come first. They are decoded here
    // because formEncoded encodes each pair; otherwise a "%20" would turn into "%2520".
    const QUrlQuery existing(url);
    for (const auto &item : existing.queryItems(QUrl::FullyDecoded))
        pairs.append(item);
    pairs.append({QStringLiteral("response_type"), responseType});
    pairs.append({QStringLiteral("client_id"), clientID});
    pairs.append({QStringLiteral("redirect_uri"), redirectURL.toString()});
    pairs.append({QStringLiteral("scope"), scopes.join(QLatin1Char(' '))});
    pairs.append({QStringLiteral("state"), state});
    pairs.append({QStringLiteral("code_challenge"), codeChallenge});
    pairs.append({QStringLiteral("code_challenge_method"), QStringLiteral("S256")});
    // These are appended, not merged: a key that is also set above would appear twice in the
    // address.
    for (auto it = additionalParameters.constBegin(); it != additionalParameters.constEnd(); ++it)
        pairs.append({it.key(), it.value().toString()});
    // The text is already percent-encoded, and StrictMode makes QUrl take it as such instead of
    // trying to correct it.
    url.setQuery(QString::fromLatin1(formEncoded(pairs)), QUrl::StrictMode);
    return url;
}

// ---- flow -------------------------------------------------------------------------------

AuthorizationFlow::AuthorizationFlow(AuthorizationRequest request, AuthStateCallback callback)
    : m_request(std::move(request)), m_callback(std::move(callback))
{
}

// The one way to the callback, which therefore runs at most once, whether a redirect, a token
// reply or a failure ends the flow first.
void AuthorizationFlow::finish(const std::optional<AuthState> &state, const core::OptionalError &error)
{
    if (m_finished)
        return;
    m_finished = true;
    // Taken out of the member before the call, so the flow no longer holds what the callback
    // captured. The nullptr is needed because a moved-from std::function is left in an unspecified
    // state.
    AuthStateCallback callback = std::move(m_callback);
    m_callback = nullptr;
    if (callback)
        callback(state, error);
}

void AuthorizationFlow::failWithError(const core::Error &error)
{
    finish(std::nullopt, error);
}

// Also works while a code exchange is running: the request is not stopped, but finish returns
// early when its reply comes.
void AuthorizationFlow::cancel()
{
    m_finished = true;
    m_callback = nullptr;
}

// True means that the redirect was handled, even if it ended in an error. After a good redirect
// the flow is not finished yet: it stays open until the token reply arrives.
bool AuthorizationFlow::resumeExternalUserAgentFlow(const QUrl &url)
{
    if (m_finished || !sameEndpoint(url, m_request.redirectURL))
        return false;
    const QUrlQuery query(url);
    const QString state = query.queryItemValue(QStringLiteral("state"), QUrl::FullyDecoded);
    if (state != m_request.state) {
        // A redirect that does not carry our state is not ours to trust, error or code.
        finish(std::nullopt, core::Error(kOAuthAuthorizationErrorDomain, kErrorStateMismatch,
                                         QStringLiteral("State mismatch in the authorization response")));
        return true;
    }
    if (query.hasQueryItem(QStringLiteral("error"))) {
        const QString errorText = query.queryItemValue(QStringLiteral("error"), QUrl::FullyDecoded);
        QString description = query.queryItemValue(QStringLiteral("error_description"), QUrl::FullyDecoded);
        // error_description is optional in OAuth, so the error text itself stands in, for example
        // "access_denied".
        if (description.isEmpty())
            description = errorText;
        finish(std::nullopt, core::Error(kOAuthAuthorizationErrorDomain, oauthErrorCode(errorText), description));
        return true;
    }
    const QString code = query.queryItemValue(QStringLiteral("code"), QUrl::FullyDecoded);
    if (code.isEmpty()) {
        finish(std::nullopt, core::Error(kOAuthAuthorizationErrorDomain, kOAuthInvalidRequest,
                                         QStringLiteral("The authorization response carries no code")));
        return true;
    }
    exchangeCode(code);
    return true;
}

void AuthorizationFlow::exchangeCode(const QString &code)
{
    core::HttpRequest request;
    request.url = m_request.configuration.tokenEndpoint;
    request.method = "POST";
    request.headers.append(qMakePair(QByteArray("Content-Type"), QByteArray("application/x-www-form-urlencoded")));
    request.headers.append(qMakePair(QByteArray("Accept"), QByteArray("application/json")));
    // redirect_uri has to repeat the one in the authorisation request, and code_verifier is the
    // text whose hash went out there as code_challenge. The server checks both before it issues
    // tokens.
    QList<QPair<QString, QString>> pairs{
        {QStringLiteral("grant_type"), QStringLiteral("authorization_code")},
        {QStringLiteral("code"), code},
        {QStringLiteral("redirect_uri"), m_request.redirectURL.toString()},
        {QStringLiteral("client_id"), m_request.clientID},
        {QStringLiteral("code_verifier"), m_request.codeVerifier},
    };
    // A client without a secret leaves the field out, because an empty client_secret could be
    // taken for a wrong one.
    if (!m_request.clientSecret.isEmpty())
        pairs.append({QStringLiteral("client_secret"), m_request.clientSecret});
    request.body = formEncoded(pairs);
    // Holds the flow until the reply, since the listener lets go of it once the redirect is
    // handled. shared_from_this needs a flow owned by a shared_ptr, as presentAuthorizationRequest
    // makes it.
    std::shared_ptr<AuthorizationFlow> keepAlive = shared_from_this();
    core::Http::send(request, [keepAlive](const core::HttpResponse &response) {
        AuthorizationFlow *self = keepAlive.get();
        const QJsonDocument document = QJsonDocument::fromJson(response.body);
        const QJsonObject object = document.object();
        // Tested before response.error, because a token endpoint sends its error JSON with a
        // failing HTTP status, usually 400; the other order would lose a code such as
        // invalid_grant. A body that is not JSON gives an empty object and falls through.
        if (object.contains(QStringLiteral("error"))) {
            const QString errorText = object.value(QStringLiteral("error")).toString();
            QString description = object.value(QStringLiteral("error_description")).toString();
            if (description.isEmpty())
                description = errorText;
            self->finish(std::nullopt, core::Error(kOAuthTokenErrorDomain, oauthErrorCode(errorText), description));
            return;
        }
        if (response.error) {
            // A status above 0 shows that the server answered: 503 gives kErrorServer, 0 gives
            // kErrorNetwork.
            const bool replied = response.status > 0;
            self->finish(std::nullopt, generalError(replied ? kErrorServer : kErrorNetwork,
                                                    QStringLiteral("token request failed: HTTP status %1")
                                                        .arg(response.status)));
            return;
        }
        if (!document.isObject()) {
            self->finish(std::nullopt, generalError(kErrorJSONDeserialization,
                                                    QStringLiteral("token response is not a JSON object")));
            return;
        }
        AuthState state;
        // Missing, non-string and empty values all become nullopt, so the caller has to test each
        // token before using it.
        auto text = [&](const char *key) -> std::optional<QString> {
            const QJsonValue value = object.value(QLatin1String(key));
            if (!value.isString() || value.toString().isEmpty())
                return std::nullopt;
            return value.toString();
        };
        state.accessToken = text("access_token");
        state.refreshToken = text("refresh_token");
        state.idToken = text("id_token");
        self->finish(state, std::nullopt);
    });
}

// Holds for the whole process and for requests presented from now on; a flow already in the
// browser is not affected.
void setExternalUserAgent(ExternalUserAgent agent)
{
    externalUserAgent() = std::move(agent);
}

std::shared_ptr<AuthorizationFlow> presentAuthorizationRequest(const AuthorizationRequest &request,
                                                               AuthStateCallback callback)
{
    auto flow = std::make_shared<AuthorizationFlow>(request, std::move(callback));
    const QUrl url = request.authorizationRequestURL();
    bool opened = false;
    // A replacement agent takes precedence. With neither an agent nor a QGuiApplication, which
    // QDesktopServices needs, nothing is tried and the flow fails like one whose browser did not
    // open.
    if (externalUserAgent())
        opened = externalUserAgent()(url);
    else if (qobject_cast<QGuiApplication *>(QCoreApplication::instance()))
        opened = QDesktopServices::openUrl(url);
    if (!opened) {
        // Queued rather than called here, so that the caller holds the returned flow before its
        // callback runs. The capture keeps the flow alive until then.
        core::MainQueue::async([flow] {
            flow->failWithError(generalError(kErrorBrowserOpen, QStringLiteral("the browser could not be opened")));
        });
    }
    return flow;
}

// ---- loopback listener ------------------------------------------------------------------

RedirectHTTPHandler::RedirectHTTPHandler(const QUrl &successURL) : m_successURL(successURL) {}

RedirectHTTPHandler::~RedirectHTTPHandler()
{
    cancelHTTPListener();
}

QUrl RedirectHTTPHandler::startHTTPListener(core::OptionalError *error)
{
    // A second start replaces the first listener, and a redirect address built on the old port no
    // longer leads here.
    cancelHTTPListener();
    auto *server = new QTcpServer(this);
    // Port 0 lets the system pick a free port, which serverPort reports once listen has succeeded.
    if (!server->listen(QHostAddress::LocalHost, 0)) {
        if (error)
            *error = generalError(kErrorRedirectListener, server->errorString());
        delete server;
        return QUrl();
    }
    connect(server, &QTcpServer::newConnection, this, [this, server] {
        // Several connections may be waiting by the time this runs, so the queue is emptied each
        // time.
        while (QTcpSocket *socket = server->nextPendingConnection())
            handleConnection(socket);
    });
    m_server = server;
    m_redirectBase = QUrl(QStringLiteral("http://127.0.0.1:%1/").arg(server->serverPort()));
    return m_redirectBase;
}

// Leaves open sockets and currentAuthorizationFlow as they are. Clearing m_server at once makes
// isListening false without waiting for the deferred deletion.
void RedirectHTTPHandler::cancelHTTPListener()
{
    if (m_server) {
        m_server->close();
        m_server->deleteLater();
        m_server = nullptr;
    }
}

bool RedirectHTTPHandler::isListening() const
{
    return m_server && m_server->isListening();
}

void RedirectHTTPHandler::armIdleLimit(QTcpSocket *socket)
{
    // Each arrival of bytes starts the idle limit anew; only the latest one counts.
    const int generation = socket->property("tavloIdle").toInt() + 1;
    socket->setProperty("tavloIdle", generation);
    QPointer<QTcpSocket> guard(socket);
    // Older timers are not stopped; they find a newer number. A connection arms 1 and its first
    // bytes arm 2, so timer 1 sees 2 after 15 s and does nothing. The guard is null if the socket
    // was deleted meanwhile.
    core::MainQueue::after(std::chrono::milliseconds(kIdleLimitMs), [guard, generation] {
        if (guard && guard->property("tavloIdle").toInt() == generation) {
            guard->abort();
            guard->deleteLater();
        }
    });
}

void RedirectHTTPHandler::handleConnection(QTcpSocket *socket)
{
    // Takes the socket over from the server, so that deleting the server after the redirect does
    // not destroy a socket that is still sending its reply.
    socket->setParent(this);
    // A browser needs one or two connections: past the cap the oldest one goes.
    core::admitConnection(m_connections, socket, kMaxConnections);
    armIdleLimit(socket);
    connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
    connect(socket, &QTcpSocket::readyRead, this, [this, socket] {
        armIdleLimit(socket);
        // A request head can arrive in pieces; what has come so far stays on the socket as a
        // property until the blank line is there.
        QByteArray head = socket->property("tavloHead").toByteArray() + socket->readAll();
        if (head.size() > kMaxRequestHeadBytes) {
            socket->abort();
            socket->deleteLater();
            return;
        }
        const qsizetype end = head.indexOf("\r\n\r\n");
        if (end < 0) {
            socket->setProperty("tavloHead", head);
            return;
        }
        socket->setProperty("tavloHead", QByteArray());
        // "GET /?code=a&state=b HTTP/1.1" splits into three parts, the middle one being the
        // target. Fewer parts or another method get 405.
        const QList<QByteArray> requestLine = head.left(head.indexOf("\r\n")).split(' ');
        if (requestLine.size() < 3 || requestLine.at(0) != "GET") {
            socket->write("HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
            socket->disconnectFromHost();
            return;
        }
        handleRequest(socket, requestLine.at(1));
    });
}

void RedirectHTTPHandler::handleRequest(QTcpSocket *socket, const QByteArray &target)
{
    // A target such as "/?code=a&state=b" takes scheme, host and port from the base, which
    // sameEndpoint needs for its comparison.
    const QUrl url = m_redirectBase.resolved(QUrl::fromEncoded(target));
    // The local copy keeps the flow alive through the call, whose callback can run at once and
    // might clear currentAuthorizationFlow.
    std::shared_ptr<AuthorizationFlow> flow = currentAuthorizationFlow;
    // A browser's request for "/favicon.ico", when that is not the redirect path, gets 404 and
    // leaves the flow waiting for the real redirect.
    if (!isListening() || !flow || !flow->resumeExternalUserAgentFlow(url)) {
        static const QByteArray page = "<html><body>Not found.</body></html>";
        socket->write("HTTP/1.1 404 Not Found\r\nContent-Type: text/html\r\nContent-Length: "
                      + QByteArray::number(page.size()) + "\r\nConnection: close\r\n\r\n" + page);
        socket->disconnectFromHost();
        return;
    }
    // A repeated redirect now finds no flow and gets 404 instead of starting a second exchange.
    currentAuthorizationFlow.reset();
    // Sent for each redirect the flow handled, a denied sign-in or a state mismatch included; the
    // outcome itself goes to the flow's callback.
    socket->write("HTTP/1.1 302 Found\r\nLocation: " + m_successURL.toEncoded()
                  + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    socket->disconnectFromHost();
    // One redirect answered: stop listening. The socket finishes its reply on its own.
    if (m_server) {
        m_server->close();
        m_server->deleteLater();
        m_server = nullptr;
    }
}

} // namespace tavlo::oidc
