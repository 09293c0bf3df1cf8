#pragma once
// The browser side of the account flows: opens their pages in the default browser and runs a
// small HTTP listener on 127.0.0.1 (a free port, loopback only) with one route named by a
// random UUID. serverURL is that route's address, to be used as a flow's redirect target.
//
// A flow waiting in currentAuthorizationFlow takes exactly one request to the route: the
// request's URL (with its query) is handed to it, it stops waiting (whether it took the URL or
// not), the application is brought to the front and the browser gets a 301 to the success
// page. A request while no flow waits (an earlier one took the redirect, the host cancelled by
// clearing the flow, or none was set) gets an error page and changes nothing. Every answer
// carries Cache-Control: no-store. A coordinator that cannot listen says so (isListening(),
// listenError()); a flow whose redirect is its serverURL then fails at once. Requests are handled on the thread
// the coordinator lives in (its event loop), so the flow and the host's callback run there.
// Other paths are answered 404. When the coordinator goes away the port closes; a request
// already in progress still gets its redirect, without reaching the coordinator or a flow.
//
// Settings (standard user defaults): "ZyAuth.DomainMarker", the maker's bare web domain that
// serverURL carries as "?x=" (default "korvane.com"), and "ZyAuth.SuccessPage", the address
// the browser is sent on to (default "https://www.korvane.com/"). Both are read once, when the
// coordinator is made.
#include <QMutex>
#include <QObject>
#include <QPointer>
#include <QUrl>
#include <functional>
#include <memory>

class QTcpServer;
class ZyAuthFlow;

class ZyAuthBrowserCoordinator : public QObject
{
    Q_OBJECT
    Q_PROPERTY(QString host READ host CONSTANT)
    Q_PROPERTY(QString path READ path CONSTANT)
    Q_PROPERTY(QUrl baseURL READ baseURL)
    Q_PROPERTY(QUrl serverURL READ serverURL)

public:
    inline static const QString DomainMarkerKey = QStringLiteral("ZyAuth.DomainMarker");
    inline static const QString SuccessPageKey = QStringLiteral("ZyAuth.SuccessPage");

    explicit ZyAuthBrowserCoordinator(QObject *parent = nullptr);
    ~ZyAuthBrowserCoordinator() override;

    std::shared_ptr<ZyAuthFlow> currentAuthorizationFlow() const;
    void setCurrentAuthorizationFlow(std::shared_ptr<ZyAuthFlow> flow);

    std::function<void()> completion() const;
    void setCompletion(std::function<void()> completion);

    QString host() const { return QStringLiteral("127.0.0.1"); }
    QString path() const { return m_path; }
    QUrl baseURL() const;   // "http://127.0.0.1:<port>"
    QUrl serverURL() const; // baseURL + "/" + path + "?x=" + the domain marker
    QUrl successPage() const { return m_successPage; }
    bool isListening() const;
    QString listenError() const { return m_listenError; } // empty while listening

    // Stores `completion` (also an empty one), then opens `url` in the default browser. When
    // that fails the completion is called at once, before this returns.
    Q_INVOKABLE void openURL(const QUrl &url, std::function<void()> completion = {});
    // Calls the completion at once; there is no browser window to close.
    Q_INVOKABLE void dismiss(std::function<void()> completion = {});

private:
    friend class ZyAuthRedirectConnection;
    void acceptConnections();
    // The route: resumes the waiting flow with baseURL + target and clears it; false when no
    // flow waits (the request is then refused). Must not touch the coordinator after the flow
    // ran (its callback may delete it).
    bool routeRequest(const QByteArray &target);

    const QString m_path;
    const QString m_domainMarker;
    const QUrl m_successPage;
    QTcpServer *m_server = nullptr;
    QString m_listenError;
    mutable QMutex m_lock;
    std::shared_ptr<ZyAuthFlow> m_currentAuthorizationFlow;
    std::function<void()> m_completion;
};
