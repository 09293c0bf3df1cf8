/*
 * Asks one address for a receiver by UDP and reports the first usable announcement. start() and
 * stop() only post their socket work; open(), sendProbe(), read() and close() do it on the kit
 * thread. The two sides meet in `stopped` and `found`, guarded by the mutex: whichever of read()
 * and stop() sets `stopped` first decides whether the callback runs. The Impl is shared so that
 * posted work can outlive the ReceiverProbe.
 */
#include "SolvaneUtility/KwReceiverProbe.h"
#include "Beamwright/KwDeviceController.h"
#include "Beamwright/KwRpcChannel.h"
#include "SolvaneUtility/KwUtilityLog.h"
#include <QJsonDocument>
#include <QJsonObject>
#include <QMutex>
#include <QRegularExpression>
#include <QTimer>
#include <QUdpSocket>

namespace solvane {

namespace {
constexpr int kResendMs = 500;
constexpr qint64 kMaxDatagram = 16384;
} // namespace

struct ReceiverProbe::Impl
{
    QHostAddress address;
    quint16 port = 0;
    QString bindAddress;
    QMutex mutex;
    Found found;          // cleared on stop or after the first answer
    bool stopped = false; // no more answers are taken
    // kit thread only
    QUdpSocket *socket = nullptr;

    void open(const std::shared_ptr<Impl> &self);
    void close();
    void sendProbe();
    void read();
};

void ReceiverProbe::Impl::open(const std::shared_ptr<Impl> &self)
{
    {
        QMutexLocker l(&mutex);
        if (stopped)
            return; // stopped before the socket was made
    }
    socket = new QUdpSocket(KwKitThread::context());
    const QHostAddress bindTo = bindAddress.isEmpty() ? QHostAddress(QHostAddress::AnyIPv4) : QHostAddress(bindAddress);
    if (!socket->bind(bindTo, 0))
        qCWarning(lcSolvaneUtility) << "probe socket cannot bind:" << socket->errorString();
    // Weak, so that the socket's connections do not keep the Impl alive.
    std::weak_ptr<Impl> weak = self;
    QObject::connect(socket, &QUdpSocket::readyRead, socket, [weak] {
        if (auto s = weak.lock())
            s->read();
    });
    auto *timer = new QTimer(socket);
    timer->setInterval(kResendMs);
    QObject::connect(timer, &QTimer::timeout, socket, [weak] {
        if (auto s = weak.lock())
            s->sendProbe();
    });
    timer->start();
    sendProbe();
}

void ReceiverProbe::Impl::close()
{
    if (!socket)
        return;
    socket->close();
    // read() gets here from within the socket's own readyRead signal, so deletion has to wait for
    // the event loop. The null pointer makes a late timer tick in sendProbe() do nothing.
    socket->deleteLater();
    socket = nullptr;
}

void ReceiverProbe::Impl::sendProbe()
{
    if (!socket)
        return;
    const QByteArray probe = QJsonDocument(QJsonObject{{"tavlo", 1},
                                                       {"type", "probe"},
                                                       {"sender", KwDeviceController::senderHostName()}})
                                 .toJson(QJsonDocument::Compact);
    // An unreachable address reports an error on the socket; the next round tries again.
    socket->writeDatagram(probe, address, port);
}

void ReceiverProbe::Impl::read()
{
    while (socket && socket->hasPendingDatagrams()) {
        const qint64 pending = socket->pendingDatagramSize();
        // At least one byte, since an empty datagram reports size 0 and still has to be read to
        // leave the queue.
        QByteArray data(int(qBound(qint64(1), pending, qint64(65536))), '\0');
        QHostAddress from;
        quint16 fromPort = 0;
        const qint64 n = socket->readDatagram(data.data(), data.size(), &from, &fromPort);
        if (n <= 0 || n > kMaxDatagram)
            continue;
        data.truncate(int(n));
        bool ok = false;
        // Brings an IPv4-mapped IPv6 sender to plain IPv4, so that it compares equal to the
        // address asked.
        const QHostAddress v4(from.toIPv4Address(&ok));
        if (!ok || v4 != address)
            continue;
        const QJsonDocument doc = QJsonDocument::fromJson(data);
        const QJsonObject o = doc.object();
        if (!doc.isObject() || o.value("tavlo").toInt() != 1 || o.value("type").toString() != QLatin1String("announce"))
            continue;
        const auto record = KwDeviceRecord::fromAnnouncement(o, v4.toString());
        if (!record)
            continue;
        Found f;
        {
            QMutexLocker l(&mutex);
            if (stopped)
                return;
            // Setting the flag and taking `found` in one locked step leaves stop() no gap in
            // between. The callback then runs unlocked, so it may call stop() itself.
            stopped = true;
            f = std::move(found);
            found = nullptr;
        }
        close();
        if (f)
            f(KwPrototypeDevice::make(*record));
        return;
    }
}

std::shared_ptr<ReceiverProbe> ReceiverProbe::start(const QHostAddress &address, quint16 port,
                                                    const QString &bindAddress, Found found)
{
    std::shared_ptr<ReceiverProbe> probe(new ReceiverProbe);
    probe->d = std::make_shared<Impl>();
    probe->d->address = address;
    probe->d->port = port;
    probe->d->bindAddress = bindAddress;
    probe->d->found = std::move(found);
    // The callback may run on the kit thread before the caller has stored the returned pointer.
    // Dropping the last copy of that pointer stops the probe.
    KwKitThread::post([impl = probe->d] { impl->open(impl); });
    return probe;
}

ReceiverProbe::~ReceiverProbe()
{
    stop();
}

void ReceiverProbe::stop()
{
    {
        QMutexLocker l(&d->mutex);
        if (d->stopped)
            return;
        d->stopped = true;
        d->found = nullptr;
    }
    // The socket belongs to the kit thread, so it is closed there.
    KwKitThread::post([impl = d] { impl->close(); });
}

QHostAddress parseIPv4(const QString &text)
{
    static const QRegularExpression re(QStringLiteral("^([0-9]{1,3})\\.([0-9]{1,3})\\.([0-9]{1,3})\\.([0-9]{1,3})$"));
    const auto m = re.match(text.trimmed());
    if (!m.hasMatch())
        return {};
    quint32 value = 0;
    for (int i = 1; i <= 4; ++i) {
        const int part = m.captured(i).toInt();
        // The pattern admits parts up to 999, hence this check. Leading zeros stay decimal: "010"
        // is 10.
        if (part > 255)
            return {};
        value = (value << 8) | quint32(part);
    }
    return QHostAddress(value);
}

bool isUnicastIPv4(const QHostAddress &address)
{
    bool ok = false;
    const quint32 v = address.toIPv4Address(&ok);
    if (!ok || v == 0 || v == 0xffffffffu)
        return false;
    return (v >> 28) != 0xe; // 224.0.0.0/4
}

} // namespace solvane
