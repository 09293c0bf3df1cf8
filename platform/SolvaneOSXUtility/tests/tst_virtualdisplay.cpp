// The virtual display as a RandR monitor, its mirroring and the reconfiguration callbacks, on
// a private Xvfb screen (3840x1080). The test narrows the screen's own monitor to 1920x1080
// at the origin so that there is room beside it.
#include "SolvaneOSXUtility/KwDisplayReconfiguration.h"
#include "SolvaneOSXUtility/KwFramebufferUtility.h"
#include "SolvaneOSXUtility/KwQuartzServiceUtility.h"
#include "SolvaneOSXUtility/tests/PrivateServers.h"
#include "TestSupport.h"

#include <QMutex>
#include <QProcess>
#include <QRegularExpression>
#include <X11/Xlib.h>

namespace {

using privateservers::xrandr;

// Monitors by name, from xrandr's list.
QHash<QString, QRect> monitors()
{
    QHash<QString, QRect> result;
    static const QRegularExpression line(QStringLiteral(R"(^\s*\d+: [+*]*(\S+) (\d+)/\d+x(\d+)/\d+\+(\d+)\+(\d+))"));
    for (const QString &l : xrandr({QStringLiteral("--listmonitors")}).split('\n')) {
        const QRegularExpressionMatch m = line.match(l);
        if (m.hasMatch())
            result.insert(m.captured(1), QRect(m.captured(4).toInt(), m.captured(5).toInt(),
                                               m.captured(2).toInt(), m.captured(3).toInt()));
    }
    return result;
}

void setMainMonitorWidth(int width)
{
    // The server refuses to redefine a monitor that holds an output: remove it first, in the
    // same client's run, so that the removal and the new shape reach watchers as one change
    // (two runs can be far enough apart to look like a removal and a new monitor).
    xrandr({QStringLiteral("--delmonitor"), QStringLiteral("TEST-MAIN"), QStringLiteral("--setmonitor"),
            QStringLiteral("TEST-MAIN"), QStringLiteral("%1/508x1080/286+0+0").arg(width), QStringLiteral("screen")});
}

// The X screen's current size, from xrandr's first line.
QSize screenSize()
{
    static const QRegularExpression current(QStringLiteral(R"(current (\d+) x (\d+))"));
    const QRegularExpressionMatch m = current.match(xrandr({}));
    return m.hasMatch() ? QSize(m.captured(1).toInt(), m.captured(2).toInt()) : QSize();
}

quint32 atomOf(const char *name)
{
    Display *dpy = XOpenDisplay(nullptr);
    const quint32 atom = quint32(XInternAtom(dpy, name, False));
    XCloseDisplay(dpy);
    return atom;
}

struct Recorder
{
    QMutex mutex;
    QList<QPair<quint32, quint32>> calls;

    static void callback(quint32 display, quint32 flags, void *userInfo)
    {
        auto *self = static_cast<Recorder *>(userInfo);
        QMutexLocker lock(&self->mutex);
        self->calls.append({display, flags});
    }
    int count(quint32 display, quint32 flags)
    {
        QMutexLocker lock(&mutex);
        return int(std::count(calls.begin(), calls.end(), QPair<quint32, quint32>(display, flags)));
    }
    void clear()
    {
        QMutexLocker lock(&mutex);
        calls.clear();
    }
};

} // namespace

class TestVirtualDisplay : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        // A screen of our own: the monitors change here.
        if (!m_x.start())
            QSKIP("no X server could be started (Xvfb)");
        setMainMonitorWidth(1920);
        QCOMPARE(monitors().value(QStringLiteral("TEST-MAIN")), QRect(0, 0, 1920, 1080));
        m_virtual = atomOf("TAVLO-VIRTUAL");
        m_connect = KwFramebufferUtility::openConnection(
            KwFramebufferUtility::serviceOfFramebuffer(QStringLiteral("myframebuffer_driver")));
        QVERIFY(m_connect != 0);
    }

    void cleanupTestCase()
    {
        KwFramebufferUtility::setFramebuffer(m_connect, false);
        KwFramebufferUtility::closeConnection(m_connect);
        xrandr({QStringLiteral("--delmonitor"), QStringLiteral("TEST-MAIN")});
    }

    void init()
    {
        setMainMonitorWidth(1920);
    }

    void availabilityIsTheServersMonitorSupport()
    {
        QVERIFY(KwFramebufferUtility::isFramebufferInstalled(QStringLiteral("myframebuffer_driver")));
        QVERIFY(!KwFramebufferUtility::isFramebufferInstalled(QStringLiteral("another_driver")));
        QCOMPARE(KwFramebufferUtility::openConnection(0), 0u);
        QVERIFY(!KwFramebufferUtility::setFramebuffer(0, true));
        QCOMPARE(KwDisplayReconfiguration::mainDisplay(), atomOf("TEST-MAIN"));
    }

    void enableAddsAMonitorBesideTheMainOneAndDisableRemovesIt()
    {
        Recorder recorder;
        QVERIFY(KwDisplayReconfiguration::registerCallback(&Recorder::callback, &recorder));
        QVERIFY(KwDisplayReconfiguration::registerCallback(&Recorder::callback, &recorder)); // once
        auto unregister = qScopeGuard([&] { KwDisplayReconfiguration::removeCallback(&Recorder::callback, &recorder); });

        QVERIFY(KwFramebufferUtility::setFramebuffer(m_connect, true));
        QCOMPARE(monitors().value(QStringLiteral("TAVLO-VIRTUAL")), QRect(1920, 0, 1920, 1080));
        QCOMPARE(monitors().value(QStringLiteral("TEST-MAIN")), QRect(0, 0, 1920, 1080));
        QCOMPARE(KwFramebufferUtility::virtualDisplay(m_connect), m_virtual);
        QCOMPARE(KwFramebufferUtility::virtualDisplayBounds(m_connect), QRect(1920, 0, 1920, 1080));
        const quint32 added = kKwDisplayAddFlag | kKwDisplayDesktopShapeChangedFlag;
        QVERIFY(testsupport::waitFor([&] { return recorder.count(m_virtual, added) > 0; }));
        QTest::qWait(200);
        QCOMPARE(recorder.count(m_virtual, added), 1);
        QCOMPARE(recorder.count(m_virtual, kKwDisplayBeginConfigurationFlag), 1);

        // Enabling again keeps one monitor in the same place.
        QVERIFY(KwFramebufferUtility::setFramebuffer(m_connect, true));
        QCOMPARE(monitors().count(), 2);

        recorder.clear();
        QVERIFY(KwFramebufferUtility::setFramebuffer(m_connect, false));
        QVERIFY(!monitors().contains(QStringLiteral("TAVLO-VIRTUAL")));
        QCOMPARE(KwFramebufferUtility::virtualDisplay(m_connect), 0u);
        QVERIFY(testsupport::waitFor([&] {
            return recorder.count(m_virtual, kKwDisplayRemoveFlag | kKwDisplayDesktopShapeChangedFlag) == 1;
        }));
        // Disabling again is harmless.
        QVERIFY(KwFramebufferUtility::setFramebuffer(m_connect, false));
    }

    void aResizedDisplayReportsMoveModeAndShape()
    {
        Recorder recorder;
        QVERIFY(KwDisplayReconfiguration::registerCallback(&Recorder::callback, &recorder));
        auto unregister = qScopeGuard([&] { KwDisplayReconfiguration::removeCallback(&Recorder::callback, &recorder); });
        setMainMonitorWidth(1600);
        const quint32 all = kKwDisplayMovedFlag | kKwDisplaySetModeFlag | kKwDisplayDesktopShapeChangedFlag;
        QVERIFY(testsupport::waitFor([&] { return recorder.count(atomOf("TEST-MAIN"), all) == 1; }));
    }

    // The watcher's thread is done before the process is gone: a callback still running when
    // main returns ends first (a thread left inside Xlib at exit works on freed locks).
    void theWatcherEndsBeforeTheProcessExits()
    {
        auto remove = qScopeGuard([] { xrandr({QStringLiteral("--delmonitor"), QStringLiteral("TAVLO-EXIT-TEST")}); });
        QProcess helper;
        helper.start(testsupport::builtProgram(QStringLiteral("solvane_display_exit_helper")), {});
        QVERIFY(helper.waitForFinished(30000));
        QCOMPARE(helper.exitStatus(), QProcess::NormalExit);
        QCOMPARE(helper.exitCode(), 0);
        QCOMPARE(helper.readAllStandardOutput(), QByteArray("called\nfinished\n"));
    }

    void noRoomInsideTheLargestScreenFailsCleanly()
    {
        setMainMonitorWidth(3840); // Xvfb cannot grow past its start size
        QVERIFY(!KwFramebufferUtility::setFramebuffer(m_connect, true));
        QVERIFY(!monitors().contains(QStringLiteral("TAVLO-VIRTUAL")));
        QCOMPARE(KwFramebufferUtility::virtualDisplay(m_connect), 0u);
    }

    void mirroringIsSwitchedOffByPlacingTheDisplayBeside()
    {
        xrandr({QStringLiteral("--setmonitor"), QStringLiteral("TAVLO-VIRTUAL"),
                QStringLiteral("1280/338x720/190+0+0"), QStringLiteral("none")});
        auto remove = qScopeGuard([] { xrandr({QStringLiteral("--delmonitor"), QStringLiteral("TAVLO-VIRTUAL")}); });
        QVERIFY(KwQuartzServiceUtility::setDisplay(m_virtual, false));
        QCOMPARE(monitors().value(QStringLiteral("TAVLO-VIRTUAL")), QRect(1920, 0, 1280, 720));
        QVERIFY(KwQuartzServiceUtility::setDisplay(m_virtual, false)); // already apart
        QCOMPARE(monitors().value(QStringLiteral("TAVLO-VIRTUAL")), QRect(1920, 0, 1280, 720));
        QVERIFY(KwQuartzServiceUtility::setDisplay(m_virtual, true));
        QCOMPARE(monitors().value(QStringLiteral("TAVLO-VIRTUAL")), QRect(0, 0, 1280, 720));
        // A display with outputs of its own, and an unknown one, cannot be placed.
        QVERIFY(!KwQuartzServiceUtility::setDisplay(atomOf("TEST-MAIN"), false));
        QVERIFY(!KwQuartzServiceUtility::setDisplay(atomOf("NO-SUCH-MONITOR"), false));
    }

    void aScreenTooSmallIsGrownAndShrunkBack()
    {
        // A screen of 2000x1080 (its output off, the main monitor a plain area at the origin):
        // the virtual display beside the main one does not fit until the screen grows.
        xrandr({QStringLiteral("--delmonitor"), QStringLiteral("TEST-MAIN")});
        xrandr({QStringLiteral("--output"), QStringLiteral("screen"), QStringLiteral("--off")});
        xrandr({QStringLiteral("--fb"), QStringLiteral("2000x1080")});
        xrandr({QStringLiteral("--setmonitor"), QStringLiteral("TEST-MAIN"), QStringLiteral("1920/508x1080/286+0+0"),
                QStringLiteral("none")});
        auto restore = qScopeGuard([] {
            xrandr({QStringLiteral("--delmonitor"), QStringLiteral("TEST-MAIN")});
            xrandr({QStringLiteral("--fb"), QStringLiteral("3840x1080")});
            xrandr({QStringLiteral("--output"), QStringLiteral("screen"), QStringLiteral("--auto")});
        });
        QCOMPARE(screenSize(), QSize(2000, 1080));
        QCOMPARE(monitors().value(QStringLiteral("TEST-MAIN")), QRect(0, 0, 1920, 1080));

        QVERIFY(KwFramebufferUtility::setFramebuffer(m_connect, true));
        QCOMPARE(screenSize(), QSize(3840, 1080));
        QCOMPARE(monitors().value(QStringLiteral("TAVLO-VIRTUAL")), QRect(1920, 0, 1920, 1080));
        QCOMPARE(monitors().value(QStringLiteral("TEST-MAIN")), QRect(0, 0, 1920, 1080));

        QVERIFY(KwFramebufferUtility::setFramebuffer(m_connect, false));
        QVERIFY(!monitors().contains(QStringLiteral("TAVLO-VIRTUAL")));
        QCOMPARE(screenSize(), QSize(2000, 1080));
        QCOMPARE(monitors().value(QStringLiteral("TEST-MAIN")), QRect(0, 0, 1920, 1080));
    }

private:
    privateservers::PrivateXServer m_x;
    quint32 m_virtual = 0;
    quint32 m_connect = 0;
};

TAVLO_TEST_MAIN(TestVirtualDisplay)
#include "tst_virtualdisplay.moc"
