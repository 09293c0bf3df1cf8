// Under a real X server: the pointer moves and a probe window receives the posted clicks,
// drags and wheel steps.
#include "Pointrix/Classes/Pointrix.h"
#include "TestSupport.h"

#include <QApplication>
#include <QCursor>
#include <QMouseEvent>
#include <QWheelEvent>
#include <QWidget>
#include <QtTest>

namespace {

// One mouse or wheel event reduced to the values the cases compare. Mouse events leave wheelY at
// 0, so only wheel events add to a wheel total.
struct Seen
{
    QEvent::Type type;
    Qt::MouseButton button;
    Qt::MouseButtons buttons;
    QPoint local;
    int wheelY = 0;
};

class Probe : public QWidget
{
public:
    Probe()
    {
        // Without a frame the client area starts at the window position, so a local point is
        // simply the global point minus kProbeOrigin. Staying on top keeps other windows from
        // taking the events.
        setWindowFlags(Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
        // Qt delivers moves with no button held only when tracking is on;
        // relativeMoveMovesByTheCutDelta waits for exactly such moves.
        setMouseTracking(true);
    }
    QList<Seen> seen;

    // Returns a copy in order of arrival, so first() and last() on the result mean the earliest
    // and latest event of that type.
    QList<Seen> of(QEvent::Type type) const
    {
        QList<Seen> out;
        for (const Seen &s : seen)
            if (s.type == type)
                out << s;
        return out;
    }

protected:
    void record(QMouseEvent *e)
    {
        // For a move, button() is NoButton and only buttons() tells whether something is held,
        // which is why both are kept.
        seen << Seen{e->type(), e->button(), e->buttons(), e->position().toPoint()};
    }
    void mousePressEvent(QMouseEvent *e) override { record(e); }
    void mouseReleaseEvent(QMouseEvent *e) override { record(e); }
    void mouseMoveEvent(QMouseEvent *e) override { record(e); }
    void wheelEvent(QWheelEvent *e) override
    {
        seen << Seen{e->type(), Qt::NoButton, e->buttons(), e->position().toPoint(),
                     e->angleDelta().y()};
    }
};

// Expected local points follow from this: global (300, 250) is local (100, 100). With the 400 by
// 300 size, the probe covers x 200 to 599 and y 150 to 449, and the targets in the cases must stay
// inside.
const QPoint kProbeOrigin(200, 150);

} // namespace

class PointrixX11Test : public QObject
{
    Q_OBJECT

    Probe *m_probe = nullptr;

    // The comparison is exact, so callers pass the whole-number position left after fractions are
    // cut.
    bool pointerAt(QPoint global)
    {
        return testsupport::waitFor([&] { return currentPointFlipped() == QPointF(global); }, 3000);
    }

private slots:
    void initTestCase()
    {
        // A skip here also skips the test functions. m_probe is then still null, and deleting it
        // in cleanupTestCase does nothing.
        if (QGuiApplication::platformName() != QLatin1String("xcb"))
            QSKIP("needs an X server");
        QVERIFY2(Pointrix::serviceConnection() != 0, "no XTest connection");
        m_probe = new Probe;
        m_probe->setGeometry(QRect(kProbeOrigin, QSize(400, 300)));
        m_probe->show();
        QVERIFY(QTest::qWaitForWindowExposed(m_probe));
        // A window manager may place the window late or elsewhere; every expected local point
        // depends on this origin, so the cases start only once it holds.
        QTRY_COMPARE(m_probe->geometry().topLeft(), kProbeOrigin);
    }
    void cleanupTestCase() { delete m_probe; }
    void init()
    {
        // Release anything a failed case left held, then start from an empty record.
        Pointrix::postLeftMouseUp(QPointF(10, 10));
        Pointrix::postRightMouseUpOnCurrentPoint();
        // Gives events from the two releases time to arrive before the record is cleared; a late
        // one would be counted as the case's own.
        QTest::qWait(50);
        m_probe->seen.clear();
    }

    void leftClickAtAPointMovesThePointerAndClicks()
    {
        // Coordinates are cut, not rounded: 300.8 becomes 300, where rounding would give 301.
        Pointrix::postLeftMouseDown(QPointF(300.8, 250.3));
        QVERIFY(pointerAt(QPoint(300, 250)));
        Pointrix::postLeftMouseUpOnCurrentPoint();
        // The release is posted last, so once it has arrived the press must be in the record too
        // and plain comparisons suffice.
        QTRY_COMPARE(m_probe->of(QEvent::MouseButtonRelease).size(), 1);
        const auto presses = m_probe->of(QEvent::MouseButtonPress);
        QCOMPARE(presses.size(), 1);
        QCOMPARE(presses.first().button, Qt::LeftButton);
        QCOMPARE(presses.first().local, QPoint(100, 100));
        QCOMPARE(m_probe->of(QEvent::MouseButtonRelease).first().button, Qt::LeftButton);
        QCOMPARE(m_probe->of(QEvent::MouseButtonRelease).first().local, QPoint(100, 100));
        QCOMPARE(QCursor::pos(), QPoint(300, 250));
    }

    void rightClickOnTheCurrentPoint()
    {
        // A left release with no press before it serves as an absolute move. The target (420, 330)
        // is local (220, 180).
        Pointrix::postLeftMouseUp(QPointF(420, 330));
        QVERIFY(pointerAt(QPoint(420, 330)));
        // Lets that left release arrive and be cleared; otherwise it could satisfy the wait for
        // one release below.
        QTest::qWait(50);
        m_probe->seen.clear();
        Pointrix::postRightMouseDownOnCurrentPoint();
        Pointrix::postRightMouseUpOnCurrentPoint();
        QTRY_COMPARE(m_probe->of(QEvent::MouseButtonRelease).size(), 1);
        QCOMPARE(m_probe->of(QEvent::MouseButtonPress).size(), 1);
        QCOMPARE(m_probe->of(QEvent::MouseButtonPress).first().button, Qt::RightButton);
        QCOMPARE(m_probe->of(QEvent::MouseButtonPress).first().local, QPoint(220, 180));
        QCOMPARE(m_probe->of(QEvent::MouseButtonRelease).first().button, Qt::RightButton);
    }

    void relativeMoveMovesByTheCutDelta()
    {
        Pointrix::postLeftMouseUp(QPointF(500, 300));
        QVERIFY(pointerAt(QPoint(500, 300)));
        // The delta is cut toward zero: 3.9 gives 3 and -2.5 gives -2, so (500, 300) becomes (503,
        // 298). Rounding down would give y 297.
        Pointrix::postRelativeMouseMove(QPointF(3.9, -2.5));
        QVERIFY2(pointerAt(QPoint(503, 298)),
                 qPrintable(QStringLiteral("pointer at %1,%2").arg(currentPointFlipped().x())
                                .arg(currentPointFlipped().y())));
        // The server has moved the pointer; the probe hears of it a little later. Only once it
        // has may the record start afresh, or that move would pass for the next one.
        QTRY_VERIFY(!m_probe->of(QEvent::MouseMove).isEmpty()
                    && m_probe->of(QEvent::MouseMove).last().local == QPoint(303, 148));
        m_probe->seen.clear();
        // From (503, 298) this leads to (501, 300), which is local (301, 150).
        Pointrix::postRelativeMouseMove(QPointF(-2, 2));
        QVERIFY(pointerAt(QPoint(501, 300)));
        QTRY_VERIFY(!m_probe->of(QEvent::MouseMove).isEmpty());
        QCOMPARE(m_probe->of(QEvent::MouseMove).last().local, QPoint(301, 150));
        QCOMPARE(m_probe->of(QEvent::MouseMove).last().buttons, Qt::NoButton);
    }

    void dragHoldsTheLeftButton()
    {
        // Searches the whole record instead of the last move, since other moves may surround the
        // wanted one. The button set must be exactly the left button, so a plain move to the same
        // point does not count.
        auto sawDragTo = [&](QPoint local) {
            for (const Seen &m : m_probe->of(QEvent::MouseMove))
                if (m.local == local && m.buttons == Qt::MouseButtons(Qt::LeftButton))
                    return true;
            return false;
        };
        Pointrix::postLeftMouseDown(QPointF(250, 200));
        QVERIFY(pointerAt(QPoint(250, 200)));
        QTRY_COMPARE(m_probe->of(QEvent::MouseButtonPress).size(), 1);

        Pointrix::postRelativeLeftMouseDrag(QPointF(30, 20));
        QVERIFY(pointerAt(QPoint(280, 220)));
        QTRY_VERIFY(sawDragTo(QPoint(80, 70)));

        // This drag takes an absolute target, unlike the relative one before it: (350.5, 260.9) is
        // cut to (350, 260), local (150, 110).
        Pointrix::postLeftMouseDrag(QPointF(350.5, 260.9));
        QVERIFY(pointerAt(QPoint(350, 260)));
        QTRY_VERIFY(sawDragTo(QPoint(150, 110)));

        Pointrix::postLeftMouseUpOnCurrentPoint();
        QTRY_COMPARE(m_probe->of(QEvent::MouseButtonRelease).size(), 1);
        QCOMPARE(m_probe->of(QEvent::MouseButtonRelease).first().button, Qt::LeftButton);
        QCOMPARE(m_probe->of(QEvent::MouseButtonRelease).first().local, QPoint(150, 110));
        // Still one press after two drags: dragging must not press the button again.
        QCOMPARE(m_probe->of(QEvent::MouseButtonPress).size(), 1);
    }

    void wheelScrollsOneStepALine_data()
    {
        QTest::addColumn<double>("lines");
        QTest::addColumn<int>("angle");
        // Qt reports 120 per wheel notch, so -3 lines give -360. In the next row 2.7 is cut to 2
        // lines, giving 240.
        QTest::newRow("down three") << -3.0 << -360;
        QTest::newRow("up two, cut") << 2.7 << 240;
    }
    void wheelScrollsOneStepALine()
    {
        QFETCH(double, lines);
        QFETCH(int, angle);
        Pointrix::postLeftMouseUp(QPointF(400, 300));
        QVERIFY(pointerAt(QPoint(400, 300)));
        QTest::qWait(50);
        m_probe->seen.clear();
        // The 55 is the horizontal part. The probe records only the vertical angle, so the
        // expected total must come from lines alone.
        Pointrix::postMouseWheelScroll(QPointF(55, lines));
        // Adds up all wheel events because the steps may arrive one by one or joined together.
        auto total = [&] {
            int sum = 0;
            for (const Seen &s : m_probe->of(QEvent::Wheel))
                sum += s.wheelY;
            return sum;
        };
        QTRY_COMPARE(total(), angle);
        // The wait above ends at the first match, so a surplus step would go unnoticed; the total
        // is compared again after a pause.
        QTest::qWait(100);
        QCOMPARE(total(), angle);
        QVERIFY(m_probe->of(QEvent::MouseButtonPress).isEmpty());
    }
};

TAVLO_GUI_TEST_MAIN(PointrixX11Test)
#include "tst_pointrix_x11.moc"
