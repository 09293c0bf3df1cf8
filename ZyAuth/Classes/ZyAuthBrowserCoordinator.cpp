/*
 * Catches the browser's redirect with a small HTTP listener on the local machine and hands it to
 * the waiting flow. The constructor starts the listener, and serverURL() gives the address to use
 * as redirect target. Each accepted socket gets a connection object that collects one request,
 * checks its path and calls routeRequest(), which takes the flow out and resumes it. The browser
 * is then sent to the success page, or told that no sign-in waits. The host must set the current
 * flow before the redirect arrives; m_lock guards that flow and the stored completion.
 */
#include "ZyAuth/Classes/ZyAuthBrowserCoordinator.h"
#include "ZyAuth/Classes/ZyAuth.h"
#include "ZyAuth/Classes/ZyAuthLog.h"
#include "ZyAuth/linux/Classes/ZyAuthWorkspace.h"
#include "core/Log.h"
#include "core/UserDefaults.h"
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <QUuid>

Q_LOGGING_CATEGORY(lcZyAuth, "tavlo.zyauth")

namespace {

constexpr qsizetype kMaxHeaderBytes = 16 * 1024;
constexpr qint64 kMaxBodyBytes = 1024 * 1024;
constexpr int kIdleTimeoutMs = 15000;

// A value of nothing but spaces counts as missing and gives the fallback.
QString setting(const QString &key, const QString &fallback)
{
    const QString value = core::UserDefaults::standard().stringForKey(key).trimmed();
    return value.isEmpty() ? fallback : value;
}

QByteArray answer(int status, const QByteArray &reason, const QUrl &location = QUrl(),
                  const QByteArray &page = QByteArray())
{
    QByteArray response = "HTTP/1.1 " + QByteArray::number(status) + ' ' + reason + "\r\n";
    if (!location.isEmpty())
        response += "Location: " + location.toEncoded() + "\r\n";
    // The browser must neither keep the redirect (it carries the flow's answer) nor replay it.
    response += "Cache-Control: no-store\r\n";
    if (!page.isEmpty())
        response += "Content-Type: text/html; charset=utf-8\r\n";
    // The length is sent even when it is 0, so the browser knows that an answer without a page is
    // complete. Each connection serves one request and then closes.
    response += "Content-Length: " + QByteArray::number(page.size()) + "\r\nConnection: close\r\n\r\n";
    return response + page;
}

// A request to the route when no sign-in waits for one (it was already answered, cancelled or
// never started).
QByteArray noWaitingFlowAnswer()
{
    return answer(400, "Bad Request", QUrl(),
                  "<!doctype html><html><head><title>Sign-in</title></head><body><p>This sign-in has "
                  "already ended or was not started here. Start it again from the application.</p>"
                  "</body></html>");
}

} // namespace

// One browser connection. It belongs to no coordinator: when the coordinator goes away while
// a request is still arriving, the request is answered from what was copied here.
class ZyAuthRedirectConnection : public QObject
{
public:
    ZyAuthRedirectConnection(QTcpSocket *socket, ZyAuthBrowserCoordinator *coordinator)
        : m_socket(socket)
        , m_coordinator(coordinator)
        , m_route(QByteArray("/") + coordinator->path().toLatin1())
        , m_successPage(coordinator->successPage())
    {
        // A pending socket belongs to the server and would be deleted with it. Taking it over lets
        // this connection finish after the coordinator is gone.
        socket->setParent(this);
        connect(socket, &QTcpSocket::readyRead, this, [this] { read(); });
        connect(socket, &QTcpSocket::disconnected, this, [this] { deleteLater(); });
        // Not every error ends the connection, so only an unconnected socket leads to deletion. A
        // second deleteLater() from the disconnected signal does no harm.
        connect(socket, &QTcpSocket::errorOccurred, this, [this] {
            if (m_socket->state() == QAbstractSocket::UnconnectedState)
                deleteLater();
        });
        // Started once and not restarted when data arrives, so the 15 seconds cover the whole
        // connection. It also ends one that fails to close after its answer.
        m_idle.setSingleShot(true);
        m_idle.setInterval(kIdleTimeoutMs);
        connect(&m_idle, &QTimer::timeout, this, [this] {
            m_socket->abort();
            deleteLater();
        });
        m_idle.start();
        // Bytes that arrived before the signal was connected may raise no new one, so they are
        // read at once.
        read();
    }

private:
    // Runs for every piece of data and goes on where the last call stopped: first it waits for the
    // blank line that ends the header, then for the body, and then it handles the request once.
    void read()
    {
        m_buffer += m_socket->readAll();
        if (m_answered) {
            m_buffer.clear(); // a body after an early answer is drained, not kept
            return;
        }
        if (m_headerEnd < 0) {
            m_headerEnd = m_buffer.indexOf("\r\n\r\n");
            if (m_headerEnd < 0) {
                // Without this limit, a sender that never ends its header could grow the buffer
                // until the timeout. The 16,385th byte without a blank line brings the 431 answer.
                if (m_buffer.size() > kMaxHeaderBytes)
                    respond(answer(431, "Request Header Fields Too Large"));
                return;
            }
            parseHeader(m_buffer.left(m_headerEnd));
            if (m_answered)
                return;
        }
        // Wait for a declared body (up to a limit) so the answer is not cut short by a reset.
        const qint64 received = m_buffer.size() - (m_headerEnd + 4);
        // The 4 skips the blank line's own bytes. With the header ending at 100 and 150 bytes in
        // the buffer, 46 body bytes are here; a declared 60 means waiting for 14 more. A body
        // declared above the limit is not waited for.
        if (m_contentLength > 0 && m_contentLength <= kMaxBodyBytes && received < m_contentLength)
            return;
        m_buffer.clear();
        handle();
    }

    void parseHeader(const QByteArray &header)
    {
        const QList<QByteArray> lines = header.split('\n');
        const QList<QByteArray> requestLine = lines.first().trimmed().split(' ');
        // Asks for three parts, such as "GET /path HTTP/1.1", and a target that starts with a
        // slash, since it is later appended to the base URL. The method itself is not checked.
        if (requestLine.size() != 3 || !requestLine.at(2).startsWith("HTTP/1.")
            || !requestLine.at(1).startsWith('/')) {
            respond(answer(400, "Bad Request"));
            return;
        }
        m_target = requestLine.at(1);
        for (qsizetype i = 1; i < lines.size(); ++i) {
            const QByteArray line = lines.at(i).trimmed();
            const qsizetype colon = line.indexOf(':');
            // A length that is not a number becomes 0, which means no body to wait for. If the
            // header is repeated, the last one counts.
            if (colon > 0 && line.left(colon).trimmed().toLower() == "content-length")
                m_contentLength = line.mid(colon + 1).trimmed().toLongLong();
        }
    }

    void handle()
    {
        const qsizetype query = m_target.indexOf('?');
        const QByteArray path = query < 0 ? m_target : m_target.left(query);
        // Compared byte for byte, so the path must have the same upper-case letters as the one
        // serverURL() gives out.
        if (path != m_route) {
            respond(answer(404, "Not Found"));
            return;
        }
        const QUrl successPage = m_successPage;
        // Stays true when the coordinator is already gone: nothing is routed then, and the browser
        // still goes to the success page.
        bool redirect = true;
        if (ZyAuthBrowserCoordinator *coordinator = m_coordinator.data())
            redirect = coordinator->routeRequest(m_target); // may delete the coordinator, never this
        respond(redirect ? answer(301, "Moved Permanently", successPage) : noWaitingFlowAnswer());
    }

    void respond(const QByteArray &response)
    {
        // Set before writing, so that data arriving from now on is drained and the request cannot
        // be handled twice.
        m_answered = true;
        m_socket->write(response);
        // Closes only after the pending bytes are written; the disconnected signal then deletes
        // this object.
        m_socket->disconnectFromHost();
    }

    QTcpSocket *m_socket;
    QPointer<ZyAuthBrowserCoordinator> m_coordinator;
    const QByteArray m_route;
    const QUrl m_successPage;
    QTimer m_idle;
    QByteArray m_buffer;
    // -1 until the blank line is found, which also keeps the header from being parsed twice.
    qsizetype m_headerEnd = -1;
    qint64 m_contentLength = 0;
    QByteArray m_target;
    bool m_answered = false;
};

// The path is a new random UUID for each coordinator, so an address from an earlier one does not
// match. Both settings are read once, here; later changes reach only new coordinators.
ZyAuthBrowserCoordinator::ZyAuthBrowserCoordinator(QObject *parent)
    : QObject(parent)
    , m_path(QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper())
    , m_domainMarker(setting(DomainMarkerKey, QStringLiteral("korvane.com")))
    , m_successPage(setting(SuccessPageKey, QStringLiteral("https://www.korvane.com/")))
    , m_server(new QTcpServer(this))
{
    connect(m_server, &QTcpServer::newConnection, this, &ZyAuthBrowserCoordinator::acceptConnections);
    // Listens on the loopback address only, and port 0 lets the system pick a free one. On failure
    // the object stays usable but isListening() is false and baseURL() shows port 0.
    if (!m_server->listen(QHostAddress::LocalHost, 0)) {
        m_listenError = m_server->errorString();
        qCWarning(lcZyAuth) << "the redirect listener cannot start:" << m_listenError;
        core::consoleLine(QStringLiteral("server cannot listen: ") + m_listenError);
        return;
    }
    core::consoleLine(QStringLiteral("server running on ") + serverURL().toString());
}

ZyAuthBrowserCoordinator::~ZyAuthBrowserCoordinator()
{
    core::consoleLine(QStringLiteral("ZyAuthBrowserCoordinator deinit"));
    m_server->close();
}

bool ZyAuthBrowserCoordinator::isListening() const
{
    return m_server->isListening();
}

std::shared_ptr<ZyAuthFlow> ZyAuthBrowserCoordinator::currentAuthorizationFlow() const
{
    // The copy made under the lock keeps the flow alive for the caller even if another thread
    // replaces it.
    QMutexLocker locker(&m_lock);
    return m_currentAuthorizationFlow;
}

void ZyAuthBrowserCoordinator::setCurrentAuthorizationFlow(std::shared_ptr<ZyAuthFlow> flow)
{
    std::shared_ptr<ZyAuthFlow> previous;
    QMutexLocker locker(&m_lock);
    // The old flow moves to a local because its destructor may run other code, which would find
    // the lock held if it called back here.
    previous.swap(m_currentAuthorizationFlow);
    m_currentAuthorizationFlow = std::move(flow);
    locker.unlock(); // the previous flow is released outside the lock
}

std::function<void()> ZyAuthBrowserCoordinator::completion() const
{
    QMutexLocker locker(&m_lock);
    return m_completion;
}

void ZyAuthBrowserCoordinator::setCompletion(std::function<void()> completion)
{
    std::function<void()> previous;
    QMutexLocker locker(&m_lock);
    previous.swap(m_completion);
    m_completion = std::move(completion);
    locker.unlock();
}

QUrl ZyAuthBrowserCoordinator::baseURL() const
{
    return QUrl(QStringLiteral("http://") + host() + QLatin1Char(':')
                + QString::number(m_server->isListening() ? m_server->serverPort() : 0));
}

QUrl ZyAuthBrowserCoordinator::serverURL() const
{
    // With path P and the marker "korvane.com", this is the base URL followed by
    // "/P?x=korvane.com".
    return QUrl(baseURL().toString() + QLatin1Char('/') + m_path + QStringLiteral("?x=")
                + m_domainMarker);
}

void ZyAuthBrowserCoordinator::openURL(const QUrl &url, std::function<void()> completion)
{
    setCompletion(completion);
    // The completion runs here only when the browser could not be opened; otherwise it stays
    // stored for completion() to return.
    if (!ZyAuthWorkspace::openURL(url) && completion)
        completion();
}

// Runs just the function it is given. The stored completion and the browser page are left as they
// are.
void ZyAuthBrowserCoordinator::dismiss(std::function<void()> completion)
{
    if (completion)
        completion();
}

void ZyAuthBrowserCoordinator::acceptConnections()
{
    // One signal may stand for several connections, so the loop takes them until none is left.
    // Each connection object deletes itself.
    while (QTcpSocket *socket = m_server->nextPendingConnection())
        new ZyAuthRedirectConnection(socket, this);
}

// False means that no flow was waiting and brings the "already ended" page; true brings the
// redirect, even if the flow did not accept the URL.
bool ZyAuthBrowserCoordinator::routeRequest(const QByteArray &target)
{
    if (!currentAuthorizationFlow())
        return false;
    // Strict parsing refuses a malformed target, such as one with "%zz", instead of repairing it.
    // The flow has not been taken out yet, so it goes on waiting.
    const QUrl url = QUrl::fromEncoded(baseURL().toEncoded() + target, QUrl::StrictMode);
    if (!url.isValid()) {
        qCWarning(lcZyAuth) << "a redirect that forms no URL was not handed to the flow";
        ZyAuthWorkspace::activateApplication();
        return true;
    }
    // The waiting flow takes exactly this one redirect: it no longer waits, whatever it makes
    // of it, so a later request cannot replace its answer.
    std::shared_ptr<ZyAuthFlow> flow;
    {
        // The lock ends with this block, before the flow is resumed, so the host's callback can
        // set a new flow without blocking.
        QMutexLocker locker(&m_lock);
        flow.swap(m_currentAuthorizationFlow);
    }
    // The lock was free between the first look and the swap, so another thread may have taken or
    // cleared the flow.
    if (!flow)
        return false;
    // From here on the coordinator may be gone: the host's callback runs inside.
    if (!flow->resumeAuthorizationFlowWithURL(url))
        core::consoleLine(QStringLiteral("auth flow did not handle url: ") + url.toString(QUrl::RemoveQuery));
    // A static call that needs no member, so it works even if the callback deleted this
    // coordinator.
    ZyAuthWorkspace::activateApplication();
    return true;
}
