/*
 * Works out the host of each deployment stage for the auth, channel, cloud and home services. Only
 * the production host is stored, as a user default with a built-in fallback; the other stages are
 * derived from it on each call by putting a prefix before the host name, so one changed setting
 * moves all stages of a service. Each node class maps a site to its host, lists its hosts, and
 * maps a host string back to a site, with production as the answer for unknown input.
 */
#include "TavloSSOProxy/Classes/TavloAPISites.h"
#include "TavloSSOProxy/Classes/TavloAuthAPINode.h"
#include "TavloSSOProxy/Classes/TavloChannelAPINode.h"
#include "TavloSSOProxy/Classes/TavloCloudAPINode.h"
#include "TavloSSOProxy/Classes/TavloHomeAPINode.h"
#include "TavloSSOProxy/Classes/TavloSSOLog.h"
#include "core/UserDefaults.h"

// The one definition of the category; GoogleAuth.cpp logs through it too.
Q_LOGGING_CATEGORY(lcTavloSSO, "tavlo.ssoproxy")

namespace tavlo::sso {

// Reads the setting anew on each call, so a changed default takes effect without a restart. A
// missing or blank value gives the fallback.
QString productionHostSetting(const QString &key, const QString &fallback)
{
    QString value = core::UserDefaults::standard().stringForKey(key).trimmed();
    if (value.isEmpty())
        value = fallback;
    // All trailing slashes go, not just one. Callers add their own separator, and
    // correspondingNode compares whole strings, so a leftover slash would matter in both places.
    while (value.endsWith(QLatin1Char('/')))
        value.chop(1);
    return value;
}

// Puts the prefix directly before the host name, behind the scheme if there is one. With "h:90",
// the prefix "alpha-" and no port the result is "alpha-h:90"; with "local-" and port 8000 it is
// "local-h:8000".
QString stageHost(const QString &host, const QString &prefix, int port)
{
    const qsizetype schemeEnd = host.indexOf(QLatin1String("://"));
    // For an https host "://" is found at 5, so the name starts at 8. Without a scheme the whole
    // string is the name and host.left(0) below adds nothing.
    const qsizetype nameStart = schemeEnd < 0 ? 0 : schemeEnd + 3;
    QString name = host.mid(nameStart);
    if (port > 0) {
        // Drop the host's own port (an IPv6 literal keeps its colons inside brackets).
        const qsizetype colon = name.lastIndexOf(QLatin1Char(':'));
        // Only a colon behind the last bracket starts a port. In "[::1]:90" the colon at 5 lies
        // after the bracket at 4 and the port is cut; in "[::1]" the last colon is at 2 and
        // nothing is cut. With neither character both searches give -1 and the name stays whole.
        if (colon > name.lastIndexOf(QLatin1Char(']')))
            name.truncate(colon);
        name += QLatin1Char(':') + QString::number(port);
    }
    return host.left(nameStart) + prefix + name;
}

} // namespace tavlo::sso

using tavlo::sso::productionHostSetting;
using tavlo::sso::stageHost;

namespace {
// The hyphen belongs to the prefix, since stageHost adds no separator.
const QString kAlphaPrefix = QStringLiteral("alpha-");
const QString kDevPrefix = QStringLiteral("dev-");

// The host of every stage of a node, in raw-value order.
template<typename Node, typename Sites>
QStringList hostsOfEverySite()
{
    QStringList hosts;
    // Goes through hostForSite, so the list cannot differ from the single lookups.
    for (Sites site : allValues<Sites>())
        hosts.append(Node::hostForSite(site));
    return hosts;
}
}

// ---- auth -------------------------------------------------------------------------------

QString TavloAuthAPINode::productionHost()
{
    return productionHostSetting(tavlo::sso::kAuthProductionHostKey,
                                 QStringLiteral("https://auth.korvane.com"));
}
QString TavloAuthAPINode::alphaHost() { return stageHost(productionHost(), kAlphaPrefix); }
QString TavloAuthAPINode::devHost() { return stageHost(productionHost(), kDevPrefix); }

// Production leaves the switch and shares the final return with any value outside the enumeration.
// With no default label, compilers can warn when a new stage is not handled.
QString TavloAuthAPINode::hostForSite(AuthSites site)
{
    switch (site) {
    case AuthSites::alpha: return alphaHost();
    case AuthSites::dev: return devHost();
    case AuthSites::production: break;
    }
    return productionHost();
}

QStringList TavloAuthAPINode::allSites()
{
    return hostsOfEverySite<TavloAuthAPINode, AuthSites>();
}

// Compares the whole string with each stage's host. A trailing slash, a path or different letter
// case does not match, and the answer is then production, the same as for a real production host.
TavloAuthAPINode TavloAuthAPINode::correspondingNode(const QString &url)
{
    if (url == productionHost())
        return TavloAuthAPINode(AuthSites::production);
    if (url == alphaHost())
        return TavloAuthAPINode(AuthSites::alpha);
    if (url == devHost())
        return TavloAuthAPINode(AuthSites::dev);
    return TavloAuthAPINode(AuthSites::production);
}

// Neither path starts with a slash, and the hosts do not end with one, so whoever joins them has
// to supply it.
QString TavloAuthAPINode::ssoLoginAPIPath() { return QStringLiteral("oauth/tavlo"); }
QString TavloAuthAPINode::ssoLogoutAPIPath() { return QStringLiteral("oauth/tavlo_logout"); }

// ---- channel ----------------------------------------------------------------------------

QString TavloChannelAPINode::productionHost()
{
    return productionHostSetting(tavlo::sso::kChannelProductionHostKey,
                                 QStringLiteral("https://channel.korvane.com"));
}
QString TavloChannelAPINode::preHost() { return stageHost(productionHost(), QStringLiteral("pre-")); }
QString TavloChannelAPINode::alphaHost() { return stageHost(productionHost(), kAlphaPrefix); }
QString TavloChannelAPINode::preAlphaHost()
{
    return stageHost(productionHost(), QStringLiteral("pre-alpha-"));
}
QString TavloChannelAPINode::devHost() { return stageHost(productionHost(), kDevPrefix); }
QString TavloChannelAPINode::localHost()
{
    // The one stage with a port of its own: 8000 replaces any port in the production setting,
    // while the other stages keep that port.
    return stageHost(productionHost(), QStringLiteral("local-"), 8000);
}

// A new channel stage needs a case here and a comparison in correspondingNode; otherwise it
// resolves to production in both directions.
QString TavloChannelAPINode::hostForSite(ChannelSites site)
{
    switch (site) {
    case ChannelSites::pre: return preHost();
    case ChannelSites::alpha: return alphaHost();
    case ChannelSites::preAlpha: return preAlphaHost();
    case ChannelSites::dev: return devHost();
    case ChannelSites::local: return localHost();
    case ChannelSites::production: break;
    }
    return productionHost();
}

QStringList TavloChannelAPINode::allSites()
{
    return hostsOfEverySite<TavloChannelAPINode, ChannelSites>();
}

// Equality, not a prefix test, keeps "pre-" and "pre-alpha-" apart, so the order of the
// comparisons does not decide between them.
TavloChannelAPINode TavloChannelAPINode::correspondingNode(const QString &url)
{
    // The production host is not compared: it falls through to the same default.
    if (url == preHost())
        return TavloChannelAPINode(ChannelSites::pre);
    if (url == alphaHost())
        return TavloChannelAPINode(ChannelSites::alpha);
    if (url == preAlphaHost())
        return TavloChannelAPINode(ChannelSites::preAlpha);
    if (url == devHost())
        return TavloChannelAPINode(ChannelSites::dev);
    if (url == localHost())
        return TavloChannelAPINode(ChannelSites::local);
    return TavloChannelAPINode(ChannelSites::production);
}

// ---- cloud ------------------------------------------------------------------------------

QString TavloCloudAPINode::productionHost()
{
    return productionHostSetting(tavlo::sso::kCloudProductionHostKey,
                                 QStringLiteral("https://cloud.korvane.com"));
}
QString TavloCloudAPINode::alphaHost() { return stageHost(productionHost(), kAlphaPrefix); }
QString TavloCloudAPINode::devHost() { return stageHost(productionHost(), kDevPrefix); }

QString TavloCloudAPINode::hostForSite(CloudSites site)
{
    switch (site) {
    case CloudSites::alpha: return alphaHost();
    case CloudSites::dev: return devHost();
    case CloudSites::production: break;
    }
    return productionHost();
}

QStringList TavloCloudAPINode::allSites()
{
    return hostsOfEverySite<TavloCloudAPINode, CloudSites>();
}

// Each comparison builds its host from the current setting, so a URL saved before the setting
// changed may no longer be recognised and then counts as production.
TavloCloudAPINode TavloCloudAPINode::correspondingNode(const QString &url)
{
    if (url == productionHost())
        return TavloCloudAPINode(CloudSites::production);
    if (url == alphaHost())
        return TavloCloudAPINode(CloudSites::alpha);
    if (url == devHost())
        return TavloCloudAPINode(CloudSites::dev);
    return TavloCloudAPINode(CloudSites::production);
}

// ---- home -------------------------------------------------------------------------------

QString TavloHomeAPINode::productionHost()
{
    // This host is also the base of the default page that GoogleAuth::successPage() returns.
    return productionHostSetting(tavlo::sso::kHomeProductionHostKey,
                                 QStringLiteral("https://www.korvane.com"));
}
QString TavloHomeAPINode::alphaHost() { return stageHost(productionHost(), kAlphaPrefix); }
QString TavloHomeAPINode::devHost() { return stageHost(productionHost(), kDevPrefix); }

QString TavloHomeAPINode::hostForSite(HomeSites site)
{
    switch (site) {
    case HomeSites::alpha: return alphaHost();
    // The enumerator is called develop here, unlike dev in the other services, but the host gets
    // the same "dev-" prefix.
    case HomeSites::develop: return devHost();
    case HomeSites::production: break;
    }
    return productionHost();
}

QStringList TavloHomeAPINode::allSites()
{
    return hostsOfEverySite<TavloHomeAPINode, HomeSites>();
}
