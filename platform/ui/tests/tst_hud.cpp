/*
 * These tests drive a HUD through its public calls and then look at the real widgets it produces:
 * the parent, geometry and visibility of the overlay, and the text of its label. Most cases make a
 * plain QWidget as the window, show the HUD over it, and change or dismiss it. Delayed dismissal
 * runs on a driven clock, so seconds pass without waiting. The last case works on the process-wide
 * instance from other threads, where calls take effect later and have to be waited for.
 */
#include "ui/HUD.h"
#include "TestSupport.h"

#include <QApplication>
#include <QLabel>
#include <QSignalSpy>
#include <QThread>

using namespace ui;
using namespace std::chrono_literals;

namespace {

// Reads the text from the label on screen instead of asking hud.text(), so a stale label is
// noticed. A missing view or label gives an empty string, which makes the comparison fail without
// dereferencing null.
QString shownText(const HUD &hud)
{
    auto *label = hud.view() ? hud.view()->findChild<QLabel *>(QStringLiteral("hudText")) : nullptr;
    return label ? label->text() : QString();
}

} // namespace

class TestHUD : public QObject
{
    Q_OBJECT
private slots:
    // The inner widget shows that any view can name its window. The box has to be centred in that
    // window: (800 - 264) / 2 = 268 and (500 - 120) / 2 = 190.
    void showsCentredOverTheWindow()
    {
        QWidget window;
        window.resize(800, 500);
        window.show();
        QWidget inner(&window);

        HUD hud;
        QVERIFY(!hud.isShowing());
        QCOMPARE(hud.size(), HUD::defaultSize());
        hud.setSize(QSize(264, 120));
        hud.show(QStringLiteral("Connecting"), &inner); // a view in the window: its window
        QVERIFY(hud.isShowing());
        QCOMPARE(hud.window(), &window);
        QCOMPARE(hud.view()->parentWidget(), &window);
        QVERIFY(hud.view()->isVisible());
        QCOMPARE(hud.view()->geometry(), QRect(268, 190, 264, 120));
        QCOMPARE(shownText(hud), QStringLiteral("Connecting"));
        QVERIFY(hud.mode() == HUD::Mode::Text);
        // isHidden() asks about the indicator's own flag; isVisible() would also be false merely
        // because a parent is hidden.
        QVERIFY(hud.view()->findChild<QWidget *>(QStringLiteral("hudBusyIndicator"))->isHidden());

        // Follows the window's size.
        window.resize(1000, 700);
        // Both a window resize and a new box size centre the box again: (1000 - 264) / 2 = 368,
        // then (1000 - 536) / 2 = 232 for the wider box, while y stays (700 - 120) / 2 = 290.
        QCOMPARE(hud.view()->geometry(), QRect(368, 290, 264, 120));
        hud.setSize(QSize(536, 120));
        QCOMPARE(hud.view()->geometry(), QRect(232, 290, 536, 120));

        hud.dismiss();
        QVERIFY(!hud.isShowing());
        // The view outlives a dismissal, hidden, whereas window() becomes null.
        QVERIFY(!hud.view()->isVisible());
        QVERIFY(!hud.window());
    }

    // The box hides what lies under it: a bright window shows nowhere through it.
    void boxIsOpaque()
    {
        QWidget window;
        window.resize(400, 300);
        QPalette pal = window.palette();
        pal.setColor(QPalette::Window, QColor(250, 240, 20));
        window.setPalette(pal);
        window.setAutoFillBackground(true);
        window.show();
        HUD hud;
        hud.setSize(QSize(200, 120));
        hud.show(QStringLiteral("Cannot play"), &window);
        const QRect box = hud.view()->geometry();
        // grab() renders the window with its children, so the picture holds the box as painted
        // over the yellow background.
        const QImage shot = window.grab().toImage();
        // Inside the rounded corners, away from the text: the box's own colour, unmixed.
        for (const QPoint &probe : {box.topLeft() + QPoint(12, 12), box.bottomRight() - QPoint(12, 12)}) {
            // Here the box spans (100, 90) to (299, 209), so the probes are (112, 102) and (287,
            // 197). Red and green carry the check: the background's blue is 20 and would pass by
            // itself, while red 250 showing through at about 16 percent already reaches 40.
            const QColor seen = shot.pixelColor(probe);
            QVERIFY2(seen.red() < 40 && seen.green() < 40 && seen.blue() < 40, qPrintable(seen.name()));
        }
        hud.dismiss();
    }

    // Covers text changes in place through setText() and through a second show(), which also falls
    // back to text mode when no mode is given.
    void textChangesWhileShowingAndBusyMode()
    {
        QWidget window;
        window.resize(400, 300);
        window.show();
        HUD hud;
        hud.show(QStringLiteral("DON'T CLOSE APP WHILE UPGRADING"), &window,
                 HUD::Mode::Indeterminate);
        QVERIFY(hud.view()->findChild<QWidget *>(QStringLiteral("hudBusyIndicator"))->isVisible());
        hud.setText(QStringLiteral("UPGRADING: 42.00%"));
        QCOMPARE(shownText(hud), QStringLiteral("UPGRADING: 42.00%"));
        QCOMPARE(hud.text(), QStringLiteral("UPGRADING: 42.00%"));

        // Showing again replaces text and mode; it does not stack a second overlay.
        hud.show(QStringLiteral("Done"), &window);
        QCOMPARE(shownText(hud), QStringLiteral("Done"));
        QVERIFY(hud.view()->findChild<QWidget *>(QStringLiteral("hudBusyIndicator"))->isHidden());
        int overlays = 0;
        // Counts direct children of the window named "hud"; each comparison adds 0 or 1.
        for (QObject *child : window.children())
            overlays += child->objectName() == QLatin1String("hud");
        QCOMPARE(overlays, 1);
    }

    void dismissAfterDelayOnTheProcessClock()
    {
        // The driver is created before the HUD, and the main queue is handed to each advance
        // because the dismissal is expected to run there.
        testsupport::ClockDriver clock;
        QWidget window;
        window.show();
        HUD hud;
        QSignalSpy dismissed(&hud, &HUD::dismissed);
        hud.show(QStringLiteral("Loading"), &window);
        hud.dismissAfter(3s);
        // Stops one millisecond short of the 3000 ms delay, so the next advance lands exactly on
        // it and pins the boundary from both sides.
        clock.advance(2999ms, 100ms, {core::DispatchQueue::main()});
        QVERIFY(hud.isShowing());
        clock.advance(1ms, 1ms, {core::DispatchQueue::main()});
        QVERIFY(!hud.isShowing());
        QCOMPARE(dismissed.count(), 1);
    }

    // Two rules about a pending dismissal: dismissing and showing again drops it, while changing
    // the text leaves its deadline as it was.
    void showingAgainCancelsAPendingDismiss()
    {
        testsupport::ClockDriver clock;
        QWidget window;
        window.show();
        HUD hud;
        hud.show(QStringLiteral("Cannot get media source"), &window);
        hud.dismissAfter(3s);
        clock.advance(2s, 100ms, {core::DispatchQueue::main()});
        // A second indicator text without automatic dismissal replaces the first.
        hud.dismiss();
        hud.show(QStringLiteral("Updating theme..."), &window);
        // The first delay had 1 s left when the HUD was shown again; going 5 s on passes that old
        // deadline, so a leftover timer would hide the new text.
        clock.advance(5s, 100ms, {core::DispatchQueue::main()});
        QVERIFY(hud.isShowing());
        QCOMPARE(shownText(hud), QStringLiteral("Updating theme..."));

        // A text change keeps the pending dismissal (progress, then "Done" hidden 3 s later).
        hud.dismissAfter(3s);
        clock.advance(1s, 100ms, {core::DispatchQueue::main()});
        hud.setText(QStringLiteral("Done"));
        // 1 s before the text change and 2 s after make up the 3 s. Had setText() restarted the
        // delay, the HUD would still be showing here.
        clock.advance(2s, 100ms, {core::DispatchQueue::main()});
        QVERIFY(!hud.isShowing());
    }

    void dismissAfterOutlivingTheHUD()
    {
        testsupport::ClockDriver clock;
        QWidget window;
        window.show();
        {
            // The inner scope destroys the HUD with its dismissal still pending, while the window
            // lives on to show that the overlay went too.
            HUD hud;
            hud.show(QStringLiteral("Loading"), &window);
            hud.dismissAfter(1s);
        }
        clock.advance(2s, 100ms, {core::DispatchQueue::main()}); // must not touch the dead HUD
        QVERIFY(window.findChildren<QWidget *>(QStringLiteral("hud")).isEmpty());
    }

    void windowGoingAwayWhileShowing()
    {
        HUD hud;
        auto *window = new QWidget;
        window->show();
        hud.show(QStringLiteral("Connecting"), window);
        // The overlay is a child of the window and is deleted with it, so the HUD has to notice
        // this and drop its pointers; the calls that follow must work with no overlay.
        delete window;
        QVERIFY(!hud.isShowing());
        QVERIFY(!hud.window());
        hud.setText(QStringLiteral("still fine"));
        hud.dismiss();

        // It can be shown again over another window.
        QWidget other;
        other.show();
        hud.show(QStringLiteral("Again"), &other);
        QVERIFY(hud.isShowing());
        QCOMPARE(hud.view()->parentWidget(), &other);
    }

    void movesBetweenWindows()
    {
        QWidget a, b;
        a.show();
        b.show();
        HUD hud;
        hud.show(QStringLiteral("one"), &a);
        // There is no dismiss() in between: show() itself has to take the overlay from the first
        // window to the second.
        hud.show(QStringLiteral("two"), &b);
        QCOMPARE(hud.window(), &b);
        QVERIFY(a.findChildren<QWidget *>(QStringLiteral("hud")).isEmpty());
        a.resize(a.width() + 50, a.height()); // no longer watched: nothing happens
        QCOMPARE(hud.view()->parentWidget(), &b);
    }

    void withoutAWindowShowsOnItsOwn()
    {
        HUD hud;
        hud.show(QStringLiteral("Connecting"));
        QVERIFY(hud.isShowing());
        QWidget *view = hud.view();
        // Without a parent window the view is a top-level widget of its own, at the default size.
        QVERIFY(view->isWindow());
        QVERIFY(view->isVisible());
        QCOMPARE(view->size(), HUD::defaultSize());
        hud.dismiss();
        QVERIFY(!hud.isShowing());
    }

    void sharedInstanceFromAnyThread()
    {
        HUD &shared = HUD::sharedInstance();
        QCOMPARE(&HUD::sharedInstance(), &shared);
        QCOMPARE(shared.thread(), qApp->thread());

        QWidget window;
        window.show();
        QThread *worker = QThread::create([&] {
            // Widgets belong to the GUI thread, so these calls must be passed on to it, in order:
            // the later text is the one expected below.
            HUD::sharedInstance().show(QStringLiteral("Connecting"), &window);
            HUD::sharedInstance().setText(QStringLiteral("Connecting..."));
        });
        worker->start();
        // This blocks the GUI thread until the worker ends, so show() and setText() must not wait
        // for the GUI thread, or both would hang. Their effect appears once waitFor() lets events
        // run.
        worker->wait();
        delete worker;
        QVERIFY(testsupport::waitFor([&] { return shared.isShowing(); }));
        QCOMPARE(shownText(shared), QStringLiteral("Connecting..."));
        QCOMPARE(shared.view()->thread(), qApp->thread());
        QThread *closer = QThread::create([] { HUD::sharedInstance().dismiss(); });
        closer->start();
        closer->wait();
        delete closer;
        QVERIFY(testsupport::waitFor([&] { return !shared.isShowing(); }));
    }
};

TAVLO_GUI_TEST_MAIN(TestHUD)
#include "tst_hud.moc"
