// Stage tables of the four service nodes and the mapping of a host back to its node.
#include "TavloSSOProxy/Classes/TavloAuthAPINode.h"
#include "TavloSSOProxy/Classes/TavloChannelAPINode.h"
#include "TavloSSOProxy/Classes/TavloCloudAPINode.h"
#include "TavloSSOProxy/Classes/TavloHomeAPINode.h"
#include "TestSupport.h"
#include "core/UserDefaults.h"
#include <QtTest>

// Checks how stage numbers, hosts and nodes relate for the auth, channel, cloud and home services.
// Hosts are worked out from production host settings in the user defaults, so init() clears those
// four keys before the built-in addresses are expected. The two data tables go from stage to host
// and from host back to stage number. The other tests cover number conversion, separate node
// values and what a changed production host does to the derived ones. The settings are shared by
// the whole process, so writing one affects each later read of a host.
class TestServiceNodes : public QObject
{
    Q_OBJECT

private slots:
    // QtTest runs this before each test function and each data row. Removing the keys, rather than
    // writing the usual hosts into them, makes the nodes use their built-in addresses.
    void init()
    {
        auto &defaults = core::UserDefaults::standard();
        for (const QString &key : {tavlo::sso::kAuthProductionHostKey, tavlo::sso::kChannelProductionHostKey,
                                   tavlo::sso::kCloudProductionHostKey, tavlo::sso::kHomeProductionHostKey})
            defaults.removeObject(key);
    }

    // The hosts are read while the table is built, and QtTest builds a table before it calls
    // init(). A host setting left by an earlier test function would show up here;
    // productionHostSetting(), which writes them, is declared last and so runs last.
    void hostTables_data()
    {
        QTest::addColumn<QString>("actual");
        QTest::addColumn<QString>("expected");
        QTest::newRow("auth production") << TavloAuthAPINode::productionHost() << "https://auth.korvane.com";
        QTest::newRow("auth alpha") << TavloAuthAPINode::alphaHost() << "https://alpha-auth.korvane.com";
        QTest::newRow("auth dev") << TavloAuthAPINode::devHost() << "https://dev-auth.korvane.com";
        QTest::newRow("channel production") << TavloChannelAPINode::productionHost() << "https://channel.korvane.com";
        QTest::newRow("channel pre") << TavloChannelAPINode::preHost() << "https://pre-channel.korvane.com";
        QTest::newRow("channel alpha") << TavloChannelAPINode::alphaHost() << "https://alpha-channel.korvane.com";
        QTest::newRow("channel preAlpha") << TavloChannelAPINode::preAlphaHost()
                                          << "https://pre-alpha-channel.korvane.com";
        QTest::newRow("channel dev") << TavloChannelAPINode::devHost() << "https://dev-channel.korvane.com";
        QTest::newRow("channel local") << TavloChannelAPINode::localHost() << "https://local-channel.korvane.com:8000";
        QTest::newRow("cloud production") << TavloCloudAPINode::productionHost() << "https://cloud.korvane.com";
        QTest::newRow("cloud alpha") << TavloCloudAPINode::alphaHost() << "https://alpha-cloud.korvane.com";
        QTest::newRow("cloud dev") << TavloCloudAPINode::devHost() << "https://dev-cloud.korvane.com";
        QTest::newRow("home production") << TavloHomeAPINode::productionHost() << "https://www.korvane.com";
        QTest::newRow("home alpha") << TavloHomeAPINode::alphaHost() << "https://alpha-www.korvane.com";
        QTest::newRow("home develop") << TavloHomeAPINode::devHost() << "https://dev-www.korvane.com";
        QTest::newRow("login path") << TavloAuthAPINode::ssoLoginAPIPath() << "oauth/tavlo";
        QTest::newRow("logout path") << TavloAuthAPINode::ssoLogoutAPIPath() << "oauth/tavlo_logout";
    }
    void hostTables()
    {
        QFETCH(QString, actual);
        QFETCH(QString, expected);
        QCOMPARE(actual, expected);
    }

    // The position in each list must equal the raw value of the stage: channel dev is at index 4
    // here and has raw value 4 in correspondingNode_data().
    void allSitesInRawOrder()
    {
        QCOMPARE(TavloChannelAPINode::allSites(),
                 QStringList({TavloChannelAPINode::productionHost(), TavloChannelAPINode::preHost(),
                              TavloChannelAPINode::alphaHost(), TavloChannelAPINode::preAlphaHost(),
                              TavloChannelAPINode::devHost(), TavloChannelAPINode::localHost()}));
        QCOMPARE(TavloAuthAPINode::allSites(), QStringList({TavloAuthAPINode::productionHost(),
                                                            TavloAuthAPINode::alphaHost(), TavloAuthAPINode::devHost()}));
        QCOMPARE(TavloCloudAPINode::allSites(), QStringList({TavloCloudAPINode::productionHost(),
                                                             TavloCloudAPINode::alphaHost(), TavloCloudAPINode::devHost()}));
        QCOMPARE(TavloHomeAPINode::allSites(), QStringList({TavloHomeAPINode::productionHost(),
                                                            TavloHomeAPINode::alphaHost(), TavloHomeAPINode::devHost()}));
    }

    void enumerations()
    {
        QCOMPARE(allValues<ChannelSites>(),
                 QList<ChannelSites>({ChannelSites::production, ChannelSites::pre, ChannelSites::alpha,
                                      ChannelSites::preAlpha, ChannelSites::dev, ChannelSites::local}));
        QCOMPARE(allValues<HomeSites>().size(), 3);
        // Raw values run from 0 to the number of stages less one. Cloud has three, so 2 is dev and
        // 3 gives no value; channel has six, so 5 is local and 6 gives none.
        QCOMPARE(siteFromRawValue<CloudSites>(2), std::optional<CloudSites>(CloudSites::dev));
        QCOMPARE(siteFromRawValue<CloudSites>(3), std::nullopt);
        QCOMPARE(siteFromRawValue<ChannelSites>(5), std::optional<ChannelSites>(ChannelSites::local));
        QCOMPARE(siteFromRawValue<ChannelSites>(6), std::nullopt);
        QCOMPARE(siteFromRawValue<AuthSites>(-1), std::nullopt);
        // The home factory is called developNode while its host is devHost; going from node to
        // stage to host shows that both mean stage 2.
        QCOMPARE(rawValue(TavloHomeAPINode::developNode()._site()), 2);
        QCOMPARE(TavloHomeAPINode::hostForSite(TavloHomeAPINode::developNode()._site()), TavloHomeAPINode::devHost());
    }

    // The kind column names the node class to ask, and raw is a plain int because the services
    // have different enum types. Production and an unmatched address both give 0, so it is the
    // rows for the other stages that prove a match.
    void correspondingNode_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("url");
        QTest::addColumn<int>("raw");
        QTest::newRow("cloud production") << "cloud" << TavloCloudAPINode::productionHost() << 0;
        QTest::newRow("cloud alpha") << "cloud" << TavloCloudAPINode::alphaHost() << 1;
        QTest::newRow("cloud dev") << "cloud" << TavloCloudAPINode::devHost() << 2;
        QTest::newRow("auth alpha") << "auth" << TavloAuthAPINode::alphaHost() << 1;
        QTest::newRow("auth dev") << "auth" << TavloAuthAPINode::devHost() << 2;
        QTest::newRow("channel production") << "channel" << TavloChannelAPINode::productionHost() << 0;
        QTest::newRow("channel pre") << "channel" << TavloChannelAPINode::preHost() << 1;
        QTest::newRow("channel alpha") << "channel" << TavloChannelAPINode::alphaHost() << 2;
        QTest::newRow("channel preAlpha") << "channel" << TavloChannelAPINode::preAlphaHost() << 3;
        QTest::newRow("channel dev") << "channel" << TavloChannelAPINode::devHost() << 4;
        QTest::newRow("channel local") << "channel" << TavloChannelAPINode::localHost() << 5;
        // The port counts: the same host with :8000 gives 5, without it the lookup falls back to
        // 0.
        QTest::newRow("channel local without port") << "channel" << "https://local-channel.korvane.com" << 0;
        QTest::newRow("empty") << "cloud" << "" << 0;
        // The lookup compares whole addresses as text. The alpha host gives 1 by itself, but with
        // a slash, a path or capitals it matches no stage and gives 0.
        QTest::newRow("trailing slash") << "cloud" << TavloCloudAPINode::alphaHost() + "/" << 0;
        QTest::newRow("page on the host") << "cloud" << TavloCloudAPINode::alphaHost() + "/ugc/api/auth/login" << 0;
        QTest::newRow("capitals") << "cloud" << TavloCloudAPINode::alphaHost().toUpper() << 0;
        QTest::newRow("other scheme") << "auth" << QString(TavloAuthAPINode::devHost()).replace("https", "http") << 0;
        // A node class knows just its own hosts, so the cloud alpha address is not stage 1 of
        // auth.
        QTest::newRow("another service's host") << "auth" << TavloCloudAPINode::alphaHost() << 0;
    }
    void correspondingNode()
    {
        QFETCH(QString, kind);
        QFETCH(QString, url);
        QFETCH(int, raw);
        int actual = -1;
        // Any kind other than cloud and auth is looked up among the channel hosts, so a new kind
        // needs its own branch.
        if (kind == "cloud")
            actual = rawValue(TavloCloudAPINode::correspondingNode(url)._site());
        else if (kind == "auth")
            actual = rawValue(TavloAuthAPINode::correspondingNode(url)._site());
        else
            actual = rawValue(TavloChannelAPINode::correspondingNode(url)._site());
        QCOMPARE(actual, raw);
    }

    // Nodes are values: moving the first one to dev must leave the second, made by the same
    // factory, at production.
    void factoriesAndStage()
    {
        TavloCloudAPINode first = TavloCloudAPINode::productionNode();
        TavloCloudAPINode second = TavloCloudAPINode::productionNode();
        QVERIFY(&first != &second);
        first.set_site(CloudSites::dev);
        QCOMPARE(first._site(), CloudSites::dev);
        QCOMPARE(second._site(), CloudSites::production);
        QCOMPARE(TavloChannelAPINode::preAlphaNode()._site(), ChannelSites::preAlpha);
        QCOMPARE(TavloChannelAPINode::localNode()._site(), ChannelSites::local);
        QCOMPARE(TavloAuthAPINode::devNode()._site(), AuthSites::dev);
    }

    // Testers and tests point a service elsewhere; the stage hosts follow the setting.
    void productionHostSetting()
    {
        auto &defaults = core::UserDefaults::standard();
        // The trailing slash is dropped when the host is read back, while scheme and port are
        // kept, also in the derived alpha host.
        defaults.setString(tavlo::sso::kCloudProductionHostKey, "http://cloud.example.test:8080/");
        QCOMPARE(TavloCloudAPINode::productionHost(), QString("http://cloud.example.test:8080"));
        QCOMPARE(TavloCloudAPINode::alphaHost(), QString("http://alpha-cloud.example.test:8080"));
        // The reverse lookup follows the current setting too: with the built-in host this address
        // would match nothing and give 0.
        QCOMPARE(rawValue(TavloCloudAPINode::correspondingNode("http://dev-cloud.example.test:8080")._site()), 2);
        defaults.setString(tavlo::sso::kChannelProductionHostKey, "https://channel.example.test:9443");
        // Local puts its own port in place of the configured one, 9443 becoming 8000, where alpha
        // above keeps it.
        QCOMPARE(TavloChannelAPINode::localHost(), QString("https://local-channel.example.test:8000"));
        defaults.setString(tavlo::sso::kCloudProductionHostKey, "");
        QCOMPARE(TavloCloudAPINode::productionHost(), QString("https://cloud.korvane.com"));
    }
};

TAVLO_TEST_MAIN(TestServiceNodes)
#include "tst_servicenodes.moc"
