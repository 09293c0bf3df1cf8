#pragma once
// Server stages of the maker's services and the production host settings they derive from.
//
// Each service runs on several stages. A stage host is the production host with a stage
// prefix before its first label ("alpha-", "dev-", ...). The production hosts are settings
// (standard user defaults, keys below) so testers and tests can point a service elsewhere;
// a value is a base URL: scheme, "://", host and an optional port, no path.
#include <QList>
#include <QString>
#include <optional>

enum class AuthSites : int { production = 0, alpha = 1, dev = 2 };
enum class ChannelSites : int { production = 0, pre = 1, alpha = 2, preAlpha = 3, dev = 4, local = 5 };
enum class CloudSites : int { production = 0, alpha = 1, dev = 2 };
enum class HomeSites : int { production = 0, alpha = 1, develop = 2 };

template<typename Sites> struct TavloSitesTraits;
template<> struct TavloSitesTraits<AuthSites> { static constexpr int count = 3; };
template<> struct TavloSitesTraits<ChannelSites> { static constexpr int count = 6; };
template<> struct TavloSitesTraits<CloudSites> { static constexpr int count = 3; };
template<> struct TavloSitesTraits<HomeSites> { static constexpr int count = 3; };

// Every case of a stage enumeration in raw-value order; built once, on first use.
template<typename Sites>
const QList<Sites> &allValues()
{
    static const QList<Sites> values = [] {
        QList<Sites> list;
        for (int raw = 0; raw < TavloSitesTraits<Sites>::count; ++raw)
            list.append(static_cast<Sites>(raw));
        return list;
    }();
    return values;
}

// The case with this raw value, or nothing when the value is out of range.
template<typename Sites>
std::optional<Sites> siteFromRawValue(int raw)
{
    if (raw < 0 || raw >= TavloSitesTraits<Sites>::count)
        return std::nullopt;
    return static_cast<Sites>(raw);
}

template<typename Sites>
constexpr int rawValue(Sites site)
{
    return static_cast<int>(site);
}

namespace tavlo::sso {

// Setting keys of the production base URLs.
inline const QString kAuthProductionHostKey = QStringLiteral("TavloSSOProxy.AuthProductionHost");
inline const QString kChannelProductionHostKey = QStringLiteral("TavloSSOProxy.ChannelProductionHost");
inline const QString kCloudProductionHostKey = QStringLiteral("TavloSSOProxy.CloudProductionHost");
inline const QString kHomeProductionHostKey = QStringLiteral("TavloSSOProxy.HomeProductionHost");

// The base URL stored under `key`, or `fallback` when none is stored; never ends in "/".
QString productionHostSetting(const QString &key, const QString &fallback);

// `host` with `prefix` put before its first label; with `port` (> 0) the host's own port is
// replaced by it. "https://cloud.korvane.com" + "alpha-" -> "https://alpha-cloud.korvane.com".
QString stageHost(const QString &host, const QString &prefix, int port = 0);

} // namespace tavlo::sso
