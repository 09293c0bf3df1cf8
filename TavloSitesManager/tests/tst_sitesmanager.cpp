// The stored stage and test mode turned into hosts, nodes and sign-in addresses.
#include "TavloSSOProxy/Classes/TavloHomeAPINode.h"
#include "TavloSitesManager/Classes/TavloSitesManager.h"
#include "TestSupport.h"
#include "core/UserDefaults.h"
#include <QtTest>

// The cases work on the shared standard defaults, so what one case stores would be seen by the
// next unless it is removed.
class TestSitesManager : public QObject
{
    Q_OBJECT

    core::UserDefaults &defaults() { return core::UserDefaults::standard(); }

private slots:
    // Qt Test runs this before each test function and each data row, so every row starts with no
    // stage and no test mode. The host setting keys are not cleared here.
    void init()
    {
        defaults().removeObject(kTavloSiteStage);
        defaults().removeObject(kAppTestMode);
    }

    // The manager's code spells these texts out as literals instead of using the constants. This
    // case pins the constants to the same texts, so that a value stored under kTavloSiteStage is
    // the one the manager reads.
    void constants()
    {
        QCOMPARE(kTavloSiteStage, QString("kTavloSiteStage"));
        QCOMPARE(kAppTestMode, QString("kKwIsURLDebugMode"));
        QCOMPARE(StageProduction, QString("Production"));
        QCOMPARE(StageAlpha, QString("Alpha"));
        QCOMPARE(StageDev, QString("Dev"));
    }

    // Besides the three valid names, the rows hold near misses: wrong case, a trailing space and a
    // number. Each must fall back to production, which shows that the match is exact and nothing
    // is trimmed.
    void stageSelection_data()
    {
        QTest::addColumn<QVariant>("stored");
        QTest::addColumn<int>("stage"); // 0 production, 1 alpha, 2 dev
        // An invalid QVariant stands for a key that was never stored.
        QTest::newRow("nothing") << QVariant() << 0;
        QTest::newRow("Production") << QVariant("Production") << 0;
        QTest::newRow("Alpha") << QVariant("Alpha") << 1;
        QTest::newRow("Dev") << QVariant("Dev") << 2;
        QTest::newRow("alpha lower case") << QVariant("alpha") << 0;
        QTest::newRow("DEV capitals") << QVariant("DEV") << 0;
        QTest::newRow("Alpha with space") << QVariant("Alpha ") << 0;
        QTest::newRow("a number") << QVariant(1) << 0;
    }
    void stageSelection()
    {
        QFETCH(QVariant, stored);
        QFETCH(int, stage);
        // For the "nothing" row the key stays absent, as init() left it, so that row tests the
        // missing value and not a stored null.
        if (stored.isValid())
            defaults().setObject(kTavloSiteStage, stored);

        // The stage number is the index here: stage 2 picks "dev-", so the cloud host must begin
        // with "dev-cloud". Production has no prefix.
        const QStringList prefixes{"", "alpha-", "dev-"};
        const QString prefix = prefixes.at(stage);
        QCOMPARE(TavloSitesManager::HomeSite(), "https://" + prefix + "www.korvane.com");
        QCOMPARE(TavloSitesManager::newHomeSite(), TavloSitesManager::HomeSite());
        QCOMPARE(TavloSitesManager::CloudSite(), "https://" + prefix + "cloud.korvane.com");
        QCOMPARE(TavloSitesManager::AuthSite(), "https://" + prefix + "auth.korvane.com");
        QCOMPARE(TavloSitesManager::ChannelSite(), "https://" + prefix + "channel.korvane.com");
        QCOMPARE(TavloSitesManager::MeetingSite(), "https://" + prefix + "meeting.korvane.com");
        QCOMPARE(TavloSitesManager::newAPINodeURL(), "https://" + prefix + "api.korvane.com");
        QCOMPARE(TavloSitesManager::TavloSummitAnnounceApiURL(),
                 "https://" + prefix + "api.korvane.com/api/announce/summit");

        // For the cloud and auth nodes the raw value equals the stage number of the table.
        QCOMPARE(rawValue(TavloSitesManager::CloudAPINode()._site()), stage);
        QCOMPARE(rawValue(TavloSitesManager::AuthAPINode()._site()), stage);
        // The channel node numbers its sites in steps of two, so the dev stage, 2, must give raw
        // value 4.
        const int channelRaw[] = {0, 2, 4};
        QCOMPARE(rawValue(TavloSitesManager::ChannelAPINode()._site()), channelRaw[stage]);

        QCOMPARE(TavloSitesManager::ssoLoginURL(), QUrl("https://" + prefix + "auth.korvane.com/oauth/tavlo"));
        QCOMPARE(TavloSitesManager::ssoLogoutURL(), QUrl("https://" + prefix + "auth.korvane.com/oauth/tavlo_logout"));
        // Comparing the host alone shows that the joined path did not run into the host name.
        QCOMPARE(TavloSitesManager::ssoLoginURL().host(), prefix + "auth.korvane.com");
        QVERIFY(TavloSitesManager::ssoLoginURL().toString().startsWith("https://"));
    }

    // A stage change takes effect at the next call.
    void stageIsReadAtEveryCall()
    {
        // With the stage removed by init(), the first read gives production; the two changes below
        // must each show without any reload.
        QCOMPARE(rawValue(TavloSitesManager::CloudAPINode()._site()), 0);
        defaults().setString(kTavloSiteStage, "Dev");
        QCOMPARE(rawValue(TavloSitesManager::CloudAPINode()._site()), 2);
        QCOMPARE(TavloSitesManager::ChannelSite(), QString("https://dev-channel.korvane.com"));
        defaults().removeObject(kTavloSiteStage);
        QCOMPARE(TavloSitesManager::ChannelSite(), QString("https://channel.korvane.com"));
    }

    void registeredDefaultAndTestMode()
    {
        // A second defaults object with its own file keeps the registration away from the standard
        // defaults that the other cases use.
        core::UserDefaults other(testsupport::homeDir() + "/other-defaults.json");
        TavloSitesManager::registerDefault(other);
        QCOMPARE(other.objectForKey("kTavloSiteStage"), QVariant("Production"));
        // The lookup above succeeds although nothing is stored, which tells a registered default
        // from a saved choice.
        QVERIFY(!other.hasStoredValue("kTavloSiteStage"));

        // An absent flag reads as false.
        QCOMPARE(TavloSitesManager::isTestMode(), false);
        TavloSitesManager::setTestMode(true);
        QCOMPARE(TavloSitesManager::isTestMode(), true);
        QCOMPARE(defaults().objectForKey("kKwIsURLDebugMode"), QVariant(true));
        // Flushed at once: a fresh reader of the same file sees it.
        core::UserDefaults reader(defaults().filePath());
        QCOMPARE(reader.boolForKey("kKwIsURLDebugMode"), true);
        TavloSitesManager::setTestMode(false);
        QCOMPARE(TavloSitesManager::isTestMode(), false);
    }

    void hostSettings()
    {
        // The stage is production here, so the replaced hosts must come back without a prefix,
        // with their scheme and port unchanged.
        defaults().setString(TavloSitesManager::kMeetingProductionHostKey, "http://127.0.0.1:4567");
        defaults().setString(tavlo::sso::kAuthProductionHostKey, "http://127.0.0.1:4568");
        QCOMPARE(TavloSitesManager::MeetingSite(), QString("http://127.0.0.1:4567"));
        // The auth setting must reach the sign-in address through AuthSite(), with only the path
        // added.
        QCOMPARE(TavloSitesManager::ssoLoginURL(), QUrl("http://127.0.0.1:4568/oauth/tavlo"));
        // Both keys are removed by hand because init() leaves them, and a leftover would change
        // the hosts in whatever runs next.
        defaults().removeObject(TavloSitesManager::kMeetingProductionHostKey);
        defaults().removeObject(tavlo::sso::kAuthProductionHostKey);
    }
};

TAVLO_TEST_MAIN(TestSitesManager)
#include "tst_sitesmanager.moc"
