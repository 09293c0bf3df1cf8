#pragma once
// The flow classes behind ZyAuthFlow. Internal to the library: host code sees a flow only as
// ZyAuthFlow (this header is for the library and its tests).
#include "ZyAuth/Classes/ZyAuth.h"
#include "ZyAuth/Classes/ZyAuthBrowserCoordinator.h"
#include <QMap>
#include <QPointer>

class ZyAuthFlowBase : public ZyAuthFlow, public std::enable_shared_from_this<ZyAuthFlowBase>
{
public:
    ZyAuthFlowBase(std::shared_ptr<ZyAuthRequest> request,
                   ZyAuthBrowserCoordinator *browserCoordinator, ZyAuthCallback callback);
    ~ZyAuthFlowBase() override;

    // Opens authURL() through the coordinator (nothing without one). Its completion, which the
    // coordinator calls when the browser cannot be opened, reports the state: authorised with
    // the context and no error, otherwise no context and userCancel.
    virtual void presentAuthRquest();
    virtual QUrl authURL() const = 0;
    bool resumeAuthorizationFlowWithURL(const QUrl &url) override = 0;

    // The redirect target: the request's redirectURL, else its custom scheme with the flow's
    // suffix ("://login"), else "".
    virtual QString redirectURL() const = 0;

    ZyAuthBrowserCoordinator *browserCoordinator() const { return m_browserCoordinator.data(); }
    const std::shared_ptr<ZyAuthState> &authState() const { return m_authState; }
    const std::shared_ptr<ZyAuthRequest> &request() const { return m_request; }

    // Letters, digits, "-._~/?" stay; every other UTF-8 byte becomes "%XX" (upper case).
    static QByteArray queryAllowedCharacterSet();
    static QString encodeQueryString(const QString &string);
    // Name -> value of a URL's query items in order: a later item wins, an item without "="
    // removes its name, "name=" sets "".
    static QMap<QString, QString> queryMap(const QUrl &url);

protected:
    QString redirectTarget(const QString &suffix) const;
    // The common part of every resume: prints the URL without its query and tells whether it
    // is this flow's redirect.
    bool handles(const QUrl &url) const;
    void report(const std::optional<ZyAuthError> &error, bool withContext = true) const;

private:
    ZyAuthCallback m_callback;
    QPointer<ZyAuthBrowserCoordinator> m_browserCoordinator;
    std::shared_ptr<ZyAuthState> m_authState;
    std::shared_ptr<ZyAuthRequest> m_request;
};

class ZyAuthLoginFlow : public ZyAuthFlowBase
{
public:
    using ZyAuthFlowBase::ZyAuthFlowBase;
    QUrl authURL() const override;
    bool resumeAuthorizationFlowWithURL(const QUrl &url) override;
    QString redirectURL() const override;
};

class ZyAuthLogoutFlow : public ZyAuthFlowBase
{
public:
    using ZyAuthFlowBase::ZyAuthFlowBase;
    QUrl authURL() const override;
    bool resumeAuthorizationFlowWithURL(const QUrl &url) override;
    QString redirectURL() const override;
};

class ZyAuthServiceConnectFlow : public ZyAuthFlowBase
{
public:
    ZyAuthServiceConnectFlow(std::shared_ptr<ZyAuthServiceConnectRequest> request,
                             ZyAuthBrowserCoordinator *browserCoordinator, ZyAuthCallback callback);
    QUrl authURL() const override;
    bool resumeAuthorizationFlowWithURL(const QUrl &url) override;
    QString redirectURL() const override;

    // The auth server's endpoint that receives the service's answer.
    QUrl zyAuthConnectURL() const;
    // "callback_url=...&app=zychannel&user_token=...&response_type=get", each name and value
    // encoded for a query.
    QString stateValue() const;

private:
    std::shared_ptr<ZyAuthServiceConnectRequest> m_connectRequest;
};
