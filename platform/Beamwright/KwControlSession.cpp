/*
 * Opens and holds one control connection to a receiver. open() chains the TCP connect, the hello
 * request and the key exchange with an empty code, each started from the callback of the one
 * before, and reports a single outcome through done. The session then holds the hello reply, the
 * key, the passcode state and the media port and codec for its owner, with m_mutex guarding the
 * accessors. Dropping the last reference to the session closes its channel.
 */
#include "Beamwright/KwControlSession.h"
#include "Beamwright/KwJoinExchange.h"
#include "Beamwright/KwLog.h"
#include <QJsonArray>
#include <QNetworkProxy>
#include <QPointer>
#include <QTcpSocket>
#include <QTimer>

// The outcome arrives only through done: a session on success, or null with an error. Success does
// not mean the join code was accepted; when the receiver asks for one, passcodeVerified() is not
// set here and the caller has to check it.
void KwControlSession::open(KwDevicePtr device, const QString &hostName, OpenBlock done, int timeoutMs)
{
    KwKitThread::post([device, hostName, done, timeoutMs] {
        auto session = std::shared_ptr<KwControlSession>(new KwControlSession);
        session->m_device = device;
        auto *socket = new QTcpSocket;
        socket->setProxy(QNetworkProxy::NoProxy); // receivers are on the local network
        auto *channel = new KwRpcChannel(socket, KwRpcChannel::defaultOptions(), KwKitThread::context());
        session->m_channel = channel;
        // The handshake holds the session until it is answered; afterwards only its owner
        // does (the channel's handlers must not keep it, or it would never end).
        auto holder = std::make_shared<std::shared_ptr<KwControlSession>>(session);
        std::weak_ptr<KwControlSession> weak = session;
        // A box filled in later, because finish must stop the timer while the timer's own handler
        // needs finish. The QPointer turns null if the channel, which is the timer's parent, is
        // destroyed first.
        auto timer = std::make_shared<QPointer<QTimer>>();
        auto finish = [holder, done, timer](const core::OptionalError &err) {
            if (*timer)
                (*timer)->stop();
            // Emptying the holder first makes the first outcome win. Closing the session below may
            // bring the closed handler back into finish, which then finds no session and returns,
            // so done is not called twice.
            auto session = std::move(*holder);
            *holder = nullptr;
            if (!session)
                return;
            if (err) {
                session->close(QStringLiteral("handshake failed"));
                done(nullptr, err);
            } else {
                // No strong reference remains in the holder, so if done keeps no copy the session
                // is destroyed soon after and its channel closed.
                done(session, std::nullopt);
            }
        };
        *timer = new QTimer(channel);
        (*timer)->setSingleShot(true);
        // One time budget covers the whole handshake, since only finish stops the timer. With
        // timeoutMs 5000, a connect that takes 3000 ms leaves 2000 ms for hello and the key
        // exchange together.
        QObject::connect(*timer, &QTimer::timeout, channel, [finish] {
            finish(core::Error(kKwDeviceControllerErrorDomain, kKwErrorTimeout,
                               QStringLiteral("The receiver did not answer in time")));
        });
        (*timer)->start(timeoutMs);
        // This handler matters only until the handshake ends; a later close finds the holder empty
        // and reports nothing through done.
        channel->setClosedHandler([finish](const QString &reason, bool) {
            finish(core::Error(kKwDeviceControllerErrorDomain, kKwErrorConnectFailed,
                               QStringLiteral("Cannot connect to the receiver: %1").arg(reason)));
        });
        session.reset();
        QObject::connect(socket, &QTcpSocket::connected, channel, [weak, channel, hostName, finish] {
            // The lock fails only once finish has emptied the holder, so returning silently here
            // and in the callbacks below loses no outcome.
            auto session = weak.lock();
            if (!session)
                return;
            channel->start();
            session->m_peer = channel->peerAddress();
            session->m_local = channel->localAddress();
            channel->request(QStringLiteral("hello"),
                             QJsonObject{{"protocol", kKwProtocolVersion}, {"hostName", hostName},
                                         {"app", QStringLiteral("Tavlo Summit")}, {"version", QStringLiteral("1.0")}},
                             [weak, finish](const QJsonValue &result, const std::optional<KwRpcError> &e) {
                                 auto session = weak.lock();
                                 if (!session)
                                     return;
                                 if (e) {
                                     finish(core::Error(kKwDeviceControllerErrorDomain, kKwErrorRefused,
                                                        QStringLiteral("The receiver refused the session: %1")
                                                            .arg(e->message)));
                                     return;
                                 }
                                 const QJsonObject r = result.toObject();
                                 // A missing or non-integer protocol reads as 0 and is rejected
                                 // like any other mismatch. The session token must be present too,
                                 // as the key exchange takes it.
                                 if (r.value("protocol").toInt() != kKwProtocolVersion || r.value("session").toString().isEmpty()) {
                                     finish(core::Error(kKwDeviceControllerErrorDomain, kKwErrorProtocol,
                                                        QStringLiteral("The receiver speaks protocol version %1; this "
                                                                       "sender speaks version %2")
                                                            .arg(r.value("protocol").toInt())
                                                            .arg(kKwProtocolVersion)));
                                     return;
                                 }
                                 {
                                     // The lock ends with this block, before the key exchange,
                                     // whose callback takes the same mutex again through
                                     // setSessionKey() and passcodeRequired().
                                     QMutexLocker l(&session->m_mutex);
                                     session->m_hello = r;
                                 }
                                 // Everything after hello is sealed: the exchange with the empty
                                 // code comes first (it joins a receiver without a join code).
                                 KwRpcChannel *ch = session->channel();
                                 KwJoinExchange::run(ch, r.value("session").toString(), QString(), false,
                                                     [weak, finish](const QByteArray &key,
                                                                    const std::optional<KwRpcError> &e) {
                                     auto session = weak.lock();
                                     if (!session)
                                         return;
                                     if (e) {
                                         finish(core::Error(kKwDeviceControllerErrorDomain, kKwErrorProtocol,
                                                            QStringLiteral("The key exchange with the receiver "
                                                                           "failed: %1").arg(e->message)));
                                         return;
                                     }
                                     session->setSessionKey(key);
                                     // The hello reply decides this: without a true passcode
                                     // field, the empty code was enough and the session counts as
                                     // verified.
                                     if (!session->passcodeRequired())
                                         session->setPasscodeVerified(true);
                                     finish(std::nullopt);
                                 });
                             });
        });
        KwLog::log(QStringLiteral("connecting to %1:%2").arg(device->ipAddress()).arg(device->record().controlPort));
        // Connecting comes last, when the timer and handlers are in place. The address must be a
        // literal IP, since QHostAddress does no name lookup.
        socket->connectToHost(QHostAddress(device->ipAddress()), device->record().controlPort);
    });
}

KwControlSession::~KwControlSession()
{
    if (m_channel) {
        KwRpcChannel *c = m_channel;
        m_channel = nullptr;
        // Queued, so the channel is closed and deleted from its own thread's event loop, not
        // inside a callback of its own that dropped the last reference. The lambda captures only
        // the channel because the session is gone by then. The handlers are cleared before close
        // so that closing does not call them.
        QMetaObject::invokeMethod(c, [c] {
            c->setClosedHandler(nullptr);
            c->setMessageHandler(nullptr);
            c->close(QStringLiteral("session ended"));
            c->deleteLater();
        }, Qt::QueuedConnection);
    }
}

QHostAddress KwControlSession::receiverAddress() const { QMutexLocker l(&m_mutex); return m_peer; }
QHostAddress KwControlSession::localAddress() const { QMutexLocker l(&m_mutex); return m_local; }
QString KwControlSession::sessionToken() const { QMutexLocker l(&m_mutex); return m_hello.value("session").toString(); }
bool KwControlSession::passcodeRequired() const { QMutexLocker l(&m_mutex); return m_hello.value("passcode").toBool(); }
bool KwControlSession::passcodeVerified() const { QMutexLocker l(&m_mutex); return m_verified; }
quint16 KwControlSession::mediaPort() const { QMutexLocker l(&m_mutex); return m_mediaPort; }
QString KwControlSession::audioCodec() const { QMutexLocker l(&m_mutex); return m_audioCodec; }
QJsonObject KwControlSession::helloResult() const { QMutexLocker l(&m_mutex); return m_hello; }
// A missing list gives an empty result, and an entry that is not a string becomes an empty string:
// ["x", 5] gives "x" and "".
QStringList KwControlSession::audioCodecs() const
{
    QMutexLocker l(&m_mutex);
    QStringList out;
    for (const QJsonValue &v : m_hello.value("audioCodecs").toArray())
        out << v.toString();
    return out;
}
bool KwControlSession::isOpen() const { return m_channel && m_channel->isOpen(); }
QByteArray KwControlSession::sessionKey() const { QMutexLocker l(&m_mutex); return m_sessionKey; }
void KwControlSession::setSessionKey(const QByteArray &key) { QMutexLocker l(&m_mutex); m_sessionKey = key; }

void KwControlSession::setPasscodeVerified(bool v) { QMutexLocker l(&m_mutex); m_verified = v; }
void KwControlSession::setDisplayInfo(quint16 port, const QString &codec)
{
    QMutexLocker l(&m_mutex);
    m_mediaPort = port;
    m_audioCodec = codec;
}

// The channel object stays until the destructor, so the stored values can still be read after
// closing.
void KwControlSession::close(const QString &reason)
{
    if (m_channel)
        m_channel->close(reason);
}

// Neither branch keeps the session alive, so a block that uses it must hold its own reference.
void KwControlSession::post(std::function<void()> block)
{
    if (m_channel)
        m_channel->post(std::move(block));
    else
        KwKitThread::post(std::move(block));
}
