#pragma once
// The receiver tool's web root: a small HTTP/1.1 server that answers one request per connection
// (Connection: close) through one handler. Everything a client sends is untrusted and bounded:
// the request head (request line and headers) at most 64 KiB (431 past it), a body at most
// 1 MiB (413 past it, judged by Content-Length before it is read), at most 64 connections (a
// newcomer past the cap closes the oldest), and a connection silent for 10 s is closed.
#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QPair>
#include <QPointer>
#include <QString>
#include <deque>
#include <functional>

class QTcpServer;
class QTcpSocket;

struct HttpRequestHead
{
    QByteArray method;
    QByteArray target;
    QList<QPair<QByteArray, QByteArray>> headers; // names in lower case
    qint64 contentLength = 0;
    bool chunked = false;
};

// Reads the head at the start of `data`. Complete: `out` is filled and `headBytes` is its size
// with the blank line. Incomplete: more bytes are needed. TooLarge: no blank line within
// `maxHead` bytes. Bad: not a request this server understands.
enum class HttpHeadResult { Incomplete, Complete, TooLarge, Bad };
HttpHeadResult parseHttpRequestHead(const QByteArray &data, qsizetype maxHead, HttpRequestHead *out,
                                    qsizetype *headBytes);

class ReceiverWebRoot : public QObject
{
    Q_OBJECT
public:
    struct Limits
    {
        qsizetype maxHead = 64 * 1024;
        qint64 maxBody = 1024 * 1024;
        int idleTimeoutMs = 10000;
        int maxConnections = 64;
    };
    struct Request
    {
        QByteArray method;
        QString path; // decoded, without the query
        QByteArray body;
    };
    struct Response
    {
        int status = 200;
        QByteArray type;
        QByteArray body;
    };
    using Handler = std::function<Response(const Request &)>;

    explicit ReceiverWebRoot(QObject *parent = nullptr);
    void setLimits(const Limits &limits) { m_limits = limits; }
    void setHandler(Handler handler) { m_handler = std::move(handler); }
    // The port listened on, 0 on failure.
    quint16 listen(const QHostAddress &address, quint16 port);

private:
    void accept();
    void serve(QTcpSocket *socket);
    static void reply(QTcpSocket *socket, const Response &response);

    QTcpServer *m_server = nullptr;
    Limits m_limits;
    Handler m_handler;
    std::deque<QPointer<QTcpSocket>> m_connections; // oldest first
};
