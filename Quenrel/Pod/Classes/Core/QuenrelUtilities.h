#pragma once
// Small public utilities of the web-channel bridge: the site selector, the platform and quality
// enumerations, random request identifiers, the script version marker and ordered removal.
#include <QString>
#include <algorithm>
#include <optional>

// Which of the maker's web sites the bridge's script update asks.
enum class Quillo_Sites : int { production = 0, test = 1 };
// Part of the public interface; nothing gives its cases a meaning.
enum class OSPlatform : int { first = 0, second = 1 };
// Quality of a media-source request; low asks the page for low-quality media ("isLQ").
enum class VideoQuality : int { normal = 0, low = 1 };

std::optional<Quillo_Sites> Quillo_SitesFromRawValue(int raw);
std::optional<OSPlatform> OSPlatformFromRawValue(int raw);
std::optional<VideoQuality> VideoQualityFromRawValue(int raw);

// The error of the script selection: either text is empty.
enum class AbathurRuntimeError : int { errorParamter = 0 };

namespace quenrel {

// `length` characters drawn uniformly from a-z, A-Z and 0-9 (negative lengths give "").
QString randomAlphaNumericString(int length);

// The version text of the marker "KW_JAVASCRIPT_VERSION: <version>;" (any case, blanks around
// the colon, the version and its semicolon on one line) within the first 200 UTF-16 units;
// empty when there is none.
QString vureVersion(const QString &text);

// Removes the first element equal to `value`; nothing when none is.
template<typename Collection, typename T>
void removeObject(Collection &collection, const T &value)
{
    auto it = std::find(collection.begin(), collection.end(), value);
    if (it != collection.end())
        collection.erase(it);
}

} // namespace quenrel
