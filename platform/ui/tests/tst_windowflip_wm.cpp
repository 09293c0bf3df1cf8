// The window flip on a real X display with a window manager (Openbox): the window flipped to
// takes the place of the one it replaces, and flipping back puts the first one where the
// second was, however often it happens; no window ends up off the screen. The window
// manager places windows of its own accord, which is what the flip has to overrule.
#include "ui/WindowFlip.h"
#include "TestSupport.h"

#include <QApplication>
#include <QMainWindow>
#include <QProcess>
#include <QScreen>
#include <QStandardPaths>
#include <QWindow>

namespace {

bool windowManagerRuns()
{
    QProcess xprop;
    xprop.start(QStringLiteral("xprop"), {QStringLiteral("-root"), QStringLiteral("_NET_SUPPORTING_WM_CHECK")});
    xprop.waitForFinished(5000);
    return xprop.readAllStandardOutput().contains("window id");
}

} // namespace

class TestWindowFlipWM : public QObject
{
    Q_OBJECT
    QProcess m_wm;

    // A window as the application makes its windows: sized, never placed.
    static std::unique_ptr<QMainWindow> makeWindow(const QString &title)
    {
        auto w = std::make_unique<QMainWindow>();
        w->setWindowTitle(title);
        w->resize(800, 500);
        return w;
    }

    static bool shownAt(QWidget *w, const QRect &geometry)
    {
        return w->isVisible() && w->geometry() == geometry;
    }

private slots:
    void initTestCase()
    {
        if (QGuiApplication::platformName() != QLatin1String("xcb"))
            QSKIP("needs an X display");
        if (!windowManagerRuns()) {
            const QString openbox = QStandardPaths::findExecutable(QStringLiteral("openbox"));
            if (openbox.isEmpty())
                QSKIP("needs Openbox (scripts/packages.txt) to show what a window manager does");
            m_wm.start(openbox, {QStringLiteral("--sm-disable")});
            QVERIFY(m_wm.waitForStarted());
            QTRY_VERIFY_WITH_TIMEOUT(windowManagerRuns(), 10000);
            QTest::qWait(500); // it has taken over the screen
        }
    }

    void cleanupTestCase()
    {
        if (m_wm.state() != QProcess::NotRunning) {
            m_wm.terminate();
            m_wm.waitForFinished(5000);
        }
    }

    // Back and forth five times between a main window that the window manager placed and a
    // web window: both always at the main window's first place and size.
    void windowsStayPut()
    {
        auto main = makeWindow(QStringLiteral("main"));
        auto web = makeWindow(QStringLiteral("web"));
        web->resize(1024, 720);
        main->show();
        QVERIFY(QTest::qWaitForWindowExposed(main.get()));
        QTest::qWait(300); // the window manager's placement settles
        const QRect place = main->geometry();
        for (int round = 0; round < 5; ++round) {
            QVERIFY(ui::flipWindow(main.get(), web.get()));
            QTRY_VERIFY2(shownAt(web.get(), place), qPrintable(QStringLiteral("round %1: web at %2,%3 %4x%5")
                                                                  .arg(round).arg(web->x()).arg(web->y())
                                                                  .arg(web->width()).arg(web->height())));
            QVERIFY(!main->isVisible());
            QTest::qWait(200);
            QVERIFY(ui::flipWindow(web.get(), main.get()));
            QTRY_VERIFY2(shownAt(main.get(), place), qPrintable(QStringLiteral("round %1: main at %2,%3 %4x%5")
                                                                   .arg(round).arg(main->x()).arg(main->y())
                                                                   .arg(main->width()).arg(main->height())));
            QTest::qWait(200);
        }
    }

    // The web window moved and resized while it showed: the main window comes back there.
    void comingBackTakesTheMovedPlace()
    {
        auto main = makeWindow(QStringLiteral("main"));
        auto web = makeWindow(QStringLiteral("web"));
        main->show();
        QVERIFY(QTest::qWaitForWindowExposed(main.get()));
        QVERIFY(ui::flipWindow(main.get(), web.get()));
        QVERIFY(QTest::qWaitForWindowExposed(web.get()));
        QTest::qWait(200);
        const QRect moved(140, 120, 900, 600);
        web->windowHandle()->setGeometry(moved);
        QTRY_COMPARE(web->geometry(), moved);
        QVERIFY(ui::flipWindow(web.get(), main.get()));
        QTRY_VERIFY(shownAt(main.get(), moved));
    }

    // A window partly off the screen: the window flipped to lies wholly on it, frame and all.
    void noWindowOffScreen()
    {
        auto main = makeWindow(QStringLiteral("main"));
        auto web = makeWindow(QStringLiteral("web"));
        main->show();
        QVERIFY(QTest::qWaitForWindowExposed(main.get()));
        const QRect screen = main->screen()->availableGeometry();
        main->windowHandle()->setGeometry(QRect(screen.right() - 300, screen.bottom() - 200, 800, 500));
        QTest::qWait(300);
        QVERIFY(ui::flipWindow(main.get(), web.get()));
        QVERIFY(QTest::qWaitForWindowExposed(web.get()));
        QTRY_VERIFY(screen.contains(web->frameGeometry()));
        QCOMPARE(web->size(), QSize(800, 500));
    }
};

TAVLO_GUI_TEST_MAIN(TestWindowFlipWM)
#include "tst_windowflip_wm.moc"
