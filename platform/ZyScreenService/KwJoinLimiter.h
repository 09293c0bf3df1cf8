#pragma once
// The receiver's limit on wrong join codes. Per sender address: `maxWrong` wrong codes within
// `windowSeconds` lock that address for `windowSeconds`. For the receiver as a whole: the same
// number of wrong codes from any addresses starts a receiver-wide back-off of `windowSeconds`,
// and while the back-off lasts (until a right code, or a quiet spell as long as the cap) every
// further wrong code doubles it, up to `maxBackoffSeconds`. So rotating addresses buys nothing
// past the first few guesses.
//
// Times are milliseconds of any monotonic clock (the service's; tests drive their own).
#include <QString>
#include <cstdint>
#include <map>
#include <vector>

class KwJoinLimiter
{
public:
    struct Policy
    {
        int maxWrong = 5;
        int windowSeconds = 60;
        int maxBackoffSeconds = 900;
    };

    void setPolicy(const Policy &policy) { m_policy = policy; }
    // Seconds until `address` may try a code again, 0 when it may now.
    int retryAfter(const QString &address, std::int64_t nowMs) const;
    void wrongCode(const QString &address, std::int64_t nowMs);
    void rightCode(const QString &address);

private:
    struct Count
    {
        std::vector<std::int64_t> wrongAtMs;
        std::int64_t lockedUntilMs = 0;
    };
    void prune(Count &c, std::int64_t nowMs) const;
    Policy m_policy;
    std::map<QString, Count> m_addresses;
    Count m_all;
    std::int64_t m_backoffMs = 0; // 0: no receiver-wide back-off in force
    std::int64_t m_lastWrongMs = 0;
};
