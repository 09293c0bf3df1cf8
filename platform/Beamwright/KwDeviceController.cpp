/*
 * Finds receivers on the local network by sending UDP probes and keeps a list of those that
 * answer. Also holds the one current connection. Probes go out on a timer, answers are parsed and
 * filtered through the registrations, and receivers that say goodbye or fall silent are dropped.
 * Connecting opens a control session, wraps it in a transmitter of the registered kind and swaps
 * it in for the old one. Public methods may be called from other threads: they change state under
 * one mutex and post socket work to the kit thread. Delegate, listeners and callbacks are called
 * after the mutex is released.
 */
#include "Beamwright/KwDeviceController.h"
#include "Beamwright/KwControlSession.h"
#include "Beamwright/KwLog.h"
#include "Beamwright/KwRpcChannel.h"
#include "core/UserDefaults.h"
#include <QElapsedTimer>
#include <QHash>
#include <QHostInfo>
#include <QJsonDocument>
#include <QMutex>
#include <QNetworkInterface>
#include <QTimer>
#include <QUdpSocket>
#include <algorithm>
#include <list>

namespace {
// The rule for one device class: which scanner may find it, which devices pass, and which
// transmitter serves it. registerScanner keeps at most one of these per device class.
struct Registration
{
    KwScannerClass scanner;
    // Empty means that each device of the class is accepted.
    KwDevicePredicate predicate;
    KwTransmitterClass transmitter;
    KwDeviceClass deviceClass;
};

// A listed receiver. The device is never altered in place; a changed announcement swaps in a new
// object, so pointers already handed out keep their old contents.
struct Entry
{
    KwDevicePtr device;
    // Milliseconds on Impl::clock, not wall time, so a change of the system clock does not make
    // receivers vanish.
    qint64 lastSeenMs = 0;
};

// Receivers kept at most: announcements of further unknown receivers are ignored (known ones
// still refresh), so a flood of spoofed announcements costs a bounded amount.
constexpr int kMaxDevices = 256;

// The class is part of the key, so "generic/abc" and "screen/abc" are two separate entries.
QString deviceKey(const KwDeviceRecord &r) { return r.deviceClass + QLatin1Char('/') + r.deviceId; }

// Runs while Impl is constructed, so the environment supplies the starting values; a later
// setDiscoverySettings replaces the whole set.
KwDiscoverySettings settingsFromEnvironment()
{
    KwDiscoverySettings s;
    bool ok = false;
    const int port = qEnvironmentVariableIntValue("TAVLO_DISCOVERY_PORT", &ok);
    // An unset variable, a text that is no number, or a value out of range such as 70000 leaves
    // the default port in place.
    if (ok && port > 0 && port < 65536)
        s.port = quint16(port);
    // A comma-separated list; empty items are dropped, so "a,,b" gives two targets. Spaces around
    // a host are trimmed later, in sendProbes.
    const QString targets = qEnvironmentVariable("TAVLO_DISCOVERY_TARGETS");
    if (!targets.isEmpty())
        s.unicastTargets = targets.split(QLatin1Char(','), Qt::SkipEmptyParts);
    if (qEnvironmentVariableIntValue("TAVLO_DISCOVERY_LOOPBACK_ONLY") == 1)
        s.broadcastAllInterfaces = false;
    return s;
}
} // namespace

// State behind the controller. The mutex is not recursive, so code holding it must not call a
// public method that locks it again; the methods here copy what they need, unlock, and then call
// out.
struct KwDeviceController::Impl
{
    KwDeviceController *q = nullptr;
    mutable QMutex mutex;
    KwDiscoverySettings settings = settingsFromEnvironment();
    std::vector<Registration> registrations;
    std::list<Entry> devices;                            // in discovery order
    // Holds iterators into devices. A std::list keeps them valid while other entries come and go,
    // but an entry must be removed from both containers under the same lock.
    QHash<QString, std::list<Entry>::iterator> byKey;    // the same, by class and identity
    // Not owned, and the same holds for the listeners below.
    KwDeviceControllerDelegate *delegate = nullptr;
    std::vector<KwDeviceControllerListener *> listeners;
    ConnectionCallback connectionCallback;
    std::function<void(const core::OptionalError &)> displayStart;
    std::function<void()> displayDisconnect;
    // Changed together with transmitter under one lock, so the two always describe the same
    // receiver. With no receiver, both stand for the offline placeholder.
    KwDevicePtr connected;
    KwDataTransmitterPtr transmitter;
    // Number of the latest connect call; an attempt that finishes with an older number has been
    // overtaken.
    quint64 connectGeneration = 0;
    bool scanning = false;
    // network thread only
    QUdpSocket *socket = nullptr;
    QTimer *probeTimer = nullptr;
    QElapsedTimer clock;

    // Returns a copy, so callers can change the transmitter kind for one use without touching the
    // stored registration.
    std::optional<Registration> registrationFor(KwDeviceClass cls) const
    {
        for (const auto &r : registrations)
            if (r.deviceClass == cls)
                return r;
        return std::nullopt;
    }

    void startOnThread();
    void stopOnThread();
    void sendProbes();
    void readDatagrams();
    void expire();
    void handleAnnouncement(const QJsonObject &o, const QHostAddress &from);
    void handleGoodbye(const QJsonObject &o, const QHostAddress &from);
    void notifyConnected(KwDataTransmitterPtr t, KwDevicePtr device);
    void onLinkLost(const KwDataTransmitterPtr &t);
};

// Allocated once and never deleted, so posted tasks and session handlers that captured the pointer
// stay valid until the process ends.
KwDeviceController &KwDeviceController::sharedDeviceController()
{
    static KwDeviceController *c = new KwDeviceController;
    return *c;
}

KwDeviceController::KwDeviceController() : d(new Impl)
{
    d->q = this;
    // The clock has to run before the first announcement, since ages are differences between its
    // readings.
    d->clock.start();
    // Starting with the placeholder means transmitter() has an object to return before the first
    // connect.
    d->connected = KwDemoDeviceScanner::offlineDevice();
    d->transmitter = std::make_shared<KwDemoDataTransmitter>(d->connected);
}

// A running scan is restarted, because the bind address and timer interval are read only when the
// socket is opened. Stop and start share one posted task; without the stop, startOnThread would
// find the old socket and return.
void KwDeviceController::setDiscoverySettings(const KwDiscoverySettings &s)
{
    bool restart;
    {
        QMutexLocker l(&d->mutex);
        d->settings = s;
        restart = d->scanning;
    }
    if (restart)
        KwKitThread::post([this] {
            d->stopOnThread();
            d->startOnThread();
        });
}

KwDiscoverySettings KwDeviceController::discoverySettings() const
{
    QMutexLocker l(&d->mutex);
    return d->settings;
}

// Registering a class again replaces its earlier rule. Receivers already listed are not tested
// here: if a new predicate rejects one, its announcements no longer refresh it and it ages out
// while scanning goes on.
void KwDeviceController::registerScanner(KwScannerClass scanner, KwDevicePredicate predicate,
                                         KwTransmitterClass transmitter, KwDeviceClass forDeviceClass)
{
    QMutexLocker l(&d->mutex);
    auto &r = d->registrations;
    r.erase(std::remove_if(r.begin(), r.end(), [&](const Registration &x) { return x.deviceClass == forDeviceClass; }),
            r.end());
    r.push_back({scanner, std::move(predicate), transmitter, forDeviceClass});
}

void KwDeviceController::registerScanner(KwScannerClass scanner, KwTransmitterClass transmitter,
                                         KwDeviceClass forDeviceClass)
{
    registerScanner(scanner, nullptr, transmitter, forDeviceClass);
}

// Announcements are ignored from here on, while the receivers already listed stay until they
// expire or say goodbye.
void KwDeviceController::unregisterAllScannerForAllDevices()
{
    QMutexLocker l(&d->mutex);
    d->registrations.clear();
}

void KwDeviceController::startScan()
{
    {
        QMutexLocker l(&d->mutex);
        if (d->scanning)
            return;
        // Set before posting, because startOnThread does nothing unless the flag is still set when
        // it runs.
        d->scanning = true;
    }
    KwKitThread::post([this] { d->startOnThread(); });
}

// Leaves the list of receivers as it is. Expiry runs on the probe timer, so entries do not age out
// while no scan is running.
void KwDeviceController::stopScan()
{
    {
        QMutexLocker l(&d->mutex);
        if (!d->scanning)
            return;
        d->scanning = false;
    }
    KwKitThread::post([this] { d->stopOnThread(); });
}

// Tells whether a scan is wanted; the socket itself opens or closes slightly later on the kit
// thread.
bool KwDeviceController::isScanning() const
{
    QMutexLocker l(&d->mutex);
    return d->scanning;
}

void KwDeviceController::Impl::startOnThread()
{
    if (socket)
        return;
    KwDiscoverySettings s;
    {
        QMutexLocker l(&mutex);
        // stopScan may have cleared the flag since this task was posted. A restart from
        // setDiscoverySettings can be queued behind the stop, and without this check it would
        // reopen the socket with no scan wanted.
        if (!scanning)
            return;
        s = settings;
    }
    socket = new QUdpSocket(KwKitThread::context());
    // An empty bind address means any IPv4 interface. Port 0 lets the system pick a free port, and
    // the same socket sends the probes and reads the answers.
    const QHostAddress bindAddr = s.bindAddress.isEmpty() ? QHostAddress(QHostAddress::AnyIPv4) : QHostAddress(s.bindAddress);
    if (!socket->bind(bindAddr, 0)) {
        qCWarning(lcBeamwright) << "discovery socket cannot bind:" << socket->errorString();
    }
    QObject::connect(socket, &QUdpSocket::readyRead, socket, [this] { readDatagrams(); });
    probeTimer = new QTimer(socket);
    // At least 50 ms between probes: a setting of 10 becomes 50, and 0 does not turn into a busy
    // loop.
    probeTimer->setInterval(qMax(50, s.probeIntervalMs));
    QObject::connect(probeTimer, &QTimer::timeout, socket, [this] {
        sendProbes();
        expire();
    });
    probeTimer->start();
    // Probes at once instead of waiting one interval. expire is left to the timer, so entries kept
    // from an earlier scan get an interval to answer before they can be dropped.
    sendProbes();
}

void KwDeviceController::Impl::stopOnThread()
{
    if (!socket)
        return;
    socket->close();
    // The timer is a child of the socket and is deleted with it, so clearing its pointer is
    // enough. Both pointers are cleared now, so that startOnThread can build a new pair before the
    // deletion happens.
    socket->deleteLater();
    socket = nullptr;
    probeTimer = nullptr;
}

void KwDeviceController::Impl::sendProbes()
{
    if (!socket)
        return;
    KwDiscoverySettings s;
    QString vendor;
    {
        QMutexLocker l(&mutex);
        s = settings;
    }
    QList<QPair<QHostAddress, quint16>> targets;
    // Skips null addresses and repeats, so two interfaces on the same subnet lead to one probe for
    // their shared broadcast address.
    auto add = [&](const QHostAddress &a, quint16 port) {
        if (a.isNull())
            return;
        for (const auto &t : targets)
            if (t.first == a && t.second == port)
                return;
        targets.append({a, port});
    };
    if (s.broadcastAllInterfaces) {
        for (const QNetworkInterface &ifc : QNetworkInterface::allInterfaces()) {
            if (!(ifc.flags() & QNetworkInterface::IsUp) || !(ifc.flags() & QNetworkInterface::CanBroadcast))
                continue;
            for (const QNetworkAddressEntry &e : ifc.addressEntries())
                if (e.ip().protocol() == QAbstractSocket::IPv4Protocol && !e.broadcast().isNull())
                    add(e.broadcast(), s.port);
        }
    }
    // Added by hand because the loopback interface usually does not offer broadcast and would be
    // skipped by the loop above. It lets receivers on this machine be found.
    if (s.broadcastAllInterfaces || s.broadcastLoopback)
        add(QHostAddress(QStringLiteral("127.255.255.255")), s.port);
    for (const QString &t : s.unicastTargets) {
        const QString host = t.section(QLatin1Char(':'), 0, 0).trimmed();
        // A target ending in ":7000" is probed on port 7000, one without a colon on the configured
        // port. A port text such as ":abc" reads as 0 and the target is skipped.
        const int port = t.contains(QLatin1Char(':')) ? t.section(QLatin1Char(':'), 1, 1).toInt() : s.port;
        QHostAddress a(host);
        // The host must be a literal IPv4 address. Names are not looked up, so a host name gives
        // no valid address and is left out.
        if (a.protocol() == QAbstractSocket::IPv4Protocol && port > 0 && port < 65536)
            add(a, quint16(port));
    }
    const QByteArray probe = QJsonDocument(QJsonObject{{"tavlo", 1}, {"type", "probe"}, {"sender", senderHostName()}})
                                 .toJson(QJsonDocument::Compact);
    for (const auto &t : targets)
        socket->writeDatagram(probe, t.first, t.second);
}

void KwDeviceController::Impl::readDatagrams()
{
    // The socket is tested on each pass because stopOnThread sets it to null.
    while (socket && socket->hasPendingDatagrams()) {
        QHostAddress from;
        quint16 port = 0;
        const qint64 pending = socket->pendingDatagramSize();
        // The buffer has at least one byte, so that an empty datagram is still taken off the
        // queue; its read length of 0 then drops it below.
        QByteArray data(int(qBound<qint64>(qint64(1), pending, qint64(65536))), '\0');
        const qint64 n = socket->readDatagram(data.data(), data.size(), &from, &port);
        // Anything above 16384 bytes is dropped before JSON parsing: a datagram of 20000 bytes is
        // read and discarded.
        if (n <= 0 || n > 16384)
            continue;
        data.truncate(int(n));
        const QJsonDocument doc = QJsonDocument::fromJson(data);
        if (!doc.isObject() || doc.object().value("tavlo").toInt() != 1)
            continue;
        bool ok = false;
        // Brings an IPv4-mapped IPv6 sender to plain IPv4 form, so that the address text stored
        // from an announcement matches the one compared in handleGoodbye. Other IPv6 senders are
        // ignored.
        const QHostAddress v4(from.toIPv4Address(&ok));
        if (!ok)
            continue;
        const QString type = doc.object().value("type").toString();
        if (type == QLatin1String("announce"))
            handleAnnouncement(doc.object(), v4);
        else if (type == QLatin1String("goodbye"))
            handleGoodbye(doc.object(), v4);
    }
}

// Adds a new receiver or refreshes a known one, and tells the delegate when it is new or when its
// name or address changed.
void KwDeviceController::Impl::handleAnnouncement(const QJsonObject &o, const QHostAddress &from)
{
    auto record = KwDeviceRecord::fromAnnouncement(o, from.toString());
    if (!record)
        return;
    KwDevicePtr device = KwPrototypeDevice::make(*record);
    const KwDeviceClass cls = record->deviceClass == QLatin1String("screen") ? KwDeviceClass::KwScreenDevice
                                                                               : KwDeviceClass::KwGenericDevice;
    KwDeviceControllerDelegate *dg = nullptr;
    bool report = false;
    {
        QMutexLocker l(&mutex);
        // A datagram may still be read after stopScan has cleared the flag but before the socket
        // is closed.
        if (!scanning)
            return;
        auto reg = registrationFor(cls);
        // The generic scanner finds computer receivers too.
        if (!reg && cls == KwDeviceClass::KwScreenDevice) {
            reg = registrationFor(KwDeviceClass::KwGenericDevice);
            if (reg)
                reg->transmitter = KwTransmitterClass::KwScreenDataTransmitter;
        }
        if (!reg || reg->scanner != KwScannerClass::KwGenericDeviceScanner)
            return;
        // Runs with the mutex held, so a predicate must not call controller methods that lock it.
        if (reg->predicate && !reg->predicate(*device))
            return;
        const qint64 now = clock.elapsed();
        const auto found = byKey.constFind(deviceKey(*record));
        if (found == byKey.cend()) {
            if (int(devices.size()) >= kMaxDevices)
                return;
            devices.push_back({device, now});
            byKey.insert(deviceKey(*record), std::prev(devices.end()));
            report = true;
        } else {
            const auto it = found.value();
            const KwDeviceRecord &old = it->device->record();
            report = old.name != record->name || old.ipAddress != record->ipAddress;
            // New services or srcvers replace the stored device quietly. If only srcvers differs,
            // discoveredDevices returns the new object but foundNewDevice is not called.
            if (report || old.services != record->services || old.srcvers != record->srcvers)
                it->device = device;
            // Must be updated for unchanged announcements too, since this is what keeps a steady
            // receiver from expiring.
            it->lastSeenMs = now;
            if (!report)
                return;
        }
        dg = delegate;
    }
    if (report) {
        KwLog::log(QStringLiteral("found receiver %1 at %2").arg(device->displayName(), device->ipAddress()));
        if (dg)
            dg->foundNewDevice(q, device);
    }
}

void KwDeviceController::Impl::handleGoodbye(const QJsonObject &o, const QHostAddress &from)
{
    const QString id = o.value("deviceid").toString();
    KwDevicePtr gone;
    KwDeviceControllerDelegate *dg;
    {
        QMutexLocker l(&mutex);
        std::list<Entry>::iterator it = devices.end();
        for (const QString &cls : {QStringLiteral("generic"), QStringLiteral("screen")}) {
            const auto found = byKey.constFind(cls + QLatin1Char('/') + id);
            // The goodbye must come from the address the receiver is listed under; otherwise one
            // host could remove another's entry by sending its id.
            if (found != byKey.cend() && found.value()->device->ipAddress() == from.toString())
                it = found.value();
        }
        if (it == devices.end())
            return;
        gone = it->device;
        byKey.remove(deviceKey(gone->record()));
        devices.erase(it);
        dg = delegate;
    }
    if (dg)
        dg->deviceDisappeared(q, gone);
}

// Drops receivers that have been silent for too long. Like handleGoodbye it changes only the list:
// a connected receiver stays connected, since its link is watched through the control session.
void KwDeviceController::Impl::expire()
{
    std::vector<KwDevicePtr> gone;
    KwDeviceControllerDelegate *dg;
    {
        QMutexLocker l(&mutex);
        const qint64 now = clock.elapsed();
        const int limit = settings.vanishAfterMs;
        for (auto it = devices.begin(); it != devices.end();) {
            // With a limit of 5000, a receiver last seen at 10000 is kept at 15000 and dropped by
            // the first check after that.
            if (now - it->lastSeenMs > limit) {
                gone.push_back(it->device);
                byKey.remove(deviceKey(it->device->record()));
                it = devices.erase(it);
            } else {
                ++it;
            }
        }
        dg = delegate;
    }
    // The delegate is told after the loop and outside the lock, so it can ask for
    // discoveredDevices and already finds the list without these receivers.
    for (auto &g : gone) {
        KwLog::log(QStringLiteral("receiver %1 disappeared").arg(g->displayName()));
        if (dg)
            dg->deviceDisappeared(q, g);
    }
}

QList<KwDevicePtr> KwDeviceController::discoveredDevices() const
{
    QMutexLocker l(&d->mutex);
    QList<KwDevicePtr> out;
    for (const auto &e : d->devices)
        out << e.device;
    return out;
}

void KwDeviceController::setDelegate(KwDeviceControllerDelegate *delegate)
{
    QMutexLocker l(&d->mutex);
    d->delegate = delegate;
}

KwDeviceControllerDelegate *KwDeviceController::delegate() const
{
    QMutexLocker l(&d->mutex);
    return d->delegate;
}

void KwDeviceController::addDeviceEventListener(KwDeviceControllerListener *listener)
{
    if (!listener)
        return;
    QMutexLocker l(&d->mutex);
    // A listener added twice is stored once, so it is called once per change and a single remove
    // is enough.
    if (std::find(d->listeners.begin(), d->listeners.end(), listener) == d->listeners.end())
        d->listeners.push_back(listener);
}

void KwDeviceController::removeDeviceEventListener(KwDeviceControllerListener *listener)
{
    QMutexLocker l(&d->mutex);
    d->listeners.erase(std::remove(d->listeners.begin(), d->listeners.end(), listener), d->listeners.end());
}

// connect copies the callback when it is called, so a new callback applies to later attempts and
// not to one already under way.
void KwDeviceController::setConnectionCallback(ConnectionCallback callback)
{
    QMutexLocker l(&d->mutex);
    d->connectionCallback = std::move(callback);
}

KwDevicePtr KwDeviceController::connectedDevice() const
{
    QMutexLocker l(&d->mutex);
    return d->connected;
}

bool KwDeviceController::isDeviceConnected() const
{
    QMutexLocker l(&d->mutex);
    // Demo devices, including the offline placeholder, do not count as a connection.
    return d->connected && !d->connected->isDemoDevice();
}

KwDataTransmitterPtr KwDeviceController::transmitter() const
{
    QMutexLocker l(&d->mutex);
    return d->transmitter;
}

void KwDeviceController::Impl::notifyConnected(KwDataTransmitterPtr t, KwDevicePtr device)
{
    std::vector<KwDeviceControllerListener *> ls;
    {
        QMutexLocker l(&mutex);
        // Iterates over a copy, so that a listener may add or remove listeners from its callback;
        // such changes count from the next notification.
        ls = listeners;
    }
    for (auto *l : ls)
        l->connectedDeviceDidChange(q, t, device);
}

// Falls back to the placeholder, but only if the lost link belongs to the current transmitter. A
// late loss on an already replaced link must not disturb its successor.
void KwDeviceController::Impl::onLinkLost(const KwDataTransmitterPtr &t)
{
    QMutexLocker l(&mutex);
    if (transmitter != t)
        return;
    connected = KwDemoDeviceScanner::offlineDevice();
    transmitter = std::make_shared<KwDemoDataTransmitter>(connected);
}

// Returns before the connection is made; the result comes through the connection callback. A null
// device is ignored without an answer.
void KwDeviceController::connect(KwDevicePtr device)
{
    if (!device)
        return;
    ConnectionCallback cb;
    std::optional<Registration> reg;
    quint64 generation;
    {
        QMutexLocker l(&d->mutex);
        cb = d->connectionCallback;
        // Demo connections and refused ones take a number too, so choosing the placeholder also
        // overtakes a session that is still opening.
        generation = ++d->connectGeneration;
        const KwDeviceClass cls = device->isDemoDevice() ? KwDeviceClass::KwDemoDevice
                                  : dynamic_cast<KwScreenDevice *>(device.get()) ? KwDeviceClass::KwScreenDevice
                                                                               : KwDeviceClass::KwGenericDevice;
        reg = d->registrationFor(cls);
        if (!reg && cls == KwDeviceClass::KwScreenDevice) {
            reg = d->registrationFor(KwDeviceClass::KwGenericDevice);
            if (reg)
                reg->transmitter = KwTransmitterClass::KwScreenDataTransmitter;
        }
    }
    // Shared by the copies of answer, so that this attempt reports at most one result even if the
    // session's completion runs more than once.
    auto once = std::make_shared<std::atomic<bool>>(false);
    auto answer = [cb, once](KwDevicePtr dev, const core::OptionalError &e) {
        if (once->exchange(true))
            return;
        if (cb)
            cb(dev, e);
    };
    // Handled before the registration check, so going back to the placeholder works even when
    // nothing is registered.
    if (device->isDemoDevice()) {
        KwKitThread::post([this, device, answer] {
            auto t = std::make_shared<KwDemoDataTransmitter>(device);
            KwDataTransmitterPtr old;
            {
                QMutexLocker l(&d->mutex);
                old = d->transmitter;
                d->connected = device;
                d->transmitter = t;
            }
            // The placeholder stands for "no receiver": the previous receiver's link goes.
            if (old)
                old->closeReplacedLink(QStringLiteral("disconnected"));
            d->notifyConnected(t, device);
            answer(device, std::nullopt);
        });
        return;
    }
    if (!reg) {
        KwKitThread::post([device, answer] {
            answer(device, core::Error(kKwDeviceControllerErrorDomain, kKwErrorRefused,
                                       QStringLiteral("No transmitter is registered for this receiver")));
        });
        return;
    }
    const KwTransmitterClass tclass = reg->transmitter;
    KwControlSession::open(device, senderHostName(), [this, device, answer, tclass, generation](
                                                         std::shared_ptr<KwControlSession> session,
                                                         const core::OptionalError &err) {
        if (err) {
            KwLog::log(QStringLiteral("connection to %1 failed: %2").arg(device->ipAddress(), err->description));
            answer(device, err);
            return;
        }
        {
            QMutexLocker l(&d->mutex);
            // If connect(A) took number 1 and connect(B) number 2, A's session finds 1 against 2
            // when it opens, is closed, and its caller gets a cancelled error. Without this, a
            // slow A would displace the newer B.
            if (generation != d->connectGeneration) {
                l.unlock();
                session->close(QStringLiteral("superseded"));
                answer(device, core::Error(kKwDeviceControllerErrorDomain, kKwErrorUserCancelled,
                                           QStringLiteral("A newer connection replaced this one")));
                return;
            }
        }
        // The hello answer may carry a fresher service dictionary than the announcement.
        KwDeviceRecord rec = device->record();
        const QJsonObject hello = session->helloResult();
        // Without a services object the announced services stay; an empty object replaces them
        // with none.
        if (hello.value("services").isObject()) {
            QVariantMap services;
            const QJsonObject so = hello.value("services").toObject();
            // Limits what a peer can make us store: up to 256 entries, keys cut to 128 characters
            // and values to 1024. Values that are not strings are skipped and do not use up the
            // 256.
            for (auto it = so.begin(); it != so.end() && services.size() < 256; ++it)
                if (it.value().isString())
                    services.insert(it.key().left(128), it.value().toString().left(1024));
            rec.services = services;
        }
        // Devices are immutable, so the fresher services need a new object. It keeps the class and
        // id and therefore still equals the listed device.
        KwDevicePtr live = KwPrototypeDevice::make(rec);
        KwDataTransmitterPtr t;
        switch (tclass) {
        case KwTransmitterClass::KwScreenDataTransmitter: t = std::make_shared<KwScreenDataTransmitter>(live); break;
        case KwTransmitterClass::KwDemoDataTransmitter: t = std::make_shared<KwDemoDataTransmitter>(live); break;
        default: t = std::make_shared<KwGenericDeviceDataTransmitter>(live); break;
        }
        t->moveToThread(KwKitThread::context()->thread());
        t->attachSession(session);
        // The handler holds the transmitter weakly so that it does not keep a replaced one alive;
        // once that is gone there is nothing left to update.
        std::weak_ptr<KwDataTransmitter> weak = t;
        session->channel()->setClosedHandler([this, weak](const QString &reason, bool byPeer) {
            KwLog::log(QStringLiteral("control link closed: %1").arg(reason));
            auto strong = weak.lock();
            // Only a close by the peer counts as a lost link. When this side closes it, the code
            // doing so sets the new state itself.
            if (!strong || !byPeer)
                return;
            // State goes first, so code reacting to handleLinkLost already sees the placeholder as
            // the connected device.
            d->onLinkLost(strong);
            strong->handleLinkLost();
        });
        KwDataTransmitterPtr old;
        {
            QMutexLocker l(&d->mutex);
            // The new pair is in place before the old link is closed, so a loss reported by the
            // old transmitter no longer matches in onLinkLost.
            old = d->transmitter;
            d->connected = live;
            d->transmitter = t;
        }
        if (old)
            old->closeReplacedLink(QStringLiteral("another receiver was chosen"));
        KwLog::log(QStringLiteral("connected to %1").arg(live->displayName()));
        d->notifyConnected(t, live);
        answer(live, std::nullopt);
    });
}

void KwDeviceController::setWifiDisplayStartCallback(std::function<void(const core::OptionalError &)> callback)
{
    QMutexLocker l(&d->mutex);
    d->displayStart = std::move(callback);
}

void KwDeviceController::setWifiDisplayDisconnectCallback(std::function<void()> callback)
{
    QMutexLocker l(&d->mutex);
    d->displayDisconnect = std::move(callback);
}

void KwDeviceController::startWifiDisplay(std::shared_ptr<PasscodeProtocol> prompt)
{
    KwDataTransmitterPtr t;
    std::function<void(const core::OptionalError &)> start;
    {
        QMutexLocker l(&d->mutex);
        t = d->transmitter;
        start = d->displayStart;
    }
    // Looks up the callback when the display ends, so one set after the start is still used. The
    // start callback, by contrast, is fixed at the call.
    auto disconnect = [this] {
        std::function<void()> cb;
        {
            QMutexLocker l(&d->mutex);
            cb = d->displayDisconnect;
        }
        if (cb)
            cb();
    };
    if (!t) {
        if (start)
            start(core::Error(kKwGenericDeviceDataTransmitterErrorDomain, kKwErrorDeviceNotConnected,
                              QStringLiteral("No receiver is connected")));
        return;
    }
    t->startWifiDisplay(std::move(prompt), start, disconnect);
}

void KwDeviceController::stopWifiDisplay()
{
    if (auto t = transmitter())
        t->stopWifiDisplay();
}

// The name shown to receivers, in probes and when a session opens. A stored preference wins over
// the machine's own name; both are cut to 128 characters.
QString KwDeviceController::senderHostName()
{
    const QString stored = core::UserDefaults::standard().stringForKey(kTavloPreferenceHostName);
    if (!stored.isEmpty())
        return stored.left(128);
    return QHostInfo::localHostName().left(128);
}

// Returns to the state without receivers, registrations or callbacks, but keeps the discovery
// settings. The old session is closed after the lock is released.
void KwDeviceController::resetForTesting()
{
    stopScan();
    KwDataTransmitterPtr old;
    {
        QMutexLocker l(&d->mutex);
        d->devices.clear();
        d->byKey.clear();
        d->registrations.clear();
        d->delegate = nullptr;
        d->listeners.clear();
        d->connectionCallback = nullptr;
        d->displayStart = nullptr;
        d->displayDisconnect = nullptr;
        old = d->transmitter;
        d->connected = KwDemoDeviceScanner::offlineDevice();
        d->transmitter = std::make_shared<KwDemoDataTransmitter>(d->connected);
    }
    if (old && old->session())
        old->session()->close(QStringLiteral("reset"));
}

// ---- scanners ----

KwDevicePredicate KwGenericDeviceScanner::tavloSummitPredicate()
{
    return tavloSummitPredicate(KwPrototypeDevice::vendorStringFromPlist());
}

// The vendor is compared without regard to case, so "Tavlo" matches "tavlo", and the record must
// also have lineTavlo set.
KwDevicePredicate KwGenericDeviceScanner::tavloSummitPredicate(const QString &vendor)
{
    return [vendor](const KwPrototypeDevice &d) {
        return d.record().vendor.compare(vendor, Qt::CaseInsensitive) == 0 && d.isTavloDevice();
    };
}

// Built on first use and shared from then on, so callers get the same object each time.
KwDevicePtr KwDemoDeviceScanner::offlineDevice()
{
    static KwDevicePtr device = [] {
        KwDeviceRecord r;
        r.deviceClass = QStringLiteral("demo");
        r.deviceId = QStringLiteral("offline");
        r.offline = true;
        // The record's default is true; turning it off makes isTavloDevice false, so
        // tavloSummitPredicate rejects the placeholder.
        r.lineTavlo = false;
        return KwPrototypeDevice::make(r);
    }();
    return device;
}

KwDevicePredicate KwDemoDeviceScanner::demoDeviceOnlyPredicate()
{
    return [](const KwPrototypeDevice &d) { return d.isDemoDevice(); };
}

// ---- remote host ----

void KwRemoteHost::validatePasscode(std::shared_ptr<PasscodeProtocol> prompt, std::function<void()> success) const
{
    auto &c = KwDeviceController::sharedDeviceController();
    auto t = c.transmitter();
    auto dev = c.connectedDevice();
    // Matched by address because this class keeps no device id. If another receiver or a demo
    // device is connected there is no code to check, and success runs right away.
    if (!t || !dev || dev->ipAddress() != m_address || dev->isDemoDevice()) {
        if (success)
            success();
        return;
    }
    t->validatePasscode(std::move(prompt), std::move(success));
}
