/*
 * Runs Google sign-in through the system browser and keeps the one current attempt in a
 * process-wide keeper. launchAuth starts a loopback listener, discovers the provider's endpoints
 * with the listener's address as redirect, then presents the request and turns its outcome into a
 * result map. Each launch cancels the listener of the one before, and the asynchronous steps
 * compare their listener with the keeper's to notice that they have been replaced. The issuer,
 * client identity and success page come from user defaults, trimmed on reading.
 */
#include "TavloSSOProxy/Classes/GoogleAuth.h"
#include "TavloSSOProxy/Classes/TavloHomeAPINode.h"
#include "TavloSSOProxy/Classes/TavloSSOLog.h"
#include "core/Dispatch.h"
#include "core/Log.h"
#include "core/UserDefaults.h"

using namespace tavlo::oidc;

GoogleAuthDataKeeper &GoogleAuthDataKeeper::sharedInstance()
{
    // Created on first use and never deleted, so no destructor runs at exit while listeners or
    // flows may still refer to it.
    static GoogleAuthDataKeeper *keeper = new GoogleAuthDataKeeper;
    return *keeper;
}

namespace {

// A value of blanks only comes back empty, so the callers' isEmpty checks treat it as not
// configured.
QString setting(const QString &key)
{
    return core::UserDefaults::standard().stringForKey(key).trimmed();
}

QVariantMap errorResult(const core::Error &error)
{
    // The code is stored explicitly as a qint64, so its type in the map does not depend on the
    // type of the error's field.
    return {{QStringLiteral("errorCode"), QVariant::fromValue<qint64>(error.code)},
            {QStringLiteral("errorDescription"), error.description}};
}

} // namespace

QUrl GoogleAuth::issuer()
{
    const QString value = setting(kIssuerKey);
    return QUrl(value.isEmpty() ? QStringLiteral("https://accounts.google.com") : value);
}

QString GoogleAuth::configuredClientID()
{
    return setting(kClientIDKey);
}

QString GoogleAuth::configuredClientSecret()
{
    return setting(kClientSecretKey);
}

QUrl GoogleAuth::successPage()
{
    const QString value = setting(kSuccessPageKey);
    // productionHost() has its trailing slashes removed, so adding one here gives exactly one.
    return QUrl(value.isEmpty() ? TavloHomeAPINode::productionHost() + QLatin1Char('/') : value);
}

void GoogleAuth::launchAuth(const QString &clientID, const QString &secret, Callback callback)
{
    GoogleAuthDataKeeper &keeper = GoogleAuthDataKeeper::sharedInstance();
    if (clientID.trimmed().isEmpty()) {
        core::consoleLine(QStringLiteral("Google sign-in is not configured"));
        // Reported through the main queue, so the caller does not get its callback while still
        // inside launchAuth.
        core::MainQueue::async([callback] {
            if (callback)
                callback(errorResult(core::Error(kGeneralErrorDomain, kErrorInvalidConfiguration,
                                                 QStringLiteral("Google sign-in is not configured"))));
        });
        return;
    }

    // The previous attempt's listener is stopped before a new one is made; the assignment below
    // then drops the keeper's reference to it.
    if (keeper.redirectHTTPHandler)
        keeper.redirectHTTPHandler->cancelHTTPListener();
    auto listener = std::make_shared<RedirectHTTPHandler>(successPage());
    keeper.redirectHTTPHandler = listener;
    core::OptionalError listenError;
    const QUrl redirectURL = listener->startHTTPListener(&listenError);
    if (redirectURL.isEmpty()) {
        core::consoleLine(QStringLiteral("Google sign-in cannot listen for the browser: ")
                          + (listenError ? listenError->description : QString()));
        // The listener's own error is copied into the closure; the generic listener error stands
        // in when it gave none.
        core::MainQueue::async([callback, error = listenError.value_or(core::Error(kGeneralErrorDomain, kErrorRedirectListener))] {
            if (callback)
                callback(errorResult(error));
        });
        return;
    }
    core::consoleLine(QStringLiteral("listening on ") + redirectURL.toString());

    // Discovery holds only a weak reference, so a pending request does not keep a cancelled
    // listener alive.
    std::weak_ptr<RedirectHTTPHandler> weakListener = listener;
    discoverServiceConfiguration(issuer(), [clientID, secret, redirectURL, weakListener, callback](
                                               const std::optional<ServiceConfiguration> &configuration,
                                               const core::OptionalError &error) {
        if (!configuration) {
            core::consoleLine(QStringLiteral("Error retrieving discovery document: ")
                              + (error ? error->toString() : QString()));
            return;
        }
        AuthorizationRequest request(*configuration, clientID, secret,
                                     {QStringLiteral("openid"), QStringLiteral("profile"), QStringLiteral("email")},
                                     redirectURL, QStringLiteral("code"));
        // Cancelled meanwhile, or replaced by a newer sign-in: this one ends here.
        std::shared_ptr<RedirectHTTPHandler> listener = weakListener.lock();
        // The lock fails when the listener is gone; the comparison also catches one that something
        // else still holds although the keeper has moved on.
        if (!listener || GoogleAuthDataKeeper::sharedInstance().redirectHTTPHandler != listener)
            return;
        qCDebug(lcTavloSSO) << "presenting the Google authorization request";
        // The flow is kept on the listener, where cancelExistingAuth looks for it.
        listener->currentAuthorizationFlow = presentAuthorizationRequest(
            request, [callback](const std::optional<AuthState> &state, const core::OptionalError &error) {
                if (!callback)
                    return;
                // Each token is added only if the provider sent it, so a caller has to check for
                // the key, even after success.
                if (state) {
                    QVariantMap result;
                    if (state->accessToken)
                        result.insert(QStringLiteral("accessToken"), *state->accessToken);
                    if (state->refreshToken)
                        result.insert(QStringLiteral("refreshToken"), *state->refreshToken);
                    callback(result);
                } else if (error) {
                    callback(errorResult(*error));
                }
            });
    });
}

void GoogleAuth::cancelExistingAuth()
{
    GoogleAuthDataKeeper &keeper = GoogleAuthDataKeeper::sharedInstance();
    // The flow is reached through the listener, so it is cancelled first and the listener after
    // it. Emptying the keeper then also stops an attempt still in discovery, whose listener no
    // longer matches.
    if (keeper.redirectHTTPHandler) {
        if (keeper.redirectHTTPHandler->currentAuthorizationFlow)
            keeper.redirectHTTPHandler->currentAuthorizationFlow->cancel();
        keeper.redirectHTTPHandler->cancelHTTPListener();
    }
    keeper.redirectHTTPHandler.reset();
}

bool GoogleAuth::resumeAuthorizationFlow(const QUrl &url)
{
    GoogleAuthDataKeeper &keeper = GoogleAuthDataKeeper::sharedInstance();
    // The local copy keeps the flow alive during the call below, even if the keeper's pointer
    // changes meanwhile.
    std::shared_ptr<AuthorizationFlow> flow = keeper.currentAuthorizationFlow;
    if (!flow)
        return false;
    // A URL the flow does not accept leaves it in the keeper, so a later URL can still complete
    // it.
    if (!flow->resumeExternalUserAgentFlow(url))
        return false;
    keeper.currentAuthorizationFlow.reset();
    return true;
}
