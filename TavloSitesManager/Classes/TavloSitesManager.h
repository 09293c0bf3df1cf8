#pragma once
// Server sites: the tester's stage ("kTavloSiteStage") and test mode ("kKwIsURLDebugMode"),
// both in the standard user defaults, turned into the hosts, nodes and page addresses the
// application uses. Every method reads the stage afresh; nothing is cached. Safe from any
// thread.
#include "TavloSSOProxy/Classes/TavloAuthAPINode.h"
#include "TavloSSOProxy/Classes/TavloChannelAPINode.h"
#include "TavloSSOProxy/Classes/TavloCloudAPINode.h"
#include <QString>
#include <QUrl>

namespace core {
class UserDefaults;
}

extern const QString kTavloSiteStage; // "kTavloSiteStage"
extern const QString kAppTestMode;    // "kKwIsURLDebugMode"
extern const QString StageProduction; // "Production"
extern const QString StageAlpha;      // "Alpha"
extern const QString StageDev;        // "Dev"

class TavloSitesManager
{
public:
    TavloSitesManager() = delete;

    // Setting keys of the production base URLs of this class's own host tables.
    static inline const QString kMeetingProductionHostKey =
        QStringLiteral("TavloSitesManager.MeetingProductionHost");
    static inline const QString kAPIProductionHostKey = QStringLiteral("TavloSitesManager.APIProductionHost");

    static void registerDefault(core::UserDefaults &defaults);
    static void setTestMode(bool testMode);
    static bool isTestMode();

    static QString HomeSite();
    static QString CloudSite();
    static QString AuthSite();
    static QString ChannelSite();
    static QString MeetingSite();
    static QString TavloSummitAnnounceApiURL();
    static QString newHomeSite();
    static QString newAPINodeURL();

    static TavloCloudAPINode CloudAPINode();
    static TavloAuthAPINode AuthAPINode();
    static TavloChannelAPINode ChannelAPINode();

    static QUrl ssoLoginURL();
    static QUrl ssoLogoutURL();
};
