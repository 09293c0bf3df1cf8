#pragma once
// Google sign-in: the OpenID Connect authorisation-code flow with PKCE in the system browser,
// with a loopback listener on 127.0.0.1 for the redirect. The caller gets
// {"accessToken", "refreshToken"} (each only when present) or {"errorCode", "errorDescription"}.
// GUI thread only.
#include "TavloSSOProxy/Classes/TavloOIDClient.h"
#include <QString>
#include <QVariantMap>
#include <functional>
#include <memory>
#include <optional>

class GoogleAuthDataKeeper
{
public:
    static GoogleAuthDataKeeper &sharedInstance();

    std::shared_ptr<tavlo::oidc::AuthorizationFlow> currentAuthorizationFlow;
    std::shared_ptr<tavlo::oidc::RedirectHTTPHandler> redirectHTTPHandler;

private:
    GoogleAuthDataKeeper() = default;
};

class GoogleAuth
{
public:
    using Callback = std::function<void(const std::optional<QVariantMap> &result)>;

    GoogleAuth() = delete;

    // Settings (standard user defaults). The client identifier and secret are empty unless
    // configured; sign-in then reports that it is not configured.
    static inline const QString kIssuerKey = QStringLiteral("GoogleAuth.Issuer");
    static inline const QString kClientIDKey = QStringLiteral("GoogleAuth.ClientID");
    static inline const QString kClientSecretKey = QStringLiteral("GoogleAuth.ClientSecret");
    static inline const QString kSuccessPageKey = QStringLiteral("GoogleAuth.SuccessPage");

    static QUrl issuer();            // default "https://accounts.google.com"
    static QString configuredClientID();
    static QString configuredClientSecret();
    static QUrl successPage();       // default: the home site

    static void launchAuth(const QString &clientID, const QString &secret, Callback callback);
    static void cancelExistingAuth();
    static bool resumeAuthorizationFlow(const QUrl &url);
};
