#pragma once
// Private servers for tests that change what the whole server shows or plays (the default
// output, sinks, RandR monitors), so that they never disturb other tests running at the same
// time against the shared test services, nor are disturbed by them.
//
//   PrivatePulseServer pulse;  // a PulseAudio server with the null sink "tavlo_test_out" as
//   pulse.start();             // default; this process and its children use it from now on
//   PrivateXServer x;          // an Xvfb screen of 3840x1080 (-noreset, RandR); DISPLAY points
//   x.start();                 // at it from now on (start it before any X connection is made)
//
// pactl(), defaultSink() and sinkExists() ask whichever sound server this process uses, and
// xrandr() whichever X server DISPLAY names (the private ones once started).
//
// The servers end with the test process (they get SIGTERM when it exits, however it exits).
// The X server is left running until then: X connections still open at exit (a watcher
// thread's, the toolkit's) would otherwise end the process with an I/O error.
#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QThread>
#include <functional>
#include <memory>
#include <csignal>
#include <sys/prctl.h>

namespace privateservers {

inline bool waitUntil(const std::function<bool()> &ready, int timeoutMs)
{
    for (int waited = 0; waited < timeoutMs; waited += 50) {
        if (ready())
            return true;
        QThread::msleep(50);
    }
    return ready();
}

// Makes a server end with this process.
inline void endWithParent(QProcess &process)
{
    process.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGTERM); });
}

inline bool quietRun(const QString &program, const QStringList &args)
{
    QProcess p;
    p.start(program, args);
    return p.waitForFinished(5000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

// Runs pactl against the sound server this process uses; its standard output, trimmed.
// `exitCode`, when given, receives the exit code (-1 for a crash or no answer).
inline QString pactl(const QStringList &args, int *exitCode = nullptr)
{
    QProcess p;
    p.start(QStringLiteral("pactl"), args);
    p.waitForFinished(5000);
    if (exitCode)
        *exitCode = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    return QString::fromUtf8(p.readAllStandardOutput()).trimmed();
}

inline QString defaultSink()
{
    return pactl({QStringLiteral("get-default-sink")});
}

inline bool sinkExists(const QString &name)
{
    const QStringList lines = pactl({QStringLiteral("list"), QStringLiteral("short"), QStringLiteral("sinks")}).split('\n');
    for (const QString &line : lines) {
        if (line.section('\t', 1, 1) == name)
            return true;
    }
    return false;
}

// Runs xrandr against the X server DISPLAY names; its standard output as it stands.
inline QString xrandr(const QStringList &args)
{
    QProcess p;
    p.start(QStringLiteral("xrandr"), args);
    p.waitForFinished(5000);
    return QString::fromUtf8(p.readAllStandardOutput());
}

class PrivatePulseServer
{
public:
    ~PrivatePulseServer()
    {
        if (m_server.state() != QProcess::NotRunning) {
            m_server.terminate();
            if (!m_server.waitForFinished(3000))
                m_server.kill();
            m_server.waitForFinished(3000);
        }
        if (!m_previousRuntime.isNull())
            qputenv("XDG_RUNTIME_DIR", m_previousRuntime);
    }

    bool start()
    {
        if (QStandardPaths::findExecutable(QStringLiteral("pulseaudio")).isEmpty() || !m_dir.isValid())
            return false;
        const QString runtime = m_dir.path() + QStringLiteral("/runtime");
        QDir().mkpath(runtime);
        QFile::setPermissions(runtime, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        m_previousRuntime = qgetenv("XDG_RUNTIME_DIR");
        qputenv("XDG_RUNTIME_DIR", runtime.toUtf8());
        qunsetenv("PULSE_SERVER");
        qunsetenv("PULSE_SINK");
        // Not on the session bus: only one server may own its name there.
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.remove(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"));
        m_server.setProcessEnvironment(env);
        m_server.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_server.setStandardOutputFile(QProcess::nullDevice());
        endWithParent(m_server);
        m_server.start(QStringLiteral("pulseaudio"),
                       {QStringLiteral("--daemonize=no"), QStringLiteral("--exit-idle-time=-1"),
                        QStringLiteral("--system=false"), QStringLiteral("--log-level=0"), QStringLiteral("--use-pid-file=false"),
                        QStringLiteral("-n"),
                        QStringLiteral("--load=module-native-protocol-unix"),
                        QStringLiteral("--load=module-null-sink sink_name=tavlo_test_out"),
                        QStringLiteral("--load=module-always-sink")});
        if (!m_server.waitForStarted(5000))
            return false;
        if (!waitUntil([] { return quietRun(QStringLiteral("pactl"), {QStringLiteral("info")}); }, 5000))
            return false;
        return quietRun(QStringLiteral("pactl"), {QStringLiteral("set-default-sink"), QStringLiteral("tavlo_test_out")});
    }

private:
    QTemporaryDir m_dir;
    QProcess m_server;
    QByteArray m_previousRuntime;
};

class PrivateXServer
{
public:
    bool start()
    {
        if (QStandardPaths::findExecutable(QStringLiteral("Xvfb")).isEmpty())
            return false;
        // The server picks a free display number itself and tells it on stdout, so two tests
        // starting at once never end up on the same server. Kept until the process exits.
        auto *server = new QProcess;
        server->setStandardErrorFile(QProcess::nullDevice());
        endWithParent(*server);
        server->start(QStringLiteral("Xvfb"),
                      {QStringLiteral("-displayfd"), QStringLiteral("1"), QStringLiteral("-screen"),
                       QStringLiteral("0"), QStringLiteral("3840x1080x24"), QStringLiteral("-noreset"),
                       QStringLiteral("-nolisten"), QStringLiteral("tcp"), QStringLiteral("+extension"),
                       QStringLiteral("RANDR")});
        QByteArray number;
        const bool told = server->waitForStarted(5000) && waitUntil([&] {
            server->waitForReadyRead(50);
            number += server->readAllStandardOutput();
            return number.contains('\n');
        }, 5000);
        bool ok = false;
        const int n = number.trimmed().toInt(&ok);
        if (!told || !ok) {
            server->kill();
            server->waitForFinished(3000);
            delete server;
            return false;
        }
        qputenv("DISPLAY", QByteArray(":") + QByteArray::number(n));
        return true;
    }
};

} // namespace privateservers
