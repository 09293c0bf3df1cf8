/*
 * Starts receiver programs as child processes and talks to them through files and a local socket.
 * start() writes a configuration file, launches the program and reads its standard output until a
 * ready line brings the ports; only then does the receiver join the list, and its position there
 * is the index the other methods take. Events come back through the record file, which is read
 * afresh on each query, while commands go over a new socket connection each time. Entries stay in
 * the list after a receiver ends, so indexes remain valid and its record can still be read.
 */
#include "ZyScreenService/testing/ReceiverFixture.h"
#ifdef Q_OS_LINUX
#include <csignal>
#include <sys/prctl.h>
#endif
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QLocalSocket>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QThread>
#include <QUdpSocket>
#include <vector>

namespace {
struct Receiver
{
    std::unique_ptr<QProcess> process;
    QString address, recordPath, controlPath, deviceId;
    quint16 controlPort = 0, webPort = 0;
    QByteArray stderrText;
};
} // namespace

struct ReceiverFixture::Impl
{
    quint16 port = 0;
    // Holds each receiver's configuration, record and control socket paths. Declared before the
    // receivers and so destroyed after them: the directory is removed once their process objects
    // are gone.
    QTemporaryDir dir{QDir::tempPath() + QStringLiteral("/tavlo-rx-XXXXXX")};
    std::vector<Receiver> receivers;
    QString error;
};

static quint16 freeUdpPort()
{
    for (int i = 0; i < 200; ++i) {
        // Candidates run from 20000 to 59999. A port counts as free only if both the loopback
        // address and the loopback broadcast address accept it; the two probing sockets close on
        // return, which releases it for the receivers. After 200 misses the answer is 0.
        const quint16 p = quint16(20000 + QRandomGenerator::global()->bounded(40000));
        QUdpSocket a, b;
        if (a.bind(QHostAddress(QStringLiteral("127.0.0.1")), p) && b.bind(QHostAddress(QStringLiteral("127.255.255.255")), p,
                                                                            QAbstractSocket::ShareAddress | QAbstractSocket::ReuseAddressHint))
            return p;
    }
    return 0;
}

ReceiverFixture::ReceiverFixture(quint16 discoveryPort) : d(new Impl)
{
    d->port = discoveryPort ? discoveryPort : freeUdpPort();
}

ReceiverFixture::~ReceiverFixture()
{
    for (int i = 0; i < int(d->receivers.size()); ++i) {
        if (isRunning(i)) {
            // Asks politely first and kills only after 3 s. Receivers are ended one after another,
            // so several stuck ones add up their waits.
            d->receivers[i].process->terminate();
            if (!d->receivers[i].process->waitForFinished(3000))
                kill(i);
        }
    }
}

quint16 ReceiverFixture::discoveryPort() const { return d->port; }
int ReceiverFixture::count() const { return int(d->receivers.size()); }
QString ReceiverFixture::lastError() const { return d->error; }

QString ReceiverFixture::programPath()
{
    QString dir = qEnvironmentVariable("TAVLO_BIN_DIR");
    if (dir.isEmpty())
        dir = QCoreApplication::applicationDirPath();
    return QDir(dir).filePath(QStringLiteral("tavlo-receiver"));
}

int ReceiverFixture::start(const QJsonObject &config, int timeoutMs)
{
    // The index is the list's size before the receiver is added. A failed start adds nothing, so
    // the next attempt gets the same index, default address and file names.
    const int index = int(d->receivers.size());
    QJsonObject c = config;
    if (!c.contains("bindAddress"))
        c["bindAddress"] = QStringLiteral("127.0.0.%1").arg(2 + index);
    // Checked after the default is filled in, so it covers a caller's address too. Text that does
    // not parse as an IP address gives a null address, which is not loopback and is refused as
    // well.
    if (!QHostAddress(c.value("bindAddress").toString()).isLoopback()) {
        d->error = QStringLiteral("receivers only bind loopback addresses");
        return -1;
    }
    if (!c.contains("discoveryPort"))
        c["discoveryPort"] = d->port;
    // Index and port together, for example "rx0-23456", keep the ids apart within a fixture and
    // between fixtures on different ports.
    if (!c.contains("deviceid"))
        c["deviceid"] = QStringLiteral("rx%1-%2").arg(index).arg(d->port);
    Receiver r;
    r.address = c.value("bindAddress").toString();
    r.deviceId = c.value("deviceid").toString();
    const QString base = d->dir.filePath(QStringLiteral("rx%1").arg(index));
    r.recordPath = base + QStringLiteral(".jsonl");
    r.controlPath = base + QStringLiteral(".sock");
    QFile cf(base + QStringLiteral(".json"));
    if (!cf.open(QIODevice::WriteOnly)) {
        d->error = QStringLiteral("cannot write the configuration");
        return -1;
    }
    cf.write(QJsonDocument(c).toJson());
    // Closing flushes the file, so the program finds the whole configuration when it starts.
    cf.close();
    r.process = std::make_unique<QProcess>();
    r.process->setProgram(programPath());
    r.process->setArguments({QStringLiteral("--config"), cf.fileName(), QStringLiteral("--record"), r.recordPath,
                             QStringLiteral("--control"), r.controlPath});
#ifdef Q_OS_LINUX
    // A test that crashes takes its receivers with it: none is left holding its ports.
    r.process->setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
#endif
    r.process->start();
    if (!r.process->waitForStarted(timeoutMs)) {
        d->error = QStringLiteral("cannot start %1: %2").arg(programPath(), r.process->errorString());
        return -1;
    }
    // Starts counting only after the launch, which had its own timeoutMs: start() can take about
    // twice that.
    QDeadlineTimer deadline(timeoutMs);
    QByteArray out;
    while (!deadline.hasExpired()) {
        // Short waits let the loop notice an early exit or the deadline. Output may arrive in
        // pieces, so it is collected until a newline completes a line; a complete line that does
        // not say ready is dropped and the loop goes on.
        r.process->waitForReadyRead(50);
        out += r.process->readAllStandardOutput();
        r.stderrText += r.process->readAllStandardError();
        const int nl = out.indexOf('\n');
        if (nl >= 0) {
            const QJsonObject ready = QJsonDocument::fromJson(out.left(nl)).object();
            if (ready.value("ready").toBool()) {
                r.controlPort = quint16(ready.value("controlPort").toInt());
                r.webPort = quint16(ready.value("webPort").toInt());
                d->receivers.push_back(std::move(r));
                return index;
            }
            out.remove(0, nl + 1);
        }
        if (r.process->state() == QProcess::NotRunning)
            break;
    }
    r.stderrText += r.process->readAllStandardError();
    d->error = QStringLiteral("receiver did not become ready: %1").arg(QString::fromUtf8(r.stderrText));
    r.process->kill();
    r.process->waitForFinished(2000);
    return -1;
}

bool ReceiverFixture::stop(int index, int timeoutMs)
{
    // An unknown index or a process that has already ended counts as stopped.
    if (!isRunning(index))
        return true;
    // The answer is ignored on purpose: what counts is whether the process ends, and terminate()
    // follows if it does not. Each wait gets the full timeoutMs again, so a stuck receiver can
    // hold the call for several times that.
    command(index, QJsonObject{{"cmd", "stop"}}, timeoutMs);
    auto &p = d->receivers[size_t(index)].process;
    if (!p->waitForFinished(timeoutMs)) {
        p->terminate();
        return p->waitForFinished(timeoutMs);
    }
    return true;
}

void ReceiverFixture::kill(int index)
{
    if (!isRunning(index))
        return;
    d->receivers[size_t(index)].process->kill();
    d->receivers[size_t(index)].process->waitForFinished(3000);
}

// The range check comes first, so callers may pass the -1 of a failed start. A process that ended
// by itself shows as such once Qt has noticed, through the event loop or one of the waitFor calls.
bool ReceiverFixture::isRunning(int index) const
{
    return index >= 0 && index < count() && d->receivers[size_t(index)].process->state() != QProcess::NotRunning;
}

QString ReceiverFixture::address(int index) const { return index >= 0 && index < count() ? d->receivers[size_t(index)].address : QString(); }
QString ReceiverFixture::controlSocketPath(int index) const
{
    return index >= 0 && index < count() ? d->receivers[size_t(index)].controlPath : QString();
}

quint16 ReceiverFixture::controlPort(int index) const { return index >= 0 && index < count() ? d->receivers[size_t(index)].controlPort : 0; }
quint16 ReceiverFixture::webPort(int index) const { return index >= 0 && index < count() ? d->receivers[size_t(index)].webPort : 0; }
QString ReceiverFixture::deviceId(int index) const { return index >= 0 && index < count() ? d->receivers[size_t(index)].deviceId : QString(); }

QUrl ReceiverFixture::webRoot(int index) const
{
    QUrl u;
    u.setScheme(QStringLiteral("http"));
    u.setHost(address(index));
    u.setPort(webPort(index));
    return u;
}

QList<QJsonObject> ReceiverFixture::records(int index, const QString &kind) const
{
    QList<QJsonObject> out;
    if (index < 0 || index >= count())
        return out;
    QFile f(d->receivers[size_t(index)].recordPath);
    if (!f.open(QIODevice::ReadOnly))
        return out;
    const QList<QByteArray> lines = f.readAll().split('\n');
    for (const QByteArray &l : lines) {
        // The newline after the last event leaves an empty piece at the end of the split.
        if (l.trimmed().isEmpty())
            continue;
        // A line still being written does not parse and becomes an empty object, which a filter by
        // kind drops; a later call reads it complete.
        const QJsonObject o = QJsonDocument::fromJson(l).object();
        if (kind.isEmpty() || o.value("kind").toString() == kind)
            out << o;
    }
    return out;
}

QJsonObject ReceiverFixture::waitForRecord(int index, const QString &kind, const std::function<bool(const QJsonObject &)> &match,
                                           int timeoutMs) const
{
    QDeadlineTimer deadline(timeoutMs);
    // Looks at least once, even with a time-out of 0. Events from before the call count too, and
    // the earliest match wins; `match` sees the same events again on each round, so it should not
    // count its calls.
    do {
        for (const QJsonObject &o : records(index, kind))
            if (!match || match(o))
                return o;
        // Keeps the test's own side running, since the awaited event may depend on it; the sleep
        // below spares the file from constant rereading.
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(10);
    } while (!deadline.hasExpired());
    return {};
}

QJsonObject ReceiverFixture::command(int index, const QJsonObject &cmd, int timeoutMs) const
{
    if (!isRunning(index))
        return {};
    QLocalSocket s;
    s.connectToServer(d->receivers[size_t(index)].controlPath);
    if (!s.waitForConnected(timeoutMs))
        return {};
    // Compact JSON holds no line breaks, so the newline marks the end of the command; the answer
    // is delimited the same way.
    s.write(QJsonDocument(cmd).toJson(QJsonDocument::Compact) + '\n');
    s.flush();
    QDeadlineTimer deadline(timeoutMs);
    QByteArray buf;
    while (!deadline.hasExpired()) {
        if (s.waitForReadyRead(50))
            buf += s.readAll();
        const int nl = buf.indexOf('\n');
        if (nl >= 0)
            return QJsonDocument::fromJson(buf.left(nl)).object();
        // Tested after the search for a newline, so an answer sent just before the receiver hangs
        // up is still returned.
        if (s.state() != QLocalSocket::ConnectedState && s.bytesAvailable() == 0)
            break;
    }
    return {};
}

QJsonObject ReceiverFixture::media(int index, int timeoutMs) const
{
    return command(index, QJsonObject{{"cmd", "media"}}, timeoutMs).value("media").toObject();
}

QByteArray ReceiverFixture::diagnostics(int index) const
{
    if (index < 0 || index >= count())
        return {};
    auto &r = d->receivers[size_t(index)];
    // Reading drains the process's buffer, so new text is added to what start() and earlier calls
    // collected; otherwise each call would show only the latest part.
    r.stderrText += r.process->readAllStandardError();
    return r.stderrText;
}
