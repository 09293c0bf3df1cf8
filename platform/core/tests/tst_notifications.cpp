/*
 * Exercises a notification centre: which observers a post reaches, on which thread they run, and
 * what removal guarantees while posts are under way. Most tests build their own centre, so
 * observers cannot leak from one test into another. Handlers write to locals captured by
 * reference, which therefore have to outlive the last delivery. Where a queue delivers, the test
 * drains it with an empty block before it reads the results, and atomics carry values between
 * threads.
 */
#include "TestSupport.h"
#include "core/NotificationCenter.h"

#include <QThread>
#include <QtTest>

#include <atomic>
#include <thread>
#include <vector>

using namespace core;
using namespace std::chrono_literals;
using testsupport::waitFor;

class TestNotifications : public QObject
{
    Q_OBJECT

private slots:
    void nameFilter();
    void emptyNameObservesEveryName();
    void objectFilter();
    void userInfoReachesTheHandler();
    void deliveryOnThePostersThreadInOrder();
    void deliveryOnAQueue();
    void deliveryOnTheMainQueue();
    void observerAddedDuringPostIsNotCalled();
    void observerRemovedDuringPostIsNotCalled();
    void observerRemovesItselfInsideItsHandler();
    void removeIgnoresUnknownTokens();
    void removeWaitsForARunningCallOnAnotherThread();
    void removedQueueObserverSkipsQueuedCalls();
    void handlerMayPostAgain();
    void concurrentPostersAndRemovers();
    void defaultCenterIsOne();
};

void TestNotifications::nameFilter()
{
    NotificationCenter center;
    QStringList seen;
    center.addObserver(QStringLiteral("A"), [&](const Notification &n) { seen << n.name; });
    center.post(QStringLiteral("A"));
    center.post(QStringLiteral("B"));
    // Names are compared with case, so "a" does not reach the observer of "A".
    center.post(QStringLiteral("a"));
    center.post(QStringLiteral("A"));
    QCOMPARE(seen, (QStringList{"A", "A"}));
}

void TestNotifications::emptyNameObservesEveryName()
{
    NotificationCenter center;
    QStringList seen;
    // An empty name acts as a wildcard, and the notification still carries the name that was
    // posted.
    center.addObserver(QString(), [&](const Notification &n) { seen << n.name; });
    center.post(QStringLiteral("A"));
    center.post(QStringLiteral("B"));
    QCOMPARE(seen, (QStringList{"A", "B"}));
}

void TestNotifications::objectFilter()
{
    NotificationCenter center;
    // The two integers serve only as distinct addresses; their values are never read.
    int a = 0, b = 0;
    QStringList seen;
    // The second argument limits the observer to posts that carry this object, and a null object,
    // as in the next call, accepts any.
    center.addObserver(QStringLiteral("N"), &a, nullptr,
                       [&](const Notification &n) { seen << QStringLiteral("only-a"); });
    center.addObserver(QStringLiteral("N"), nullptr, nullptr, [&](const Notification &n) {
        seen << (n.object == &a ? QStringLiteral("any:a")
                 : n.object == &b ? QStringLiteral("any:b")
                                  : QStringLiteral("any:null"));
    });
    center.post(QStringLiteral("N"), &a);
    center.post(QStringLiteral("N"), &b);
    center.post(QStringLiteral("N"));
    // The post with &a reaches both observers in order of registration. The posts with &b and with
    // no object reach only the unfiltered one, so four entries result from three posts.
    QCOMPARE(seen, (QStringList{"only-a", "any:a", "any:b", "any:null"}));
}

void TestNotifications::userInfoReachesTheHandler()
{
    NotificationCenter center;
    QVariantMap got;
    center.addObserver(QStringLiteral("N"), [&](const Notification &n) { got = n.userInfo; });
    center.post(QStringLiteral("N"), nullptr,
                {{QStringLiteral("k"), 5}, {QStringLiteral("s"), QStringLiteral("v")}});
    QCOMPARE(got.value(QStringLiteral("k")).toInt(), 5);
    QCOMPARE(got.value(QStringLiteral("s")).toString(), QStringLiteral("v"));
}

void TestNotifications::deliveryOnThePostersThreadInOrder()
{
    NotificationCenter center;
    QStringList order;
    std::atomic<QThread *> thread{nullptr};
    center.addObserver(QStringLiteral("N"), [&](const Notification &) {
        order << QStringLiteral("first");
        thread = QThread::currentThread();
    });
    center.addObserver(QStringLiteral("N"), [&](const Notification &) { order << QStringLiteral("second"); });
    auto q = DispatchQueue::create(QStringLiteral("test.poster"));
    q->sync([&] { center.post(QStringLiteral("N")); });
    QCOMPARE(order, (QStringList{"first", "second"}));
    // sync runs on the calling thread: the poster's thread is this one
    QCOMPARE(thread.load(), QThread::currentThread());

    QThread *posterThread = nullptr;
    std::thread([&] {
        posterThread = QThread::currentThread();
        center.post(QStringLiteral("N"));
    }).join();
    // join() comes first, so the handler's write and the plain posterThread variable are both
    // settled when they are read here.
    QCOMPARE(thread.load(), posterThread);
}

void TestNotifications::deliveryOnAQueue()
{
    NotificationCenter center;
    auto q = DispatchQueue::create(QStringLiteral("test.observer.queue"));
    std::atomic<bool> onQueue{false};
    std::atomic<int> calls{0};
    q->suspend(); // proves the call is queued, not made by post()
    center.addObserver(QStringLiteral("N"), nullptr, q, [&](const Notification &n) {
        onQueue = q->isCurrent() && n.name == QLatin1String("N");
        ++calls;
    });
    center.post(QStringLiteral("N"));
    // The queue is still suspended, so a count above 0 would mean that post() had called the
    // handler directly.
    QCOMPARE(calls.load(), 0);
    q->resume();
    // The empty block waits behind the queued delivery, so once sync() returns the handler has
    // run.
    q->sync([] {});
    QCOMPARE(calls.load(), 1);
    QVERIFY(onQueue);
}

void TestNotifications::deliveryOnTheMainQueue()
{
    NotificationCenter center;
    std::atomic<QThread *> ranOn{nullptr};
    center.addObserver(QStringLiteral("N"), nullptr, DispatchQueue::main(),
                       [&](const Notification &) { ranOn = QThread::currentThread(); });
    auto worker = DispatchQueue::create(QStringLiteral("test.worker"));
    // Posting from a worker queue makes the check meaningful: a handler run on the poster's thread
    // would not report the application's thread.
    worker->async([&] { center.post(QStringLiteral("N")); });
    QVERIFY(waitFor([&] { return ranOn.load() != nullptr; }));
    QCOMPARE(ranOn.load(), qApp->thread());
}

void TestNotifications::observerAddedDuringPostIsNotCalled()
{
    NotificationCenter center;
    int added = 0;
    int lateCalls = 0;
    center.addObserver(QStringLiteral("N"), [&](const Notification &) {
        // Only the first call registers the late observer. The first post moves added from 0 to 1
        // and leaves lateCalls at 0, and the second post reaches the one late observer and makes
        // it 1.
        if (added++ == 0)
            center.addObserver(QStringLiteral("N"), [&](const Notification &) { ++lateCalls; });
    });
    center.post(QStringLiteral("N"));
    QCOMPARE(lateCalls, 0);
    center.post(QStringLiteral("N"));
    QCOMPARE(lateCalls, 1);
}

void TestNotifications::observerRemovedDuringPostIsNotCalled()
{
    NotificationCenter center;
    // Declared before the first handler and captured by reference, because the token is assigned
    // only after that handler has been registered.
    ObserverToken second = 0;
    int secondCalls = 0;
    center.addObserver(QStringLiteral("N"),
                       [&](const Notification &) { center.removeObserver(second); });
    second = center.addObserver(QStringLiteral("N"), [&](const Notification &) { ++secondCalls; });
    center.post(QStringLiteral("N"));
    // The second post removes a token that is already gone, which must be harmless, and shows that
    // the observer stays removed.
    center.post(QStringLiteral("N"));
    QCOMPARE(secondCalls, 0);
}

void TestNotifications::observerRemovesItselfInsideItsHandler()
{
    NotificationCenter center;
    ObserverToken token = 0;
    int calls = 0;
    // The handler reads token by reference, so the assignment has to be complete before the first
    // post. Removing itself must not wait for its own running call to end, or it would never
    // return.
    token = center.addObserver(QStringLiteral("N"), [&](const Notification &) {
        ++calls;
        center.removeObserver(token);
        center.removeObserver(token); // twice is harmless
    });
    // The same on a queue.
    auto q = DispatchQueue::create(QStringLiteral("test.self.remove"));
    ObserverToken queued = 0;
    std::atomic<int> queuedCalls{0};
    queued = center.addObserver(QStringLiteral("N"), nullptr, q, [&](const Notification &) {
        ++queuedCalls;
        center.removeObserver(queued);
    });
    center.post(QStringLiteral("N"));
    // On the queue this second delivery may already be waiting when the first call removes the
    // observer. It must then be skipped, which is why both counters end at 1.
    center.post(QStringLiteral("N"));
    q->sync([] {});
    QCOMPARE(calls, 1);
    QCOMPARE(queuedCalls.load(), 1);
}

void TestNotifications::removeIgnoresUnknownTokens()
{
    NotificationCenter center;
    center.removeObserver(0);
    center.removeObserver(12345);
    const ObserverToken a = center.addObserver(QStringLiteral("N"), [](const Notification &) {});
    const ObserverToken b = center.addObserver(QStringLiteral("N"), [](const Notification &) {});
    // No real observer gets token 0, so a variable initialised to 0 can stand for "not
    // registered".
    QVERIFY(a != 0);
    QVERIFY(b != 0);
    QVERIFY(a != b);
}

void TestNotifications::removeWaitsForARunningCallOnAnotherThread()
{
    NotificationCenter center;
    std::atomic<bool> entered{false};
    std::atomic<bool> finished{false};
    const ObserverToken token = center.addObserver(QStringLiteral("N"), [&](const Notification &) {
        entered = true;
        // The pause keeps the handler running long enough for the removal below to overlap with
        // it.
        QThread::msleep(100);
        finished = true;
    });
    std::thread poster([&] { center.post(QStringLiteral("N")); });
    // Removal must start only after the handler has been entered. Otherwise it could win the race,
    // the handler would not run at all, and finished would stay false.
    QVERIFY(waitFor([&] { return entered.load(); }));
    center.removeObserver(token);
    QVERIFY(finished); // the running call ended before removeObserver returned
    poster.join();
}

void TestNotifications::removedQueueObserverSkipsQueuedCalls()
{
    NotificationCenter center;
    auto q = DispatchQueue::create(QStringLiteral("test.queued.removed"));
    std::atomic<int> calls{0};
    const ObserverToken token =
        center.addObserver(QStringLiteral("N"), nullptr, q, [&](const Notification &) { ++calls; });
    q->suspend();
    center.post(QStringLiteral("N"));
    center.post(QStringLiteral("N"));
    // Both deliveries are waiting on the suspended queue at this point. Removal has to cancel them
    // too, so resuming the queue makes no call.
    center.removeObserver(token);
    q->resume();
    q->sync([] {});
    QCOMPARE(calls.load(), 0);
}

void TestNotifications::handlerMayPostAgain()
{
    NotificationCenter center;
    QStringList seen;
    center.addObserver(QStringLiteral("A"), [&](const Notification &) {
        seen << QStringLiteral("A");
        // Posting inside a handler re-enters post() on the same thread, which would hang if the
        // centre held a plain lock while it calls handlers.
        center.post(QStringLiteral("B"));
    });
    center.addObserver(QStringLiteral("B"), [&](const Notification &) { seen << QStringLiteral("B"); });
    center.post(QStringLiteral("A"));
    QCOMPARE(seen, (QStringList{"A", "B"}));
}

// Four threads post and two register and remove short-lived observers, while this thread removes
// 64 long-lived ones. The rule under test is that no handler call begins once removeObserver() has
// returned for its token.
void TestNotifications::concurrentPostersAndRemovers()
{
    NotificationCenter center;
    constexpr int kObservers = 64;
    struct Slot
    {
        std::atomic<bool> removed{false};
        std::atomic<int> calls{0};
    };
    // Sized once and never grown, since the handlers keep raw pointers to the elements and a Slot
    // with atomics cannot be moved.
    std::vector<Slot> entries(kObservers);
    std::vector<ObserverToken> tokens(kObservers);
    std::atomic<int> lateCalls{0};
    auto q = DispatchQueue::create(QStringLiteral("test.stress.queue"));
    auto c = DispatchQueue::create(QStringLiteral("test.stress.concurrent"),
                                   DispatchQueue::Kind::Concurrent);
    for (int i = 0; i < kObservers; ++i) {
        Slot *slot = &entries[size_t(i)];
        // The remainder picks the delivery: 0 the queue q, 1 the concurrent queue c, 2 the
        // poster's own thread. Parity picks the name filter below, so i = 3 observes "N" on q and
        // i = 4 observes every name on c. All six combinations occur.
        DispatchQueuePtr queue = i % 3 == 0 ? q : i % 3 == 1 ? c : nullptr;
        tokens[size_t(i)] = center.addObserver(
            i % 2 ? QStringLiteral("N") : QString(), nullptr, queue, [slot, &lateCalls](const Notification &) {
                if (slot->removed.load())
                    ++lateCalls; // a call began after removeObserver returned
                ++slot->calls;
            });
    }
    std::atomic<bool> stop{false};
    std::atomic<int> posts{0};
    std::vector<std::thread> posters;
    for (int t = 0; t < 4; ++t) {
        posters.emplace_back([&] {
            while (!stop) {
                center.post(QStringLiteral("N"), nullptr, {{QStringLiteral("n"), posts.load()}});
                ++posts;
            }
        });
    }
    // Adders and removers of short-lived observers next to the posters.
    std::vector<std::thread> churners;
    for (int t = 0; t < 2; ++t) {
        churners.emplace_back([&] {
            while (!stop) {
                // Each round needs its own flag, shared with the handler so that it lives as long
                // as either side holds it.
                auto gone = std::make_shared<std::atomic<bool>>(false);
                const ObserverToken tk = center.addObserver(
                    QStringLiteral("N"), nullptr, nullptr, [gone, &lateCalls](const Notification &) {
                        if (gone->load())
                            ++lateCalls;
                    });
                QThread::usleep(50);
                center.removeObserver(tk);
                // Set only after removeObserver() has returned, so a handler that sees true must
                // have been called too late.
                gone->store(true);
            }
        });
    }
    // Lets posts get going before the first long-lived observer is removed.
    QThread::msleep(30);
    // Remove the long-lived observers one by one while posts go on.
    for (int i = 0; i < kObservers; ++i) {
        center.removeObserver(tokens[size_t(i)]);
        // The order matters: setting the flag before the removal would count calls that were still
        // allowed as late ones.
        entries[size_t(i)].removed = true;
        if (i % 8 == 0)
            QThread::msleep(2);
    }
    // Posting goes on for a while after the last removal, so that a late call has a chance to show
    // itself.
    QThread::msleep(20);
    stop = true;
    for (auto &t : posters)
        t.join();
    for (auto &t : churners)
        t.join();
    // Both queues are drained before the counters are read, because deliveries may still be
    // waiting after the posters have stopped.
    q->sync([] {});
    // On a concurrent queue an empty block could overtake earlier ones. The barrier waits for
    // those, and the group's block waits for the barrier, so the end of the group means that c is
    // drained.
    c->barrierAsync([] {});
    DispatchGroup drained;
    drained.async(c, [] {});
    QVERIFY(drained.wait(10s));
    QVERIFY(posts.load() > 0);
    QCOMPARE(lateCalls.load(), 0);
    int total = 0;
    for (const Slot &s : entries)
        total += s.calls.load();
    // Zero late calls would prove nothing if no handler had run, so at least one call is required.
    QVERIFY(total > 0);
}

void TestNotifications::defaultCenterIsOne()
{
    QCOMPARE(&NotificationCenter::defaultCenter(), &NotificationCenter::defaultCenter());
    int calls = 0;
    // This centre is shared by the whole process, so the observer has to be removed before calls
    // goes out of scope. The second post also shows that removal worked, since the count stays at
    // 1.
    const ObserverToken t = NotificationCenter::defaultCenter().addObserver(
        QStringLiteral("tst.default"), [&](const Notification &) { ++calls; });
    NotificationCenter::defaultCenter().post(QStringLiteral("tst.default"));
    NotificationCenter::defaultCenter().removeObserver(t);
    NotificationCenter::defaultCenter().post(QStringLiteral("tst.default"));
    QCOMPARE(calls, 1);
}

TAVLO_TEST_MAIN(TestNotifications)
#include "tst_notifications.moc"
