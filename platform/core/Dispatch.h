#pragma once
// Dispatch queues, timers and groups in the manner of the casting engine's queues.
//
// - A queue is serial or concurrent and has a label. `main()` is the Qt GUI thread.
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

// A clock that only moves when told. advance() wakes every timer that became due; the fires
// are then queued on their target queues in due order (use DispatchQueue::sync to wait).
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
// The process clock. setClock(nullptr) restores the system clock.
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
    static DispatchQueuePtr main();    // the Qt GUI thread's queue
    static DispatchQueuePtr global();  // one process-wide concurrent queue
    // The queue whose block runs on the calling thread, or null.
    static DispatchQueuePtr current();

    virtual ~DispatchQueue();
    QString label() const;
    Kind kind() const;

    void async(std::function<void()> block);
    // Runs the block and waits for it. Called from inside the same serial queue the block runs
    // at once (no deadlock). On the main queue from the GUI thread, it runs at once too.
    void sync(const std::function<void()> &block);
    // Runs the block after `delay` on the process clock.
    void after(Duration delay, std::function<void()> block);
    // Concurrent queues only: waits for earlier blocks, runs alone, then later blocks go on.
    void barrierAsync(std::function<void()> block);

    void suspend();
    void resume();
    bool isSuspended() const;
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

// A timer source on a queue. Made suspended: set the handler, schedule, then resume().
class DispatchTimer : public std::enable_shared_from_this<DispatchTimer>
{
public:
    static DispatchTimerPtr create(DispatchQueuePtr queue);
    ~DispatchTimer();

    void setEventHandler(std::function<void()> handler);
    void setCancelHandler(std::function<void()> handler);
    // First fire `start` from now, then every `interval` (zero: fire once).
    void schedule(Duration start, Duration interval, Duration leeway = Duration::zero());
    void resume();
    void suspend();
    // No fire begins after cancel() returns; the cancel handler runs on the queue.
    void cancel();
    bool isCancelled() const;
    quint64 fireCount() const;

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
    // Waits on the wall clock; answers false on time-out.
    bool wait(Duration timeout = Duration::max());

private:
    struct Impl;
    std::shared_ptr<Impl> d;
};

} // namespace core
