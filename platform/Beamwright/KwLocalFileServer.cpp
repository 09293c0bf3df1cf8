/*
 * Publishes one media file and an optional subtitle over HTTP and streams them with flow control.
 * grant() checks the file, moves to the object's own thread to listen, then stores a fresh token
 * with the paths and returns URLs built from them. onConnection() gathers each request, matches
 * its path against the current token and names, and sends the body in pieces as the socket drains.
 * The token ties it together: a new grant or revoke() changes it, and running transfers compare it
 * before each refill.
 */
#include "Beamwright/KwLocalFileServer.h"
#include "Beamwright/KwLog.h"
#include "Beamwright/KwRpcChannel.h"
#include <QFile>
#include <QFileInfo>
#include <QMutex>
#include <QPointer>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>
#include <algorithm>
#include <deque>
#include <memory>

namespace {
constexpr qint64 kChunk = 256 * 1024;        // read from the file at a time
constexpr qint64 kSendWindow = 1024 * 1024;  // at most this much waits in the socket
constexpr int kMaxWaiting = 32;              // connections still sending their request
} // namespace

struct KwLocalFileServer::Impl
{
    QTcpServer *server = nullptr;
    // Guards token, port and the paths and names below: grant() and revoke() write them from the
    // caller's thread while requests read them on the network thread.
    mutable QMutex mutex;
    QString token;
    quint16 port = 0;
    QString mediaPath, mediaName, subtitlePath, subtitleName;
    // Connections whose request is not complete yet, oldest first (network thread only).
    struct Waiting
    {
        // The socket deletes itself after disconnecting, so the entry may outlive it; a null
        // pointer then marks it as finished.
        QPointer<QTcpSocket> socket;
        std::shared_ptr<bool> answered;
    };
    std::deque<Waiting> waiting;
};

KwLocalFileServer &KwLocalFileServer::sharedInstance()
{
    // Created once and never deleted. The object must be born on the network thread, since its
    // server and sockets belong to the thread that makes them; another thread waits here until
    // that is done.
    static KwLocalFileServer *s = [] {
        KwLocalFileServer *srv = nullptr;
        if (KwKitThread::isCurrent()) {
            srv = new KwLocalFileServer;
        } else {
            QMetaObject::invokeMethod(KwKitThread::context(), [&srv] { srv = new KwLocalFileServer; },
                                      Qt::BlockingQueuedConnection);
        }
        return srv;
    }();
    return *s;
}

KwLocalFileServer::KwLocalFileServer() : d(new Impl)
{
    d->server = new QTcpServer(this);
    connect(d->server, &QTcpServer::newConnection, this, &KwLocalFileServer::onConnection);
}

quint16 KwLocalFileServer::port() const
{
    QMutexLocker l(&d->mutex);
    return d->port;
}

// Listens only on the address the receiver reaches us on, not on every interface.
bool KwLocalFileServer::listenOn(const QHostAddress &address)
{
    // Keeping the same address keeps the port too, so URLs handed out earlier still point at a
    // live server.
    if (d->server->isListening() && d->server->serverAddress() == address)
        return true;
    d->server->close();
    quint16 port = 0;
    // Port 0 lets the system pick a free one. On failure port stays 0, which is what makes the
    // method return false.
    if (!address.isNull() && d->server->listen(address, 0))
        port = d->server->serverPort();
    else
        qCWarning(lcBeamwright) << "local file server cannot listen on" << address << d->server->errorString();
    QMutexLocker l(&d->mutex);
    d->port = port;
    return port != 0;
}

static QString randomToken()
{
    QString t;
    // Four 32-bit numbers, each padded to 8 hex digits, give 32 characters: 0x1a2b becomes
    // 00001a2b. Without the padding the length would vary.
    for (int i = 0; i < 4; ++i)
        t += QStringLiteral("%1").arg(QRandomGenerator::system()->generate(), 8, 16, QLatin1Char('0'));
    return t;
}

KwLocalFileServer::Grant KwLocalFileServer::grant(const QString &filePath, const QString &subtitlePath,
                                                  const QHostAddress &address)
{
    // Checked before anything changes, so an unreadable file gives an empty Grant and leaves the
    // earlier token and paths in force.
    QFileInfo fi(filePath);
    if (!fi.isFile() || !fi.isReadable())
        return {};
    bool listening = false;
    // A blocking queued call to the thread we are already on would wait for itself forever, hence
    // the direct call.
    if (QThread::currentThread() == thread())
        listening = listenOn(address);
    else
        QMetaObject::invokeMethod(this, [&] { listening = listenOn(address); }, Qt::BlockingQueuedConnection);
    if (!listening)
        return {};
    // Taken after listenOn(), which locks the same non-recursive mutex.
    QMutexLocker l(&d->mutex);
    // The new token ends the previous grant: its URLs stop matching, and its running transfers
    // stop at their next refill.
    d->token = randomToken();
    d->mediaPath = fi.absoluteFilePath();
    d->mediaName = fi.fileName();
    d->subtitlePath.clear();
    d->subtitleName.clear();
    // A missing subtitle does not fail the grant; the media is served and Grant::subtitle stays
    // empty.
    QFileInfo si(subtitlePath);
    if (!subtitlePath.isEmpty() && si.isFile()) {
        d->subtitlePath = si.absoluteFilePath();
        d->subtitleName = si.fileName();
    }
    auto makeUrl = [&](const QString &path) {
        QUrl u;
        u.setScheme(QStringLiteral("http"));
        u.setHost(address.toString());
        u.setPort(d->port);
        u.setPath(path);
        return u;
    };
    Grant g;
    g.media = makeUrl(QStringLiteral("/%1/%2").arg(d->token, d->mediaName));
    if (!d->subtitlePath.isEmpty())
        g.subtitle = makeUrl(QStringLiteral("/%1/sub/%2").arg(d->token, d->subtitleName));
    return g;
}

void KwLocalFileServer::revoke()
{
    // With an empty token no path matches, so every request gets 404. The server goes on
    // listening, and a transfer under way is aborted when its socket next reports written bytes.
    QMutexLocker l(&d->mutex);
    d->token.clear();
    d->mediaPath.clear();
    d->subtitlePath.clear();
}

void KwLocalFileServer::onConnection()
{
    while (QTcpSocket *s = d->server->nextPendingConnection()) {
        connect(s, &QTcpSocket::disconnected, s, &QObject::deleteLater);
        // Shared by each call of the readyRead handler below, since a request may arrive in
        // several pieces.
        auto buffer = std::make_shared<QByteArray>();
        auto answered = std::make_shared<bool>(false); // one request per connection
        // Peers that open connections and never finish a request must not pile them up: past
        // the limit the oldest such connection is dropped.
        auto &w = d->waiting;
        // Finished entries go first, so that just the connections still owing a request count
        // against the limit.
        w.erase(std::remove_if(w.begin(), w.end(), [](const Impl::Waiting &x) { return !x.socket || *x.answered; }),
                w.end());
        w.push_back({s, answered});
        // With 32 connections waiting, a 33rd pushes out the one at the front. The pointer is
        // copied and the entry removed before abort(), so the list is already in order when the
        // socket's signals run.
        while (int(w.size()) > kMaxWaiting) {
            QPointer<QTcpSocket> oldest = w.front().socket;
            w.pop_front();
            if (oldest)
                oldest->abort();
        }
        connect(s, &QTcpSocket::readyRead, s, [this, s, buffer, answered] {
            // Anything sent after the first request is read and thrown away; left unread it would
            // pile up in the socket.
            if (*answered) {
                s->readAll();
                return;
            }
            *buffer += s->readAll();
            // A header block that has passed 16384 bytes ends the connection without an answer.
            if (buffer->size() > 16384) {
                s->abort();
                return;
            }
            // The request is acted on once the blank line that ends its headers has come; until
            // then the pieces stay in buffer.
            const int end = buffer->indexOf("\r\n\r\n");
            if (end < 0)
                return;
            const QList<QByteArray> lines = buffer->left(end).split('\n');
            buffer->clear();
            *answered = true;
            const QList<QByteArray> req = lines.value(0).trimmed().split(' ');
            // For short answers that fit in one write. disconnectFromHost() lets pending bytes go
            // out before the connection closes, which abort() would not.
            auto reply = [s](int status, const QByteArray &reason, const QByteArray &headers, const QByteArray &body) {
                s->write("HTTP/1.1 " + QByteArray::number(status) + " " + reason + "\r\n" + headers
                         + "Content-Length: " + QByteArray::number(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
                s->disconnectFromHost();
            };
            // The request line needs its three parts, method, target and version; a shorter one
            // gets the same 405 as an unsupported method.
            if (req.size() < 3 || (req[0] != "GET" && req[0] != "HEAD")) {
                reply(405, "Method Not Allowed", {}, {});
                return;
            }
            // The query is cut off before decoding, so an encoded question mark in a file name
            // survives: /t/a%3Fb.mp4?x=1 becomes /t/a?b.mp4.
            const QString path = QUrl::fromPercentEncoding(req[1].split('?').value(0));
            QString file;
            {
                // The path is compared as a whole with the granted ones, and the file to open
                // comes from the grant, not from the request. The lock is held for the lookup
                // alone.
                QMutexLocker l(&d->mutex);
                if (!d->token.isEmpty()) {
                    if (path == QStringLiteral("/%1/%2").arg(d->token, d->mediaName))
                        file = d->mediaPath;
                    else if (!d->subtitlePath.isEmpty()
                             && path == QStringLiteral("/%1/sub/%2").arg(d->token, d->subtitleName))
                        file = d->subtitlePath;
                }
            }
            QFile f(file);
            if (file.isEmpty() || !f.open(QIODevice::ReadOnly)) {
                reply(404, "Not Found", "Content-Type: text/plain\r\n", "not found\n");
                return;
            }
            const qint64 size = f.size();
            // Both ends are inclusive. For a file of 1000 bytes, bytes=200-299 gives 200 to 299,
            // bytes=200- gives 200 to 999, and bytes=0-5000 is cut to 0 to 999.
            qint64 from = 0, to = size - 1;
            bool partial = false;
            bool unsatisfiable = false;
            for (const QByteArray &h : lines) {
                const QByteArray line = h.trimmed();
                if (line.toLower().startsWith("range:")) {
                    const QByteArray value = line.mid(6).trimmed();
                    if (!value.toLower().startsWith("bytes="))
                        continue; // another unit: the whole file
                    // One range of numbers that fit; anything else (several ranges, numbers
                    // past 64 bits) cannot be answered as asked.
                    static const QRegularExpression re(QStringLiteral("^bytes=(\\d{0,18})-(\\d{0,18})$"),
                                                       QRegularExpression::CaseInsensitiveOption);
                    const auto m = re.match(QString::fromLatin1(value));
                    if (!m.hasMatch() || (m.captured(1).isEmpty() && m.captured(2).isEmpty())) {
                        unsatisfiable = true;
                        continue;
                    }
                    if (!m.captured(1).isEmpty())
                        from = m.captured(1).toLongLong();
                    if (!m.captured(2).isEmpty())
                        to = qMin(size - 1, m.captured(2).toLongLong());
                    // A lone second number is a length counted from the end: bytes=-100 of 1000
                    // bytes gives 900 to 999, and bytes=-5000 starts at 0. This must come after
                    // the lines above, which read 100 as an end position.
                    if (m.captured(1).isEmpty() && !m.captured(2).isEmpty()) {
                        from = qMax<qint64>(0, size - m.captured(2).toLongLong());
                        to = size - 1;
                    }
                    partial = true;
                }
            }
            // An empty file has to = -1, so even a plain request lands here; it gets a 200 with no
            // body. A range that starts at or past the end, or runs backwards, gets 416 with the
            // real size.
            if (unsatisfiable || from > to || from >= size) {
                if (size == 0 && !partial && !unsatisfiable) {
                    reply(200, "OK", "Content-Type: application/octet-stream\r\n", {});
                    return;
                }
                reply(416, "Range Not Satisfiable", "Content-Range: bytes */" + QByteArray::number(size) + "\r\n", {});
                return;
            }
            const qint64 len = to - from + 1;
            QByteArray head = "HTTP/1.1 " + QByteArray(partial ? "206 Partial Content" : "200 OK")
                              + "\r\nContent-Type: application/octet-stream\r\nAccept-Ranges: bytes\r\n";
            if (partial)
                head += "Content-Range: bytes " + QByteArray::number(from) + "-" + QByteArray::number(to) + "/"
                        + QByteArray::number(size) + "\r\n";
            head += "Content-Length: " + QByteArray::number(len) + "\r\nConnection: close\r\n\r\n";
            s->write(head);
            // HEAD ends here, with the Content-Length a GET would have had.
            if (req[0] != "GET" || !f.seek(from)) {
                s->disconnectFromHost();
                return;
            }
            // Media files can be gigabytes: the body goes out a chunk at a time as the socket
            // drains, and stops when the playback that granted it is over.
            auto body = std::make_shared<QFile>(file);
            auto left = std::make_shared<qint64>(len);
            QString token;
            {
                QMutexLocker l(&d->mutex);
                token = d->token;
            }
            if (!body->open(QIODevice::ReadOnly) || !body->seek(from)) {
                s->abort();
                return;
            }
            // Tops the socket up to kSendWindow and returns; bytesWritten calls it again. With 3
            // MiB to send and nothing drained yet, the first call queues four chunks of 256 KiB
            // and stops at 1 MiB. Because of this the memory used does not grow with the file.
            auto pump = [this, s, body, left, token] {
                {
                    QMutexLocker l(&d->mutex);
                    if (d->token != token) {
                        s->abort();
                        return;
                    }
                }
                while (*left > 0 && s->bytesToWrite() < kSendWindow) {
                    const QByteArray chunk = body->read(qMin<qint64>(*left, kChunk));
                    if (chunk.isEmpty()) {
                        s->abort(); // the file shrank under us
                        return;
                    }
                    s->write(chunk);
                    *left -= chunk.size();
                }
                // Everything is queued at this point but perhaps not sent; the socket closes once
                // its buffer has drained.
                if (*left == 0)
                    s->disconnectFromHost();
            };
            connect(s, &QTcpSocket::bytesWritten, s, pump);
            pump();
        });
    }
}
