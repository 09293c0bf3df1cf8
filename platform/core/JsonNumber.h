#pragma once
// Whole numbers out of JSON that came from outside (a peer, a server, a caller). A JSON number
// arrives as a double, and turning a double beyond qint64's range into an integer is undefined
// behaviour, so such values (1e300, 2^63) count as absent instead of being cast.
#include <QJsonValue>
#include <QtGlobal>
#include <optional>

namespace core {

// The number truncated toward zero; nullopt when the value is not a number or lies outside
// qint64's range.
inline std::optional<qint64> toInt64(double d)
{
    // -2^63 is representable, 2^63 is not; NaN fails both comparisons.
    if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0))
        return std::nullopt;
    return qint64(d);
}

inline std::optional<qint64> toInt64(const QJsonValue &v)
{
    return v.isDouble() ? toInt64(v.toDouble()) : std::nullopt;
}

inline qint64 toInt64(const QJsonValue &v, qint64 fallback) { return toInt64(v).value_or(fallback); }

} // namespace core
