/*
 * Reads loosely typed dictionaries by checking the stored type of a value before converting it, so
 * QVariant's own conversions (text "1" to a number, say) do not slip through. playlist() decides
 * the kind of the object, and the video readers go through videoString, which gives nothing on a
 * playlist. Flags share truth(), and startIndex has stricter number rules of its own.
 */
#include "Quenrel/Pod/Classes/Core/QuenrelDictionary.h"
#include <cmath>
#include <limits>

namespace {

// Bool counts as a number here, which truth() relies on and startIndex has to exclude again.
bool isNumber(const QVariant &v)
{
    switch (v.typeId()) {
    case QMetaType::Bool:
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
    case QMetaType::Double:
    case QMetaType::Float:
    case QMetaType::Short:
    case QMetaType::UShort:
    case QMetaType::Long:
    case QMetaType::ULong:
        return true;
    default:
        return false;
    }
}

} // namespace

QuenrelDictionary::QuenrelDictionary(const QVariant &value)
    : m_d(value.typeId() == QMetaType::QVariantMap ? value.toMap() : QVariantMap())
{
}

std::optional<QVariantList> QuenrelDictionary::playlist() const
{
    const QVariant v = m_d.value(QStringLiteral("playlist"));
    if (v.typeId() == QMetaType::QVariantList)
        return v.toList();
    return std::nullopt;
}

bool QuenrelDictionary::isPlaylist() const
{
    // An empty array still makes a playlist; the number of entries plays no part.
    return playlist().has_value();
}

std::optional<QVariantList> QuenrelDictionary::mutablePlaylist() const
{
    return playlist();
}

qint64 QuenrelDictionary::totolItem() const
{
    const auto list = playlist();
    return list ? list->size() : 0;
}

bool QuenrelDictionary::truth(const QString &key) const
{
    const QVariant v = m_d.value(key);
    if (!isNumber(v))
        return false;
    // A number is true when it differs from zero, so 0.5 is true; the text "true" was already
    // turned away above.
    return v.typeId() == QMetaType::Bool ? v.toBool() : v.toDouble() != 0.0;
}

bool QuenrelDictionary::isPlaylistRepeatAll() const
{
    return truth(QStringLiteral("repeat_all"));
}

bool QuenrelDictionary::playlistStatus() const
{
    return truth(QStringLiteral("status"));
}

std::optional<QDateTime> QuenrelDictionary::playlistUpdateTime() const
{
    const QVariant v = m_d.value(QStringLiteral("update"));
    if (v.typeId() == QMetaType::QDateTime)
        return v.toDateTime();
    return std::nullopt;
}

std::optional<QString> QuenrelDictionary::firstObjectSrc() const
{
    const auto list = playlist();
    if (!list || list->isEmpty())
        return std::nullopt;
    const QVariant first = list->first();
    if (first.typeId() != QMetaType::QVariantMap)
        return std::nullopt;
    // The entry is read as a video object, so one that itself holds a "playlist" array gives
    // nothing even if it has a "src".
    return QuenrelDictionary(first.toMap()).videoSrcString();
}

std::optional<QVariantMap> QuenrelDictionary::proxyError() const
{
    const QVariant v = m_d.value(QStringLiteral("error"));
    if (v.typeId() == QMetaType::QVariantMap)
        return v.toMap();
    return std::nullopt;
}

qint64 QuenrelDictionary::startIndex() const
{
    const QVariant v = m_d.value(QStringLiteral("start_index"));
    if (!isNumber(v) || v.typeId() == QMetaType::Bool)
        return 0;
    if (v.typeId() == QMetaType::Double || v.typeId() == QMetaType::Float) {
        const double d = v.toDouble();
        // Just whole numbers in range pass: 2.0 gives 2, while 2.5 and NaN give 0. The upper test
        // is >= because the largest qint64 rounds up to 2^63 as a double, which no longer fits.
        if (!std::isfinite(d) || std::floor(d) != d || d < double(std::numeric_limits<qint64>::min())
            || d >= double(std::numeric_limits<qint64>::max()))
            return 0;
        return qint64(d);
    }
    // Larger unsigned values would turn negative in the conversion below.
    if (v.typeId() == QMetaType::ULongLong && v.toULongLong() > quint64(std::numeric_limits<qint64>::max()))
        return 0;
    return v.toLongLong();
}

bool QuenrelDictionary::isVideoObject() const
{
    return !isPlaylist();
}

std::optional<QString> QuenrelDictionary::videoString(const QString &key) const
{
    if (!isVideoObject())
        return std::nullopt;
    const QVariant v = m_d.value(key);
    if (v.typeId() == QMetaType::QString)
        return v.toString();
    return std::nullopt;
}

std::optional<QString> QuenrelDictionary::videoImageURLString() const { return videoString(QStringLiteral("image")); }
std::optional<QString> QuenrelDictionary::videoSourceType() const { return videoString(QStringLiteral("source_type")); }
std::optional<QString> QuenrelDictionary::videoTitle() const { return videoString(QStringLiteral("title")); }
std::optional<QString> QuenrelDictionary::videoURLString() const { return videoString(QStringLiteral("url")); }
std::optional<QString> QuenrelDictionary::videoSrcString() const { return videoString(QStringLiteral("src")); }
std::optional<QString> QuenrelDictionary::videoPageString() const { return videoString(QStringLiteral("page")); }
