/*
 * Runs one timed search for a receiver, in which a probe and a timer race to settle() on the link
 * queue. search() raises the generation number and hands it to both; settle() acts only while that
 * number is current and `searching` is true, so the first outcome clears the flag and the second
 * finds nothing to do. Both hold the state weakly, so a pending outcome does not prolong its life.
 */
#include "SolvaneUtility/KwLinkFinder.h"
#include "Beamwright/KwDeviceController.h"
#include "SolvaneUtility/KwReceiverProbe.h"
#include "SolvaneUtility/KwUtilityLog.h"

namespace solvane {

struct LinkFinder::State
{
    mutable QMutex mutex;
    ConnectionBlock connection;
    TimeoutBlock timeout;
    quint64 generation = 0;
    bool searching = false;
    std::shared_ptr<ReceiverProbe> probe;
};

namespace {

// Runs on the link queue: the first outcome of the current search wins, once.
void settle(const std::weak_ptr<LinkFinder::State> &weak, quint64 generation, KwDevicePtr device)
{
    auto s = weak.lock();
    if (!s)
        return;
    std::shared_ptr<ReceiverProbe> probe;
    LinkFinder::ConnectionBlock connection;
    LinkFinder::TimeoutBlock timeout;
    {
        QMutexLocker l(&s->mutex);
        if (s->generation != generation || !s->searching)
            return;
        s->searching = false;
        probe = std::move(s->probe);
        // The blocks are copied, not moved, so they serve the next search too. They run after the
        // lock is released and may therefore call search() or cancel() themselves.
        connection = s->connection;
        timeout = s->timeout;
    }
    if (probe)
        probe->stop();
    if (device) {
        qCInfo(lcSolvaneUtility) << "receiver found at" << device->ipAddress();
        if (connection)
            connection(device);
    } else {
        qCInfo(lcSolvaneUtility) << "no receiver answered in time";
        if (timeout)
            timeout();
    }
}

} // namespace

core::DispatchQueuePtr LinkFinder::queue()
{
    static core::DispatchQueuePtr q = core::DispatchQueue::create(QStringLiteral("SolvaneUtility.link"));
    return q;
}

LinkFinder::LinkFinder() : m_state(std::make_shared<State>()) {}

LinkFinder::~LinkFinder()
{
    cancel();
}

void LinkFinder::setConnectionBlock(ConnectionBlock block)
{
    QMutexLocker l(&m_state->mutex);
    m_state->connection = std::move(block);
}

void LinkFinder::setConnectionTimeoutBlock(TimeoutBlock block)
{
    QMutexLocker l(&m_state->mutex);
    m_state->timeout = std::move(block);
}

void LinkFinder::search(const QHostAddress &address, core::Duration timeout)
{
    std::shared_ptr<ReceiverProbe> old;
    quint64 generation;
    {
        QMutexLocker l(&m_state->mutex);
        generation = ++m_state->generation;
        m_state->searching = true;
        old = std::move(m_state->probe);
    }
    if (old)
        old->stop();
    std::weak_ptr<State> weak = m_state;
    if (address.isNull()) {
        // Queued although the outcome is already known, so that the time-out block still runs on
        // the link queue.
        queue()->async([weak, generation] { settle(weak, generation, nullptr); });
        return;
    }
    const KwDiscoverySettings settings = KwDeviceController::sharedDeviceController().discoverySettings();
    auto probe = ReceiverProbe::start(address, settings.port, settings.bindAddress, [weak, generation](KwDevicePtr device) {
        queue()->async([weak, generation, device] { settle(weak, generation, device); });
    });
    {
        QMutexLocker l(&m_state->mutex);
        // The probe is already running and may have been answered before this point; storing it
        // then would leave a settled search holding a probe.
        if (m_state->generation == generation && m_state->searching)
            m_state->probe = probe;
        else
            probe->stop(); // settled or replaced meanwhile
    }
    // The timer is not cancelled on success or replacement. With a 5 s limit and a second search
    // after 3 s, the first timer arrives with generation 1 against 2 and settle() returns.
    queue()->after(timeout, [weak, generation] { settle(weak, generation, nullptr); });
}

void LinkFinder::cancel()
{
    std::shared_ptr<ReceiverProbe> probe;
    {
        QMutexLocker l(&m_state->mutex);
        // Raising the number also disarms outcomes that are already queued.
        ++m_state->generation;
        m_state->searching = false;
        probe = std::move(m_state->probe);
    }
    if (probe)
        probe->stop();
}

bool LinkFinder::isSearching() const
{
    QMutexLocker l(&m_state->mutex);
    return m_state->searching;
}

} // namespace solvane
