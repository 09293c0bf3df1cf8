/*
 * Answers which build is running from the bundle information and lets that decide where updates
 * come from: only a build with one of two known bundle identifiers has its feed moved to the home
 * site. It also opens the desktop's network settings.
 */
#include "Shell/AppEdition.h"
#include "Shell/AppLog.h"
#include "Shell/UpdateChecker.h"
#include "TavloSitesManager/Classes/TavloSitesManager.h"
#include "core/AppInfo.h"
#include <QProcess>
#include <QStandardPaths>

bool AppEdition::isGreenVersionApp()
{
    return core::AppInfo::isGreenVersion();
}

bool AppEdition::isOfficialApp()
{
    const QString id = core::AppInfo::bundleIdentifier();
    return id == QLatin1String("com.Korvane.Tavlo") || id == QLatin1String("com.Korvane.Tavlo-Summit");
}

void AppEdition::openNetworkSetting()
{
    // The desktop's own network settings, whichever of the usual ones is installed.
    const QList<QStringList> candidates = {
        {QStringLiteral("gnome-control-center"), QStringLiteral("wifi")},
        {QStringLiteral("systemsettings"), QStringLiteral("kcm_networkmanagement")},
        {QStringLiteral("nm-connection-editor")},
    };
    // The first program that is both found and started ends the search; one that is found but
    // fails to start falls through to the next candidate.
    for (const QStringList &c : candidates) {
        const QString program = QStandardPaths::findExecutable(c.first());
        if (!program.isEmpty() && QProcess::startDetached(program, c.mid(1)))
            return;
    }
    qCInfo(lcApp) << "no network settings program found";
}

bool AppEdition::refreshUpdateFeedURL()
{
    if (!isOfficialApp()) {
        qCInfo(lcApp) << "unofficial build: the update feed stays as the application declares it";
        return false;
    }
    // The address is put together on each call, so a change of home site takes effect with the
    // next call.
    const QUrl feed(TavloSitesManager::HomeSite() + kUpdateFeedPath);
    qCInfo(lcApp) << "update feed:" << feed.toString();
    UpdateChecker::sharedInstance().setFeedURL(feed);
    return true;
}
