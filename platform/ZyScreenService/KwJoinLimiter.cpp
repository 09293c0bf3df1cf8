/*
 * Keeps a count of wrong codes for each address and one for all senders together, and turns both
 * into lock times. The caller asks retryAfter(), which changes nothing, then reports the outcome
 * through wrongCode() or rightCode(). There is no locking here, so calls from several threads need
 * the caller's own.
 */
#include "ZyScreenService/KwJoinLimiter.h"
#include <algorithm>

void KwJoinLimiter::prune(Count &c, std::int64_t nowMs) const
{
    const std::int64_t window = std::int64_t(m_policy.windowSeconds) * 1000;
    c.wrongAtMs.erase(std::remove_if(c.wrongAtMs.begin(), c.wrongAtMs.end(),
                                     [&](std::int64_t t) { return nowMs - t > window; }),
                      c.wrongAtMs.end());
}

int KwJoinLimiter::retryAfter(const QString &address, std::int64_t nowMs) const
{
    std::int64_t until = m_all.lockedUntilMs;
    const auto it = m_addresses.find(address);
    if (it != m_addresses.end())
        until = std::max(until, it->second.lockedUntilMs);
    // Rounded up, so 1500 ms left gives 2 and 0 is returned only once the lock has passed.
    return until > nowMs ? int((until - nowMs + 999) / 1000) : 0;
}

void KwJoinLimiter::wrongCode(const QString &address, std::int64_t nowMs)
{
    const std::int64_t window = std::int64_t(m_policy.windowSeconds) * 1000;
    // Never below the window, so doubling cannot shorten a back-off.
    const std::int64_t cap = std::max<std::int64_t>(std::int64_t(m_policy.maxBackoffSeconds) * 1000, window);
    // Bounded: addresses whose count has lapsed are forgotten.
    for (auto it = m_addresses.begin(); it != m_addresses.end();) {
        prune(it->second, nowMs);
        if (it->second.wrongAtMs.empty() && it->second.lockedUntilMs <= nowMs)
            it = m_addresses.erase(it);
        else
            ++it;
    }
    Count &c = m_addresses[address];
    c.wrongAtMs.push_back(nowMs);
    if (int(c.wrongAtMs.size()) >= m_policy.maxWrong)
        c.lockedUntilMs = nowMs + window;

    if (m_backoffMs > 0 && nowMs - m_lastWrongMs > cap)
        m_backoffMs = 0; // a quiet spell as long as the cap ends the back-off
    m_lastWrongMs = nowMs;
    prune(m_all, nowMs);
    m_all.wrongAtMs.push_back(nowMs);
    // With the default policy the back-off runs 60, 120, 240, 480 and then stays at 900 seconds.
    if (m_backoffMs > 0) {
        m_backoffMs = std::min(m_backoffMs * 2, cap);
        m_all.lockedUntilMs = nowMs + m_backoffMs;
    } else if (int(m_all.wrongAtMs.size()) >= m_policy.maxWrong) {
        m_backoffMs = window;
        m_all.lockedUntilMs = nowMs + m_backoffMs;
    }
}

void KwJoinLimiter::rightCode(const QString &address)
{
    m_addresses.erase(address);
    m_all = Count{};
    m_backoffMs = 0;
}
