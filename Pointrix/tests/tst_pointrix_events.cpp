// The event records that each post builds, the cached connection and the missing X server.
#include "Pointrix/Classes/Pointrix.h"
#include "TestSupport.h"
#include "core/Log.h"

#include <QMutex>
#include <QtTest>
#include <atomic>
#include <functional>
#include <thread>
#include <vector>

namespace {

// Records what would be posted; can refuse to open and report a chosen pointer location.
class RecordingSink : public PointrixEventSink
{
public:
    // Counts the attempt before the delay and the refusal, so opens includes failed tries as well
    // as successful ones.
    quint32 openConnection() override
    {
        ++opens;
        if (openDelayMs > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(openDelayMs));
        if (failingOpens > 0) {
            --failingOpens;
            return 0;
        }
        return connectionNumber;
    }
    void post(quint32 connection, const PointrixEvent &event) override
    {
        // The racing test posts from several threads at once, and QList does not allow unguarded
        // concurrent appends.
        QMutexLocker lock(&mutex);
        events.append(event);
        connections.append(connection);
    }
    void postScroll(const PointrixEvent &event) override
    {
        QMutexLocker lock(&mutex);
        scrolls.append(event);
    }
    QPointF pointerLocation() override { return pointer; }

    QMutex mutex;
    QList<PointrixEvent> events;
    QList<quint32> connections;
    QList<PointrixEvent> scrolls;
    std::atomic<int> opens{0};
    // Number of coming opens to refuse; each refusal uses one up, after which opening works.
    std::atomic<int> failingOpens{0};
    int openDelayMs = 0;
    quint32 connectionNumber = 42;
    QPointF pointer;
};

// Renders a record as text so that a failed comparison shows which field differs. The two reserved
// bytes are left out, which is why postsOneRecord also compares the records themselves.
QString describe(const PointrixEvent &e)
{
    return QStringLiteral("type %1 at (%2, %3) version %4 flags %5 | mouse sub (%6, %7) num %8 "
                          "click %9 pressure %10 button %11 subtype %12 | move (%13, %14) sub "
                          "(%15, %16) subtype %17 | scroll units %18 wheels %19 delta %20 | "
                          "options %21")
        .arg(e.type).arg(e.location.x).arg(e.location.y).arg(e.eventDataVersion).arg(e.eventFlags)
        .arg(e.mouse.subx).arg(e.mouse.suby).arg(e.mouse.eventNum).arg(e.mouse.click)
        .arg(e.mouse.pressure).arg(e.mouse.buttonNumber).arg(e.mouse.subType)
        .arg(e.mouseMove.dx).arg(e.mouseMove.dy).arg(e.mouseMove.subx).arg(e.mouseMove.suby)
        .arg(e.mouseMove.subType).arg(e.scroll.units).arg(e.scroll.wheelCount)
        .arg(e.scroll.wheel1).arg(e.options);
}

// Expected button or drag record. Option 2 and the types passed by the rows are written as plain
// numbers, so a changed enum value makes the tests fail instead of changing both sides alike.
PointrixEvent button(int type, qint16 x, qint16 y, qint32 click, quint8 pressure)
{
    PointrixEvent e;
    e.type = type;
    e.location = {x, y};
    e.mouse.eventNum = 1;
    e.mouse.click = click;
    e.mouse.pressure = pressure;
    e.options = 2;
    return e;
}

// Expected relative move. The mouse member keeps its defaults, so eventNum is 0 here and not 1 as
// in button records.
PointrixEvent move(qint16 x, qint16 y, qint32 dx, qint32 dy)
{
    PointrixEvent e;
    e.type = 5;
    e.location = {x, y};
    e.mouseMove.dx = dx;
    e.mouseMove.dy = dy;
    e.options = 4;
    return e;
}

using Action = std::function<void()>;

} // namespace

// Lets test data columns store these types for addColumn and QFETCH. The macro has to stand
// outside any namespace, hence after the anonymous one closes.
Q_DECLARE_METATYPE(Action)
Q_DECLARE_METATYPE(PointrixEvent)

class PointrixEventsTest : public QObject
{
    Q_OBJECT

    std::shared_ptr<RecordingSink> m_sink;

private slots:
    // Runs before each test function and each data row. Setting the sink also resets the cached
    // connection, so every case starts unopened with counters at zero.
    void init()
    {
        m_sink = std::make_shared<RecordingSink>();
        Pointrix::setEventSink(m_sink);
    }
    // Leaves a throwaway recorder in place rather than nullptr, which would make the next post go
    // to the real X server.
    void cleanup() { Pointrix::setEventSink(std::make_shared<RecordingSink>()); }

    void postsOneRecord_data()
    {
        QTest::addColumn<QPointF>("pointer");
        QTest::addColumn<Action>("action");
        QTest::addColumn<PointrixEvent>("expected");

        // Fractions on both sides of one half: cutting gives (100, 200), whereas rounding would
        // give (101, 200).
        const QPointF p(100.7, 200.2);
        const QPointF here(10, 800);
        QTest::newRow("left down at a point: cut, no pressure")
            << here << Action([=] { Pointrix::postLeftMouseDown(p); }) << button(1, 100, 200, 1, 0);
        QTest::newRow("left drag at a point: pressure 128")
            << here << Action([=] { Pointrix::postLeftMouseDrag(p); }) << button(6, 100, 200, 1, 128);
        QTest::newRow("left up at a point")
            << here << Action([=] { Pointrix::postLeftMouseUp(p); }) << button(2, 100, 200, 0, 128);
        QTest::newRow("left down on the current point")
            << here << Action([] { Pointrix::postLeftMouseDownOnCurrentPoint(); })
            << button(1, 10, 800, 1, 128);
        QTest::newRow("left up on the current point")
            << here << Action([] { Pointrix::postLeftMouseUpOnCurrentPoint(); })
            << button(2, 10, 800, 0, 128);
        QTest::newRow("right down on the current point")
            << here << Action([] { Pointrix::postRightMouseDownOnCurrentPoint(); })
            << button(3, 10, 800, 1, 128);
        QTest::newRow("right up on the current point")
            << here << Action([] { Pointrix::postRightMouseUpOnCurrentPoint(); })
            << button(4, 10, 800, 0, 128);
        QTest::newRow("relative move: deltas cut toward zero, option 4")
            << here << Action([] { Pointrix::postRelativeMouseMove({3.9, -2.5}); })
            << move(10, 800, 3, -2);
        // In 16 bits 100000 would have wrapped to -31072, so this row shows that deltas are cut to
        // a wider type than locations.
        QTest::newRow("relative move of a large delta keeps 32 bits")
            << QPointF(0, 0) << Action([] { Pointrix::postRelativeMouseMove({100000.5, -70000}); })
            << move(0, 0, 100000, -70000);
        QTest::newRow("relative drag goes to the current point plus the delta")
            << here << Action([] { Pointrix::postRelativeLeftMouseDrag({5, 5}); })
            << button(6, 15, 805, 1, 128);
        // 10.6 + 0.5 = 11.1 and 20.6 + 0.5 = 21.1 give (11, 21); cutting the pointer location
        // first would give (10, 20).
        QTest::newRow("relative drag adds before cutting")
            << QPointF(10.6, 20.6) << Action([] { Pointrix::postRelativeLeftMouseDrag({0.5, 0.5}); })
            << button(6, 11, 21, 1, 128);
        // Rounding down would give (-4, -1) here instead of (-3, 0).
        QTest::newRow("negative coordinates are cut toward zero")
            << here << Action([] { Pointrix::postLeftMouseDown({-3.7, -0.4}); })
            << button(1, -3, 0, 1, 0);
        // 70000 - 65536 = 4464, and -40000 + 65536 = 25536.
        QTest::newRow("coordinates beyond 16 bits wrap")
            << here << Action([] { Pointrix::postLeftMouseDown({70000.9, -40000}); })
            << button(1, 4464, 25536, 1, 0);
        // Each coordinate is converted on its own, so the valid y of 7 survives beside the NaN.
        QTest::newRow("a coordinate that is not a number becomes 0")
            << here << Action([] { Pointrix::postLeftMouseUp({qQNaN(), 7}); })
            << button(2, 0, 7, 0, 128);
    }
    void postsOneRecord()
    {
        QFETCH(QPointF, pointer);
        QFETCH(Action, action);
        QFETCH(PointrixEvent, expected);
        // Has to be set before the action runs, since the current-point and relative posts read
        // the pointer while building their record.
        m_sink->pointer = pointer;
        action();
        QCOMPARE(m_sink->events.size(), 1);
        // The text comparison comes first for its readable failure message; the equality check
        // after it covers the fields the text omits.
        QCOMPARE(describe(m_sink->events.first()), describe(expected));
        QVERIFY(m_sink->events.first() == expected);
        // 42 is the recorder's default connectionNumber, so the number from openConnection reached
        // post unchanged.
        QCOMPARE(m_sink->connections.first(), 42u);
        QVERIFY(m_sink->scrolls.isEmpty());
    }

    // A y of 800 comes back as 800: nothing is mirrored on the way from the sink.
    void currentPointIsThePointerLocation()
    {
        m_sink->pointer = QPointF(10, 800);
        QCOMPARE(currentPointFlipped(), QPointF(10, 800));
    }

    void wheelScrollsByTheYInLines_data()
    {
        QTest::addColumn<QPointF>("amount");
        QTest::addColumn<qint32>("lines");
        QTest::newRow("down three") << QPointF(0, -3) << -3;
        QTest::newRow("x is not used, y cut") << QPointF(99, 2.9) << 2;
        // 4294967297 is 2^32 + 1, so its low 32 bits are 1.
        QTest::newRow("y beyond 32 bits wraps") << QPointF(0, 4294967297.0) << 1;
    }
    void wheelScrollsByTheYInLines()
    {
        QFETCH(QPointF, amount);
        QFETCH(qint32, lines);
        Pointrix::postMouseWheelScroll(amount);
        QCOMPARE(m_sink->scrolls.size(), 1);
        const PointrixEvent &e = m_sink->scrolls.first();
        QCOMPARE(e.type, int(kPointrixScrollWheel));
        QCOMPARE(e.scroll.units, int(kPointrixScrollUnitLine));
        QCOMPARE(e.scroll.wheelCount, 1u);
        QCOMPARE(e.scroll.wheel1, lines);
        // Scrolls arrive through postScroll alone, never as an ordinary post.
        QVERIFY(m_sink->events.isEmpty());
    }

    void wheelDoesNotNeedTheConnection()
    {
        // Any attempt to open would be refused and counted; the scroll arrives with opens still 0,
        // so none was made.
        m_sink->failingOpens = 100;
        Pointrix::postMouseWheelScroll({0, 1});
        QCOMPARE(m_sink->scrolls.size(), 1);
        QCOMPARE(m_sink->opens.load(), 0);
    }

    void failedOpenPostsNothingAndRetries()
    {
        core::ConsoleCapture console;
        // The first refusal is used up by the button press and the second by the direct
        // serviceConnection call, so the release makes the third attempt, which succeeds.
        m_sink->failingOpens = 2;
        m_sink->pointer = QPointF(1, 2);

        Pointrix::postLeftMouseDownOnCurrentPoint();
        QVERIFY(m_sink->events.isEmpty());
        QCOMPARE(m_sink->opens.load(), 1);
        QCOMPARE(Pointrix::serviceConnection(), 0u);
        QCOMPARE(m_sink->opens.load(), 2);
        QVERIFY(console.lines().isEmpty());

        Pointrix::postLeftMouseUpOnCurrentPoint();
        QCOMPARE(m_sink->opens.load(), 3);
        // The post that opens the connection also delivers its own event. The earlier press was
        // dropped, not queued, so the one record is type 2, the release.
        QCOMPARE(m_sink->events.size(), 1);
        QCOMPARE(m_sink->events.first().type, 2);
        // The number is printed on a successful open only; the two refusals printed nothing.
        QCOMPARE(console.lines(), QStringList{QStringLiteral("42")});

        // Open now: kept, not opened again.
        Pointrix::postRelativeMouseMove({1, 1});
        QCOMPARE(Pointrix::serviceConnection(), 42u);
        QCOMPARE(m_sink->opens.load(), 3);
        QCOMPARE(m_sink->events.size(), 2);
        QCOMPARE(console.lines().size(), 1);
    }

    void racingFirstPostsOpenOnce()
    {
        // Keeps the first opener inside openConnection long enough for the other threads to reach
        // the mutex and wait there.
        m_sink->openDelayMs = 50;
        constexpr int kThreads = 8;
        std::atomic<int> ready{0};
        std::vector<quint32> results(kThreads, 0);
        std::vector<std::thread> threads;
        for (int i = 0; i < kThreads; ++i) {
            threads.emplace_back([&, i] {
                ++ready;
                // Spins until all eight threads have started, so that their first calls come as
                // close together as possible.
                while (ready.load() < kThreads) {
                }
                // Each thread writes its own element of a vector that is already full size, so no
                // lock is needed.
                results[i] = Pointrix::serviceConnection();
                Pointrix::postLeftMouseDrag({double(i), double(i)});
            });
        }
        // After the joins no thread is writing any more, so results and the recorder's lists can
        // be read without locking.
        for (auto &t : threads)
            t.join();
        // Without the second look at the cached number under the lock, each waiting thread would
        // open again and the count could reach eight.
        QCOMPARE(m_sink->opens.load(), 1);
        for (quint32 r : results)
            QCOMPARE(r, 42u);
        QCOMPARE(m_sink->events.size(), kThreads);
    }

    void newSinkOpensItsOwnConnection()
    {
        Pointrix::postLeftMouseDownOnCurrentPoint();
        QCOMPARE(m_sink->opens.load(), 1);
        auto other = std::make_shared<RecordingSink>();
        // Differs from the default 42, so a number left over from the first sink would show in the
        // comparison below.
        other->connectionNumber = 7;
        Pointrix::setEventSink(other);
        Pointrix::postLeftMouseUpOnCurrentPoint();
        QCOMPARE(other->opens.load(), 1);
        QCOMPARE(other->connections, QList<quint32>{7u});
        // The old sink keeps just the press; the release went to the new one.
        QCOMPARE(m_sink->events.size(), 1);
    }

    // Last: the process-wide warning is given once only.
    void withoutAnXServerOneWarningAndNothingPosted()
    {
        // The X11 sink reads DISPLAY whenever it tries to open, so this must come before the first
        // call below. The variable stays unset for the rest of the process.
        qunsetenv("DISPLAY");
        // With no sink set, the next use creates a fresh X11 sink that has no display open.
        Pointrix::setEventSink(nullptr);
        // Static because a message handler is a plain function pointer: the lambda below cannot
        // capture, yet it needs to reach the list.
        static QStringList warnings;
        warnings.clear();
        const QtMessageHandler previous = qInstallMessageHandler(
            [](QtMsgType type, const QMessageLogContext &context, const QString &message) {
                // Only this category is counted, so unrelated Qt warnings cannot upset the total.
                if (type == QtWarningMsg && QByteArray(context.category) == "tavlo.pointrix")
                    warnings << message;
            });
        QCOMPARE(Pointrix::serviceConnection(), 0u);
        Pointrix::postLeftMouseDownOnCurrentPoint();
        Pointrix::postRelativeMouseMove({4, 4});
        // Scrolls skip the connection but still need a display, so this call reaches the same
        // warning by another path.
        Pointrix::postMouseWheelScroll({0, -3});
        Pointrix::postLeftMouseUpOnCurrentPoint();
        // Reading the pointer falls back to (0, 0) and does not warn.
        QCOMPARE(currentPointFlipped(), QPointF(0, 0));
        QCOMPARE(Pointrix::serviceConnection(), 0u);
        qInstallMessageHandler(previous);
        // Six of the calls above reach warnOnce: both serviceConnection calls and the four posts.
        QCOMPARE(warnings.size(), 1);
        QVERIFY(warnings.first().contains(QStringLiteral("no X server")));
    }
};

// A Q_OBJECT class defined in a .cpp file needs the moc output included there, as below, or its
// meta-object code would be missing at link time.
TAVLO_TEST_MAIN(PointrixEventsTest)
#include "tst_pointrix_events.moc"
