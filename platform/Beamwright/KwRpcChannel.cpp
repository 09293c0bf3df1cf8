/*
 * Carries JSON-RPC messages over a TCP socket as frames of a 4-byte big-endian length and a body,
 * which is sealed once a session key is set. Outgoing messages pass through sendObject(), which
 * may hold them, to writePayload(); incoming bytes gather in m_buffer, and onReadyRead() cuts them
 * into frames for handleFrame(). Separate timers watch for a silent peer and for one that takes no
 * data, and reading stops while too much is unsent. Endings meet in finish(), which acts once. The
 * channel works on its own thread; close() and post() can be called from others.
 */
#include "Beamwright/KwRpcChannel.h"
#include "core/JsonNumber.h"
#include "Beamwright/KwLog.h"
#include "Beamwright/KwPake.h"
#include "Beamwright/KwSecureFrame.h"
#include <QJsonDocument>
#include <QMetaObject>
#include <QMutex>
#include <QTcpSocket>
#include <QThread>
#include <QTimer>
#include <QtEndian>

namespace {
QMutex g_optMutex;
KwRpcOptions g_defaults;
QMutex g_tapMutex;
std::function<void(const QByteArray &, bool)> g_tap;

void tap(const QByteArray &bytes, bool outgoing)
{
    // The tap is copied under the lock and called outside it, so it may call setWireTap() without
    // a deadlock, and a slow tap does not block other threads on the mutex.
    std::function<void(const QByteArray &, bool)> t;
    {
        QMutexLocker l(&g_tapMutex);
        t = g_tap;
    }
    if (t)
        t(bytes, outgoing);
}
} // namespace

KwRpcOptions KwRpcChannel::defaultOptions()
{
    QMutexLocker l(&g_optMutex);
    return g_defaults;
}

void KwRpcChannel::setDefaultOptions(const KwRpcOptions &options)
{
    QMutexLocker l(&g_optMutex);
    g_defaults = options;
}

void KwRpcChannel::setWireTap(std::function<void(const QByteArray &, bool)> t)
{
    QMutexLocker l(&g_tapMutex);
    g_tap = std::move(t);
}

KwRpcChannel::KwRpcChannel(QTcpSocket *socket, KwRpcOptions options, QObject *parent)
    : QObject(parent), m_socket(socket), m_options(options)
{
    m_socket->setParent(this);
    m_socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    // What the peer sends waits in the kernel (and so holds the peer back) rather than in an
    // unbounded buffer of ours; frames are taken out as they are handled.
    m_socket->setReadBufferSize(256 * 1024);
    connect(m_socket, &QTcpSocket::readyRead, this, &KwRpcChannel::onReadyRead);
    connect(m_socket, &QTcpSocket::bytesWritten, this, [this] {
        // A peer that reads, however slowly, is not stalled: only one that takes nothing is.
        if (m_backPressured)
            m_stallTimer->start(m_options.idleTimeoutMs);
        checkBackPressure();
    });
    m_stallTimer = new QTimer(this);
    m_stallTimer->setSingleShot(true);
    connect(m_stallTimer, &QTimer::timeout, this, [this] { finish(QStringLiteral("peer does not read"), true); });
    connect(m_socket, &QTcpSocket::disconnected, this,
            [this] { finish(QStringLiteral("connection closed by peer"), true); });
    // A dropped connection can raise both this signal and disconnected; finish() acts on the first
    // and ignores the second.
    connect(m_socket, &QTcpSocket::errorOccurred, this, [this](QAbstractSocket::SocketError e) {
        if (e == QAbstractSocket::RemoteHostClosedError)
            finish(QStringLiteral("connection closed by peer"), true);
        else
            finish(m_socket->errorString(), true);
    });
}

KwRpcChannel::~KwRpcChannel()
{
    // Requests still pending at destruction are dropped without a call to their handlers, unlike
    // in finish().
    m_onClosed = nullptr;
    m_onMessage = nullptr;
    for (auto &p : m_pending)
        delete p.timer;
    m_pending.clear();
}

void KwRpcChannel::start()
{
    if (m_pingTimer || m_closed)
        return;
    m_pingTimer = new QTimer(this);
    m_pingTimer->setInterval(m_options.pingIntervalMs);
    connect(m_pingTimer, &QTimer::timeout, this, [this] { notify(QStringLiteral("ping")); });
    m_pingTimer->start();
    m_idleTimer = new QTimer(this);
    m_idleTimer->setSingleShot(true);
    m_idleTimer->setInterval(m_options.idleTimeoutMs);
    connect(m_idleTimer, &QTimer::timeout, this,
            [this] { finish(QStringLiteral("keep-alive missed"), true); });
    m_idleTimer->start();
    // Bytes that came in before the channel connected to readyRead are not announced again, so
    // they are fetched here, from the event loop rather than inside start().
    if (m_socket->bytesAvailable() > 0)
        QMetaObject::invokeMethod(this, [this] { onReadyRead(); }, Qt::QueuedConnection);
}

QByteArray KwRpcChannel::encodeFrame(const QJsonObject &message)
{
    const QByteArray payload = QJsonDocument(message).toJson(QJsonDocument::Compact);
    QByteArray frame(4, '\0');
    qToBigEndian<quint32>(quint32(payload.size()), frame.data());
    frame += payload;
    return frame;
}

void KwRpcChannel::sendObject(const QJsonObject &object)
{
    if (m_closed)
        return;
    const QByteArray payload = QJsonDocument(object).toJson(QJsonDocument::Compact);
    // The limit applies to the plain payload; onReadyRead() allows the sealing overhead on top. A
    // request dropped here still has its timer running, so its handler gets the time-out error.
    if (payload.size() > m_options.maxFrame) {
        qCWarning(lcBeamwright) << "dropping an oversized outgoing frame" << payload.size();
        return;
    }
    // Held payloads are kept unsealed, so releaseOutgoing() seals them with whichever key is set
    // by then.
    if (m_holding)
        m_held.append(payload);
    else
        writePayload(payload);
}

void KwRpcChannel::writePayload(const QByteArray &payload)
{
    const QByteArray body = m_sealer ? m_sealer->seal(payload.constData(), std::size_t(payload.size())) : payload;
    QByteArray frame(4, '\0');
    qToBigEndian<quint32>(quint32(body.size()), frame.data());
    frame += body;
    tap(frame, true);
    m_socket->write(frame);
    checkBackPressure();
}

void KwRpcChannel::checkBackPressure()
{
    if (m_closed)
        return;
    const bool over = m_socket->bytesToWrite() > m_options.maxUnsent;
    // Only a change of state goes further, so more writes while over the limit do not restart the
    // stall timer; bytesWritten does that. With maxUnsent at 1000, 1000 waiting bytes are still
    // within the limit and 1001 are over it.
    if (over == m_backPressured)
        return;
    m_backPressured = over;
    if (over) {
        // Not reading means not hearing pings either: the stall has its own limit.
        if (m_idleTimer)
            m_idleTimer->stop();
        m_stallTimer->start(m_options.idleTimeoutMs);
    } else {
        m_stallTimer->stop();
        if (m_idleTimer && !m_readingPaused)
            m_idleTimer->start();
        // onReadyRead() returned early while the limit was passed, and the socket need not signal
        // again for bytes it has already announced.
        scheduleRead();
    }
}

void KwRpcChannel::scheduleRead()
{
    if (m_readQueued)
        return;
    m_readQueued = true;
    QMetaObject::invokeMethod(this, [this] {
        // Cleared before the read, so that onReadyRead() can queue another round when it reaches
        // framesPerWake.
        m_readQueued = false;
        onReadyRead();
    }, Qt::QueuedConnection);
}

void KwRpcChannel::setSessionKey(const QByteArray &sessionKey, bool isSender)
{
    // The keys are named by destination, so one end's outgoing key is the other end's incoming
    // one: the sender seals with ControlToReceiver and opens with ControlToSender. The new pair
    // serves from the next frame on, so a message meant to go out under the previous key must be
    // written before this call.
    const QByteArray out = KwPake::subKey(sessionKey, isSender ? KwPake::ControlToReceiver : KwPake::ControlToSender);
    const QByteArray in = KwPake::subKey(sessionKey, isSender ? KwPake::ControlToSender : KwPake::ControlToReceiver);
    m_sealer = std::make_unique<KwFrameSealer>(out);
    m_opener = std::make_unique<KwFrameOpener>(in);
    m_binding = KwPake::subKey(sessionKey, KwPake::Binding);
}

bool KwRpcChannel::isSealed() const { return m_sealer && m_sealer->isActive(); }

void KwRpcChannel::holdOutgoing() { m_holding = true; }

void KwRpcChannel::releaseOutgoing()
{
    m_holding = false;
    const QList<QByteArray> held = std::move(m_held);
    m_held.clear();
    if (m_closed)
        return;
    for (const QByteArray &payload : held)
        writePayload(payload);
}

void KwRpcChannel::request(const QString &method, const QJsonObject &params, ResultHandler handler,
                           int timeoutMs)
{
    if (m_closed) {
        if (handler)
            handler({}, KwRpcError{-1, QStringLiteral("link closed"), {}});
        return;
    }
    const qint64 id = m_nextId++;
    Pending p;
    p.handler = std::move(handler);
    p.timer = new QTimer(this);
    p.timer->setSingleShot(true);
    connect(p.timer, &QTimer::timeout, this, [this, id] {
        auto it = m_pending.find(id);
        if (it == m_pending.end())
            return;
        // The entry leaves the map before the handler runs, so the handler may send requests of
        // its own, and an answer that comes late finds no entry and is ignored.
        Pending done = it.value();
        m_pending.erase(it);
        done.timer->deleteLater();
        if (done.handler)
            done.handler({}, KwRpcError{8, QStringLiteral("timed out"), {}});
    });
    p.timer->start(timeoutMs > 0 ? timeoutMs : m_options.requestTimeoutMs);
    m_pending.insert(id, p);
    sendObject(QJsonObject{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}});
}

void KwRpcChannel::notify(const QString &method, const QJsonObject &params)
{
    sendObject(QJsonObject{{"jsonrpc", "2.0"}, {"method", method}, {"params", params}});
}

void KwRpcChannel::respond(qint64 id, const QJsonValue &result)
{
    // JSON has no undefined value, so an answer without a result carries an empty object and the
    // reply still has its "result" member.
    sendObject(QJsonObject{{"jsonrpc", "2.0"}, {"id", id},
                           {"result", result.isUndefined() ? QJsonValue(QJsonObject()) : result}});
}

void KwRpcChannel::respondError(qint64 id, int code, const QString &message, const QJsonValue &data)
{
    QJsonObject err{{"code", code}, {"message", message}};
    if (!data.isUndefined() && !data.isNull())
        err.insert("data", data);
    sendObject(QJsonObject{{"jsonrpc", "2.0"}, {"id", id}, {"error", err}});
}

void KwRpcChannel::setReadingPaused(bool paused)
{
    // Frames already in m_buffer stay there until reading resumes. The idle timer stops because
    // nothing is heard during the pause, and it starts again only if back-pressure is not holding
    // it as well.
    m_readingPaused = paused;
    if (paused) {
        if (m_pingTimer)
            m_pingTimer->stop();
        if (m_idleTimer)
            m_idleTimer->stop();
    } else {
        if (m_pingTimer)
            m_pingTimer->start();
        if (m_idleTimer && !m_backPressured)
            m_idleTimer->start();
        scheduleRead();
    }
}

void KwRpcChannel::onReadyRead()
{
    if (m_closed || m_readingPaused || m_backPressured)
        return;
    int handled = 0;
    for (;;) {
        // Whole frames already here first, a bounded number of them per wake-up.
        while (m_buffer.size() >= 4) {
            const quint32 len = qFromBigEndian<quint32>(m_buffer.constData());
            // Worked out anew for each frame, because handling the previous one may have set the
            // keys. The bounds are checked before the body is awaited, so a huge length cannot
            // make m_buffer grow to match.
            const qint64 overhead = m_opener ? KwFrameSealer::kOverhead : 0;
            if (qint64(len) <= overhead || qint64(len) > m_options.maxFrame + overhead) {
                finish(QStringLiteral("bad frame length %1").arg(len), true);
                return;
            }
            if (m_buffer.size() < 4 + qint64(len))
                break;
            // Goes back to the event loop once the batch is used up, so a busy peer does not
            // starve the timers and other sockets on this thread; the remaining frames wait in
            // m_buffer.
            if (handled >= m_options.framesPerWake) {
                scheduleRead();
                return;
            }
            QByteArray payload = m_buffer.mid(4, len);
            m_buffer.remove(0, 4 + len);
            if (m_opener) {
                QByteArray plain;
                if (!m_opener->open(payload.constData(), std::size_t(payload.size()), plain)) {
                    // Forged, replayed or out of order: nothing more from this peer is believed.
                    finish(QStringLiteral("a frame failed authentication"), true);
                    m_socket->abort();
                    return;
                }
                payload = std::move(plain);
            }
            // Handlers called from here must not delete the channel on the spot: its members are
            // read again as soon as this returns.
            handleFrame(payload); // may change the keys for the frames that follow
            ++handled;
            // The peer was heard when this frame was handled, not when the batch began.
            if (m_idleTimer && !m_closed && !m_readingPaused && !m_backPressured)
                m_idleTimer->start();
            if (m_closed || m_readingPaused || m_backPressured)
                return;
        }
        // Then only as much from the socket as the frame under way still needs.
        qint64 want = 4 - m_buffer.size();
        // With 9 bytes buffered and a length field of 10, the frame takes 14 bytes and `want` is
        // 5. The read below still asks for at least 64 KiB, so it also takes in what follows that
        // frame.
        if (m_buffer.size() >= 4)
            want = 4 + qint64(qFromBigEndian<quint32>(m_buffer.constData())) - m_buffer.size();
        const QByteArray bytes = m_socket->read(qMax<qint64>(want, 64 * 1024));
        if (bytes.isEmpty())
            return;
        tap(bytes, false);
        if (m_idleTimer)
            m_idleTimer->start();
        m_buffer += bytes;
    }
}

void KwRpcChannel::handleFrame(const QByteArray &payload)
{
    QJsonParseError err;
    const QJsonDocument doc = QJsonDocument::fromJson(payload, &err);
    if (err.error != QJsonParseError::NoError || !doc.isObject()) {
        finish(QStringLiteral("frame is not a JSON object"), true);
        return;
    }
    const QJsonObject o = doc.object();
    const QJsonValue idv = o.value("id");
    // A message with a method is a request when it has a usable id and a notification otherwise;
    // one without a method is taken as the answer to a request(). A ping needs no action of its
    // own, since onReadyRead() restarts the idle timer for whatever arrives.
    if (o.contains("method")) {
        const QString method = o.value("method").toString();
        const QJsonObject params = o.value("params").toObject();
        // An id no 64-bit integer holds cannot be answered: the message counts as a notification.
        const std::optional<qint64> id = core::toInt64(idv);
        if (method == QLatin1String("ping") && !id)
            return;
        if (method == QLatin1String("bye") && !id) {
            finish(QStringLiteral("bye: %1").arg(params.value("reason").toString().left(200)), true);
            return;
        }
        if (m_onMessage)
            m_onMessage(method, params, id);
        else if (id)
            respondError(*id, -32601, QStringLiteral("method not found"));
        return;
    }
    const std::optional<qint64> responseId = core::toInt64(idv);
    if (!responseId)
        return;
    auto it = m_pending.find(*responseId);
    if (it == m_pending.end())
        return;
    Pending p = it.value();
    m_pending.erase(it);
    p.timer->stop();
    p.timer->deleteLater();
    if (!p.handler)
        return;
    if (o.contains("error")) {
        const QJsonObject e = o.value("error").toObject();
        p.handler({}, KwRpcError{e.value("code").toInt(-32603), e.value("message").toString().left(1024),
                                 e.value("data")});
    } else {
        p.handler(o.value("result"), std::nullopt);
    }
}

void KwRpcChannel::close(const QString &reason)
{
    // Owners (the device controller, a reset) may let go of a link from any thread; the
    // socket and timers must only be touched on the channel's own thread.
    if (QThread::currentThread() != thread()) {
        QMetaObject::invokeMethod(this, [this, reason] { close(reason); }, Qt::QueuedConnection);
        return;
    }
    if (m_closed)
        return;
    // The bye has to come before finish(), because sendObject() drops everything once m_closed is
    // set.
    if (m_socket->state() == QAbstractSocket::ConnectedState) {
        notify(QStringLiteral("bye"), QJsonObject{{"reason", reason}});
        m_socket->flush();
    }
    finish(reason, false);
}

void KwRpcChannel::finish(const QString &reason, bool byPeer)
{
    if (m_closed)
        return;
    // Set first because disconnectFromHost() can raise disconnected on the spot, which leads back
    // here. It also makes a request() issued by one of the handlers below fail at once instead of
    // joining the map.
    m_closed = true;
    if (m_pingTimer)
        m_pingTimer->stop();
    if (m_idleTimer)
        m_idleTimer->stop();
    m_stallTimer->stop();
    m_socket->disconnectFromHost();
    auto pending = std::move(m_pending);
    m_pending.clear();
    for (auto &p : pending) {
        p.timer->stop();
        p.timer->deleteLater();
        if (p.handler)
            p.handler({}, KwRpcError{-1, QStringLiteral("link closed"), {}});
    }
    // Moved out before the call so that it runs at most once, after the pending requests have had
    // their error.
    auto cb = std::move(m_onClosed);
    m_onClosed = nullptr;
    if (cb)
        cb(reason, byPeer);
}

QHostAddress KwRpcChannel::peerAddress() const { return m_socket->peerAddress(); }
QHostAddress KwRpcChannel::localAddress() const { return m_socket->localAddress(); }

void KwRpcChannel::post(std::function<void()> block)
{
    // On the channel's own thread the block runs inside this call, so it can overtake blocks
    // queued earlier from other threads.
    if (QThread::currentThread() == thread())
        block();
    else
        QMetaObject::invokeMethod(this, std::move(block), Qt::QueuedConnection);
}

namespace KwKitThread {
namespace {
struct Holder
{
    QThread thread;
    QObject *ctx = nullptr;
    Holder()
    {
        thread.setObjectName(QStringLiteral("kw-network"));
        ctx = new QObject;
        // Blocks posted to ctx run on the thread it belongs to. It is created without a parent,
        // because Qt does not move an object that has one.
        ctx->moveToThread(&thread);
        thread.start();
    }
    ~Holder()
    {
        thread.quit();
        thread.wait(2000);
    }
};
Holder &holder()
{
    static Holder *h = new Holder; // lives for the process
    return *h;
}
} // namespace

QObject *context() { return holder().ctx; }
// Queues the block even when called on the network thread itself, unlike KwRpcChannel::post(), so
// it does not run inside its caller.
void post(std::function<void()> block)
{
    QMetaObject::invokeMethod(holder().ctx, std::move(block), Qt::QueuedConnection);
}
bool isCurrent() { return QThread::currentThread() == &holder().thread; }
} // namespace KwKitThread
