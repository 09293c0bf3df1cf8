/*
 * Builds the pages for login, logout and service connection and turns the redirect that comes back
 * into a call of the host's callback. presentAuthRquest opens a flow's authURL through the
 * coordinator; later resumeAuthorizationFlowWithURL lets handles decide whether the URL belongs to
 * the flow and ends in report. The redirect target serves twice, sent out inside the page address
 * and then compared with the incoming URL, so both sides take it from redirectURL. The ZyAuthState
 * is shared with the callback and must be filled in before report runs.
 */
#include "ZyAuth/Classes/ZyAuthFlows.h"
#include "ZyAuth/Classes/ZyAuthLog.h"
#include "core/Log.h"
#include <QRegularExpression>

namespace {

// A query item's name or value: the query characters stay except those that separate items
// or that servers read as a blank ("&", "=", "+"), so a value cannot split the query.
QByteArray encodeQueryItemPart(const QString &text)
{
    // A percent sign is encoded too, so text that is already encoded gains a second layer: "a+b"
    // gives "a%2Bb", and encoding that again gives "a%252Bb".
    return QUrl::toPercentEncoding(text, "!$'()*,;:@/?");
}

QString appendQueryItem(const QString &query, const QString &name, const QString &value)
{
    const QString item = QString::fromLatin1(encodeQueryItemPart(name) + '=' + encodeQueryItemPart(value));
    return query.isEmpty() ? item : query + QLatin1Char('&') + item;
}

// A sign-on page (`path`, "/sso_login" or "/sso_logout") of the site, told where to come back.
QUrl ssoPageURL(ZyAuthSiteEnvironment environment, const QString &path, const QString &redirect)
{
    return QUrl::fromEncoded((rawValue(environment) + path + QStringLiteral("?redirect_url=")
                              + ZyAuthFlowBase::encodeQueryString(redirect)).toUtf8(),
                             QUrl::StrictMode);
}

} // namespace

ZyAuthFlowBase::ZyAuthFlowBase(std::shared_ptr<ZyAuthRequest> request,
                               ZyAuthBrowserCoordinator *browserCoordinator,
                               ZyAuthCallback callback)
    : m_callback(std::move(callback))
    , m_browserCoordinator(browserCoordinator)
    , m_authState(new ZyAuthState)
    , m_request(std::move(request))
{
}

ZyAuthFlowBase::~ZyAuthFlowBase() = default;

void ZyAuthFlowBase::presentAuthRquest()
{
    ZyAuthBrowserCoordinator *coordinator = browserCoordinator();
    if (!coordinator)
        return;
    // A redirect to a listener that is not there would never come back: the flow fails now.
    if (!coordinator->isListening() && redirectURL().startsWith(coordinator->baseURL().toString())) {
        core::consoleLine(QStringLiteral("auth flow cannot start, no redirect listener: ") + coordinator->listenError());
        report(ZyAuthError::unknownError());
        return;
    }
    // An empty authURL, which service connect returns for a bad address, is not opened; the
    // completion then reports userCancel without the context.
    const QUrl url = authURL();
    // shared_from_this needs the flow to be owned by a shared_ptr already. The captured copy keeps
    // the flow alive as long as the completion is stored, and since the flow holds the coordinator
    // only weakly the two form no cycle.
    const std::shared_ptr<ZyAuthFlowBase> self = shared_from_this();
    // Comparing with self before clearing leaves a newer flow in place if one has been set
    // meanwhile.
    coordinator->openURL(url, [self] {
        // The flow has ended: it no longer waits for a redirect.
        if (ZyAuthBrowserCoordinator *coordinator = self->browserCoordinator();
            coordinator && coordinator->currentAuthorizationFlow() == self)
            coordinator->setCurrentAuthorizationFlow(nullptr);
        if (self->m_authState->isAuthorized)
            self->report(std::nullopt);
        else
            self->report(ZyAuthError::userCancel(), false);
    });
}

QByteArray ZyAuthFlowBase::queryAllowedCharacterSet()
{
    // Must list the same characters that encodeQueryString leaves alone.
    return QByteArrayLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~/?");
}

QString ZyAuthFlowBase::encodeQueryString(const QString &string)
{
    // toPercentEncoding keeps the unreserved characters (letters, digits, "-._~").
    return QString::fromLatin1(QUrl::toPercentEncoding(string, "/?"));
}

QMap<QString, QString> ZyAuthFlowBase::queryMap(const QUrl &url)
{
    QMap<QString, QString> map;
    if (!url.hasQuery())
        return map;
    // Splitting happens on the encoded text and decoding after it, so "a=1%262" is one item with
    // the value "1&2".
    const QString query = url.query(QUrl::FullyEncoded);
    for (const QString &item : query.split(QLatin1Char('&'))) {
        const qsizetype equals = item.indexOf(QLatin1Char('='));
        if (equals < 0) {
            map.remove(QUrl::fromPercentEncoding(item.toLatin1()));
            continue;
        }
        map.insert(QUrl::fromPercentEncoding(item.left(equals).toLatin1()),
                   QUrl::fromPercentEncoding(item.mid(equals + 1).toLatin1()));
    }
    return map;
}

QString ZyAuthFlowBase::redirectTarget(const QString &suffix) const
{
    if (const std::optional<QUrl> url = m_request->redirectURL())
        return url->toString(QUrl::FullyEncoded);
    if (const std::optional<QString> scheme = m_request->customScheme())
        return *scheme + suffix;
    // With neither set the target is empty and handles refuses every URL.
    return {};
}

bool ZyAuthFlowBase::handles(const QUrl &url) const
{
    // The query can carry the user's token: it is never printed.
    core::consoleLine(QStringLiteral("resumeAuthorizationFlowWithURL: ")
                      + url.toString(QUrl::RemoveQuery));
    const QString targetText = redirectURL();
    if (targetText.isEmpty())
        return false;
    const QUrl target(targetText, QUrl::StrictMode);
    if (!target.isValid())
        return false;
    return url.host(QUrl::FullyEncoded) == target.host(QUrl::FullyEncoded)
           && url.port() == target.port()
           && url.path(QUrl::FullyEncoded) == target.path(QUrl::FullyEncoded)
           && !m_browserCoordinator.isNull();
}

// Leaving out the context hands the callback an invalid QVariant. The callback may delete the
// coordinator, so callers do nothing with it afterwards.
void ZyAuthFlowBase::report(const std::optional<ZyAuthError> &error, bool withContext) const
{
    if (m_callback)
        m_callback(m_authState, withContext ? m_request->context() : QVariant(), error);
}

// ---- login -------------------------------------------------------------------------------

QString ZyAuthLoginFlow::redirectURL() const
{
    return redirectTarget(QStringLiteral("://login"));
}

QUrl ZyAuthLoginFlow::authURL() const
{
    return ssoPageURL(request()->environment(), QStringLiteral("/sso_login"), redirectURL());
}

bool ZyAuthLoginFlow::resumeAuthorizationFlowWithURL(const QUrl &url)
{
    if (!handles(url))
        return false;
    const QMap<QString, QString> map = queryMap(url);
    // A token decides first, so an "action" item beside it is not looked at.
    if (map.contains(QStringLiteral("token"))) {
        authState()->isAuthorized = true;
        authState()->token = map.value(QStringLiteral("token"));
        report(std::nullopt);
    } else if (map.contains(QStringLiteral("action"))
               && map.value(QStringLiteral("action")) == QLatin1String("cancel")) {
        report(ZyAuthError::userCancel());
    } else {
        report(ZyAuthError::unknownError());
    }
    // True means the URL was this flow's redirect, also when the outcome was a cancel or an error.
    return true;
}

// ---- logout ------------------------------------------------------------------------------

QString ZyAuthLogoutFlow::redirectURL() const
{
    return redirectTarget(QStringLiteral("://logout"));
}

QUrl ZyAuthLogoutFlow::authURL() const
{
    return ssoPageURL(request()->environment(), QStringLiteral("/sso_logout"), redirectURL());
}

bool ZyAuthLogoutFlow::resumeAuthorizationFlowWithURL(const QUrl &url)
{
    if (!handles(url))
        return false;
    // Reaching the redirect target is taken as the end of the logout; its query is not read.
    report(std::nullopt);
    return true;
}

// ---- service connect ---------------------------------------------------------------------

ZyAuthServiceConnectFlow::ZyAuthServiceConnectFlow(std::shared_ptr<ZyAuthServiceConnectRequest> request,
                                                   ZyAuthBrowserCoordinator *browserCoordinator,
                                                   ZyAuthCallback callback)
    : ZyAuthFlowBase(request, browserCoordinator, std::move(callback))
    , m_connectRequest(std::move(request))
{
}

QString ZyAuthServiceConnectFlow::redirectURL() const
{
    return redirectTarget(QStringLiteral("://connect"));
}

QUrl ZyAuthServiceConnectFlow::zyAuthConnectURL() const
{
    const QString path = m_connectRequest->type() == ZyAuthServiceConnectType::YouTube
                             ? QStringLiteral("/oauth/connect_channel_google")
                             : QStringLiteral("/oauth/connect_channel_facebook");
    return QUrl(rawValue(m_connectRequest->environment()) + path, QUrl::StrictMode);
}

QString ZyAuthServiceConnectFlow::stateValue() const
{
    QString state;
    state = appendQueryItem(state, QStringLiteral("callback_url"), redirectURL());
    state = appendQueryItem(state, QStringLiteral("app"), QStringLiteral("zychannel"));
    state = appendQueryItem(state, QStringLiteral("user_token"), m_connectRequest->accessToken());
    state = appendQueryItem(state, QStringLiteral("response_type"), QStringLiteral("get"));
    return state;
}

QUrl ZyAuthServiceConnectFlow::authURL() const
{
    QUrl url = m_connectRequest->serviceConnectURL();
    if (!url.isValid() || url.isEmpty())
        return QUrl();
    QString query = url.query(QUrl::FullyEncoded);
    query = appendQueryItem(query, QStringLiteral("redirect_uri"),
                            zyAuthConnectURL().toString(QUrl::FullyEncoded));
    // The state is itself a query and is encoded a second time as one value: its "app=zychannel"
    // becomes "app%3Dzychannel", and a "%3D" inside it becomes "%253D".
    query = appendQueryItem(query, QStringLiteral("state"), stateValue());
    url.setQuery(query, QUrl::StrictMode);
    return url.isValid() ? url : QUrl();
}

bool ZyAuthServiceConnectFlow::resumeAuthorizationFlowWithURL(const QUrl &url)
{
    if (!handles(url))
        return false;
    const QMap<QString, QString> map = queryMap(url);
    const auto code = map.constFind(QStringLiteral("oauth_action_code"));
    if (code == map.constEnd()) {
        report(ZyAuthError::serviceConnectFailed(-1));
        return true;
    }
    // toLongLong alone would accept blanks around the digits; the pattern rejects them first.
    static const QRegularExpression decimal(QStringLiteral("^[+-]?[0-9]+$"));
    bool ok = false;
    // A number too large for 64 bits passes the pattern but leaves ok false, and so ends as -1
    // like text does.
    const qint64 value = decimal.match(*code).hasMatch() ? code->toLongLong(&ok) : 0;
    if (!ok) {
        // Not a decimal number: no success, reported like a missing code.
        qCWarning(lcZyAuth) << "service connect: the action code is no number";
        report(ZyAuthError::serviceConnectFailed(-1));
    } else if (value == 0) {
        authState()->isAuthorized = true;
        report(std::nullopt);
    } else {
        report(ZyAuthError::serviceConnectFailed(value));
    }
    return true;
}
