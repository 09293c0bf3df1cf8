// Receiver page addresses and the maker's fixed pages.
#include "SolvaneUtility/KwFunctionURLs.h"
#include "Beamwright/KwDeviceController.h"
#include "SolvaneUtility/SolvaneUtilityKeys.h"
#include "TestSupport.h"
#include "core/UserDefaults.h"
#include <QUrlQuery>

namespace {
// Builds a device from a plain record, with no receiver process behind it. The web port is the
// part the tests vary: 48701 gives the device a web root, 0 leaves it without one.
KwDevicePtr receiver(quint16 webPort = 48701)
{
    KwDeviceRecord r;
    r.deviceId = QStringLiteral("rx-1");
    r.name = QStringLiteral("Room 1");
    r.ipAddress = QStringLiteral("127.0.0.2");
    r.controlPort = 48700;
    r.webPort = webPort;
    return KwPrototypeDevice::make(r);
}

using PageFn = QUrl (*)(const KwDevicePtr &);
} // namespace
// Lets the function pointer type travel through a data column and QFETCH. The macro specialises a
// Qt template, so it has to stand outside the unnamed namespace.
Q_DECLARE_METATYPE(PageFn)

class TestFunctionURLs : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test runs this before each test function and data row, so an address stored by a test
    // that stopped early cannot hide the registered default.
    void init()
    {
        core::UserDefaults::standard().removeObject(kKwWireNoticeLearnMoreURL);
    }

    void receiverPages_data()
    {
        QTest::addColumn<PageFn>("page");
        QTest::addColumn<QString>("path");
        // The cast gives the value exactly the column's type, which Qt Test compares when a row is
        // filled.
        QTest::newRow("zyair") << PageFn(&KwFunctionURLs::zyairSupportURLWithDevice) << "/pages/zyair";
        QTest::newRow("comment") << PageFn(&KwFunctionURLs::commentURLWithDevice) << "/pages/comment";
        QTest::newRow("orvex") << PageFn(&KwFunctionURLs::orvexURLWithDevice) << "/pages/orvex";
        QTest::newRow("pravo") << PageFn(&KwFunctionURLs::pravoURLWithDevice) << "/pages/pravo";
        QTest::newRow("drennel") << PageFn(&KwFunctionURLs::drennelURLWithDevice) << "/pages/drennel";
        QTest::newRow("advanced") << PageFn(&KwFunctionURLs::advancedURLWithDevice) << "/pages/advanced";
    }
    void receiverPages()
    {
        QFETCH(PageFn, page);
        QFETCH(QString, path);
        // The page must use the record's web port, 48701, and not its control port, 48700.
        QCOMPARE(page(receiver()), QUrl("http://127.0.0.2:48701" + path));
        // Without a web root there is no page: no device, a receiver without a web port, the
        // offline placeholder.
        QVERIFY(page(nullptr).isEmpty());
        QVERIFY(page(receiver(0)).isEmpty());
        QVERIFY(page(KwDemoDeviceScanner::offlineDevice()).isEmpty());
    }

    // The name goes in already percent-encoded and must come out of the query decoded exactly
    // once; the role goes in as plain text, blank included.
    void boardPageCarriesNameAndRole_data()
    {
        QTest::addColumn<QString>("escapedName");
        QTest::addColumn<QString>("plainName");
        QTest::addColumn<QString>("role");
        QTest::newRow("plain") << "Anna" << "Anna" << "host";
        QTest::newRow("space and apostrophe") << QString::fromLatin1(QUrl::toPercentEncoding("Anna's Mac"))
                                              << "Anna's Mac" << "guest";
        // Unescaped, the & would start a second role item and the # would cut the query short, so
        // this row fails if the escaped name is decoded before it is put into the address.
        QTest::newRow("query delimiters") << QString::fromLatin1(QUrl::toPercentEncoding("a&role=host+b=c#d"))
                                          << "a&role=host+b=c#d" << "NO ROLE";
        QTest::newRow("non-ASCII") << QString::fromLatin1(QUrl::toPercentEncoding(QStringLiteral("Zoë’s 电脑")))
                                   << QStringLiteral("Zoë’s 电脑") << "guest";
        // The plain name itself holds a percent sequence, so its escaped form is 100%2525. One
        // decoding gives 100%25; a second one would give 100% and fail the row.
        QTest::newRow("escaped percent") << QString::fromLatin1(QUrl::toPercentEncoding("100%25"))
                                         << "100%25" << "host";
    }
    void boardPageCarriesNameAndRole()
    {
        QFETCH(QString, escapedName);
        QFETCH(QString, plainName);
        QFETCH(QString, role);
        const QUrl url = KwFunctionURLs::zyboardURLWithDevice(receiver(), {{"username", escapedName}, {"role", role}});
        QCOMPARE(url.adjusted(QUrl::RemoveQuery), QUrl("http://127.0.0.2:48701/pages/zyboard"));
        const QUrlQuery q(url);
        // Two items and no more: a delimiter leaking out of the name would change this count.
        QCOMPARE(q.queryItems().size(), 2);
        QCOMPARE(q.queryItemValue("username", QUrl::FullyDecoded), plainName);
        QCOMPARE(q.queryItemValue("role", QUrl::FullyDecoded), role);
        // The address survives its text form (what a web view is given).
        QCOMPARE(QUrlQuery(QUrl(url.toString(QUrl::FullyEncoded))).queryItemValue("username", QUrl::FullyDecoded),
                 plainName);
    }

    void boardPageWithoutWebRootOrExtras()
    {
        // Extras must not turn a missing web root into an address that consists of a query alone.
        QVERIFY(KwFunctionURLs::zyboardURLWithDevice(receiver(0), {{"username", "a"}, {"role", "host"}}).isEmpty());
        QCOMPARE(KwFunctionURLs::zyboardURLWithDevice(receiver(), {}), QUrl("http://127.0.0.2:48701/pages/zyboard"));
        // Only texts and numbers become query items.
        const QUrl url = KwFunctionURLs::zyboardURLWithDevice(
            receiver(), {{"role", "host"}, {"list", QVariantList{1, 2}}, {"map", QVariantMap{{"a", 1}}}});
        QCOMPARE(QUrlQuery(url).queryItems().size(), 1);
    }

    void firmwareDescriptionNeedsAConnectedReceiver()
    {
        // The offline placeholder is connected at start: there is no description to read.
        QVERIFY(!KwDeviceController::sharedDeviceController().isDeviceConnected());
        // The connection state is checked first, so that the empty address here can be put down to
        // the missing connection.
        QVERIFY(KwFunctionURLs::firmwareOTAURL().isEmpty());
    }

    void wireNoticePageIsASetting()
    {
        // Read while nothing is stored, so this is the registered default; it serves as the
        // reference for the rest of the test.
        const QUrl builtIn = KwFunctionURLs::wireNoticeLearnMoreURL();
        QCOMPARE(builtIn.scheme(), QStringLiteral("https"));
        QVERIFY(!builtIn.host().isEmpty());
        QCOMPARE(core::UserDefaults::standard().registeredDefaults().value(kKwWireNoticeLearnMoreURL).toString(),
                 builtIn.toString());

        core::UserDefaults::standard().setString(kKwWireNoticeLearnMoreURL, "http://127.0.0.1:9/wire");
        QCOMPARE(KwFunctionURLs::wireNoticeLearnMoreURL(), QUrl("http://127.0.0.1:9/wire"));

        // Only web addresses are opened from it.
        for (const char *bad : {"file:///etc/passwd", "javascript:alert(1)", "not an address", ""}) {
            // A stored value that is refused gives an empty address and does not fall back to the
            // built-in page. The four values cover two foreign schemes, a text without a scheme
            // and an empty text.
            core::UserDefaults::standard().setString(kKwWireNoticeLearnMoreURL, QString::fromLatin1(bad));
            QVERIFY2(KwFunctionURLs::wireNoticeLearnMoreURL().isEmpty(), bad);
        }
        // Removing the stored value, unlike storing an empty one, brings the registered default
        // back.
        core::UserDefaults::standard().removeObject(kKwWireNoticeLearnMoreURL);
        QCOMPARE(KwFunctionURLs::wireNoticeLearnMoreURL(), builtIn);
    }
};

TAVLO_TEST_MAIN(TestFunctionURLs)
#include "tst_functionurls.moc"
