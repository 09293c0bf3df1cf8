/*
 * Serves one HTTP request per connection, driven by socket signals. A new connection is first
 * counted against the cap, then given an idle timer and a read state of its own. Arriving data
 * extends that state's buffer until the head parses and the announced body is in; then the handler
 * is called once and its response is written before the connection closes. A malformed or
 * oversized request is refused before the handler is reached, and a request that finds no handler
 * set gets 404.
 */
#include "ReceiverWebRoot.h"
#include "core/ConnectionCap.h"
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <QUrl>
#include <algorithm>
#include <memory>

namespace {
// A handler may pick a status outside this list and still get a well-formed line, such as
// "HTTP/1.1 204 Status".
QByteArray reasonOf(int status)
{
    switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 411: return "Length Required";
    case 413: return "Content Too Large";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    default: return "Status";
    }
}

// Checks the method and the header names. Because a space is refused, a folded continuation line
// and "Name : value" both make the request Bad.
bool isToken(const QByteArray &s)
{
    if (s.isEmpty())
        return false;
    for (char c : s)
        if (uchar(c) <= 0x20 || uchar(c) >= 0x7f || c == ':')
            return false;
    return true;
}
} // namespace

// Starts again from the first byte on each call, so after Incomplete the caller simply retries
// with a longer buffer. `out` and `headBytes` are written only on Complete. For "GET /
// HTTP/1.1\r\n\r\n" the blank line is found at 14, so headBytes is 18.
HttpHeadResult parseHttpRequestHead(const QByteArray &data, qsizetype maxHead, HttpRequestHead *out,
                                    qsizetype *headBytes)
{
    const qsizetype end = data.indexOf("\r\n\r\n");
    if (end < 0)
        return data.size() > maxHead ? HttpHeadResult::TooLarge : HttpHeadResult::Incomplete;
    // The blank line can arrive in the same read that passes the limit, so its position counts
    // too: with 65536, an `end` of 65532 passes and 65533 does not.
    if (end + 4 > maxHead)
        return HttpHeadResult::TooLarge;
    HttpRequestHead head;
    const QList<QByteArray> lines = data.left(end).split('\n');
    const QList<QByteArray> request = lines.value(0).trimmed().split(' ');
    // Exactly three parts: a doubled space yields an empty extra one and is refused, as is a
    // target that is not a path, such as "*" or a full URL.
    if (request.size() != 3 || !isToken(request[0]) || !request[1].startsWith('/')
        || !request[2].startsWith("HTTP/1."))
        return HttpHeadResult::Bad;
    head.method = request[0];
    head.target = request[1];
    bool haveLength = false;
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QByteArray line = lines[i].endsWith('\r') ? lines[i].chopped(1) : lines[i];
        const qsizetype colon = line.indexOf(':');
        if (colon <= 0 || !isToken(line.left(colon)))
            return HttpHeadResult::Bad;
        const QByteArray name = line.left(colon).toLower();
        const QByteArray value = line.mid(colon + 1).trimmed();
        if (name == "content-length") {
            // Digits only, one value, no more than fits.
            if (haveLength || value.isEmpty() || value.size() > 18
                || !std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; }))
                return HttpHeadResult::Bad;
            // Eighteen digits stay below the qint64 maximum of about 9.2e18, so neither this
            // conversion nor the later sum with headBytes can overflow.
            head.contentLength = value.toLongLong();
            haveLength = true;
        } else if (name == "transfer-encoding") {
            head.chunked = true;
        }
        head.headers.append({name, value});
    }
    *out = head;
    *headBytes = end + 4;
    return HttpHeadResult::Complete;
}

ReceiverWebRoot::ReceiverWebRoot(QObject *parent) : QObject(parent), m_server(new QTcpServer(this))
{
    connect(m_server, &QTcpServer::newConnection, this, &ReceiverWebRoot::accept);
}

quint16 ReceiverWebRoot::listen(const QHostAddress &address, quint16 port)
{
    if (!m_server->listen(address, port))
        return 0;
    return m_server->serverPort();
}

void ReceiverWebRoot::accept()
{
    // One newConnection signal may stand for several waiting sockets, so the queue is emptied.
    while (QTcpSocket *socket = m_server->nextPendingConnection()) {
        core::admitConnection(m_connections, socket, m_limits.maxConnections);
        serve(socket);
    }
}

void ReceiverWebRoot::reply(QTcpSocket *socket, const Response &r)
{
    QByteArray head = "HTTP/1.1 " + QByteArray::number(r.status) + ' ' + reasonOf(r.status) + "\r\n";
    if (!r.type.isEmpty())
        head += "Content-Type: " + r.type + "\r\n";
    head += "Content-Length: " + QByteArray::number(r.body.size()) + "\r\nConnection: close\r\n\r\n";
    socket->write(head + r.body);
    // Closes only after the queued bytes are written. Until then the idle timer still runs, so a
    // peer that stops taking them is aborted.
    socket->disconnectFromHost();
}

void ReceiverWebRoot::serve(QTcpSocket *socket)
{
    socket->setParent(this);
    // The peer waits in the network, not in our memory: at most a head and a body are read.
    socket->setReadBufferSize(64 * 1024);
    auto *idle = new QTimer(socket);
    idle->setSingleShot(true);
    idle->setInterval(m_limits.idleTimeoutMs);
    connect(idle, &QTimer::timeout, socket, [socket] {
        socket->abort();
        socket->deleteLater();
    });
    idle->start();
    connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
    connect(socket, &QTcpSocket::bytesWritten, idle, qOverload<>(&QTimer::start));
    struct State
    {
        QByteArray buffer;
        HttpRequestHead head;
        // Stays -1 until the head has parsed, which also tells the read loop whether the head
        // limit or the body length applies.
        qsizetype headBytes = -1;
        bool answered = false;
    };
    auto state = std::make_shared<State>();
    connect(socket, &QTcpSocket::readyRead, socket, [this, socket, idle, state] {
        idle->start();
        if (state->answered) {
            socket->read(socket->bytesAvailable()); // drained, not kept
            return;
        }
        auto answer = [&](const Response &r) {
            state->answered = true;
            state->buffer.clear();
            reply(socket, r);
        };
        // Goes on until a read comes back empty: readyRead announces new data only, so bytes left
        // in the socket could wait unnoticed.
        for (;;) {
            // Only what the request still needs is taken from the socket.
            const qint64 room = (state->headBytes < 0 ? m_limits.maxHead : state->headBytes + state->head.contentLength)
                                - state->buffer.size() + 1;
            // The extra byte in `room` lets the buffer pass maxHead by one, which is what makes
            // the parser report TooLarge. With a 100-byte head, a length of 50 and 100 bytes
            // buffered, up to 51 are asked for.
            const QByteArray chunk = socket->read(std::max<qint64>(room, 1));
            state->buffer += chunk;
            if (state->headBytes < 0) {
                switch (parseHttpRequestHead(state->buffer, m_limits.maxHead, &state->head, &state->headBytes)) {
                case HttpHeadResult::Incomplete:
                    if (chunk.isEmpty())
                        return;
                    // Repeats the for loop, whereas the break under Complete leaves only the
                    // switch and falls through to the body checks.
                    continue;
                case HttpHeadResult::TooLarge:
                    return answer({431, "text/plain", "request head too large\n"});
                case HttpHeadResult::Bad:
                    return answer({400, "text/plain", "bad request\n"});
                case HttpHeadResult::Complete:
                    break;
                }
                if (state->head.chunked)
                    return answer({411, "text/plain", "a body needs a Content-Length\n"});
                if (state->head.contentLength > m_limits.maxBody)
                    return answer({413, "text/plain", "body too large\n"});
            }
            if (state->buffer.size() >= state->headBytes + state->head.contentLength)
                break;
            if (chunk.isEmpty())
                return;
        }
        Request request;
        request.method = state->head.method;
        // The query is cut before decoding, so an encoded question mark stays in the path:
        // "/a%3Fb?x=1" gives "/a?b".
        request.path = QUrl::fromPercentEncoding(state->head.target.split('?').value(0));
        request.body = state->buffer.mid(state->headBytes, state->head.contentLength);
        Response response = m_handler ? m_handler(request) : Response{404, "text/plain", "not found\n"};
        // HEAD reaches the handler like any other method, but only the length of its body is sent,
        // not the body.
        if (request.method == "HEAD") {
            state->answered = true;
            state->buffer.clear();
            socket->write("HTTP/1.1 " + QByteArray::number(response.status) + ' ' + reasonOf(response.status)
                          + "\r\nContent-Length: " + QByteArray::number(response.body.size())
                          + "\r\nConnection: close\r\n\r\n");
            socket->disconnectFromHost();
            return;
        }
        answer(response);
    });
    // Data that came before the connect above has already raised its signal, so it is raised once
    // more, queued to run from the event loop.
    if (socket->bytesAvailable() > 0)
        QMetaObject::invokeMethod(socket, "readyRead", Qt::QueuedConnection);
}
