/*
 * Runs blocks on serial and concurrent queues, after delays, on timers and in groups. A block
 * waits in its queue's list until pumpLocked() may start it: main-queue blocks go through the Qt
 * event loop, one event each, and those of other queues go to a shared thread pool, except that a
 * sync() caller runs its own block when its turn comes. Delayed blocks and timer fires wait in one
 * scheduler, sorted by deadline on a replaceable clock, and then enter their queue through
 * async(). Mutexes are taken in the order scheduler, timer, queue, pool; the reverse order can
 * deadlock.
 */
#include "core/Dispatch.h"
#include "core/Log.h"
#include "core/ThreadName.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QThread>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace core {

namespace {

// ----------------------------------------------------------------------------------------------
// Clocks

class SystemClock final : public Clock
{
public:
    // Steady time does not jump when the wall clock is set. loop() turns these values back into
    // steady_clock time points, so the epoch must stay that of steady_clock.
    Duration now() const override
    {
        return std::chrono::duration_cast<Duration>(
            std::chrono::steady_clock::now().time_since_epoch());
    }
};

std::mutex g_clockMutex;
std::shared_ptr<Clock> g_clock; // null: the system clock

// Tests for overflow before adding, because signed overflow is undefined. A deadline of now plus
// Duration::max() becomes Duration::max() and so stays in the far future.
Duration saturatingAdd(Duration a, Duration b)
{
    if (b > Duration::zero() && a > Duration::max() - b)
        return Duration::max();
    if (b < Duration::zero() && a < Duration::min() - b)
        return Duration::min();
    return a + b;
}

// An exception that escaped from a block on a pool thread would end the process, and the callers
// must still count the block as finished afterwards. A sync() caller therefore does not see its
// block's exception; only the log does. An empty function is skipped.
void runGuarded(const std::function<void()> &fn, const QString &label)
{
    if (!fn)
        return;
    try {
        fn();
    } catch (const std::exception &e) {
        qCCritical(lcCore) << "uncaught exception in a block on" << label << ":" << e.what();
    } catch (...) {
        qCCritical(lcCore) << "uncaught exception in a block on" << label;
    }
}

// ----------------------------------------------------------------------------------------------
// The threads that run blocks of every queue but the main one. A thread is added whenever a
// task arrives and no thread is idle (queues bound their own parallelism), and an idle thread
// ends after a while. Never destroyed: threads may still run while the process exits.

class WorkerPool
{
public:
    static WorkerPool &instance()
    {
        static WorkerPool *pool = new WorkerPool;
        return *pool;
    }

    void submit(std::function<void()> task)
    {
        std::lock_guard lk(m_mutex);
        m_tasks.push_back(std::move(task));
        // A woken thread still counts as idle until it has the mutex again, so waiting tasks are
        // compared with idle threads. With one idle thread, the first task notifies it (1 > 1 is
        // false); a second task arriving before it wakes starts a new thread (2 > 1).
        if (qsizetype(m_tasks.size()) > m_idle)
            std::thread([this] {
                setCurrentThreadName(QStringLiteral("dispatch"));
                loop();
            }).detach();
        else
            m_cv.notify_one();
    }

private:
    void loop()
    {
        std::unique_lock lk(m_mutex);
        for (;;) {
            if (m_tasks.empty()) {
                ++m_idle;
                // The list is tested once more when the time is up, so a task that submit() left
                // to this thread at the last moment is still taken. The thread ends only when the
                // list is empty.
                const bool got = m_cv.wait_for(lk, std::chrono::seconds(15),
                                               [this] { return !m_tasks.empty(); });
                --m_idle;
                if (!got)
                    return;
            }
            std::function<void()> task = std::move(m_tasks.front());
            m_tasks.pop_front();
            lk.unlock();
            task();
            // Destroys the captures while the mutex is free; a destructor that submits more work
            // would otherwise lock m_mutex a second time.
            task = nullptr;
            lk.lock();
        }
    }

    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::deque<std::function<void()>> m_tasks;
    qsizetype m_idle = 0;
};

// Queues whose blocks run on this thread, innermost last.
thread_local std::vector<DispatchQueue *> t_queueStack;

struct CurrentQueueScope
{
    explicit CurrentQueueScope(DispatchQueue *q) { t_queueStack.push_back(q); }
    ~CurrentQueueScope() { t_queueStack.pop_back(); }
    CurrentQueueScope(const CurrentQueueScope &) = delete;
    CurrentQueueScope &operator=(const CurrentQueueScope &) = delete;
};

bool onGuiThread()
{
    QCoreApplication *app = QCoreApplication::instance();
    return app && QThread::currentThread() == app->thread();
}

// Lives on the stack of the waiting thread. The signalling side sets go and calls notify_all()
// with the mutex held, so the waiter cannot return and destroy the condition variable during that
// call.
struct SyncWaiter
{
    std::mutex mutex;
    std::condition_variable cv;
    bool go = false;
};

struct Item
{
    std::function<void()> fn;
    bool barrier = false;
    SyncWaiter *sync = nullptr; // a sync() caller waiting for its turn
};

constexpr int kConcurrentWidth = 64;

} // namespace

// ----------------------------------------------------------------------------------------------
// Clock API

struct ManualClock::Impl
{
    mutable std::mutex mutex;
    Duration now;
};

ManualClock::ManualClock(Duration start) : d(std::make_shared<Impl>())
{
    d->now = start;
}

Duration ManualClock::now() const
{
    std::lock_guard lk(d->mutex);
    return d->now;
}

std::shared_ptr<Clock> systemClock()
{
    static auto *clock = new std::shared_ptr<Clock>(std::make_shared<SystemClock>());
    return *clock;
}

std::shared_ptr<Clock> clock()
{
    {
        std::lock_guard lk(g_clockMutex);
        if (g_clock)
            return g_clock;
    }
    return systemClock();
}

Duration now()
{
    return clock()->now();
}

// ----------------------------------------------------------------------------------------------
// Queues

struct DispatchQueue::Impl
{
    QString label;
    QString threadName;    // what a pool thread is called while it runs this queue's blocks
    quint64 serial = 0;    // tells queues apart for the pool threads' naming
    Kind kind = Kind::Serial;
    bool isMain = false;

    mutable std::mutex mutex;
    std::deque<Item> items;
    int running = 0;
    bool barrierRunning = false;
    int suspendCount = 0;
    int tokens = 0; // main queue: posted events not yet delivered
};

namespace {

// Travels inside one posted event. If the event is delivered, runOneMain() takes the token off the
// count; if it is discarded undelivered, the destructor does. A token is thus subtracted once, and
// a lost one can be replaced by a later post.
struct MainToken
{
    bool ran = false;
    ~MainToken();
};

} // namespace

// Private helpers that need DispatchQueue's internals.
class DispatchQueueOps
{
public:
    using Lock = std::unique_lock<std::mutex>;

    // Starts blocks from the front while the rules allow it. The caller holds d.mutex and calls
    // this after a change that may let a block start: a new item, a finished block, the last
    // resume(). Only the front is examined, which keeps the order: with A and B running and
    // barrier C queued before D, C waits for both and D waits behind C.
    static void pumpLocked(DispatchQueue *q, Lock &lk)
    {
        DispatchQueue::Impl &d = *q->d;
        if (d.isMain) {
            postMainTokensLocked(d);
            return;
        }
        while (!d.items.empty() && d.suspendCount == 0) {
            const Item &front = d.items.front();
            if (d.kind == DispatchQueue::Kind::Serial) {
                if (d.running > 0)
                    break;
            } else {
                if (d.barrierRunning)
                    break;
                if (front.barrier && d.running > 0)
                    break;
                if (d.running >= kConcurrentWidth)
                    break;
            }
            Item item = std::move(d.items.front());
            d.items.pop_front();
            // Counted here and not when a thread begins the block, so that the next turn of this
            // loop already sees a serial queue as busy.
            ++d.running;
            if (item.barrier && d.kind == DispatchQueue::Kind::Concurrent)
                d.barrierRunning = true;
            if (item.sync) {
                std::lock_guard wl(item.sync->mutex);
                item.sync->go = true;
                item.sync->cv.notify_all();
            } else {
                // The shared pointer keeps the queue alive until the block has run, even if its
                // last outside owner lets go.
                WorkerPool::instance().submit(
                    [self = q->shared_from_this(), it = std::move(item)]() mutable {
                        runLoop(self, std::move(it));
                    });
            }
        }
    }

    // Runs a block on a pool thread, then the serial queue's next blocks while they are ready.
    static void runLoop(const DispatchQueuePtr &q, Item item)
    {
        DispatchQueue::Impl &d = *q->d;
        thread_local quint64 t_namedFor = 0;
        if (t_namedFor != d.serial) { // a pool thread carries the name of the queue it serves
            setCurrentThreadName(d.threadName);
            t_namedFor = d.serial;
        }
        for (;;) {
            {
                CurrentQueueScope scope(q.get());
                runGuarded(item.fn, d.label);
            }
            // Drops the captures before the lock is taken: a destructor that puts work on this
            // queue would otherwise lock d.mutex twice.
            item.fn = nullptr;
            Lock lk(d.mutex);
            finishLocked(d, item.barrier);
            // The next block of a serial queue stays on this thread, which saves a trip through
            // the pool. A sync() item is not taken here, because its block belongs on its caller's
            // thread; pumpLocked() wakes that caller instead.
            if (d.kind == DispatchQueue::Kind::Serial && d.suspendCount == 0
                && d.running == 0 && !d.items.empty() && !d.items.front().sync) {
                item = std::move(d.items.front());
                d.items.pop_front();
                ++d.running;
                continue;
            }
            pumpLocked(q.get(), lk);
            return;
        }
    }

    static void finishLocked(DispatchQueue::Impl &d, bool barrier)
    {
        --d.running;
        if (barrier && d.kind == DispatchQueue::Kind::Concurrent)
            d.barrierRunning = false;
    }

    static void enqueue(DispatchQueue *q, Item item)
    {
        DispatchQueue::Impl &d = *q->d;
        Lock lk(d.mutex);
        d.items.push_back(std::move(item));
        pumpLocked(q, lk);
    }

    // ---- main queue: one posted event ("token") per block; each runs the oldest block.

    static void postMainTokensLocked(DispatchQueue::Impl &d)
    {
        if (d.suspendCount > 0)
            return;
        QCoreApplication *app = QCoreApplication::instance();
        if (!app)
            return; // posted when the application object is made
        // Posts only the difference: with three waiting blocks and one event on its way, two more
        // are posted. The events are interchangeable, since each takes whatever block is oldest
        // when it arrives.
        while (d.tokens < int(d.items.size())) {
            ++d.tokens;
            auto token = std::make_shared<MainToken>();
            QMetaObject::invokeMethod(
                app, [token] { token->ran = true; runOneMain(); }, Qt::QueuedConnection);
        }
    }

    static void runOneMain()
    {
        DispatchQueuePtr q = DispatchQueue::main();
        DispatchQueue::Impl &d = *q->d;
        Item item;
        {
            Lock lk(d.mutex);
            // The event is used up even when it finds the queue suspended and runs nothing;
            // resume() then sees fewer tokens than blocks and posts again.
            --d.tokens;
            if (d.suspendCount > 0 || d.items.empty())
                return;
            item = std::move(d.items.front());
            d.items.pop_front();
        }
        // The lock is free by now and the main queue does not count running blocks, so a block
        // that spins an event loop lets later main-queue blocks run inside it.
        CurrentQueueScope scope(q.get());
        runGuarded(item.fn, d.label);
    }

    static void mainTokenDropped()
    {
        DispatchQueue::Impl &d = *DispatchQueue::main()->d;
        Lock lk(d.mutex);
        --d.tokens;
    }

    static void applicationCreated()
    {
        DispatchQueuePtr q = DispatchQueue::main();
        Lock lk(q->d->mutex);
        postMainTokensLocked(*q->d);
    }

    static DispatchQueue::Impl &impl(DispatchQueue *q) { return *q->d; }
};

namespace {

MainToken::~MainToken()
{
    if (!ran)
        DispatchQueueOps::mainTokenDropped();
}

} // namespace

} // namespace core

// Posts the main queue's waiting blocks once the application object exists.
static void tavloMainQueueStartup()
{
    core::DispatchQueueOps::applicationCreated();
}
Q_COREAPP_STARTUP_FUNCTION(tavloMainQueueStartup)

namespace core {

DispatchQueue::DispatchQueue(const QString &label, Kind kind) : d(std::make_unique<Impl>())
{
    static std::atomic<quint64> serials{0};
    d->label = label;
    d->kind = kind;
    d->threadName = threadNameForQueue(label);
    d->serial = ++serials;
}

DispatchQueue::~DispatchQueue() = default;

namespace {
// Gives std::make_shared a public constructor to call. Queues must be owned by a shared pointer,
// because pumpLocked(), current() and after() use shared_from_this().
struct ConcreteQueue final : DispatchQueue
{
    ConcreteQueue(const QString &label, Kind kind) : DispatchQueue(label, kind) {}
};
} // namespace

DispatchQueuePtr DispatchQueue::create(const QString &label, Kind kind)
{
    return std::make_shared<ConcreteQueue>(label, kind);
}

DispatchQueuePtr DispatchQueue::main()
{
    static auto *q = [] {
        auto *p = new DispatchQueuePtr(
            std::make_shared<ConcreteQueue>(QStringLiteral("com.apple.main-thread"), Kind::Serial));
        // Set inside the static initialiser, before another thread can get hold of the queue, so
        // isMain can be read without a lock.
        DispatchQueueOps::impl(p->get()).isMain = true;
        return p;
    }();
    return *q;
}

DispatchQueuePtr DispatchQueue::global()
{
    static auto *q = new DispatchQueuePtr(
        std::make_shared<ConcreteQueue>(QStringLiteral("com.tavlo.global"), Kind::Concurrent));
    return *q;
}

DispatchQueuePtr DispatchQueue::current()
{
    if (!t_queueStack.empty())
        return t_queueStack.back()->shared_from_this();
    if (onGuiThread())
        return main();
    return nullptr;
}

QString DispatchQueue::label() const
{
    return d->label;
}

DispatchQueue::Kind DispatchQueue::kind() const
{
    return d->kind;
}

void DispatchQueue::async(std::function<void()> block)
{
    DispatchQueueOps::enqueue(this, Item{std::move(block), false, nullptr});
}

void DispatchQueue::barrierAsync(std::function<void()> block)
{
    DispatchQueueOps::enqueue(this, Item{std::move(block), true, nullptr});
}

bool DispatchQueue::isCurrent() const
{
    if (d->isMain && onGuiThread())
        return true;
    // Searches the whole stack, not only its top. When a block on serial queue A runs a sync()
    // block of B on this thread, the stack is A, B; a sync() on A from there must run at once, as
    // waiting for A's turn would never end.
    return std::find(t_queueStack.begin(), t_queueStack.end(), this) != t_queueStack.end();
}

void DispatchQueue::sync(const std::function<void()> &block)
{
    if (isCurrent()) {
        CurrentQueueScope scope(this);
        runGuarded(block, d->label);
        return;
    }
    if (d->isMain) {
        // The block must run on the GUI thread; wait for it there.
        SyncWaiter done;
        async([&done, &block] {
            runGuarded(block, DispatchQueue::main()->label());
            std::lock_guard lk(done.mutex);
            done.go = true;
            done.cv.notify_all();
        });
        std::unique_lock lk(done.mutex);
        done.cv.wait(lk, [&done] { return done.go; });
        return;
    }
    // Wait for our turn on the queue, then run the block on this thread while the queue
    // counts it as running.
    SyncWaiter turn;
    // The item carries no function: pumpLocked() counts it as running and sets go, and this thread
    // then does the work of runLoop() itself. Without finishLocked() and pumpLocked() at the end,
    // a serial queue would stay busy for good. On a suspended queue the wait lasts until resume().
    DispatchQueueOps::enqueue(this, Item{nullptr, false, &turn});
    {
        std::unique_lock lk(turn.mutex);
        turn.cv.wait(lk, [&turn] { return turn.go; });
    }
    {
        CurrentQueueScope scope(this);
        runGuarded(block, d->label);
    }
    DispatchQueueOps::Lock lk(d->mutex);
    DispatchQueueOps::finishLocked(*d, false);
    DispatchQueueOps::pumpLocked(this, lk);
}

// Suspensions nest, and hold back only blocks that are still in the list; one already running or
// passed to the pool goes on.
void DispatchQueue::suspend()
{
    std::lock_guard lk(d->mutex);
    ++d->suspendCount;
}

void DispatchQueue::resume()
{
    DispatchQueueOps::Lock lk(d->mutex);
    if (d->suspendCount == 0) {
        qCWarning(lcCore) << "resume() of a queue that is not suspended:" << d->label;
        return;
    }
    if (--d->suspendCount == 0)
        DispatchQueueOps::pumpLocked(this, lk);
}

bool DispatchQueue::isSuspended() const
{
    std::lock_guard lk(d->mutex);
    return d->suspendCount > 0;
}

// ----------------------------------------------------------------------------------------------
// Timers

struct DispatchTimer::Impl : std::enable_shared_from_this<DispatchTimer::Impl>
{
    DispatchQueuePtr queue;

    // Guarded by mutex.
    std::mutex mutex;
    std::shared_ptr<const std::function<void()>> handler;
    std::shared_ptr<const std::function<void()>> cancelHandler;
    bool cancelled = false;
    // A timer starts suspended, so schedule() alone runs no handler; a first resume() is needed to
    // let fires through.
    int suspendCount = 1;
    bool missed = false;  // a fire came while the timer was suspended
    bool pending = false; // a handler call is queued and has not begun
    // Counts the calls that runHandler() lets through, not deadlines: fires merged into one call
    // count once, and a timer without a handler counts too.
    std::atomic<quint64> fires{0};

    // Guarded by the scheduler's mutex.
    Duration interval{0};
    Duration leeway{0};

    // Called by the scheduler (its mutex held) when a fire is due.
    void fire()
    {
        std::lock_guard lk(mutex);
        if (cancelled)
            return;
        if (suspendCount > 0) {
            missed = true;
            return;
        }
        deliverLocked();
    }

    // Three fires while the queue is busy give one call. runHandler() clears pending before the
    // handler begins, so a fire that comes during the handler queues one more.
    void deliverLocked()
    {
        if (pending)
            return; // coalesced into the queued call
        pending = true;
        queue->async([self = shared_from_this()] { self->runHandler(); });
    }

    void runHandler()
    {
        std::shared_ptr<const std::function<void()>> h;
        {
            std::lock_guard lk(mutex);
            pending = false;
            if (cancelled)
                return;
            // Takes its own reference, since the handler may replace itself or cancel the timer
            // while it runs, and either drops the stored function.
            h = handler;
            fires.fetch_add(1, std::memory_order_relaxed);
        }
        if (h && *h)
            runGuarded(*h, queue->label());
    }
};

// The one thread that waits for the earliest deadline of every armed timer and `after` block
// on the process clock. Fires are taken in due order and queued on their target queues.
// ManualClock::advance()/set() and schedule() also process due fires on the calling thread,
// so that after they return every fire due by then is queued.
class DispatchTimerScheduler
{
public:
    struct Entry
    {
        std::shared_ptr<DispatchTimer::Impl> timer; // or:
        DispatchQueuePtr queue;
        std::function<void()> block;
    };
    using Key = std::pair<Duration, quint64>;

    static DispatchTimerScheduler &instance()
    {
        static DispatchTimerScheduler *s = [] {
            auto *p = new DispatchTimerScheduler;
            std::thread([p] {
                setCurrentThreadName(QStringLiteral("dispatch-timer"));
                p->loop();
            }).detach();
            return p;
        }();
        return *s;
    }

    // Arms (or re-arms) a timer.
    void schedule(const std::shared_ptr<DispatchTimer::Impl> &timer, Duration start,
                  Duration interval, Duration leeway)
    {
        std::unique_lock lk(m_mutex);
        removeLocked(timer.get());
        timer->interval = std::max(interval, Duration::zero());
        timer->leeway = std::max(leeway, Duration::zero());
        // One clock reading serves both the deadline and the check for due entries, so a start of
        // zero or less is due at once and its fire is handled before this returns.
        const Duration now = core::now();
        insertLocked(saturatingAdd(now, std::max(start, Duration::zero())),
                     Entry{timer, nullptr, nullptr});
        processDueLocked(now);
        m_cv.notify_all();
    }

    void after(const DispatchQueuePtr &queue, Duration delay, std::function<void()> block)
    {
        std::unique_lock lk(m_mutex);
        const Duration now = core::now();
        insertLocked(saturatingAdd(now, delay), Entry{nullptr, queue, std::move(block)});
        processDueLocked(now);
        m_cv.notify_all();
    }

    void disarm(DispatchTimer::Impl *timer)
    {
        std::lock_guard lk(m_mutex);
        removeLocked(timer);
    }

    // The clock moved (or changed): queue what became due, and let the thread wait anew.
    void clockMoved()
    {
        std::unique_lock lk(m_mutex);
        processDueLocked(core::now());
        m_cv.notify_all();
    }

    // The process clock is replaced: armed deadlines keep their distance from "now".
    void clockReplaced(Duration oldNow, Duration newNow)
    {
        // A deadline of 130 on an old clock at 100 has 30 left; on a new clock at 5 it becomes 35.
        // The sequence number is kept, so entries due together keep their order. m_timerKeys has
        // to change too, or removeLocked() would search under the old key.
        std::unique_lock lk(m_mutex);
        std::multimap<Key, Entry> shifted;
        for (auto &[key, entry] : m_armed) {
            const Duration remaining = key.first - oldNow;
            const Key k{saturatingAdd(newNow, remaining), key.second};
            if (entry.timer)
                m_timerKeys[entry.timer.get()] = k;
            shifted.emplace(k, std::move(entry));
        }
        m_armed.swap(shifted);
        processDueLocked(newNow);
        m_cv.notify_all();
    }

private:
    void insertLocked(Duration deadline, Entry entry)
    {
        // The rising number makes the key unique, so entries with the same deadline are taken in
        // the order they were armed.
        const Key key{deadline, ++m_seq};
        if (entry.timer)
            m_timerKeys[entry.timer.get()] = key;
        m_armed.emplace(key, std::move(entry));
    }

    void removeLocked(DispatchTimer::Impl *timer)
    {
        auto it = m_timerKeys.find(timer);
        if (it == m_timerKeys.end())
            return;
        auto range = m_armed.equal_range(it->second);
        for (auto e = range.first; e != range.second; ++e) {
            if (e->second.timer.get() == timer) {
                m_armed.erase(e);
                break;
            }
        }
        m_timerKeys.erase(it);
    }

    void processDueLocked(Duration now)
    {
        while (!m_armed.empty() && m_armed.begin()->first.first <= now) {
            auto node = m_armed.extract(m_armed.begin());
            const Duration due = node.key().first;
            Entry &entry = node.mapped();
            if (!entry.timer) {
                entry.queue->async(std::move(entry.block));
                continue;
            }
            const std::shared_ptr<DispatchTimer::Impl> timer = entry.timer;
            m_timerKeys.erase(timer.get());
            timer->fire();
            if (timer->interval > Duration::zero()) {
                // Strict cadence: the next fire is the first of start + n * interval after
                // now; the ones in between coalesce into the fire just delivered.
                const auto skipped = (now - due) / timer->interval;
                // With due 10, interval 5 and now 23, skipped is 13 / 5 = 2 and the next deadline
                // is 10 + 5 * 3 = 25; 15 and 20 get no fire of their own.
                const Duration next = saturatingAdd(due, timer->interval * (skipped + 1));
                insertLocked(next, std::move(entry));
            }
        }
    }

    void loop()
    {
        std::unique_lock lk(m_mutex);
        for (;;) {
            // A wake-up of whatever cause, spurious ones included, starts over here with the
            // current clock. The mutex is held from this reading until the wait begins, so a
            // notification for a new entry or a moved clock cannot fall in between.
            const std::shared_ptr<Clock> clk = core::clock();
            processDueLocked(clk->now());
            if (m_armed.empty()) {
                m_cv.wait(lk);
            } else if (clk == systemClock()) {
                Duration wake = Duration::max();
                // A timer may be served late by up to its leeway, so that one wake-up can cover
                // several entries. With deadlines 100 (leeway 20), 110 (leeway 0) and 115, wake
                // becomes 120, then 110, and the search stops at 115, because the keys are sorted
                // and later ones cannot lower it. At 110 the first two are handled together.
                for (const auto &[key, entry] : m_armed) {
                    if (key.first >= wake)
                        break;
                    const Duration leeway = entry.timer ? entry.timer->leeway : Duration::zero();
                    wake = std::min(wake, saturatingAdd(key.first, leeway));
                }
                const auto deadline = std::chrono::steady_clock::time_point(
                    std::chrono::duration_cast<std::chrono::steady_clock::duration>(wake));
                m_cv.wait_until(lk, deadline);
            } else if (dynamic_cast<ManualClock *>(clk.get())) {
                m_cv.wait(lk); // woken by advance(), set() or setClock()
            } else {
                m_cv.wait_for(lk, std::chrono::milliseconds(1)); // a clock we cannot watch
            }
        }
    }

    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::multimap<Key, Entry> m_armed;
    std::map<const DispatchTimer::Impl *, Key> m_timerKeys;
    quint64 m_seq = 0;
};

void ManualClock::advance(Duration by)
{
    {
        std::lock_guard lk(d->mutex);
        d->now = saturatingAdd(d->now, by);
    }
    // Called with the clock's own mutex released: clockMoved() reads the process clock, and if
    // that is this one, now() locks the same mutex.
    DispatchTimerScheduler::instance().clockMoved();
}

void ManualClock::set(Duration to)
{
    {
        std::lock_guard lk(d->mutex);
        d->now = to;
    }
    DispatchTimerScheduler::instance().clockMoved();
}

void setClock(std::shared_ptr<Clock> clock)
{
    // Read before the lock is taken, because now() locks g_clockMutex itself. A null clock brings
    // back the system clock.
    const Duration oldNow = core::now();
    {
        std::lock_guard lk(g_clockMutex);
        g_clock = std::move(clock);
    }
    DispatchTimerScheduler::instance().clockReplaced(oldNow, core::now());
}

void DispatchQueue::after(Duration delay, std::function<void()> block)
{
    if (delay <= Duration::zero()) {
        async(std::move(block));
        return;
    }
    DispatchTimerScheduler::instance().after(shared_from_this(), delay, std::move(block));
}

DispatchTimer::DispatchTimer(DispatchQueuePtr queue) : d(std::make_shared<Impl>())
{
    d->queue = queue ? std::move(queue) : DispatchQueue::global();
}

DispatchTimerPtr DispatchTimer::create(DispatchQueuePtr queue)
{
    return DispatchTimerPtr(new DispatchTimer(std::move(queue)));
}

DispatchTimer::~DispatchTimer()
{
    cancel();
}

void DispatchTimer::setEventHandler(std::function<void()> handler)
{
    std::lock_guard lk(d->mutex);
    if (d->cancelled)
        return;
    d->handler = std::make_shared<const std::function<void()>>(std::move(handler));
}

void DispatchTimer::setCancelHandler(std::function<void()> handler)
{
    std::lock_guard lk(d->mutex);
    if (d->cancelled)
        return;
    d->cancelHandler = std::make_shared<const std::function<void()>>(std::move(handler));
}

void DispatchTimer::schedule(Duration start, Duration interval, Duration leeway)
{
    {
        // This lock ends before the scheduler is called, because the scheduler takes timer mutexes
        // in fire() while it holds its own.
        std::lock_guard lk(d->mutex);
        if (d->cancelled)
            return;
    }
    DispatchTimerScheduler::instance().schedule(d, start, interval, leeway);
}

void DispatchTimer::resume()
{
    std::lock_guard lk(d->mutex);
    if (d->suspendCount == 0) {
        qCWarning(lcCore) << "resume() of a timer that is not suspended on"
                          << d->queue->label();
        return;
    }
    // However many fires were missed, resuming delivers a single call.
    if (--d->suspendCount == 0 && d->missed) {
        d->missed = false;
        if (!d->cancelled)
            d->deliverLocked();
    }
}

void DispatchTimer::suspend()
{
    std::lock_guard lk(d->mutex);
    ++d->suspendCount;
}

// Disarms first, without holding the timer's mutex, then marks the timer. A call already queued
// finds cancelled set in runHandler() and returns; a handler that is already running is not waited
// for. Later calls return early, so the cancel handler is queued at most once.
void DispatchTimer::cancel()
{
    DispatchTimerScheduler::instance().disarm(d.get());
    std::shared_ptr<const std::function<void()>> cancelHandler;
    {
        std::lock_guard lk(d->mutex);
        if (d->cancelled)
            return;
        d->cancelled = true;
        d->handler.reset(); // releases what the handler captured (often the timer itself)
        cancelHandler = std::move(d->cancelHandler);
        d->cancelHandler.reset();
    }
    if (cancelHandler && *cancelHandler) {
        const QString label = d->queue->label();
        // Captures the handler and the label but not the timer, whose destructor may be what
        // called cancel().
        d->queue->async([cancelHandler, label] { runGuarded(*cancelHandler, label); });
    }
}

bool DispatchTimer::isCancelled() const
{
    std::lock_guard lk(d->mutex);
    return d->cancelled;
}

quint64 DispatchTimer::fireCount() const
{
    return d->fires.load(std::memory_order_relaxed);
}

// ----------------------------------------------------------------------------------------------
// Groups

struct DispatchGroup::Impl
{
    std::mutex mutex;
    std::condition_variable cv;
    qint64 count = 0;
    std::vector<std::pair<DispatchQueuePtr, std::function<void()>>> notifications;
};

DispatchGroup::DispatchGroup() : d(std::make_shared<Impl>()) {}

DispatchGroup::~DispatchGroup() = default;

void DispatchGroup::enter()
{
    std::lock_guard lk(d->mutex);
    ++d->count;
}

namespace {
template<typename GroupImpl>
void leaveGroup(GroupImpl &d)
{
    std::vector<std::pair<DispatchQueuePtr, std::function<void()>>> due;
    {
        std::lock_guard lk(d.mutex);
        if (d.count == 0) {
            qCWarning(lcCore) << "DispatchGroup::leave() without a matching enter()";
            return;
        }
        if (--d.count > 0)
            return;
        due.swap(d.notifications);
        d.cv.notify_all();
    }
    // Done after the mutex is released, so wait() may return before these blocks are queued. The
    // swap emptied the list: a notification is used for one drop to zero, and the group can be
    // entered again.
    for (auto &[queue, block] : due)
        queue->async(std::move(block));
}
} // namespace

void DispatchGroup::leave()
{
    leaveGroup(*d);
}

void DispatchGroup::async(const DispatchQueuePtr &queue, std::function<void()> block)
{
    enter();
    // Capturing d lets the group object go away while its blocks still run. Guarding the block
    // here keeps an exception from skipping leaveGroup(), and clearing it first means its captures
    // are gone when waiters wake.
    queue->async([d = d, block = std::move(block), label = queue->label()]() mutable {
        runGuarded(block, label);
        block = nullptr;
        leaveGroup(*d);
    });
}

void DispatchGroup::notify(const DispatchQueuePtr &queue, std::function<void()> block)
{
    {
        std::lock_guard lk(d->mutex);
        if (d->count > 0) {
            d->notifications.emplace_back(queue, std::move(block));
            return;
        }
    }
    queue->async(std::move(block));
}

bool DispatchGroup::wait(Duration timeout)
{
    std::unique_lock lk(d->mutex);
    const auto done = [this] { return d->count == 0; };
    // A hundred years (876,000 hours) or more counts as forever: wait_for() adds the timeout to
    // the current time, which can overflow for values such as Duration::max().
    if (timeout >= std::chrono::hours(24 * 365 * 100)) {
        d->cv.wait(lk, done);
        return true;
    }
    return d->cv.wait_for(lk, timeout, done);
}

// ----------------------------------------------------------------------------------------------

namespace MainQueue {

void async(std::function<void()> block)
{
    DispatchQueue::main()->async(std::move(block));
}

void after(Duration delay, std::function<void()> block)
{
    DispatchQueue::main()->after(delay, std::move(block));
}

bool isCurrent()
{
    return DispatchQueue::main()->isCurrent();
}

} // namespace MainQueue

} // namespace core
