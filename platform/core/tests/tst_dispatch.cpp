/*
 * Tests for dispatch queues, the main queue, timers and groups, written so that a broken guarantee
 * shows up as a wrong value, a missing call or a timed-out wait. Blocks record what they saw into
 * locals captured by reference, and the test then drains the queue, usually with an empty sync()
 * or a group wait, before it reads them. That drain also keeps the locals alive until the blocks
 * are done. Most timing tests create a ClockDriver and move a manual clock by hand, so expected
 * fire times are exact; a few use real sleeps. Blocks bound for the main queue need the test
 * thread to keep handling events, so those tests poll or spin instead of blocking.
 */
#include "TestSupport.h"
#include "core/Dispatch.h"
#include "core/ThreadName.h"

#include <QThread>
#include <QtTest>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

using namespace core;
using namespace std::chrono_literals;
using testsupport::ClockDriver;
using testsupport::waitFor;

namespace {

// Records values from any thread.
template<typename T>
class Recorder
{
public:
    void add(const T &value)
    {
        std::lock_guard lk(m_mutex);
        m_values.append(value);
    }
    // Returns a copy taken under the lock, so the caller can walk it while other threads go on
    // adding.
    QList<T> values() const
    {
        std::lock_guard lk(m_mutex);
        return m_values;
    }
    qsizetype size() const
    {
        std::lock_guard lk(m_mutex);
        return m_values.size();
    }

private:
    // Mutable because the const readers must lock it as well.
    mutable std::mutex m_mutex;
    QList<T> m_values;
};

// Blocks until `count` callers arrived or the wall-clock limit passed.
class Latch
{
public:
    explicit Latch(int count) : m_count(count) {}
    // The caller that brings the count to zero wakes the others and returns true without waiting.
    // The rest sleep until that happens and return false if the limit passes first. A caller that
    // timed out stays counted as arrived.
    bool arriveAndWait(std::chrono::milliseconds timeout = 5s)
    {
        std::unique_lock lk(m_mutex);
        // The test is <= 0 rather than == 0, so a caller beyond the expected number passes
        // straight through instead of waiting for a zero that has gone by.
        if (--m_count <= 0) {
            m_cv.notify_all();
            return true;
        }
        // The predicate is checked under the lock before sleeping and after each wake-up, so
        // neither an earlier notify nor a spurious wake-up gives a wrong result.
        return m_cv.wait_for(lk, timeout, [this] { return m_count <= 0; });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    // Callers still missing; guarded by m_mutex and negative once more than the expected number
    // have arrived.
    int m_count;
};

// Queued on the main queue while static objects are made, before the application object.
std::atomic<QThread *> g_earlyBlockThread{nullptr};
// The initialiser exists for its side effect: it makes the async() call during static
// initialisation. It has to stay below g_earlyBlockThread, since objects in one source file are
// initialised from top to bottom and the block writes to that variable.
const bool g_earlyBlockQueued = [] {
    MainQueue::async([] { g_earlyBlockThread = QThread::currentThread(); });
    return true;
}();

} // namespace

// Qt Test calls each private slot as a test, in the order declared here, except that a slot ending
// in _data supplies the rows for the slot of the same name. The class lives in a .cpp file, so the
// generated .moc has to be included at the end.
class TestDispatch : public QObject
{
    Q_OBJECT

private slots:
    // ---- queues
    void serialQueueRunsInOrderOneAtATime();
    void concurrentQueueRunsBlocksTogether();
    void barrierWaitsForEarlierBlocksAndRunsAlone();
    void syncWaitsForEarlierBlocks();
    void syncFromInsideTheQueueRunsAtOnce();
    void nestedSyncBackIntoTheOuterQueue();
    void currentQueueInsideBlocks();
    void poolThreadsCarryTheirQueuesName();
    void queueLabelsBecomeShortThreadNames_data();
    void queueLabelsBecomeShortThreadNames();
    void suspendHoldsBlocksAndNests();
    void syncOnSuspendedQueueWaitsForResume();
    void labelsAndKinds();

    // ---- main queue
    void mainQueueBlockFromBeforeTheApplicationRuns();
    void mainQueueRunsOnGuiThread();
    void mainQueueSyncFromWorkerRunsOnGuiThread();
    void mainQueueSyncOnGuiThreadRunsAtOnce();
    void mainQueueKeepsOrderAndHonoursSuspend();
    void mainQueueAfter();

    // ---- after() and timers on the manual clock
    void afterRunsWhenTheClockReachesTheDelay();
    void afterOrderFollowsDueTime();
    void strictTimerCadenceOver100Ticks();
    void strictTimerNoDriftWhenHandlerTakesTime();
    void missedFiresCoalesce();
    void suspendedQueueHoldsTimerFires();
    void nestedQueueSuspendHoldsTimerFires();
    void suspendedTimerHoldsFires();
    void timerIsCreatedSuspended();
    void oneShotTimer();
    void rescheduleReplacesCadence();
    void cancelStopsFiresAndRunsCancelHandler();
    void cancelFromInsideHandler();
    void cancelDropsAQueuedFire();
    void droppingTheTimerCancelsIt();
    void leewayTimerStillFiresOnTheManualClock();
    void clockDriverStepsAndDrains();
    void clockSwitchKeepsRemainingTime();
    void timersOnTheSystemClock();

    // ---- groups
    void groupNotifyAfterAllLeft();
    void groupNotifyWithNothingEnteredRunsAtOnce();
    void groupWaitTimesOut();
    void groupWaitForAsyncBlocks();

    // ---- robustness
    void aThrowingBlockDoesNotStopTheQueue();
    void queueDroppedWhileBlocksRun();
    void manyQueuesManyBlocks();
};

// ---------------------------------------------------------------------------------------------

void TestDispatch::serialQueueRunsInOrderOneAtATime()
{
    auto q = DispatchQueue::create(QStringLiteral("test.serial"));
    // A plain vector without a lock: it depends on the very guarantee under test, that blocks of a
    // serial queue don't overlap.
    std::vector<int> order;
    std::atomic<int> inside{0};
    std::atomic<bool> overlap{false};
    for (int i = 0; i < 2000; ++i) {
        q->async([&, i] {
            // fetch_add returns the value before the increment, so anything but 0 means another
            // block is still between the two counter updates.
            if (inside.fetch_add(1) != 0)
                overlap = true;
            order.push_back(i);
            inside.fetch_sub(1);
        });
    }
    // An empty sync() on a serial queue returns only after the blocks queued before it have run.
    // The tests use this throughout to drain a queue; here it also makes the unlocked read of
    // order valid.
    q->sync([] {});
    QVERIFY(!overlap);
    QCOMPARE(int(order.size()), 2000);
    for (int i = 0; i < 2000; ++i)
        QCOMPARE(order[size_t(i)], i);
}

void TestDispatch::concurrentQueueRunsBlocksTogether()
{
    auto q = DispatchQueue::create(QStringLiteral("test.concurrent"),
                                   DispatchQueue::Kind::Concurrent);
    // Six blocks must be inside the latch at once for it to open. If the queue ran them one after
    // another, the first would sit out its 5 s limit and met would stay below 6.
    Latch latch(6);
    std::atomic<int> met{0};
    DispatchGroup group;
    for (int i = 0; i < 6; ++i) {
        group.async(q, [&] {
            if (latch.arriveAndWait())
                ++met;
        });
    }
    // The 10 s limit is longer than the latch's 5 s, so blocks that give up on the latch together
    // can still finish before the locals they refer to go away.
    QVERIFY(group.wait(10s));
    QCOMPARE(met.load(), 6); // all six were running at the same time
}

void TestDispatch::barrierWaitsForEarlierBlocksAndRunsAlone()
{
    auto q = DispatchQueue::create(QStringLiteral("test.barrier"),
                                   DispatchQueue::Kind::Concurrent);
    std::atomic<int> running{0};
    std::atomic<int> before{0};
    std::atomic<bool> barrierAlone{false};
    // Starts at -1 so that a barrier that never ran can't be mistaken for one that saw zero
    // blocks.
    std::atomic<int> beforeSeenByBarrier{-1};
    // Starts true and is cleared by any later block that overtakes the barrier, so one offender
    // among the eight is enough to fail the test.
    std::atomic<bool> afterSawBarrier{true};
    std::atomic<bool> barrierDone{false};
    for (int i = 0; i < 8; ++i) {
        q->async([&] {
            ++running;
            // The sleep keeps these blocks busy while the barrier is being queued, which gives a
            // barrier that doesn't wait something to overlap with.
            QThread::msleep(5);
            ++before;
            --running;
        });
    }
    q->barrierAsync([&] {
        barrierAlone = running.load() == 0;
        beforeSeenByBarrier = before.load();
        // barrierDone is set after a pause, so a later block that starts while the barrier is
        // still running reads false and is caught.
        QThread::msleep(5);
        barrierDone = true;
    });
    // Only the eight later blocks are in the group. They can't run until the barrier has finished,
    // and the barrier waits for the first eight, so this one wait covers all seventeen blocks.
    DispatchGroup group;
    for (int i = 0; i < 8; ++i) {
        group.async(q, [&] {
            if (!barrierDone)
                afterSawBarrier = false;
        });
    }
    QVERIFY(group.wait(10s));
    QVERIFY(barrierAlone);
    QCOMPARE(beforeSeenByBarrier.load(), 8);
    QVERIFY(afterSawBarrier);
}

void TestDispatch::syncWaitsForEarlierBlocks()
{
    auto q = DispatchQueue::create(QStringLiteral("test.sync"));
    std::atomic<int> done{0};
    for (int i = 0; i < 10; ++i) {
        q->async([&] {
            QThread::msleep(1);
            ++done;
        });
    }
    int seen = -1;
    // The count is read inside the block, so it shows how much had finished when the sync block
    // ran, not when sync() returned.
    q->sync([&] { seen = done.load(); });
    QCOMPARE(seen, 10);
}

void TestDispatch::syncFromInsideTheQueueRunsAtOnce()
{
    auto q = DispatchQueue::create(QStringLiteral("test.reentrant"));
    QStringList steps;
    // sync() on a queue the caller is already running on must call the block directly. Queueing it
    // would deadlock, because the outer block would wait for one that can't start until the outer
    // block ends.
    q->sync([&] {
        steps << QStringLiteral("outer");
        q->sync([&] { steps << QStringLiteral("inner"); });
        steps << QStringLiteral("after");
    });
    QCOMPARE(steps, (QStringList{"outer", "inner", "after"}));

    std::atomic<bool> ran{false};
    // The same nesting, but starting from an async block, which runs on a pool thread and not on
    // the test's own thread.
    q->async([&] { q->sync([&] { ran = true; }); });
    q->sync([] {});
    QVERIFY(ran);
}

void TestDispatch::nestedSyncBackIntoTheOuterQueue()
{
    auto a = DispatchQueue::create(QStringLiteral("test.a"));
    auto b = DispatchQueue::create(QStringLiteral("test.b"));
    QStringList steps;
    // The chain is a, b, then a again, all on the calling thread. Inside b both queues count as
    // current, while current() names the innermost one. The last sync() into a must therefore run
    // directly, although b is the queue on top.
    a->sync([&] {
        b->sync([&] {
            // A failing check in here returns from the lambda, not from the test. steps then stays
            // empty, and the comparison at the end fails too.
            QVERIFY(b->isCurrent());
            QVERIFY(a->isCurrent());
            QCOMPARE(DispatchQueue::current(), b);
            a->sync([&] { steps << QStringLiteral("a again"); });
        });
    });
    QCOMPARE(steps, QStringList{QStringLiteral("a again")});
}

void TestDispatch::poolThreadsCarryTheirQueuesName()
{
    // `top -H` and a debugger's thread list tell which queue a pool thread serves.
    auto a = DispatchQueue::create(QStringLiteral("kw.hydra.head.send.Room 2"));
    auto b = DispatchQueue::create(QStringLiteral("captureOutputQueue"));
    QString onA, onB, onAAgain;
    a->sync([] {}); // sync runs on the caller; async blocks run on the pool
    std::mutex m;
    std::condition_variable cv;
    int done = 0;
    // Runs on the pool thread whose name is wanted. The name is stored before done is raised, both
    // under the mutex, so a waiter that sees the new count can read the string.
    auto record = [&](QString *into) {
        std::lock_guard lk(m);
        *into = currentThreadName();
        ++done;
        cv.notify_all();
    };
    a->async([&] { record(&onA); });
    b->async([&] { record(&onB); });
    {
        std::unique_lock lk(m);
        QVERIFY(cv.wait_for(lk, 5s, [&] { return done == 2; }));
    }
    // A second block on a, queued after b has had its turn: whichever pool thread serves it must
    // show a's name again, not one left over from other work.
    a->async([&] { record(&onAAgain); });
    {
        std::unique_lock lk(m);
        QVERIFY(cv.wait_for(lk, 5s, [&] { return done == 3; }));
    }
    // The leading "kw.hydra." is dropped, and the remaining "head.send.Room 2" is 16 bytes, so the
    // 2 is cut and the name ends in a space.
    QCOMPARE(onA, QStringLiteral("head.send.Room "));
    QCOMPARE(onB, QStringLiteral("captureOutput"));
    QCOMPARE(onAAgain, onA);
}

void TestDispatch::queueLabelsBecomeShortThreadNames_data()
{
    // Each row pairs a queue label with the expected thread name. Known prefixes and a trailing
    // "queue" in several spellings are dropped first, and the rest is cut to 15 bytes:
    // "DynamicBitrateHelper" becomes "DynamicBitrateH". In the multibyte row "head.send.Møte" is
    // 14 characters but 15 bytes, since ø takes two.
    QTest::addColumn<QString>("label");
    QTest::addColumn<QString>("name");
    QTest::newRow("reverse domain") << "com.korvane.compressQueue" << "compress";
    QTest::newRow("engine prefix") << "kw.hydra.DynamicBitrateHelper.queue" << "DynamicBitrateH";
    QTest::newRow("suffix") << "aac-encoder.encode.queue" << "aac-encoder.enc";
    QTest::newRow("spaced suffix") << "Desktop Capture Queue" << "Desktop Capture";
    QTest::newRow("short") << "lock.Queue" << "lock";
    // An empty label still gets a name, so the result is never blank for it.
    QTest::newRow("empty") << "" << "dispatch";
    // The kernel keeps 15 bytes; a UTF-8 sequence is not split.
    QTest::newRow("multibyte") << QString::fromUtf8("head.send.Møteromm") << QString::fromUtf8("head.send.Møte");
}

void TestDispatch::queueLabelsBecomeShortThreadNames()
{
    QFETCH(QString, label);
    QFETCH(QString, name);
    QCOMPARE(threadNameForQueue(label), name);
    QString named;
    // A throwaway thread takes the name, so the test's own thread keeps the one it has.
    std::thread([&] {
        // The full label goes in here, not the shortened name, to see how setCurrentThreadName()
        // itself cuts long input. The empty row passes the fallback name instead.
        setCurrentThreadName(label.isEmpty() ? name : label);
        named = currentThreadName();
    }).join();
    // What is read back must be a byte-for-byte beginning of what was set. The comparison is in
    // UTF-8 because the limit counts bytes, not characters.
    QCOMPARE(named.toUtf8(), (label.isEmpty() ? name : label).toUtf8().left(named.toUtf8().size()));
    QVERIFY(named.toUtf8().size() <= 15);
}

void TestDispatch::currentQueueInsideBlocks()
{
    auto q = DispatchQueue::create(QStringLiteral("test.current"));
    DispatchQueuePtr seen;
    bool isCurrent = false;
    q->sync([&] {
        seen = DispatchQueue::current();
        isCurrent = q->isCurrent();
    });
    // Checked after sync() has returned: the queue was current during the block and must not stay
    // current on this thread afterwards.
    QCOMPARE(seen, q);
    QVERIFY(isCurrent);
    QVERIFY(!q->isCurrent());

    std::atomic<bool> asyncOk{false};
    q->async([&] { asyncOk = DispatchQueue::current() == q && !MainQueue::isCurrent(); });
    q->sync([] {});
    QVERIFY(asyncOk);

    // A plain thread runs on no queue; the GUI thread is the main queue's.
    DispatchQueuePtr onThread = DispatchQueue::main();
    // onThread starts out as the main queue, so finding it null proves that the thread really
    // stored an empty result.
    std::thread([&] { onThread = DispatchQueue::current(); }).join();
    QVERIFY(!onThread);
    QCOMPARE(DispatchQueue::current(), DispatchQueue::main());
    QVERIFY(MainQueue::isCurrent());
}

void TestDispatch::suspendHoldsBlocksAndNests()
{
    auto q = DispatchQueue::create(QStringLiteral("test.suspend"));
    std::atomic<int> ran{0};
    // Suspensions are counted: two calls to suspend() need two calls to resume(), and after the
    // first resume() the queue must still hold its blocks.
    q->suspend();
    q->suspend();
    QVERIFY(q->isSuspended());
    for (int i = 0; i < 3; ++i)
        q->async([&] { ++ran; });
    // Nothing signals that a block did not run, so the test allows real time in which a wrongly
    // released block would show up.
    QThread::msleep(30);
    QCOMPARE(ran.load(), 0);
    q->resume();
    QVERIFY(q->isSuspended());
    QThread::msleep(30);
    QCOMPARE(ran.load(), 0);
    q->resume();
    QVERIFY(!q->isSuspended());
    q->sync([] {});
    QCOMPARE(ran.load(), 3);

    // A concurrent queue holds its blocks too.
    auto c = DispatchQueue::create(QStringLiteral("test.suspend.concurrent"),
                                   DispatchQueue::Kind::Concurrent);
    // Suspending before the blocks are added means none can slip through early. The group wait
    // then has to time out, and after resume() ran goes from 3 to 3 + 4 = 7.
    c->suspend();
    DispatchGroup group;
    for (int i = 0; i < 4; ++i)
        group.async(c, [&] { ++ran; });
    QVERIFY(!group.wait(30ms));
    QCOMPARE(ran.load(), 3);
    c->resume();
    QVERIFY(group.wait(5s));
    QCOMPARE(ran.load(), 7);
}

void TestDispatch::syncOnSuspendedQueueWaitsForResume()
{
    auto q = DispatchQueue::create(QStringLiteral("test.suspend.sync"));
    q->suspend();
    std::atomic<bool> ran{false};
    std::atomic<bool> returned{false};
    // sync() on a suspended queue blocks its caller, so a helper thread makes the call and the
    // test thread stays free to resume the queue.
    std::thread thread([&] {
        q->sync([&] { ran = true; });
        returned = true;
    });
    QThread::msleep(50);
    QVERIFY(!returned);
    QVERIFY(!ran);
    q->resume();
    // join() returns only if the sync() in the thread came back, so a lost wake-up would hang
    // here.
    thread.join();
    QVERIFY(ran);
}

void TestDispatch::labelsAndKinds()
{
    auto s = DispatchQueue::create(QStringLiteral("com.example.serial"));
    auto c = DispatchQueue::create(QStringLiteral("com.example.concurrent"),
                                   DispatchQueue::Kind::Concurrent);
    QCOMPARE(s->label(), QStringLiteral("com.example.serial"));
    QCOMPARE(s->kind(), DispatchQueue::Kind::Serial);
    QCOMPARE(c->kind(), DispatchQueue::Kind::Concurrent);
    QCOMPARE(DispatchQueue::global()->kind(), DispatchQueue::Kind::Concurrent);
    QCOMPARE(DispatchQueue::main()->kind(), DispatchQueue::Kind::Serial);
    // Repeated calls must give the same queue, because other tests compare current() with main()
    // by pointer.
    QCOMPARE(DispatchQueue::main(), DispatchQueue::main());
    QCOMPARE(DispatchQueue::global(), DispatchQueue::global());
}

// ---------------------------------------------------------------------------------------------

void TestDispatch::mainQueueBlockFromBeforeTheApplicationRuns()
{
    QVERIFY(g_earlyBlockQueued);
    // The block was queued before the application object existed. It must not be lost and has to
    // run once the GUI thread handles events.
    QVERIFY(waitFor([] { return g_earlyBlockThread.load() != nullptr; }));
    QCOMPARE(g_earlyBlockThread.load(), qApp->thread());
}

void TestDispatch::mainQueueRunsOnGuiThread()
{
    auto worker = DispatchQueue::create(QStringLiteral("test.worker"));
    std::atomic<QThread *> ranOn{nullptr};
    std::atomic<bool> wasCurrent{false};
    worker->async([&] {
        // Posted from a worker, so the block has to cross threads to reach the GUI thread.
        MainQueue::async([&] {
            wasCurrent = MainQueue::isCurrent() && DispatchQueue::current() == DispatchQueue::main();
            // Written last because the wait below ends on ranOn; wasCurrent is then already set
            // when the test reads it.
            ranOn = QThread::currentThread();
        });
    });
    QVERIFY(waitFor([&] { return ranOn.load() != nullptr; }));
    QCOMPARE(ranOn.load(), qApp->thread());
    QVERIFY(wasCurrent);
}

void TestDispatch::mainQueueSyncFromWorkerRunsOnGuiThread()
{
    auto worker = DispatchQueue::create(QStringLiteral("test.worker.sync"));
    std::atomic<QThread *> ranOn{nullptr};
    std::atomic<bool> returned{false};
    worker->async([&] {
        DispatchQueue::main()->sync([&] { ranOn = QThread::currentThread(); });
        returned = true;
    });
    // The worker is blocked in sync() until the GUI thread runs its block. The test has to poll
    // here, since blocking this thread outright would leave both sides waiting for each other.
    QVERIFY(waitFor([&] { return returned.load(); }));
    QCOMPARE(ranOn.load(), qApp->thread());
}

void TestDispatch::mainQueueSyncOnGuiThreadRunsAtOnce()
{
    bool ran = false;
    // The test already runs on the main queue's thread, so the block is called directly and needs
    // no pass through the event loop.
    DispatchQueue::main()->sync([&] { ran = true; });
    QVERIFY(ran);
}

void TestDispatch::mainQueueKeepsOrderAndHonoursSuspend()
{
    // No lock is needed: the blocks run on the GUI thread, which is also the one that reads the
    // list.
    QList<int> order;
    auto main = DispatchQueue::main();
    for (int i = 0; i < 5; ++i)
        MainQueue::async([&order, i] { order << i; });
    // Control hasn't returned to the event loop since the first five blocks were posted, so they
    // are still waiting and get held together with the next five.
    main->suspend();
    for (int i = 5; i < 10; ++i)
        MainQueue::async([&order, i] { order << i; });
    // Spins the event loop, so blocks that ignored the suspension would get their chance to run.
    QTest::qWait(30);
    QCOMPARE(order.size(), 0); // suspended before any ran: all held
    main->resume();
    QVERIFY(waitFor([&] { return order.size() == 10; }));
    QCOMPARE(order, (QList<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));

    // Blocks run from nested event loops too.
    bool inner = false;
    // The outer block waits in its own event loop for a block it has just posted. The main queue
    // must deliver that one although the outer block hasn't returned, or the wait inside would
    // time out.
    MainQueue::async([&] {
        MainQueue::async([&] { inner = true; });
        QVERIFY(waitFor([&] { return inner; }, 2000));
    });
    QVERIFY(waitFor([&] { return inner; }));
}

void TestDispatch::mainQueueAfter()
{
    ClockDriver driver;
    bool ran = false;
    MainQueue::after(50ms, [&] { ran = true; });
    // The arguments are the total time, the step size and the queues to drain. 49 ms must not be
    // enough, and the 1 ms that follows reaches the 50 ms due time exactly.
    driver.advance(49ms, 49ms, {DispatchQueue::main()});
    QVERIFY(!ran);
    driver.advance(1ms, 1ms, {DispatchQueue::main()});
    QVERIFY(ran);
}

// ---------------------------------------------------------------------------------------------

void TestDispatch::afterRunsWhenTheClockReachesTheDelay()
{
    ClockDriver driver;
    auto q = DispatchQueue::create(QStringLiteral("test.after"));
    // -1 can't be a reading of the manual clock here, which starts at 0 and only moves forward, so
    // it marks "not run yet".
    Duration ranAt{-1};
    q->after(100ms, [&] { ranAt = core::now(); });
    // Moving the clock only queues what has become due; the sync() after it waits until the queue
    // has run it. The pair advance() then sync() recurs in most timer tests.
    driver.clock().advance(99ms);
    q->sync([] {});
    QCOMPARE(ranAt.count(), Duration{-1}.count());
    driver.clock().advance(1ms);
    q->sync([] {});
    QCOMPARE(ranAt, Duration(100ms));

    // Zero or negative delays run like async.
    bool now = false;
    q->after(0ms, [&] { now = true; });
    q->sync([] {});
    QVERIFY(now);
}

void TestDispatch::afterOrderFollowsDueTime()
{
    ClockDriver driver;
    auto q = DispatchQueue::create(QStringLiteral("test.after.order"));
    QStringList order;
    q->after(30ms, [&] { order << QStringLiteral("30"); });
    q->after(10ms, [&] { order << QStringLiteral("10"); });
    // Two blocks with the same due time must keep the order in which they were added.
    q->after(20ms, [&] { order << QStringLiteral("20a"); });
    q->after(20ms, [&] { order << QStringLiteral("20b"); });
    driver.clock().advance(1s); // one jump: still queued in due order
    q->sync([] {});
    QCOMPARE(order, (QStringList{"10", "20a", "20b", "30"}));
}

void TestDispatch::strictTimerCadenceOver100Ticks()
{
    ClockDriver driver;
    // Starting at 5 s shows that the first fire is counted from the moment of scheduling and not
    // from the clock's zero: it comes at 5.010 s.
    driver.clock().set(5s);
    auto q = DispatchQueue::create(QStringLiteral("test.cadence"));
    auto timer = DispatchTimer::create(q);
    std::vector<Duration> fires;
    timer->setEventHandler([&] { fires.push_back(core::now()); });
    // Arguments are the delay to the first fire, the interval and the leeway.
    timer->schedule(10ms, 10ms, 0ns);
    timer->resume();
    for (int i = 1; i <= 100; ++i) {
        // Each round stops 1 ms short of the due time and then steps onto it. In round 1 the clock
        // reads 5.009 s with no fire, then 5.010 s with one, so early and late fires are both
        // caught.
        driver.clock().advance(9ms);
        q->sync([] {});
        QCOMPARE(int(fires.size()), i - 1);
        driver.clock().advance(1ms);
        q->sync([] {});
        QCOMPARE(int(fires.size()), i);
        QCOMPARE(fires.back(), Duration(5s + i * 10ms));
    }
    QCOMPARE(timer->fireCount(), quint64(100));
    timer->cancel();
}

void TestDispatch::strictTimerNoDriftWhenHandlerTakesTime()
{
    ClockDriver driver;
    auto q = DispatchQueue::create(QStringLiteral("test.nodrift"));
    auto timer = DispatchTimer::create(q);
    std::vector<Duration> fires;
    ManualClock &clock = driver.clock();
    timer->setEventHandler([&] {
        // The time is recorded before the clock is moved, so fires holds when the handler began,
        // not when it ended.
        fires.push_back(core::now());
        clock.advance(3ms); // the handler "takes" 3 ms
    });
    // With a delay of 0 the first fire is due as soon as the timer is resumed. Its handler leaves
    // the clock at 3 ms.
    timer->schedule(0ms, 10ms);
    timer->resume();
    q->sync([] {});
    QCOMPARE(int(fires.size()), 1);
    for (int i = 1; i <= 100; ++i) {
        // 3 + 7 brings the clock to 10 ms, the next slot. Had the timer counted its interval from
        // the end of the handler, the fire would be due at 13 ms and this round would see none.
        clock.advance(7ms); // 3 ms went by inside the handler
        q->sync([] {});
        QCOMPARE(int(fires.size()), i + 1);
        QCOMPARE(fires.back(), Duration(i * 10ms));
    }
    // A handler that takes longer than the interval: the slots it overran coalesce into one
    // fire queued at once, and the grid stays where it was (1040, not 1035 + 10).
    int slow = 1;
    // The handler is replaced while the timer runs. The last round left the clock at 1003 ms, so
    // the next fire starts at 1010 ms and its 25 ms carry the clock to 1035 ms, past the slots at
    // 1020 and 1030.
    timer->setEventHandler([&] {
        fires.push_back(core::now());
        if (slow-- > 0)
            clock.advance(25ms);
    });
    clock.advance(7ms); // 1010 ms
    q->sync([] {});
    // The first sync() may be queued ahead of the fire that the slow handler causes from inside
    // itself. The second one is certain to come after it.
    q->sync([] {});
    QCOMPARE(fires[fires.size() - 2], Duration(1010ms));
    QCOMPARE(fires.back(), Duration(1035ms));
    clock.advance(5ms);
    q->sync([] {});
    QCOMPARE(fires.back(), Duration(1040ms));
    // 1 first fire, 100 from the loop, then those at 1010, 1035 and 1040 ms make 104.
    QCOMPARE(timer->fireCount(), quint64(104));
    timer->cancel();
}

void TestDispatch::missedFiresCoalesce()
{
    ClockDriver driver;
    auto q = DispatchQueue::create(QStringLiteral("test.coalesce"));
    auto timer = DispatchTimer::create(q);
    std::vector<Duration> fires;
    timer->setEventHandler([&] { fires.push_back(core::now()); });
    timer->schedule(10ms, 10ms);
    timer->resume();
    driver.clock().advance(55ms); // five fires due at once: one handler call
    // The slots at 10, 20, 30, 40 and 50 ms have passed. They share one call, which sees the clock
    // at 55 ms.
    q->sync([] {});
    QCOMPARE(int(fires.size()), 1);
    driver.clock().advance(4ms); // 59 ms: nothing
    q->sync([] {});
    QCOMPARE(int(fires.size()), 1);
    driver.clock().advance(1ms); // 60 ms: the grid goes on
    q->sync([] {});
    QCOMPARE(int(fires.size()), 2);
    QCOMPARE(fires.back(), Duration(60ms));
}

void TestDispatch::suspendedQueueHoldsTimerFires()
{
    ClockDriver driver;
    auto q = DispatchQueue::create(QStringLiteral("test.suspend.timer"));
    auto timer = DispatchTimer::create(q);
    std::atomic<int> calls{0};
    timer->setEventHandler([&] { ++calls; });
    timer->schedule(10ms, 10ms);
    timer->resume();
    driver.clock().advance(10ms);
    q->sync([] {});
    QCOMPARE(calls.load(), 1);

    q->suspend();
    // These steps pass the slots from 20 to 60 ms while the queue can't run anything.
    for (int i = 0; i < 5; ++i)
        driver.clock().advance(10ms);
    QThread::msleep(20);
    QCOMPARE(calls.load(), 1); // held back
    // fireCount() follows the handler calls that were made, not the slots that went by.
    QCOMPARE(timer->fireCount(), quint64(1));
    q->resume();
    q->sync([] {});
    QCOMPARE(calls.load(), 2); // the missed fires arrive as one
    // The clock goes from 60 to 70 ms, the next slot of the unchanged grid, which brings the third
    // call.
    driver.clock().advance(10ms);
    q->sync([] {});
    QCOMPARE(calls.load(), 3);
    QCOMPARE(timer->fireCount(), quint64(3));
    timer->cancel();
}

void TestDispatch::nestedQueueSuspendHoldsTimerFires()
{
    ClockDriver driver;
    auto q = DispatchQueue::create(QStringLiteral("test.suspend.nested"));
    auto timer = DispatchTimer::create(q);
    std::atomic<int> calls{0};
    timer->setEventHandler([&] { ++calls; });
    timer->schedule(10ms, 10ms);
    // The queue is suspended twice before the timer is even resumed, so no fire can get through
    // before the checks.
    q->suspend();
    q->suspend();
    timer->resume();
    driver.clock().advance(30ms);
    // One suspension is left, so the fires due at 10, 20 and 30 ms stay held until the second
    // resume(), then arrive as one call.
    q->resume();
    QThread::msleep(20);
    QCOMPARE(calls.load(), 0);
    q->resume();
    q->sync([] {});
    QCOMPARE(calls.load(), 1);
}

void TestDispatch::suspendedTimerHoldsFires()
{
    ClockDriver driver;
    auto q = DispatchQueue::create(QStringLiteral("test.timer.suspend"));
    auto timer = DispatchTimer::create(q);
    std::atomic<int> calls{0};
    timer->setEventHandler([&] { ++calls; });
    timer->schedule(10ms, 10ms);
    timer->resume();
    // Here the timer is suspended and not its queue, so sync() still works and proves that the
    // queue was free to run a fire.
    timer->suspend();
    driver.clock().advance(50ms);
    q->sync([] {});
    QCOMPARE(calls.load(), 0);
    // Five slots went by during the suspension; resuming delivers a single call for them.
    timer->resume();
    q->sync([] {});
    QCOMPARE(calls.load(), 1);
    driver.clock().advance(10ms);
    q->sync([] {});
    QCOMPARE(calls.load(), 2);

    // Suspended without a missed fire: nothing on resume.
    timer->suspend();
    // The clock moves from 60 to 65 ms, short of the slot at 70, so there is nothing to make up
    // for.
    driver.clock().advance(5ms);
    timer->resume();
    q->sync([] {});
    QCOMPARE(calls.load(), 2);
}

void TestDispatch::timerIsCreatedSuspended()
{
    ClockDriver driver;
    auto q = DispatchQueue::create(QStringLiteral("test.timer.created"));
    auto timer = DispatchTimer::create(q);
    std::atomic<int> calls{0};
    timer->setEventHandler([&] { ++calls; });
    // Due at once and not repeating: if a new timer were active from the start, the sync() below
    // would already see a call.
    timer->schedule(0ms, 0ms);
    q->sync([] {});
    QCOMPARE(calls.load(), 0);
    timer->resume();
    q->sync([] {});
    QCOMPARE(calls.load(), 1);
}

void TestDispatch::oneShotTimer()
{
    ClockDriver driver;
    auto q = DispatchQueue::create(QStringLiteral("test.oneshot"));
    auto timer = DispatchTimer::create(q);
    std::atomic<int> calls{0};
    timer->setEventHandler([&] { ++calls; });
    // An interval of 0 means the timer fires once.
    timer->schedule(20ms, 0ms);
    timer->resume();
    driver.clock().advance(19ms);
    q->sync([] {});
    QCOMPARE(calls.load(), 0);
    driver.clock().advance(1ms);
    q->sync([] {});
    QCOMPARE(calls.load(), 1);
    driver.clock().advance(1s);
    q->sync([] {});
    QCOMPARE(calls.load(), 1);
    // A one-shot timer that has fired is finished but does not count as cancelled.
    QVERIFY(!timer->isCancelled());
}

void TestDispatch::rescheduleReplacesCadence()
{
    ClockDriver driver;
    auto q = DispatchQueue::create(QStringLiteral("test.reschedule"));
    auto timer = DispatchTimer::create(q);
    std::vector<Duration> fires;
    timer->setEventHandler([&] { fires.push_back(core::now()); });
    timer->schedule(10ms, 10ms);
    timer->resume();
    driver.clock().advance(15ms);
    q->sync([] {});
    timer->schedule(100ms, 50ms); // from 15 ms: 115, 165, ...
    // The clock is now at 114 ms. Had the old 10 ms cadence survived the new schedule, it would
    // have fired in between and the count would exceed 1.
    driver.clock().advance(99ms);
    q->sync([] {});
    QCOMPARE(int(fires.size()), 1);
    driver.clock().advance(1ms);
    q->sync([] {});
    driver.clock().advance(50ms);
    q->sync([] {});
    QCOMPARE(int(fires.size()), 3);
    QCOMPARE(fires[0], Duration(15ms)); // due at 10, run when the clock jumped to 15
    QCOMPARE(fires[1], Duration(115ms));
    QCOMPARE(fires[2], Duration(165ms));
}

void TestDispatch::cancelStopsFiresAndRunsCancelHandler()
{
    ClockDriver driver;
    auto q = DispatchQueue::create(QStringLiteral("test.cancel"));
    auto timer = DispatchTimer::create(q);
    std::atomic<int> calls{0};
    std::atomic<bool> cancelOnQueue{false};
    timer->setEventHandler([&] { ++calls; });
    // Stores whether q was current, so the flag proves both that the cancel handler ran and that
    // it ran on the timer's queue.
    timer->setCancelHandler([&] { cancelOnQueue = q->isCurrent(); });
    timer->schedule(10ms, 10ms);
    timer->resume();
    driver.clock().advance(10ms);
    q->sync([] {});
    QCOMPARE(calls.load(), 1);
    timer->cancel();
    // The state changes before cancel() returns, without waiting for the cancel handler.
    QVERIFY(timer->isCancelled());
    driver.clock().advance(100ms);
    q->sync([] {});
    QCOMPARE(calls.load(), 1);
    QCOMPARE(timer->fireCount(), quint64(1));
    QVERIFY(cancelOnQueue);
    timer->cancel(); // twice is harmless
    timer->schedule(0ms, 10ms); // a cancelled timer stays cancelled
    driver.clock().advance(100ms);
    q->sync([] {});
    QCOMPARE(calls.load(), 1);
}

void TestDispatch::cancelFromInsideHandler()
{
    ClockDriver driver;
    auto q = DispatchQueue::create(QStringLiteral("test.cancel.inside"));
    auto timer = DispatchTimer::create(q);
    std::atomic<int> calls{0};
    // Watches the timer without keeping it alive, to tell at the end whether it was really freed.
    std::weak_ptr<DispatchTimer> weak = timer;
    timer->setEventHandler([&calls, timer] { // captures itself: cancel breaks the cycle
        if (++calls == 3)
            timer->cancel();
    });
    timer->schedule(10ms, 10ms);
    timer->resume();
    // Ten slots pass but the third call cancels the timer, so the other seven must bring nothing.
    for (int i = 0; i < 10; ++i) {
        driver.clock().advance(10ms);
        q->sync([] {});
    }
    QCOMPARE(calls.load(), 3);
    timer.reset();
    // Work still queued on q might hold a reference to the timer, so the queue is drained before
    // the check that it is gone.
    q->sync([] {});
    QVERIFY(weak.expired());
}

void TestDispatch::cancelDropsAQueuedFire()
{
    ClockDriver driver;
    auto q = DispatchQueue::create(QStringLiteral("test.cancel.queued"));
    auto timer = DispatchTimer::create(q);
    std::atomic<int> calls{0};
    std::atomic<bool> cancelled{false};
    timer->setEventHandler([&] { ++calls; });
    timer->setCancelHandler([&] { cancelled = true; });
    timer->schedule(10ms, 10ms);
    timer->resume();
    q->suspend();
    driver.clock().advance(10ms); // a fire is queued, held by the suspended queue
    timer->cancel();
    q->resume();
    q->sync([] {});
    // The fire was already waiting in the queue when cancel() was called, and must still be
    // dropped. The cancel handler runs all the same once the queue resumes.
    QCOMPARE(calls.load(), 0);
    QVERIFY(cancelled);

    // Cancel racing with fires on a busy clock: once cancel() returns the count is final.
    auto timer2 = DispatchTimer::create(DispatchQueue::create(QStringLiteral("test.race")));
    timer2->setEventHandler([] {});
    timer2->schedule(0ms, 1ms);
    timer2->resume();
    std::atomic<bool> stop{false};
    // Moves the clock as fast as it can on its own thread, so the cancel() below falls among fires
    // in progress.
    std::thread ticker([&] {
        while (!stop)
            driver.clock().advance(1ms);
    });
    QThread::msleep(20);
    timer2->cancel();
    // Read right after cancel() returns, then compared after another 20 ms of ticking; a fire that
    // was let through late would raise the count.
    const quint64 atCancel = timer2->fireCount();
    QThread::msleep(20);
    stop = true;
    // The ticker uses driver and stop by reference, so it has to end before they go out of scope.
    ticker.join();
    QCOMPARE(timer2->fireCount(), atCancel);
}

void TestDispatch::droppingTheTimerCancelsIt()
{
    ClockDriver driver;
    auto q = DispatchQueue::create(QStringLiteral("test.drop"));
    std::atomic<int> calls{0};
    {
        // The only pointer to the timer is this local one, and the handler doesn't capture it, so
        // leaving the block destroys the timer.
        auto timer = DispatchTimer::create(q);
        timer->setEventHandler([&] { ++calls; });
        timer->schedule(10ms, 10ms);
        timer->resume();
        driver.clock().advance(10ms);
        q->sync([] {});
    }
    // Passes ten more slots, which a timer still alive would answer with another call.
    driver.clock().advance(100ms);
    q->sync([] {});
    QCOMPARE(calls.load(), 1);
}

void TestDispatch::leewayTimerStillFiresOnTheManualClock()
{
    ClockDriver driver;
    auto q = DispatchQueue::create(QStringLiteral("test.leeway"));
    auto timer = DispatchTimer::create(q);
    std::vector<Duration> fires;
    timer->setEventHandler([&] { fires.push_back(core::now()); });
    // A leeway of 50 ms allows late fires, yet on the manual clock they must come exactly at their
    // due times.
    timer->schedule(100ms, 100ms, 50ms);
    timer->resume();
    for (int i = 0; i < 3; ++i) {
        driver.clock().advance(100ms);
        q->sync([] {});
    }
    QCOMPARE(fires, (std::vector<Duration>{100ms, 200ms, 300ms}));
}

void TestDispatch::clockDriverStepsAndDrains()
{
    ClockDriver driver;
    auto q = DispatchQueue::create(QStringLiteral("test.driver"));
    auto timer = DispatchTimer::create(q);
    std::vector<Duration> fires;
    timer->setEventHandler([&] { fires.push_back(core::now()); });
    timer->schedule(1ms, 1ms);
    timer->resume();
    // The queue is drained after every 1 ms step, so each slot gets its own call. One jump of 10
    // ms would have merged them into a single fire.
    driver.advance(10ms, 1ms, {q});
    QCOMPARE(int(fires.size()), 10);
    QCOMPARE(fires.front(), Duration(1ms));
    QCOMPARE(fires.back(), Duration(10ms));
    QCOMPARE(core::now(), Duration(10ms));

    // Main-queue work queued by the fires is delivered too.
    int onMain = 0;
    timer->setEventHandler([&] { MainQueue::async([&] { ++onMain; }); });
    // Both queues are listed because the work passes through both: the handler on q posts the
    // block that then has to run on the main queue.
    driver.advance(5ms, 1ms, {q, DispatchQueue::main()});
    QCOMPARE(onMain, 5);
    timer->cancel();
}

void TestDispatch::clockSwitchKeepsRemainingTime()
{
    auto q = DispatchQueue::create(QStringLiteral("test.switch"));
    std::atomic<bool> ran{false};
    // Scheduled before the ClockDriver exists, so the hour starts on the system clock and has to
    // be carried over to the manual one.
    q->after(std::chrono::hours(1), [&] { ran = true; }); // on the system clock
    {
        ClockDriver driver;
        // The hour had barely begun at the switch, so 59 minutes must not be enough, while 59 + 2
        // = 61 must be.
        driver.clock().advance(std::chrono::minutes(59));
        q->sync([] {});
        QVERIFY(!ran);
        driver.clock().advance(std::chrono::minutes(2));
        q->sync([] {});
        QVERIFY(ran);
    }
    // When the driver goes out of scope the system clock is back in place, which later tests
    // depend on.
    QVERIFY(core::clock() == core::systemClock());
}

void TestDispatch::timersOnTheSystemClock()
{
    QVERIFY(core::clock() == core::systemClock());
    auto q = DispatchQueue::create(QStringLiteral("test.system"));
    auto timer = DispatchTimer::create(q);
    // Locked storage is needed here: the handler adds values on the queue's thread while the test
    // thread polls the size.
    Recorder<Duration> fires;
    // Taken before schedule(), so start + 20 ms, start + 40 ms and so on are lower bounds for the
    // fires.
    const Duration start = core::now();
    timer->setEventHandler([&] { fires.add(core::now()); });
    timer->schedule(20ms, 20ms);
    timer->resume();
    QVERIFY(waitFor([&] { return fires.size() >= 5; }, 5000));
    timer->cancel();
    const QList<Duration> times = fires.values();
    // Only early fires are an error. Late ones are allowed, as a loaded machine can delay them on
    // the system clock.
    for (int i = 0; i < 5; ++i)
        QVERIFY2(times[i] >= start + (i + 1) * 20ms, "a fire came before it was due");

    std::atomic<bool> after{false};
    q->after(30ms, [&] { after = true; });
    QVERIFY(waitFor([&] { return after.load(); }, 5000));
    QVERIFY(core::now() - start >= 30ms);
}

// ---------------------------------------------------------------------------------------------

void TestDispatch::groupNotifyAfterAllLeft()
{
    auto q = DispatchQueue::create(QStringLiteral("test.group"), DispatchQueue::Kind::Concurrent);
    DispatchGroup group;
    std::atomic<int> done{0};
    for (int i = 0; i < 20; ++i) {
        group.async(q, [&] {
            QThread::msleep(2);
            ++done;
        });
    }
    // A manual entry on top of the twenty blocks keeps the group open after they have finished, so
    // the test decides when notify() may run.
    group.enter();
    int seenByNotify = -1;
    // A plain bool is enough: the notify block runs on the main queue, on the same thread that
    // reads it.
    bool notified = false;
    group.notify(DispatchQueue::main(), [&] {
        seenByNotify = done.load();
        notified = true;
    });
    // Handles events for longer than the blocks should need, so a notify() that came too early
    // would be seen.
    QTest::qWait(50);
    QVERIFY(!notified); // one piece still entered
    group.leave();
    QVERIFY(waitFor([&] { return notified; }));
    QCOMPARE(seenByNotify, 20);
}

void TestDispatch::groupNotifyWithNothingEnteredRunsAtOnce()
{
    DispatchGroup group;
    auto q = DispatchQueue::create(QStringLiteral("test.group.empty"));
    bool ran = false;
    // With nothing entered the block is queued on q right away, so one sync() is enough to see it.
    group.notify(q, [&] { ran = true; });
    q->sync([] {});
    QVERIFY(ran);
    QVERIFY(group.wait(0ms));
}

void TestDispatch::groupWaitTimesOut()
{
    DispatchGroup group;
    group.enter();
    QElapsedTimer t;
    t.start();
    QVERIFY(!group.wait(30ms));
    // Allows 5 ms less than the 30 ms limit, since the wait and this stopwatch need not agree to
    // the millisecond.
    QVERIFY(t.elapsed() >= 25);
    group.leave();
    QVERIFY(group.wait(0ms));
    // Without an argument there is no limit to run into, so it would hang if leave() hadn't
    // emptied the group.
    QVERIFY(group.wait());
}

void TestDispatch::groupWaitForAsyncBlocks()
{
    DispatchGroup group;
    std::atomic<int> done{0};
    std::vector<DispatchQueuePtr> queues;
    for (int i = 0; i < 4; ++i)
        queues.push_back(DispatchQueue::create(QStringLiteral("test.group.%1").arg(i)));
    // Spreads the blocks in turn, 25 to each of the four queues, so the wait has to cover work on
    // several queues at once.
    for (int i = 0; i < 100; ++i)
        group.async(queues[size_t(i % 4)], [&] { ++done; });
    QVERIFY(group.wait(10s));
    QCOMPARE(done.load(), 100);
}

void TestDispatch::aThrowingBlockDoesNotStopTheQueue()
{
    auto q = DispatchQueue::create(QStringLiteral("test.throw"));
    std::atomic<bool> after{false};
    // Has to be set before the block throws. Qt Test also fails the test if the message never
    // comes, so this checks that the exception is reported.
    QTest::ignoreMessage(QtCriticalMsg, QRegularExpression(QStringLiteral("uncaught exception")));
    q->async([] { throw std::runtime_error("boom"); });
    q->async([&] { after = true; });
    q->sync([] {});
    QVERIFY(after);
}

void TestDispatch::queueDroppedWhileBlocksRun()
{
    std::atomic<int> ran{0};
    // Declared outside the inner scope because the blocks refer to both after the local queue
    // pointer is gone.
    DispatchGroup group;
    {
        auto q = DispatchQueue::create(QStringLiteral("test.dropped"));
        for (int i = 0; i < 100; ++i)
            group.async(q, [&] { ++ran; });
    } // the queued blocks keep the queue alive until they have run
    QVERIFY(group.wait(10s));
    QCOMPARE(ran.load(), 100);
}

void TestDispatch::manyQueuesManyBlocks()
{
    std::vector<DispatchQueuePtr> queues;
    for (int i = 0; i < 32; ++i)
        queues.push_back(DispatchQueue::create(QStringLiteral("test.many.%1").arg(i)));
    // One list per queue and no lock: each is written only from blocks of its own serial queue.
    std::vector<std::vector<int>> seen(queues.size());
    DispatchGroup group;
    // Goes round all the queues for each n, so every queue gets its numbers in rising order while
    // 31 others compete for threads.
    for (int n = 0; n < 200; ++n) {
        for (size_t i = 0; i < queues.size(); ++i)
            group.async(queues[i], [&seen, i, n] { seen[i].push_back(n); });
    }
    // Blocks that hop between queues with sync.
    for (size_t i = 0; i < queues.size(); ++i) {
        auto from = queues[i];
        auto to = queues[(i + 1) % queues.size()];
        group.async(DispatchQueue::global(), [from, to] { from->sync([to] { to->sync([] {}); }); });
    }
    QVERIFY(group.wait(30s));
    for (const auto &s : seen) {
        // Checking the size first keeps the indexing below in range, and the values then show that
        // no queue lost, repeated or reordered a block.
        QCOMPARE(int(s.size()), 200);
        for (int n = 0; n < 200; ++n)
            QCOMPARE(s[size_t(n)], n);
    }
}

TAVLO_TEST_MAIN(TestDispatch)
#include "tst_dispatch.moc"
