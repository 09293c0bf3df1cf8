/*
 * Each test places one or two top-level widgets, calls ui::flipWindow(from, to) and checks which
 * one is visible and where. A successful flip hides the first window and shows the second in its
 * place, with views standing for the windows that hold them. The cases also cover the screen's
 * edges, refused arguments and window states.
 */
#include "ui/WindowFlip.h"
#include "TestSupport.h"

#include <QApplication>
#include <QScreen>
#include <QWidget>

class TestWindowFlip : public QObject
{
    Q_OBJECT
private slots:
    void flipAndBack()
    {
        QWidget main;
        main.setGeometry(60, 40, 700, 500);
        main.show();
        QWidget web;
        // Deliberately unlike the main window's geometry, so a match after the flip can only come
        // from the flip.
        web.setGeometry(10, 10, 300, 200);

        QVERIFY(ui::flipWindow(&main, &web));
        QVERIFY(web.isVisible());
        QVERIFY(!main.isVisible());
        QCOMPARE(web.geometry(), QRect(60, 40, 700, 500));

        // The user moves the web window; flipping back puts the main window there.
        web.setGeometry(100, 70, 640, 480);
        QVERIFY(ui::flipWindow(&web, &main));
        QVERIFY(main.isVisible());
        QVERIFY(!web.isVisible());
        QCOMPARE(main.geometry(), QRect(100, 70, 640, 480));
    }

    void viewsStandForTheirWindows()
    {
        QWidget main;
        main.setGeometry(50, 60, 400, 300);
        main.show();
        QWidget content(&main);
        content.show();
        QWidget note;
        QWidget noteContent(&note);
        QVERIFY(ui::flipWindow(&content, &noteContent));
        QVERIFY(note.isVisible());
        QVERIFY(!main.isVisible());
        // content.isVisible() would be false here because its window is hidden; isHidden() shows
        // that the view itself was not hidden.
        QVERIFY(!content.isHidden()); // the view itself is untouched, only its window
        QCOMPARE(note.geometry(), QRect(50, 60, 400, 300));
    }

    // A window partly off the screen: the window flipped to lies on the screen, its size kept
    // where it fits.
    void keptOnTheScreen()
    {
        const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
        QWidget main;
        // The window runs from 100 pixels left of the screen's right edge to 199 beyond it, and
        // from 80 above the bottom edge to 119 below.
        main.setGeometry(screen.right() - 100, screen.bottom() - 80, 300, 200);
        main.show();
        QWidget web;
        QVERIFY(ui::flipWindow(&main, &web));
        QVERIFY(screen.contains(web.frameGeometry()));
        QCOMPARE(web.size(), QSize(300, 200));
        // The size is kept, so the window must have been moved left and up to fit.
        QVERIFY(web.x() < main.x() && web.y() < main.y());
    }

    // A refused flip returns false and leaves the window visible and in place. The inner widget
    // resolves to main itself, so there is nothing to flip to.
    void refusals()
    {
        QWidget main;
        main.setGeometry(50, 60, 400, 300);
        main.show();
        QWidget inner(&main);
        QVERIFY(!ui::flipWindow(nullptr, &main));
        QVERIFY(!ui::flipWindow(&main, nullptr));
        QVERIFY(!ui::flipWindow(&main, &inner)); // same window
        QVERIFY(main.isVisible());
        QCOMPARE(main.geometry(), QRect(50, 60, 400, 300));
    }

    void maximisedAndMinimisedStates()
    {
        QWidget main;
        main.setGeometry(40, 40, 500, 400);
        main.showMaximized();
        QWidget other;
        // The target starts minimised, so the flip has to clear that state as well as carry over
        // the maximised one.
        other.setWindowState(Qt::WindowMinimized);
        QVERIFY(ui::flipWindow(&main, &other));
        QVERIFY(other.isVisible());
        QVERIFY(other.windowState() & Qt::WindowMaximized);
        QVERIFY(!(other.windowState() & Qt::WindowMinimized));
        QVERIFY(!main.isVisible());
    }
};

TAVLO_GUI_TEST_MAIN(TestWindowFlip)
#include "tst_windowflip.moc"
