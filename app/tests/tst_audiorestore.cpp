// The audio output that mirroring with sound switched goes back when the application ends:
// at a normal termination, and after a crash through the command the launch prepared for the
// fatal-signal clean-up (the crash still ends as a crash); a crash also takes the virtual
// display away. Runs the application's delegate in a helper process against a PulseAudio
// server of the test's own (default sink "tavlo_test_out"), so that no other test's sound
// moves meanwhile.
#include "SolvaneOSXUtility/CoreAudioUtility.h"
#include "SolvaneOSXUtility/KwFramebufferUtility.h"
#include "SolvaneOSXUtility/tests/PrivateServers.h"
#include "TestSupport.h"
#include <QFile>
#include <QProcess>
#include <X11/Xlib.h>
#include <csignal>

namespace {

using privateservers::pactl;
using privateservers::sinkExists;

QString helperPath()
{
    const QString dir = qEnvironmentVariable("TAVLO_BIN_DIR", QCoreApplication::applicationDirPath());
    return dir + QStringLiteral("/app_audio_restore_helper");
}

// Whether the X server has the left mouse button down.
bool leftButtonDown()
{
    Display *display = XOpenDisplay(nullptr);
    if (!display)
        return false;
    Window root = 0, child = 0;
    int rootX = 0, rootY = 0, winX = 0, winY = 0;
    unsigned int mask = 0;
    XQueryPointer(display, DefaultRootWindow(display), &root, &child, &rootX, &rootY, &winX, &winY, &mask);
    XCloseDisplay(display);
    return mask & Button1Mask;
}

} // namespace

class TestAudioRestore : public QObject
{
    Q_OBJECT
    privateservers::PrivatePulseServer m_pulse;
    privateservers::PrivateXServer m_x;

private slots:
    void initTestCase()
    {
        if (!m_pulse.start())
            QSKIP("no PulseAudio server could be started");
        int status = -1;
        pactl({QStringLiteral("info")}, &status);
        QCOMPARE(status, 0);
        QVERIFY2(QFile::exists(helperPath()), qPrintable(helperPath()));
    }

    void init()
    {
        pactl({QStringLiteral("set-default-sink"), QStringLiteral("tavlo_test_out")});
        QCOMPARE(pactl({QStringLiteral("get-default-sink")}), QStringLiteral("tavlo_test_out"));
        QVERIFY(!sinkExists(CoreAudioUtility::kVirtualOutputDevice));
    }

    void cleanup()
    {
        // Whatever a failed case left behind.
        CoreAudioUtility::restoreAudioComponents();
    }

    void outputComesBack_data()
    {
        QTest::addColumn<QByteArray>("ending");
        QTest::addColumn<int>("signal"); // 0: a normal exit
        QTest::newRow("termination") << QByteArray("terminate") << 0;
        QTest::newRow("segmentation fault") << QByteArray("segfault") << int(SIGSEGV);
        QTest::newRow("abort") << QByteArray("abort") << int(SIGABRT);
    }
    void outputComesBack()
    {
        QFETCH(QByteArray, ending);
        QFETCH(int, signal);
        QProcess helper;
        helper.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        helper.start(helperPath(), {});
        QVERIFY(helper.waitForStarted(5000));
        QVERIFY(testsupport::waitFor([&] { return helper.canReadLine() || helper.state() != QProcess::Running; }, 15000));
        QCOMPARE(helper.readLine().trimmed(), QByteArray("switched"));
        // Mirroring with sound: the output is the application's device, remembered on disk.
        QCOMPARE(pactl({QStringLiteral("get-default-sink")}), CoreAudioUtility::kVirtualOutputDevice);
        QVERIFY(QFile::exists(CoreAudioUtility::stateFilePath()));

        helper.write(ending + '\n');
        QVERIFY(helper.waitForFinished(20000));
        if (signal) {
            QCOMPARE(helper.exitStatus(), QProcess::CrashExit);
            QCOMPARE(helper.exitCode(), signal);
        } else {
            QCOMPARE(helper.exitStatus(), QProcess::NormalExit);
            QCOMPARE(helper.exitCode(), 0);
        }
        // Back at once, not only at the next launch.
        QCOMPARE(pactl({QStringLiteral("get-default-sink")}), QStringLiteral("tavlo_test_out"));
        QVERIFY(!sinkExists(CoreAudioUtility::kVirtualOutputDevice));
        QVERIFY(!QFile::exists(CoreAudioUtility::stateFilePath()));
    }

    // A crash while the desktop is extended takes the virtual display off the X server: a
    // monitor there outlives the process, with whatever windows lie on it out of sight. On an X
    // server of the test's own with room beside the main monitor.
    void virtualDisplayGoesAfterCrash()
    {
        if (!m_x.start())
            QSKIP("no X server could be started (Xvfb)");
        privateservers::xrandr({QStringLiteral("--delmonitor"), QStringLiteral("TEST-MAIN")});
        privateservers::xrandr({QStringLiteral("--setmonitor"), QStringLiteral("TEST-MAIN"),
                                QStringLiteral("1920/508x1080/286+0+0"), QStringLiteral("screen")});
        const quint32 connect = KwFramebufferUtility::openConnection(
            KwFramebufferUtility::serviceOfFramebuffer(KwFramebufferUtility::kFramebufferDriverName));
        QVERIFY(connect != 0);
        QVERIFY(KwFramebufferUtility::setFramebuffer(connect, true));
        QVERIFY(privateservers::xrandr({QStringLiteral("--listmonitors")})
                    .contains(KwFramebufferUtility::kVirtualMonitorName));

        QProcess helper;
        helper.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        helper.start(helperPath(), {});
        QVERIFY(helper.waitForStarted(5000));
        QVERIFY(testsupport::waitFor([&] { return helper.canReadLine() || helper.state() != QProcess::Running; }, 15000));
        QCOMPARE(helper.readLine().trimmed(), QByteArray("switched"));
        helper.write("segfault\n");
        QVERIFY(helper.waitForFinished(20000));
        QCOMPARE(helper.exitStatus(), QProcess::CrashExit);
        QCOMPARE(helper.exitCode(), int(SIGSEGV));
        QVERIFY(!privateservers::xrandr({QStringLiteral("--listmonitors")})
                     .contains(KwFramebufferUtility::kVirtualMonitorName));
        QCOMPARE(pactl({QStringLiteral("get-default-sink")}), QStringLiteral("tavlo_test_out"));
        KwFramebufferUtility::closeConnection(connect);
    }

    // A crash while a receiver holds the mouse button down (remote input) lets go of it, so
    // that the desktop is not left dragging; the crash still ends as a crash.
    void heldButtonIsReleasedAfterCrash()
    {
        if (!qEnvironmentVariableIsSet("DISPLAY"))
            QSKIP("needs an X server (run inside scripts/with-test-services)");
        QVERIFY(!leftButtonDown());
        QProcess helper;
        helper.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        helper.start(helperPath(), {});
        QVERIFY(helper.waitForStarted(5000));
        QVERIFY(testsupport::waitFor([&] { return helper.canReadLine() || helper.state() != QProcess::Running; }, 15000));
        QCOMPARE(helper.readLine().trimmed(), QByteArray("switched"));
        helper.write("press\n");
        QVERIFY(testsupport::waitFor([&] { return helper.canReadLine() || helper.state() != QProcess::Running; }, 10000));
        QCOMPARE(helper.readLine().trimmed(), QByteArray("pressed"));
        QVERIFY(testsupport::waitFor([] { return leftButtonDown(); }, 5000));
        helper.write("segfault\n");
        QVERIFY(helper.waitForFinished(20000));
        QCOMPARE(helper.exitStatus(), QProcess::CrashExit);
        QCOMPARE(helper.exitCode(), int(SIGSEGV));
        QVERIFY(testsupport::waitFor([] { return !leftButtonDown(); }, 5000));
        QCOMPARE(pactl({QStringLiteral("get-default-sink")}), QStringLiteral("tavlo_test_out"));
    }
};

TAVLO_GUI_TEST_MAIN(TestAudioRestore)
#include "tst_audiorestore.moc"
