/*
 * Watches the X server's monitor layout and tells registered callbacks what changed. The first
 * registration that succeeds opens an X connection, records the current monitors and starts a
 * thread. That thread uses X events merely as a hint: it waits until they stop, reads the monitors
 * again and derives the changes by comparing them with the recorded ones. Callbacks run on this
 * thread, first with a begin notice for the changed displays and then with the actual flags.
 */
#include "SolvaneOSXUtility/KwDisplayReconfiguration.h"
#include "core/ThreadName.h"
#include "SolvaneOSXUtility/KwFramebufferUtility.h"
#include "SolvaneOSXUtility/linux/XRandRSupport.h"

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

#include <QHash>
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <poll.h>
#include <sys/eventfd.h>
#include <thread>
#include <unistd.h>
#include <vector>

using solvane::XConnection;
using solvane::XMonitor;

namespace {

// Changes that arrive within this time form one reconfiguration.
constexpr int kBurstMs = 30;

// The mutex covers the start and the callback list. The connection and the known monitors are set
// up before the thread starts and belong to that thread afterwards, so they are used there without
// a lock.
class Watcher
{
public:
    static Watcher &shared()
    {
        // Kept for the life of the process; its thread is stopped at exit (see startLocked).
        static Watcher *watcher = new Watcher;
        return *watcher;
    }

    // Registering the same pair of function and userInfo twice succeeds but keeps one entry, so
    // one removal is enough. If the start fails, nothing is stored and the next call tries to
    // start again.
    bool add(KwDisplayReconfigurationCallBack callback, void *userInfo)
    {
        std::lock_guard lock(m_mutex);
        if (!startLocked())
            return false;
        for (const auto &entry : m_callbacks) {
            if (entry.first == callback && entry.second == userInfo)
                return true;
        }
        m_callbacks.emplace_back(callback, userInfo);
        return true;
    }

    void remove(KwDisplayReconfigurationCallBack callback, void *userInfo)
    {
        std::lock_guard lock(m_mutex);
        std::erase_if(m_callbacks, [&](const auto &e) { return e.first == callback && e.second == userInfo; });
    }

    // Counts single callback calls, the begin notices included.
    quint64 delivered() const { return m_delivered.load(); }

private:
    // The caller must hold m_mutex. Until m_started is set, a failure drops the connection again,
    // so a later call begins afresh.
    bool startLocked()
    {
        if (m_started)
            return true;
        m_x = XConnection::open();
        if (!m_x || !m_x->hasMonitors()) {
            m_x.reset();
            return false;
        }
        // Monitor changes come as the root window's configure notifications; output and CRTC
        // changes as RandR events.
        XRRSelectInput(m_x->display(), m_x->root(),
                       RRScreenChangeNotifyMask | RRCrtcChangeNotifyMask | RROutputChangeNotifyMask);
        XSelectInput(m_x->display(), m_x->root(), StructureNotifyMask);
        XFlush(m_x->display());
        // Read after the events were selected: a change that comes after this reading still raises
        // an event. In the opposite order, a change between the two steps would go unnoticed.
        for (const XMonitor &m : solvane::monitors(*m_x))
            m_known.insert(m.id, m);
        m_wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (m_wake < 0) {
            m_x.reset();
            return false;
        }
        m_started = true;
        m_thread = std::thread([this] {
            core::setCurrentThreadName(QStringLiteral("display-reconf"));
            run();
        });
        // The thread must be out of Xlib before the process exits: Xlib frees its locks in
        // its own clean-up at exit, and callbacks must not reach objects torn down by then.
        std::atexit([] { shared().stop(); });
        return true;
    }

    void stop()
    {
        // The flag is set before the write, so the thread finds it set when the eventfd wakes it.
        // The eventfd is never read and stays readable, so a wait that begins later returns at
        // once too.
        m_stopping = true;
        const quint64 one = 1;
        [[maybe_unused]] const ssize_t written = ::write(m_wake, &one, sizeof one);
        // Waits for a callback that is still running, so a callback that blocks holds up the exit
        // of the process.
        if (m_thread.joinable())
            m_thread.join();
    }

    enum class Wait { Readable, TimedOut, End };

    // Waits for the X connection, the time-out or the stop signal. A connection that is gone
    // ends the watcher too.
    Wait waitForX(int timeoutMs)
    {
        pollfd fds[2] = {{ConnectionNumber(m_x->display()), POLLIN, 0}, {m_wake, POLLIN, 0}};
        int ready = 0;
        do {
            ready = poll(fds, 2, timeoutMs);
        } while (ready < 0 && errno == EINTR);
        // Tested before the normal results, so a stop or a lost connection wins even when events
        // are waiting.
        if (ready < 0 || m_stopping || (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)))
            return Wait::End;
        return ready == 0 ? Wait::TimedOut : Wait::Readable;
    }

    void run()
    {
        Display *dpy = m_x->display();
        while (!m_stopping) {
            bool changed = false;
            // Xlib may already have read events into its own queue, where poll() on the socket
            // cannot see them. The queue must therefore be empty before the thread waits.
            while (XPending(dpy) > 0) {
                XEvent event;
                XNextEvent(dpy, &event);
                changed = true;
            }
            if (changed) {
                // Let the rest of the burst arrive, then look once.
                Wait wait;
                // Each new event starts the 30 ms again: events at 0, 20 and 45 ms lead to one
                // look at about 75 ms.
                while ((wait = waitForX(kBurstMs)) == Wait::Readable) {
                    while (XPending(dpy) > 0) {
                        XEvent event;
                        XNextEvent(dpy, &event);
                    }
                }
                if (wait == Wait::End)
                    return;
                reconfigured();
                // Reading the monitors uses the same connection and may have queued further
                // events, so the queue is checked again before the unlimited wait.
                continue;
            }
            if (waitForX(-1) == Wait::End)
                return;
        }
    }

    // Compares the monitors by id with those of the last look. The events themselves carry no
    // weight here: if nothing differs, no callback is called.
    void reconfigured()
    {
        const QList<XMonitor> now = solvane::monitors(*m_x);
        QHash<quint32, XMonitor> current;
        for (const XMonitor &m : now)
            current.insert(m.id, m);
        const quint32 mainNow = solvane::mainMonitor(now);
        const quint32 mainBefore = solvane::mainMonitor(m_known.values());

        std::vector<std::pair<quint32, quint32>> changes; // display, flags
        for (const XMonitor &m : now) {
            auto before = m_known.constFind(m.id);
            quint32 flags = 0;
            if (before == m_known.constEnd()) {
                flags = kKwDisplayAddFlag | kKwDisplayDesktopShapeChangedFlag;
            } else {
                // A new size counts as a mode change and is also reported as moved. A monitor that
                // only goes from (0,0) to (1920,0) gets the moved and shape flags without the mode
                // flag.
                if (before->bounds.size() != m.bounds.size())
                    flags |= kKwDisplayMovedFlag | kKwDisplaySetModeFlag | kKwDisplayDesktopShapeChangedFlag;
                else if (before->bounds.topLeft() != m.bounds.topLeft())
                    flags |= kKwDisplayMovedFlag | kKwDisplayDesktopShapeChangedFlag;
            }
            // Only the new main display gets this flag. If the main display passes from 1 to 2
            // with the same bounds, 2 is reported with this flag alone and 1 is not reported.
            if (m.id == mainNow && mainNow != mainBefore)
                flags |= kKwDisplaySetMainFlag;
            if (flags)
                changes.emplace_back(m.id, flags);
        }
        // Removed monitors are no longer in the new list, so they are found from the old one and
        // follow the others in the report.
        for (auto it = m_known.constBegin(); it != m_known.constEnd(); ++it) {
            if (!current.contains(it.key()))
                changes.emplace_back(it.key(), kKwDisplayRemoveFlag | kKwDisplayDesktopShapeChangedFlag);
        }
        m_known = current;
        if (changes.empty())
            return;

        std::vector<std::pair<KwDisplayReconfigurationCallBack, void *>> callbacks;
        {
            // The callbacks run from a copy with the mutex released, so they may register or
            // remove callbacks without a deadlock. Such a change takes effect with the next
            // reconfiguration.
            std::lock_guard lock(m_mutex);
            callbacks = m_callbacks;
        }
        // This pass is finished for all changed displays before the flags are sent. Two changed
        // displays and three callbacks make six begin calls, then six with flags, and the counter
        // rises by 12.
        for (const auto &[display, flags] : changes) {
            for (const auto &[callback, userInfo] : callbacks) {
                callback(display, kKwDisplayBeginConfigurationFlag, userInfo);
                ++m_delivered;
            }
        }
        for (const auto &[display, flags] : changes) {
            for (const auto &[callback, userInfo] : callbacks) {
                callback(display, flags, userInfo);
                ++m_delivered;
            }
        }
    }

    std::mutex m_mutex;
    bool m_started = false;
    std::unique_ptr<XConnection> m_x; // used by the watcher thread only once started
    QHash<quint32, XMonitor> m_known;
    std::vector<std::pair<KwDisplayReconfigurationCallBack, void *>> m_callbacks;
    std::atomic<quint64> m_delivered {0};
    std::thread m_thread;
    int m_wake = -1; // eventfd that ends the thread's waits
    std::atomic<bool> m_stopping {false};
};

} // namespace

namespace KwDisplayReconfiguration {

bool registerCallback(KwDisplayReconfigurationCallBack callback, void *userInfo)
{
    // A null callback is refused before the watcher is touched, so it does not start the thread.
    return callback && Watcher::shared().add(callback, userInfo);
}

void removeCallback(KwDisplayReconfigurationCallBack callback, void *userInfo)
{
    Watcher::shared().remove(callback, userInfo);
}

quint32 mainDisplay()
{
    // Opens a connection of its own, as the watcher's belongs to its thread. The answer therefore
    // needs no registered callback; without an X server it is 0.
    std::unique_ptr<XConnection> x = XConnection::open();
    return x ? solvane::mainMonitor(solvane::monitors(*x)) : 0;
}

quint64 deliveredCount()
{
    // Asking for the count does not start the thread; before the first registration it is 0.
    return Watcher::shared().delivered();
}

} // namespace KwDisplayReconfiguration
