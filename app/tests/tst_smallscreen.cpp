// The application on a small screen (1024x600, as netbooks have): the main window opens within
// the screen's free area, frame included, and the media player flipped to in it keeps its
// controls at its foot on the screen.
#include "Shell/KwAppDelegate.h"
#include "Shell/KwSubViewIdentifiers.h"
#include "Shell/KwTavloMainWindowController.h"
#include "TestSupport.h"
#include "core/AppInfo.h"
#include "ui/Alert.h"
#include <QGuiApplication>
#include <QMainWindow>
#include <QScreen>

// Launches the real application once and follows one path through it: the main window is shown and
// measured, then the player is opened inside it and both are measured again. The checks build on
// each other, and the first that fails ends the test function. The alert presenter and the version
// override are set up beforehand, so they are in place when the application launches.
class TestSmallScreen : public QObject
{
    Q_OBJECT

    static QString describe(const QRect &r)
    {
        // Negative offsets bring their own minus sign, so a plus is added only from zero up:
        // 1024x600 at (0, -20) reads 1024x600+0-20.
        return QStringLiteral("%1x%2%3%4%5%6")
            .arg(r.width())
            .arg(r.height())
            .arg(r.x() < 0 ? "" : "+")
            .arg(r.x())
            .arg(r.y() < 0 ? "" : "+")
            .arg(r.y());
    }

private slots:
    void initTestCase()
    {
        ui::AlertPresenter::setCurrent(std::make_shared<ui::ScriptedAlertPresenter>());
        core::AppInfo::setOverride(QStringLiteral("GreenVersion"), true);
    }

    void mainWindowAndPlayerStayOnTheScreen()
    {
        QScreen *screen = QGuiApplication::primaryScreen();
        QVERIFY(screen);
        const QRect area = screen->availableGeometry();
        QCOMPARE(area.size(), QSize(1024, 600));

        KwAppDelegate::init().applicationDidFinishLaunching();
        KwTavloMainWindowController *main = KwAppDelegate::sharedInstance().mainWindowController();
        QVERIFY(main);
        QMainWindow *w = main->window();
        // The window system adds the frame, so frameGeometry() is measured only once the window is
        // exposed.
        QVERIFY(QTest::qWaitForWindowExposed(w));
        QVERIFY2(area.contains(w->frameGeometry()), qPrintable(describe(w->frameGeometry())));

        main->showViewController(kWindowedSubViewMediaStreamingVideo, nullptr);
        QPointer<KwTavloWindowedSubViewController> player =
            main->viewControllersDictionary().value(kWindowedSubViewMediaStreamingVideo);
        QVERIFY(player);
        QTRY_VERIFY(player->isVisible());
        // Measured again because showing the player may have made the window grow.
        QVERIFY2(area.contains(w->frameGeometry()), qPrintable(describe(w->frameGeometry())));
        for (const char *name : {"backButtonClicked", "sliderClicked", "togglePlayPause", "mediaStreamingStop"}) {
            const QWidget *control = player->findChild<QWidget *>(QLatin1String(name));
            QVERIFY2(control && control->isVisible(), name);
            // A widget's own position is relative to its parent, so its origin is mapped to the
            // screen first. On an area 600 high from 0, a control 40 high at y 570 ends at row
            // 609, past the last row 599, and fails.
            const QRect global(control->mapToGlobal(QPoint(0, 0)), control->size());
            QVERIFY2(area.contains(global), qPrintable(QLatin1String(name) + QLatin1Char(' ') + describe(global)));
        }
    }
};

TAVLO_GUI_TEST_MAIN(TestSmallScreen)
#include "tst_smallscreen.moc"
