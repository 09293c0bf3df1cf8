/*
 * Runs the receiver's control side on a thread of its own: it answers discovery probes over UDP,
 * accepts senders over TCP and turns their requests into calls to the observer, the delegate and
 * the connection listeners. Callers set and read the settings under a mutex, while work on sockets
 * and senders is sent to the service thread. A sender becomes greeted by hello, gets a session key
 * from the join exchange and is marked as displaying by display.start. The media side checks that
 * state through validateStreamSession() before it lets a stream in.
 */
#include "ZyScreenService/KwZyScreenService.h"
#include "Beamwright/KwConstants.h"
#include "Beamwright/KwJoinCode.h"
#include "Beamwright/KwJoinExchange.h"
#include "ZyScreenService/KwJoinLimiter.h"
#include "Beamwright/KwRpcChannel.h"
#include <QDateTime>
#include <QElapsedTimer>
#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLoggingCategory>
#include <QMutex>
#include <QNetworkInterface>
#include <QPointer>
#include <QRandomGenerator>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>
#include <QTimer>
#include <QUdpSocket>
#include <algorithm>
#include <map>

Q_LOGGING_CATEGORY(lcZyScreen, "tavlo.zyscreen")

namespace {
constexpr int kProbesPerSecond = 10;

// One control connection and how far it has got. The token is empty until the first hello.
// verified means that an exchange with the join code succeeded, or one made while no code was set.
// displaying is on between display.start and display.stop and is one of the conditions for letting
// a media stream in.
struct Sender
{
    KwRpcChannel *channel = nullptr;
    QString address;
    QString token;
    bool greeted = false;
    bool verified = false;
    bool displaying = false;
    std::shared_ptr<KwJoinResponder> join = std::make_shared<KwJoinResponder>();
    QByteArray sessionKey; // of the last join-code exchange; empty before the first
};

// Someone whose probe was answered lately; stopOnThread() sends its goodbye to these. seenMs is on
// the service's own clock, not the time of day.
struct Prober
{
    QHostAddress address;
    quint16 port;
    qint64 seenMs;
};

// Cutting to the cap first keeps the loop short whatever the sender wrote. A value that is not a
// string gives an empty text, and a tab or line break inside a name becomes a space.
QString cleanText(const QJsonValue &v, int cap)
{
    // Control characters become spaces; bidirectional controls go (see KwPeerText).
    QString s = v.toString().left(cap);
    for (QChar &c : s)
        if (c.unicode() < 0x20 || c.unicode() == 0x7f)
            c = QLatin1Char(' ');
    return KwPeerText(s, cap);
}

// Accepts http and https URLs that name a host. Strict mode makes malformed text invalid instead
// of letting QUrl repair it, so a file URL, a bare word or a URL without a host is refused before
// the delegate sees it.
bool isWebURL(const QString &text)
{
    const QUrl u(text, QUrl::StrictMode);
    const QString s = u.scheme().toLower();
    return u.isValid() && (s == QLatin1String("http") || s == QLatin1String("https")) && !u.host().isEmpty();
}
} // namespace

struct KwZyScreenService::Impl
{
    KwZyScreenService *q = nullptr;
    // Not recursive: code copies what it needs and lets go before it calls the observer, the
    // delegate or a listener, since those may call back into locking methods such as config().
    mutable QMutex mutex;
    KwZyScreenConfig config;
    bool standalone = true;
    KwZyScreenServiceDelegate *delegate = nullptr;
    std::vector<KwZyScreenServiceConnectionDelegate *> listeners;
    std::shared_ptr<KwZyStreamEndpoint> endpoint;
    std::function<void(const QString &, const QJsonObject &, const QString &)> observer;
    // running means that a start was asked for and has neither failed nor been stopped; started
    // follows once the control port listens. waitUntilStarted() needs both to tell a pending start
    // from a failed one.
    bool running = false;
    bool started = false;
    quint16 controlPort = 0;

    QThread thread;
    // Lives on the service thread: functions invoked on it run there, and the server and the UDP
    // sockets are its children.
    QObject *ctx = nullptr;
    // service thread only
    QTcpServer *server = nullptr;
    QUdpSocket *udp = nullptr;
    QUdpSocket *udpBroadcast = nullptr;
    std::vector<Sender> senders;
    // Kept here and not in Sender, so wrong codes counted against an address survive a reconnect.
    KwJoinLimiter joinLimiter;
    std::vector<Prober> probers;
    // Probes answered per source address in the current second (discovery rate limit).
    struct ProbeWindow
    {
        qint64 startMs = 0;
        int answered = 0;
    };
    QHash<QHostAddress, ProbeWindow> probeWindows;
    QElapsedTimer clock;
    // Remembered so that onConnection() can also pause connections made while reading is off.
    bool readingPaused = false;

    // Queued even when called on the service thread itself: f runs after the current work, in the
    // order posted, so it must not capture references to the caller's locals.
    void post(std::function<void()> f) { QMetaObject::invokeMethod(ctx, std::move(f), Qt::QueuedConnection); }
    void startOnThread();
    void stopOnThread();
    void readDiscovery(QUdpSocket *s);
    void onConnection();
    // The pointer goes into a vector, so adding or removing a sender makes it stale. Look it up
    // again after a call that may close a connection.
    Sender *senderFor(KwRpcChannel *c)
    {
        for (auto &s : senders)
            if (s.channel == c)
                return &s;
        return nullptr;
    }
    void handle(KwRpcChannel *c, const QString &method, const QJsonObject &params, const std::optional<qint64> &id);
    void senderClosed(KwRpcChannel *c, const QString &reason);
    void observe(const QString &method, const QJsonObject &params, const QString &sender)
    {
        // Copied under the lock and called outside it, so an observer may replace itself or read
        // the config while it runs.
        std::function<void(const QString &, const QJsonObject &, const QString &)> o;
        {
            QMutexLocker l(&mutex);
            o = observer;
        }
        if (o)
            o(method, params, sender);
    }
    KwZyScreenServiceDelegate *dg()
    {
        QMutexLocker l(&mutex);
        return delegate;
    }
    std::vector<KwZyScreenServiceConnectionDelegate *> ls()
    {
        QMutexLocker l(&mutex);
        return listeners;
    }
    QJsonObject announcement()
    {
        KwDeviceRecord r = config.identity;
        r.controlPort = controlPort;
        // Tells whether a code is asked for, not the code itself.
        r.passcode = !config.passcode.isEmpty();
        return r.toAnnouncement();
    }
};

KwZyScreenService::KwZyScreenService(QObject *parent) : QObject(parent), d(new Impl)
{
    d->q = this;
    d->clock.start();
    d->thread.setObjectName(QStringLiteral("rx-service"));
    // Has no parent, because a QObject with one cannot be moved to another thread.
    d->ctx = new QObject;
    d->ctx->moveToThread(&d->thread);
    d->thread.start();
}

KwZyScreenService::~KwZyScreenService()
{
    // The order matters: stop() closes the sockets on the service thread, then ctx is deleted on
    // the thread it belongs to, and after that the event loop may end. The blocking call keeps the
    // captured this valid, and wait() is needed because a QThread must not be destroyed while it
    // runs.
    stop();
    QMetaObject::invokeMethod(d->ctx, [this] {
        for (auto &s : d->senders) {
            s.channel->setClosedHandler(nullptr);
            delete s.channel;
        }
        d->senders.clear();
        delete d->ctx;
        d->ctx = nullptr;
    }, Qt::BlockingQueuedConnection);
    d->thread.quit();
    d->thread.wait();
}

// Bind address and ports are read when the service starts, so a change to them waits for the next
// start. Limits, passcode and identity are read again for each connection or request and apply
// from the next one.
void KwZyScreenService::setConfig(const KwZyScreenConfig &config)
{
    QMutexLocker l(&d->mutex);
    d->config = config;
}

KwZyScreenConfig KwZyScreenService::config() const
{
    QMutexLocker l(&d->mutex);
    return d->config;
}

// Returns before the port is open; a failure to listen shows later as isRunning() going back to
// false. A second call while running does nothing.
void KwZyScreenService::start()
{
    {
        QMutexLocker l(&d->mutex);
        if (d->running)
            return;
        d->running = true;
        d->started = false;
    }
    d->post([this] { d->startOnThread(); });
}

// Polls every 5 ms. If running is off and started is not on, the start failed or was stopped, so
// the caller does not sit out the whole timeout. A timeout of 0 returns false without looking.
bool KwZyScreenService::waitUntilStarted(int timeoutMs)
{
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < timeoutMs) {
        {
            QMutexLocker l(&d->mutex);
            if (d->started)
                return true;
            if (!d->running)
                return false;
        }
        QThread::msleep(5);
    }
    return false;
}

// Waits for the service thread to finish, so it must be called from another thread: from a
// delegate call made by handle(), for one, it would wait for itself.
void KwZyScreenService::stop()
{
    {
        QMutexLocker l(&d->mutex);
        if (!d->running)
            return;
        d->running = false;
    }
    // A start still in the queue runs before this and is then undone, so a quick start and stop
    // leaves nothing open.
    QMetaObject::invokeMethod(d->ctx, [this] { d->stopOnThread(); }, Qt::BlockingQueuedConnection);
}

bool KwZyScreenService::isRunning() const
{
    QMutexLocker l(&d->mutex);
    return d->running;
}

quint16 KwZyScreenService::controlPort() const
{
    QMutexLocker l(&d->mutex);
    return d->controlPort;
}

QString KwZyScreenService::screenDisplayName() const
{
    QMutexLocker l(&d->mutex);
    return d->config.identity.name;
}

QUrl KwZyScreenService::webPageURL() { return QUrl(QStringLiteral("qrc:/ZyScreenService/web/tavlo.html")); }

void KwZyScreenService::setIsStandaloneApp(bool standalone)
{
    QMutexLocker l(&d->mutex);
    d->standalone = standalone;
}

bool KwZyScreenService::isStandaloneApp() const
{
    QMutexLocker l(&d->mutex);
    return d->standalone;
}

void KwZyScreenService::setDelegate(KwZyScreenServiceDelegate *delegate)
{
    QMutexLocker l(&d->mutex);
    d->delegate = delegate;
}

KwZyScreenServiceDelegate *KwZyScreenService::delegate() const
{
    QMutexLocker l(&d->mutex);
    return d->delegate;
}

void KwZyScreenService::addConnectionListener(KwZyScreenServiceConnectionDelegate *listener)
{
    QMutexLocker l(&d->mutex);
    // Null and a listener already in the list are ignored, so adding one twice does not make it
    // hear an event twice.
    if (listener && std::find(d->listeners.begin(), d->listeners.end(), listener) == d->listeners.end())
        d->listeners.push_back(listener);
}

void KwZyScreenService::removeConnectionListener(KwZyScreenServiceConnectionDelegate *listener)
{
    QMutexLocker l(&d->mutex);
    d->listeners.erase(std::remove(d->listeners.begin(), d->listeners.end(), listener), d->listeners.end());
}

void KwZyScreenService::setStreamEndpoint(std::shared_ptr<KwZyStreamEndpoint> endpoint)
{
    QMutexLocker l(&d->mutex);
    d->endpoint = std::move(endpoint);
}

// Answers the media side, which asks from its own threads. The token must belong to a sender that
// is displaying, has finished the key exchange and has the same address on its control connection.
// sessionKey is written on a match and left as it was otherwise.
bool KwZyScreenService::validateStreamSession(const QString &token, const QHostAddress &address,
                                              QByteArray *sessionKey) const
{
    if (token.isEmpty())
        return false;
    bool ok = false;
    // A blocking queued call made on the service thread would wait for itself, so there the
    // function is called directly. Blocking in the other case is also what lets it capture locals
    // by reference.
    QMetaObject::invokeMethod(d->ctx, [&] {
        // The tolerant comparison takes an IPv4 address and its IPv6-mapped form as equal, since
        // the control and media sockets may report the same peer differently.
        for (const auto &s : d->senders)
            if (s.token == token && s.displaying && !s.sessionKey.isEmpty()
                && QHostAddress(s.address).isEqual(address, QHostAddress::TolerantConversion)) {
                ok = true;
                if (sessionKey)
                    *sessionKey = s.sessionKey;
            }
    }, QThread::currentThread() == &d->thread ? Qt::DirectConnection : Qt::BlockingQueuedConnection);
    return ok;
}

void KwZyScreenService::setEventObserver(std::function<void(const QString &, const QJsonObject &, const QString &)> observer)
{
    QMutexLocker l(&d->mutex);
    d->observer = std::move(observer);
}

// An empty sender reaches every greeted connection; otherwise it goes to those with that address,
// which can be several.
void KwZyScreenService::notifySenders(const QString &method, const QJsonObject &params, const QString &sender)
{
    d->post([this, method, params, sender] {
        for (auto &s : d->senders)
            if (s.greeted && (sender.isEmpty() || s.address == sender))
                s.channel->notify(method, params);
    });
}

// Asks one connection: the first greeted one with that address, or the first greeted one when
// sender is empty. done gets the result object, or an object whose error member holds code and
// message, with code -1 when no sender matches. A result that is not an object arrives as an empty
// one.
void KwZyScreenService::askSender(const QString &method, const QJsonObject &params, const QString &sender,
                                  std::function<void(const QJsonObject &)> done, int timeoutMs)
{
    d->post([this, method, params, sender, done, timeoutMs] {
        for (auto &s : d->senders) {
            if (!s.greeted || (!sender.isEmpty() && s.address != sender))
                continue;
            s.channel->request(method, params, [done](const QJsonValue &r, const std::optional<KwRpcError> &e) {
                if (!done)
                    return;
                if (e)
                    done(QJsonObject{{"error", QJsonObject{{"code", e->code}, {"message", e->message}}}});
                else
                    done(r.toObject());
            }, timeoutMs);
            return;
        }
        if (done)
            done(QJsonObject{{"error", QJsonObject{{"code", -1}, {"message", "no such sender"}}}});
    });
}

void KwZyScreenService::dropSenders()
{
    d->post([this] {
        // senderClosed() erases from the list, so the loop walks a copy.
        auto copy = d->senders;
        for (auto &s : copy) {
            // An abrupt loss: no goodbye, just the socket going away.
            s.channel->setClosedHandler(nullptr);
            d->senderClosed(s.channel, QStringLiteral("dropped"));
        }
    });
}

void KwZyScreenService::setReadingPaused(bool paused)
{
    d->post([this, paused] {
        d->readingPaused = paused;
        for (auto &s : d->senders)
            s.channel->setReadingPaused(paused);
    });
}

// Entries stand for connections, not devices: an address with two greeted connections is listed
// twice.
QStringList KwZyScreenService::connectedSenders() const
{
    QStringList out;
    QMetaObject::invokeMethod(d->ctx, [&] {
        for (const auto &s : d->senders)
            if (s.greeted)
                out << s.address;
    }, QThread::currentThread() == &d->thread ? Qt::DirectConnection : Qt::BlockingQueuedConnection);
    return out;
}

// ---- service thread ----

void KwZyScreenService::Impl::startOnThread()
{
    KwZyScreenConfig c;
    {
        QMutexLocker l(&mutex);
        c = config;
    }
    const QHostAddress bind(c.bindAddress);
    server = new QTcpServer(ctx);
    // Without the control port there is no service: running goes off, which also ends
    // waitUntilStarted() early. A discovery port that cannot be bound, below, is only logged, as a
    // sender that knows the address can still connect.
    if (!server->listen(bind, c.controlPort)) {
        qCWarning(lcZyScreen) << "control port cannot listen:" << server->errorString();
        delete server;
        server = nullptr;
        QMutexLocker l(&mutex);
        running = false;
        return;
    }
    QObject::connect(server, &QTcpServer::newConnection, ctx, [this] { onConnection(); });
    udp = new QUdpSocket(ctx);
    // Lets other sockets on this machine that ask for sharing as well bind the same discovery
    // port.
    const auto mode = QAbstractSocket::ShareAddress | QAbstractSocket::ReuseAddressHint;
    if (!udp->bind(bind, c.discoveryPort, mode))
        qCWarning(lcZyScreen) << "discovery port cannot bind:" << udp->errorString();
    QObject::connect(udp, &QUdpSocket::readyRead, ctx, [this] { readDiscovery(udp); });
    // A socket bound to one IPv4 address may not get datagrams sent to the network's broadcast
    // address, so a second socket is bound to that one. The wildcard address receives both and
    // needs no second socket. Example: a host ending in .20 on a network with a 24-bit prefix also
    // listens on .255.
    if (bind != QHostAddress(QHostAddress::AnyIPv4) && bind.protocol() == QAbstractSocket::IPv4Protocol) {
        QHostAddress bcast;
        // The loopback broadcast address is given here because the interface may list none.
        if (bind.isInSubnet(QHostAddress(QStringLiteral("127.0.0.0")), 8))
            bcast = QHostAddress(QStringLiteral("127.255.255.255"));
        if (bcast.isNull()) {
            for (const QNetworkInterface &ifc : QNetworkInterface::allInterfaces())
                for (const QNetworkAddressEntry &e : ifc.addressEntries())
                    if (e.ip() == bind && !e.broadcast().isNull())
                        bcast = e.broadcast();
        }
        if (!bcast.isNull()) {
            udpBroadcast = new QUdpSocket(ctx);
            if (udpBroadcast->bind(bcast, c.discoveryPort, mode))
                QObject::connect(udpBroadcast, &QUdpSocket::readyRead, ctx, [this] { readDiscovery(udpBroadcast); });
            else
                qCWarning(lcZyScreen) << "broadcast discovery cannot bind:" << udpBroadcast->errorString();
        }
    }
    {
        QMutexLocker l(&mutex);
        // Read back from the server, because a configured port of 0 lets the system choose. Port
        // and started change under one lock, so a caller that saw the start succeed also reads the
        // right port.
        controlPort = server->serverPort();
        started = true;
    }
    if (auto *g = dg())
        g->screenServiceDidStart(q);
}

void KwZyScreenService::Impl::stopOnThread()
{
    KwZyScreenConfig c;
    {
        QMutexLocker l(&mutex);
        c = config;
    }
    if (udp) {
        const QByteArray bye = QJsonDocument(QJsonObject{{"tavlo", 1}, {"type", "goodbye"}, {"deviceid", c.identity.deviceId}})
                                   .toJson(QJsonDocument::Compact);
        const qint64 now = clock.elapsed();
        // The list is pruned only when a new probe is answered, so it can hold entries older than
        // 10 s; those are left out here.
        for (const auto &p : probers)
            if (now - p.seenMs < 10000)
                udp->writeDatagram(bye, p.address, p.port);
        for (const QString &t : c.goodbyeTargets) {
            // A target is an address with an optional port after a colon. Without a port the
            // discovery port is used; a port that is not a number parses as 0 and the target is
            // skipped.
            const QHostAddress a(t.section(QLatin1Char(':'), 0, 0));
            const int port = t.contains(QLatin1Char(':')) ? t.section(QLatin1Char(':'), 1, 1).toInt() : c.discoveryPort;
            if (!a.isNull() && port > 0 && port < 65536)
                udp->writeDatagram(bye, a, quint16(port));
        }
        udp->flush();
    }
    for (auto &s : senders) {
        // Cleared first, as a close that reached senderClosed() would erase from the list this
        // loop is walking.
        s.channel->setClosedHandler(nullptr);
        s.channel->close(QStringLiteral("receiver stopped"));
        s.channel->deleteLater();
    }
    senders.clear();
    delete udp;
    udp = nullptr;
    delete udpBroadcast;
    udpBroadcast = nullptr;
    delete server;
    server = nullptr;
    probers.clear();
    QMutexLocker l(&mutex);
    started = false;
}

void KwZyScreenService::Impl::readDiscovery(QUdpSocket *s)
{
    while (s && s->hasPendingDatagrams()) {
        QHostAddress from;
        quint16 port = 0;
        // Qt gives -1 when the size is not known. The bound turns that, and an empty datagram,
        // into a one-byte read and keeps the buffer at 65536 bytes or less.
        const qint64 pending = s->pendingDatagramSize();
        QByteArray data(int(qBound<qint64>(qint64(1), pending, qint64(65536))), '\0');
        const qint64 n = s->readDatagram(data.data(), data.size(), &from, &port);
        if (n <= 0 || n > 16384)
            continue;
        data.truncate(int(n));
        const QJsonObject o = QJsonDocument::fromJson(data).object();
        if (o.value("tavlo").toInt() != 1 || o.value("type").toString() != QLatin1String("probe"))
            continue;
        KwZyScreenConfig c;
        {
            QMutexLocker l(&mutex);
            c = config;
        }
        const QString vendor = o.value("vendor").toString();
        // A probe may name the vendor it looks for; one without a vendor is answered by any
        // receiver.
        if (!vendor.isEmpty() && vendor.compare(c.identity.vendor, Qt::CaseInsensitive) != 0)
            continue;
        const qint64 now = clock.elapsed();
        // At most kProbesPerSecond answers a second to one address: a flood of (possibly
        // spoofed) probes does not turn the receiver into an amplifier or keep it busy.
        if (probeWindows.size() > 4096)
            probeWindows.removeIf([now](const auto &it) { return now - it.value().startMs >= 1000; });
        // A new address starts with a count of 0. Example: a window begun at 4200 ms with 10
        // answers gives none to an eleventh probe at 5000 ms, but a probe at 5300 ms, 1100 ms
        // after the start, opens a new window.
        ProbeWindow &w = probeWindows[from];
        if (now - w.startMs >= 1000)
            w = ProbeWindow{now, 0};
        if (w.answered >= kProbesPerSecond)
            continue;
        ++w.answered;
        // The old entry for the same address and port goes before the new one is added, so
        // repeated probes hold one place. When 64 are held, a newcomer still gets its answer but
        // is not remembered for the goodbye.
        probers.erase(std::remove_if(probers.begin(), probers.end(),
                                     [&](const Prober &p) { return now - p.seenMs > 10000 || (p.address == from && p.port == port); }),
                      probers.end());
        if (probers.size() < 64)
            probers.push_back({from, port, now});
        // Sent from udp even if the probe came in on the broadcast socket, so that the answer does
        // not have a broadcast address as its source.
        udp->writeDatagram(QJsonDocument(announcement()).toJson(QJsonDocument::Compact), from, port);
    }
}

void KwZyScreenService::Impl::onConnection()
{
    while (QTcpSocket *sock = server->nextPendingConnection()) {
        KwZyScreenConfig c;
        {
            QMutexLocker l(&mutex);
            c = config;
        }
        // An IPv4 peer can show up in IPv6-mapped form. Storing the plain IPv4 form gives one
        // spelling for the counts per address and for lookups by address.
        bool v4 = false;
        QString address = QHostAddress(sock->peerAddress().toIPv4Address(&v4)).toString();
        if (!v4)
            address = sock->peerAddress().toString();
        // Room for the newcomer among the connections that have not said hello: the oldest one
        // of its address goes first, then the oldest of all. Joined senders are never touched.
        auto oldestUngreeted = [this](const QString &from, int cap) -> KwRpcChannel * {
            // Senders are appended on arrival, so the first match is the oldest. With a cap of 4
            // and four waiting, one is closed, three remain and the newcomer makes four.
            int count = 0;
            KwRpcChannel *oldest = nullptr;
            for (const Sender &s : senders) {
                if (s.greeted || (!from.isEmpty() && s.address != from))
                    continue;
                if (!oldest)
                    oldest = s.channel;
                ++count;
            }
            return count >= cap ? oldest : nullptr;
        };
        while (KwRpcChannel *old = oldestUngreeted(address, qMax(1, c.maxUngreetedPerAddress)))
            senderClosed(old, QStringLiteral("too many connections without hello from one address"));
        while (KwRpcChannel *old = oldestUngreeted(QString(), qMax(1, c.maxUngreeted)))
            senderClosed(old, QStringLiteral("too many connections without hello"));
        KwRpcOptions opt;
        opt.pingIntervalMs = c.keepAliveIntervalMs;
        opt.idleTimeoutMs = c.idleTimeoutMs;
        auto *ch = new KwRpcChannel(sock, opt, ctx);
        Sender s;
        s.channel = ch;
        s.address = address;
        senders.push_back(s);
        // Hello within the deadline, or the connection goes (the timer dies with the channel).
        QTimer::singleShot(qMax(1, c.helloTimeoutMs), ch, [this, ch] {
            // Looked up again because the channel may have left the list while its deletion is
            // still pending.
            if (Sender *s = senderFor(ch); s && !s->greeted)
                senderClosed(ch, QStringLiteral("no hello in time"));
        });
        ch->setMessageHandler([this, ch](const QString &m, const QJsonObject &p, const std::optional<qint64> &id) {
            handle(ch, m, p, id);
        });
        ch->setClosedHandler([this, ch](const QString &reason, bool) { senderClosed(ch, reason); });
        // Comes after both handlers are set, so that no message or close can arrive without one.
        ch->start();
        if (readingPaused)
            ch->setReadingPaused(true);
    }
}

// Ends one connection: takes it off the list, closes the channel, ends its media stream and
// reports the loss. A second call for the same channel finds no entry and returns, so the end is
// reported once.
void KwZyScreenService::Impl::senderClosed(KwRpcChannel *c, const QString &reason)
{
    auto it = std::find_if(senders.begin(), senders.end(), [c](const Sender &s) { return s.channel == c; });
    if (it == senders.end())
        return;
    // Copied and erased before anything is called, so that a callback asking for the connected
    // senders no longer finds this one.
    Sender s = *it;
    senders.erase(it);
    c->setClosedHandler(nullptr);
    c->close(reason);
    // Deletion is deferred because this can run inside a handler called by the channel itself.
    c->deleteLater();
    std::shared_ptr<KwZyStreamEndpoint> ep;
    {
        QMutexLocker l(&mutex);
        ep = endpoint;
    }
    if (ep && !s.token.isEmpty())
        ep->sessionEnded(s.token);
    observe(QStringLiteral("link.closed"), QJsonObject{{"reason", reason}}, s.address);
    // Listeners are told of a connect at hello, so a connection that never got that far must not
    // produce a disconnect; the observer's entry is all it leaves.
    if (!s.greeted)
        return;
    if (s.displaying)
        if (auto *g = dg())
            g->screenServiceDidReceiveStopDisplay(q);
    // The cause is read from the reason text. If the wording for an idle connection changes,
    // timeouts turn into plain disconnects here.
    const bool timeout = reason.contains(QLatin1String("keep-alive"));
    for (auto *l : ls()) {
        if (timeout)
            l->screenServiceDidTimeout(q);
        else
            l->screenServiceDidReceiveDisconnect(q);
    }
}

// Takes a request through its gates in order: hello is open to a new connection, the join exchange
// needs a hello, and the methods after it need a session key. An answer is normally sent before
// the observer and the delegate are called, so the sender does not wait for them.
void KwZyScreenService::Impl::handle(KwRpcChannel *c, const QString &method, const QJsonObject &p,
                                     const std::optional<qint64> &id)
{
    Sender *s = senderFor(c);
    if (!s)
        return;
    KwZyScreenConfig cfg;
    std::shared_ptr<KwZyStreamEndpoint> ep;
    {
        QMutexLocker l(&mutex);
        cfg = config;
        ep = endpoint;
    }
    const QString addr = s->address;
    // A message without an id is a notification and gets no answer, neither a result nor an error.
    auto ok = [&](const QJsonValue &r = QJsonObject()) {
        if (id)
            c->respond(*id, r);
    };
    auto fail = [&](int code, const QString &msg, const QJsonValue &data = {}) {
        if (id)
            c->respondError(*id, code, msg, data);
    };
    if (method == QLatin1String("hello")) {
        if (p.value("protocol").toInt() != kKwProtocolVersion) {
            fail(-32600, QStringLiteral("unsupported protocol version %1: this receiver speaks version %2")
                             .arg(p.value("protocol").toInt())
                             .arg(kKwProtocolVersion));
            return;
        }
        // The cap counts greeted connections. One that says hello again is already among them, so
        // it is not checked a second time and cannot be refused for its own place.
        if (!s->greeted) {
            const auto joined = std::count_if(senders.begin(), senders.end(), [](const Sender &x) { return x.greeted; });
            if (joined >= cfg.maxSenders) {
                fail(6, QStringLiteral("too many senders"));
                c->close(QStringLiteral("too many senders"));
                return;
            }
        }
        s->greeted = true;
        // A second hello starts a new session: the old token's stream ends with it, or it would
        // outlive this connection (only the current token's stream is closed when it goes).
        if (ep && !s->token.isEmpty())
            ep->sessionEnded(s->token);
        // 16 random bytes make 32 hex characters. The sender shows this token on its media
        // connection, where validateStreamSession() looks it up.
        s->token = QString::fromLatin1(KwJoinCode::randomBytes(16).toHex());
        const QString name = cleanText(p.value("hostName"), 128);
        QJsonObject services;
        for (auto it = cfg.identity.services.begin(); it != cfg.identity.services.end(); ++it)
            services.insert(it.key(), it.value().toString());
        ok(QJsonObject{{"protocol", kKwProtocolVersion},
                       {"deviceid", cfg.identity.deviceId},
                       {"name", cfg.identity.name},
                       {"passcode", !cfg.passcode.isEmpty()},
                       {"session", s->token},
                       {"role", 2},
                       {"conferenceVersion", 2},
                       {"split", QJsonObject{{"screenNumber", 0}, {"position", 0}}},
                       {"audioCodecs", QJsonArray::fromStringList(cfg.identity.audioCodecs)},
                       {"services", services}});
        observe(method, QJsonObject{{"hostName", name}}, addr);
        for (auto *l : ls())
            l->screenServiceDidReceiveConnect(q);
        return;
    }
    if (!s->greeted) {
        fail(1, QStringLiteral("hello first"));
        return;
    }
    {
        // The join-code exchange; a wrong code counts for the address and the receiver.
        const qint64 now = clock.elapsed();
        // Set again for each message, so changed limits work without a restart.
        joinLimiter.setPolicy({cfg.maxWrongAttempts, cfg.lockSeconds, cfg.maxLockSeconds});
        auto join = s->join; // the sender may go while its answer is written
        // Methods that are not part of the exchange come back unhandled and go on below. The
        // callback tells the exchange how long this address still has to wait, with nothing above
        // 0 meaning that it may try.
        const auto outcome = join->handle(c, method, p, id, s->token, cfg.passcode, [&] {
            const int wait = joinLimiter.retryAfter(addr, now);
            if (wait > 0)
                observe(QStringLiteral("auth.locked"), QJsonObject{{"retryAfter", wait}}, addr);
            return wait;
        });
        if (outcome.handled) {
            // The sender may have been removed during the exchange, which would leave the old
            // pointer stale.
            s = senderFor(c);
            if (!s)
                return;
            if (outcome.confirmed) {
                s->sessionKey = outcome.sessionKey;
                // An exchange without the code verifies the sender only while no passcode is set.
                // With one set, the sender has its key but display.start still answers with error
                // 2.
                if (outcome.withCode || cfg.passcode.isEmpty())
                    s->verified = true;
                if (outcome.withCode)
                    joinLimiter.rightCode(addr);
                observe(QStringLiteral("auth.verify"), QJsonObject{{"ok", true}, {"code", outcome.withCode}}, addr);
            } else if (outcome.wrongCode && outcome.withCode) {
                // Only a failed exchange that used the code counts towards the lock.
                joinLimiter.wrongCode(addr, now);
                observe(QStringLiteral("auth.verify"), QJsonObject{{"ok", false}, {"code", true}}, addr);
            }
            return;
        }
    }
    // Everything else travels sealed.
    if (s->sessionKey.isEmpty()) {
        fail(KwJoinExchange::kErrorNotExchanged, QStringLiteral("the key exchange comes first"));
        return;
    }
    const bool codeOK = cfg.passcode.isEmpty() || s->verified;
    if (method == QLatin1String("display.start")) {
        if (!codeOK) {
            fail(2, QStringLiteral("join code required"));
            return;
        }
        const QString kind = p.value("kind").toString() == QLatin1String("media") ? QStringLiteral("media")
                                                                                   : QStringLiteral("mirror");
        QString codec = p.value("audioCodec").toString();
        // A missing or unsupported codec falls back to the first one the receiver lists, or to pcm
        // when it lists none. Example: if aac is asked for and the list holds opus and pcm, the
        // answer is opus.
        if (!cfg.identity.audioCodecs.contains(codec))
            codec = cfg.identity.audioCodecs.value(0, QStringLiteral("pcm"));
        s->displaying = true;
        // mediaPort is 0 when no stream endpoint is installed.
        ok(QJsonObject{{"mediaPort", ep ? int(ep->port()) : 0}, {"videoCodec", "h264"}, {"audioCodec", codec}});
        observe(method, QJsonObject{{"kind", kind}, {"audioCodec", codec}}, addr);
        // Only a mirror is announced to the delegate here; a media session reaches it through the
        // media methods.
        if (kind == QLatin1String("mirror"))
            if (auto *g = dg())
                g->screenServiceDidReceiveStream(q);
    } else if (method == QLatin1String("display.stop")) {
        // Remembered so that a repeated stop is answered without telling the delegate twice. The
        // token stays, so the same session can start displaying again.
        const bool was = s->displaying;
        s->displaying = false;
        ok();
        observe(method, {}, addr);
        if (ep)
            ep->sessionEnded(s->token);
        if (was)
            if (auto *g = dg())
                g->screenServiceDidReceiveStopDisplay(q);
    } else if (method == QLatin1String("display.url")) {
        // A web page to show instead of a stream (the service's page shows it).
        if (!codeOK) {
            fail(2, QStringLiteral("join code required"));
            return;
        }
        // A longer address is cut to 4096 characters, and what is left is then checked as a URL.
        const QString url = p.value("url").toString().left(4096);
        if (!isWebURL(url)) {
            fail(-32602, QStringLiteral("only http and https addresses are shown"));
            return;
        }
        ok();
        observe(method, QJsonObject{{"url", url}}, addr);
        if (auto *g = dg())
            g->screenServiceDidReceiveDisplay(q, url);
    } else if (method == QLatin1String("key.send")) {
        // A missing code or one that is not a number reads as -1 and is refused.
        const int code = p.value("code").toInt(-1);
        if (code < 0 || code > 65535) {
            fail(-32602, QStringLiteral("bad key code"));
            return;
        }
        ok();
        observe(method, QJsonObject{{"code", code}}, addr);
    } else if (method == QLatin1String("key.vendor")) {
        // -1 is a valid unit here, so a missing one reads as -2 to be told apart from it.
        const int unit = p.value("unit").toInt(-2);
        if (unit < -1 || unit > 65535) {
            fail(-32602, QStringLiteral("bad vendor key"));
            return;
        }
        ok();
        observe(method, QJsonObject{{"unit", unit}}, addr);
    } else if (method == QLatin1String("image.show")) {
        const QString b64 = p.value("jpeg").toString();
        // The limit is on the Base64 text and is checked before decoding: 8 MiB of text make about
        // 6 MiB of image.
        if (b64.size() > 8 * 1024 * 1024 + 16) {
            fail(-32602, QStringLiteral("image too large"));
            return;
        }
        const QByteArray jpeg = QByteArray::fromBase64(b64.toLatin1());
        // FF D8 are the two bytes every JPEG starts with. The rest of the image is not looked at
        // here, so whoever decodes it must expect broken data.
        if (jpeg.size() < 4 || uchar(jpeg[0]) != 0xFF || uchar(jpeg[1]) != 0xD8) {
            fail(-32602, QStringLiteral("not a JPEG image"));
            return;
        }
        ok();
        // JSON has no type for raw bytes, so the observer gets the Base64 text, with the decoded
        // size beside it.
        observe(method, QJsonObject{{"jpeg", b64}, {"size", int(jpeg.size())}}, addr);
    } else if (method == QLatin1String("hid.enable")) {
        ok();
        observe(method, QJsonObject{{"on", p.value("on").toBool()}}, addr);
    } else if (method == QLatin1String("conference.setHostName")) {
        ok();
        observe(method, QJsonObject{{"name", cleanText(p.value("name"), 128)}}, addr);
    } else if (method == QLatin1String("conference.cancelRequest") || method == QLatin1String("split.disconnectAll")) {
        ok();
        observe(method, {}, addr);
    } else if (method == QLatin1String("split.set")) {
        // Both numbers must be given: a missing one reads as -1 and falls outside the range.
        const int n = p.value("screenNumber").toInt(-1), pos = p.value("position").toInt(-1);
        if (n < 0 || n > 65535 || pos < 0 || pos > 65535) {
            fail(-32602, QStringLiteral("bad split place"));
            return;
        }
        ok();
        observe(method, QJsonObject{{"screenNumber", n}, {"position", pos}}, addr);
    } else if (method.startsWith(QLatin1String("media."))) {
        // Checked once for the whole family and before the name is compared, so an unverified
        // sender gets error 2 even for a media method that does not exist.
        if (!codeOK) {
            fail(2, QStringLiteral("join code required"));
            return;
        }
        auto *g = dg();
        if (method == QLatin1String("media.play")) {
            const QString url = p.value("url").toString().left(4096);
            const QString sub = p.value("subtitle").toString().left(4096);
            // The subtitle may be left out, but one that is given must pass the same test as the
            // address, or nothing is played.
            if (!isWebURL(url) || (!sub.isEmpty() && !isWebURL(sub))) {
                fail(-32602, QStringLiteral("only http and https addresses are played"));
                return;
            }
            ok();
            QJsonObject rec{{"kind", p.value("kind").toString() == QLatin1String("audio") ? "audio" : "video"}, {"url", url}};
            // No subtitle is recorded as null, not as an empty text.
            rec.insert("subtitle", sub.isEmpty() ? QJsonValue() : QJsonValue(sub));
            observe(method, rec, addr);
            if (g)
                g->screenServiceDidReceiveMediaPlay(q, url, QStringLiteral("mediaCallback"));
        } else if (method == QLatin1String("media.stop")) {
            ok(); observe(method, {}, addr);
            if (g) g->screenServiceDidReceiveMediaStop(q);
        } else if (method == QLatin1String("media.pause")) {
            ok(); observe(method, {}, addr);
            if (g) g->screenServiceDidReceiveMediaPause(q);
        } else if (method == QLatin1String("media.resume")) {
            ok(); observe(method, {}, addr);
            if (g) g->screenServiceDidReceiveMediaResume(q);
        } else if (method == QLatin1String("media.volume")) {
            // Only the direction counts: 5 becomes 1 and -3 becomes -1. A missing step reads as 0
            // and raises the volume.
            const int step = p.value("step").toInt() >= 0 ? 1 : -1;
            ok(); observe(method, QJsonObject{{"step", step}}, addr);
            if (g) {
                if (step > 0) g->screenServiceDidReceiveMediaIncreaseVolume(q);
                else g->screenServiceDidReceiveMediaDecreaseVolume(q);
            }
        } else if (method == QLatin1String("media.seek")) {
            // Keeps the position between 0 and ten million seconds: -5 seeks to 0, and so does a
            // missing value.
            const double secs = qBound(0.0, p.value("seconds").toDouble(), 1e7);
            ok(); observe(method, QJsonObject{{"seconds", secs}}, addr);
            if (g) g->screenServiceDidReceiveMediaSeek(q, secs);
        } else {
            fail(-32601, QStringLiteral("method not found"));
        }
    } else if (method == QLatin1String("ota.description")) {
        if (cfg.otaContent.isEmpty()) {
            fail(7, QStringLiteral("no firmware description"));
            return;
        }
        ok(QJsonObject{{"content", cfg.otaContent}});
        observe(method, {}, addr);
    } else if (method == QLatin1String("ota.start")) {
        if (cfg.otaContent.isEmpty()) {
            fail(7, QStringLiteral("no firmware update"));
            return;
        }
        const qint64 total = cfg.otaTotalBytes;
        ok(QJsonObject{{"total", double(total)}});
        observe(method, {}, addr);
        // The timers below belong to ctx and can outlive the channel. This pointer turns null when
        // the channel is deleted, so a late timer does nothing.
        QPointer<KwRpcChannel> ch(c);
        // Gives the progress steps a size when no total is configured: 2048 is reported as 512,
        // 1024, 1536 and 2048 written, at 20, 40, 60 and 80 ms. The total sent along stays as
        // configured.
        const qint64 size = total > 0 ? total : 2048;
        for (int i = 1; i <= 4; ++i) {
            QTimer::singleShot(20 * i, ctx, [ch, total, size, i] {
                if (ch)
                    ch->notify(QStringLiteral("ota.progress"), QJsonObject{{"total", double(total)}, {"written", double(size * i / 4)}});
            });
        }
        // 120 ms is later than the last progress step at 80 ms, so the sender hears of the end
        // after the full count.
        QTimer::singleShot(120, ctx, [ch] {
            if (ch)
                ch->notify(QStringLiteral("ota.done"), QJsonObject{{"ok", true}});
        });
    } else {
        fail(-32601, QStringLiteral("method not found"));
    }
}
