#pragma once
// Dispatch queues, timers and groups in the manner of the casting engine's queues.
//
// - A queue is serial or concurrent and has a label. `main()` is the Qt GUI thread.
//   Other queues run on a shared pool of threads that grows while blocks wait; a serial queue
//   runs one block at a time in order, a concurrent one up to 64 at once.
// - suspend()/resume() nest; while a queue is suspended its pending blocks and the fires of
//   the timers that target it are held back (a timer fires once on resume for the fires it
//   missed, like a coalesced dispatch source).
// - Every timer reads the process clock (`core::clock()`), which tests replace with a
//   ManualClock and drive with advance(); nothing in a timer sleeps on the wall clock then.
// - A strict timer (leeway 0) keeps its cadence: fire n is due at start + n * interval,
//   whatever time the handler took.
#include <QString>
#include <chrono>
#include <functional>
#include <memory>

namespace core {

using Duration = std::chrono::nanoseconds;
using namespace std::chrono_literals;

// The monotonic clock every timer, time-out and `after` reads.
class Clock
{
public:
    virtual ~Clock() = default;
    virtual Duration now() const = 0;
};

// A clock that only moves when told. When it is the process clock, advance() and set() queue
// every fire that became due on its target queue, in due order, before they return (then use
// DispatchQueue::sync to wait for them to run). Copies share one time.
class ManualClock : public Clock
{
public:
    explicit ManualClock(Duration start = Duration::zero());
    Duration now() const override;
    void advance(Duration by);
    void set(Duration to);

private:
    struct Impl;
    std::shared_ptr<Impl> d;
};

std::shared_ptr<Clock> systemClock();
// The process clock. setClock(nullptr) restores the system clock. Timers and `after` blocks
// armed under the old clock keep their remaining time under the new one.
std::shared_ptr<Clock> clock();
void setClock(std::shared_ptr<Clock> clock);
Duration now();

class DispatchQueue;
using DispatchQueuePtr = std::shared_ptr<DispatchQueue>;

class DispatchQueue : public std::enable_shared_from_this<DispatchQueue>
{
public:
    enum class Kind { Serial, Concurrent };

    static DispatchQueuePtr create(const QString &label, Kind kind = Kind::Serial);
    // The Qt GUI thread's queue. Blocks queued before the QCoreApplication exists wait for
    // it. Its blocks are posted events: they run in order, also inside nested event loops
    // (modal dialogs, QTest::qWait) started by an earlier block.
    static DispatchQueuePtr main();
    static DispatchQueuePtr global();  // one process-wide concurrent queue
    // The queue whose block runs on the calling thread (the innermost one when sync calls
    // nest); on the GUI thread outside any block the main queue; else null.
    static DispatchQueuePtr current();

    virtual ~DispatchQueue();
    QString label() const;
    Kind kind() const;

    void async(std::function<void()> block);
    // Runs the block and waits for it. Called from inside the same queue (also further out in
    // a chain of nested sync calls) the block runs at once (no deadlock). On the main queue
    // from the GUI thread, it runs at once too. Otherwise the block runs once every earlier
    // block has finished (a suspended queue: after resume()), on the calling thread, or on
    // the GUI thread for the main queue, and the queue counts it as one of its blocks.
    void sync(const std::function<void()> &block);
    // Queues the block once `delay` has passed on the process clock (zero or less: at once).
    void after(Duration delay, std::function<void()> block);
    // Concurrent queues: waits for earlier blocks, runs alone, then later blocks go on.
    // On a serial queue it is async().
    void barrierAsync(std::function<void()> block);

    void suspend();
    void resume();
    bool isSuspended() const;
    // True inside one of this queue's blocks (or nested sync calls from one); for the main
    // queue, on the GUI thread.
    bool isCurrent() const;

protected:
    DispatchQueue(const QString &label, Kind kind);

private:
    struct Impl;
    std::unique_ptr<Impl> d;
    friend class DispatchTimer;
    friend class DispatchQueueOps;
};

// Posts to the GUI thread (shorthand for DispatchQueue::main()->async).
namespace MainQueue {
void async(std::function<void()> block);
void after(Duration delay, std::function<void()> block);
bool isCurrent();
}

class DispatchTimer;
using DispatchTimerPtr = std::shared_ptr<DispatchTimer>;

// A timer source on a queue (null: the global queue). Made suspended: set the handler,
// schedule, then resume(). suspend()/resume() nest; fires that come while the timer or its
// queue is suspended arrive as one call on resume. A fire that finds the previous call still
// queued is merged into it. Dropping the last reference cancels the timer.
class DispatchTimer : public std::enable_shared_from_this<DispatchTimer>
{
public:
    static DispatchTimerPtr create(DispatchQueuePtr queue);
    ~DispatchTimer();

    void setEventHandler(std::function<void()> handler);
    void setCancelHandler(std::function<void()> handler);
    // First fire `start` from now, then every `interval` (zero: fire once); fire n is due at
    // first + n * interval. Scheduling again replaces the cadence. On the system clock a fire
    // may come up to `leeway` late so that wake-ups are shared; on a ManualClock every fire
    // is queued as soon as the clock reaches its due time.
    void schedule(Duration start, Duration interval, Duration leeway = Duration::zero());
    void resume();
    void suspend();
    // No fire begins after cancel() returns (a call already running finishes; cancel() does
    // not wait for it). The cancel handler runs once on the queue; both handlers are released.
    void cancel();
    bool isCancelled() const;
    quint64 fireCount() const; // handler calls made so far

private:
    explicit DispatchTimer(DispatchQueuePtr queue);
    struct Impl;
    std::shared_ptr<Impl> d;
    friend class DispatchTimerScheduler;
};

class DispatchGroup
{
public:
    DispatchGroup();
    ~DispatchGroup();
    void enter();
    void leave();
    void async(const DispatchQueuePtr &queue, std::function<void()> block);
    // Runs the block on the queue once every entered piece has left (at once if none).
    void notify(const DispatchQueuePtr &queue, std::function<void()> block);
    // Waits on the wall clock (not the process clock); answers false on time-out.
    bool wait(Duration timeout = Duration::max());

private:
    struct Impl;
    std::shared_ptr<Impl> d;
};

} // namespace core
