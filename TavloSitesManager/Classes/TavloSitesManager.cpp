/*
 * Turns the stored stage into server hosts, and those hosts into nodes and sign-in addresses. The
 * home, cloud, auth and channel hosts come from the node classes, which have one function per
 * stage; the meeting and API hosts come from a single production base URL to which a stage prefix
 * is added. The node and sign-in functions build on the host functions, so a change to a host
 * reaches them with no further code.
 */
#include "TavloSitesManager/Classes/TavloSitesManager.h"
#include "TavloSSOProxy/Classes/TavloHomeAPINode.h"
#include "core/UserDefaults.h"

const QString kTavloSiteStage = QStringLiteral("kTavloSiteStage");
const QString kAppTestMode = QStringLiteral("kKwIsURLDebugMode");
const QString StageProduction = QStringLiteral("Production");
const QString StageAlpha = QStringLiteral("Alpha");
const QString StageDev = QStringLiteral("Dev");

namespace {

enum class Stage { production, alpha, dev };

// Matches the whole text, case included. A missing value, a value of another type and an unknown
// text such as "alpha" all end as production.
Stage currentStage()
{
    const QVariant stored = core::UserDefaults::standard().objectForKey(QStringLiteral("kTavloSiteStage"));
    // QVariant converts many types to text, so a byte array holding "Dev" would pass the
    // comparison below without this check.
    if (stored.typeId() == QMetaType::QString) {
        const QString stage = stored.toString();
        if (stage == QLatin1String("Alpha"))
            return Stage::alpha;
        if (stage == QLatin1String("Dev"))
            return Stage::dev;
    }
    return Stage::production;
}

// The caller has already computed all three hosts when the stage is read here, so this suits
// values that are cheap to get.
QString pick(const QString &production, const QString &alpha, const QString &dev)
{
    switch (currentStage()) {
    case Stage::alpha: return alpha;
    case Stage::dev: return dev;
    case Stage::production: break;
    }
    return production;
}

// Looks up the production base URL first and derives the other stages from it, so one setting
// moves all three. For Dev, an "api" host becomes "dev-api".
QString tableHost(const QString &key, const QString &fallback)
{
    const QString production = tavlo::sso::productionHostSetting(key, fallback);
    switch (currentStage()) {
    case Stage::alpha: return tavlo::sso::stageHost(production, QStringLiteral("alpha-"));
    case Stage::dev: return tavlo::sso::stageHost(production, QStringLiteral("dev-"));
    case Stage::production: break;
    }
    return production;
}

} // namespace

void TavloSitesManager::registerDefault(core::UserDefaults &defaults)
{
    // A registered value answers lookups but does not count as stored, so a stage chosen by the
    // tester still wins.
    defaults.registerDefaults({{QStringLiteral("kTavloSiteStage"), QStringLiteral("Production")}});
}

void TavloSitesManager::setTestMode(bool testMode)
{
    core::UserDefaults &defaults = core::UserDefaults::standard();
    defaults.setBool(QStringLiteral("kKwIsURLDebugMode"), testMode);
    defaults.synchronize();
}

bool TavloSitesManager::isTestMode()
{
    return core::UserDefaults::standard().boolForKey(QStringLiteral("kKwIsURLDebugMode"));
}

QString TavloSitesManager::HomeSite()
{
    switch (currentStage()) {
    case Stage::alpha: return TavloHomeAPINode::alphaHost();
    case Stage::dev: return TavloHomeAPINode::devHost();
    case Stage::production: break;
    }
    return TavloHomeAPINode::productionHost();
}

QString TavloSitesManager::CloudSite()
{
    switch (currentStage()) {
    case Stage::alpha: return TavloCloudAPINode::alphaHost();
    case Stage::dev: return TavloCloudAPINode::devHost();
    case Stage::production: break;
    }
    return TavloCloudAPINode::productionHost();
}

QString TavloSitesManager::AuthSite()
{
    switch (currentStage()) {
    case Stage::alpha: return TavloAuthAPINode::alphaHost();
    case Stage::dev: return TavloAuthAPINode::devHost();
    case Stage::production: break;
    }
    return TavloAuthAPINode::productionHost();
}

QString TavloSitesManager::ChannelSite()
{
    switch (currentStage()) {
    case Stage::alpha: return TavloChannelAPINode::alphaHost();
    case Stage::dev: return TavloChannelAPINode::devHost();
    case Stage::production: break;
    }
    return TavloChannelAPINode::productionHost();
}

QString TavloSitesManager::MeetingSite()
{
    return tableHost(kMeetingProductionHostKey, QStringLiteral("https://meeting.korvane.com"));
}

QString TavloSitesManager::TavloSummitAnnounceApiURL()
{
    // The path brings its own leading slash because the base URL ends without one.
    return newAPINodeURL() + QStringLiteral("/api/announce/summit");
}

QString TavloSitesManager::newHomeSite()
{
    // The same three hosts as the home node's.
    return pick(TavloHomeAPINode::productionHost(), TavloHomeAPINode::alphaHost(),
                TavloHomeAPINode::devHost());
}

QString TavloSitesManager::newAPINodeURL()
{
    return tableHost(kAPIProductionHostKey, QStringLiteral("https://api.korvane.com"));
}

TavloCloudAPINode TavloSitesManager::CloudAPINode()
{
    // Finds the node from the host text, not from a second look at the stage, so both follow from
    // one read.
    return TavloCloudAPINode::correspondingNode(CloudSite());
}

TavloAuthAPINode TavloSitesManager::AuthAPINode()
{
    return TavloAuthAPINode::correspondingNode(AuthSite());
}

TavloChannelAPINode TavloSitesManager::ChannelAPINode()
{
    return TavloChannelAPINode::correspondingNode(ChannelSite());
}

QUrl TavloSitesManager::ssoLoginURL()
{
    // The slash is added here: the host must not end with one, nor the path begin with one, or the
    // address would hold two.
    return QUrl(AuthSite() + QLatin1Char('/') + TavloAuthAPINode::ssoLoginAPIPath());
}

QUrl TavloSitesManager::ssoLogoutURL()
{
    return QUrl(AuthSite() + QLatin1Char('/') + TavloAuthAPINode::ssoLogoutAPIPath());
}
