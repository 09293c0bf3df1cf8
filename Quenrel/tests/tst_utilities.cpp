// Utilities, dictionary accessors, script selection and injection by version.
#include "QuenrelTestSupport.h"
#include "Quenrel/Pod/Classes/Core/QuenrelDictionary.h"
#include "TestSupport.h"
#include "core/DiskCache.h"
#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <vector>

// Checks the helpers on plain values and then how the page scripts are chosen and injected: a
// version is read from a script's marker, versions are compared as text, and a script goes into a
// page only if the page does not already have one at least as late. The script tests write small
// .js files to m_scripts and point Abathur at that folder. Folder and script cache are reached
// through static functions and outlive a test, so these tests reset the folder at their end, and
// those that depend on the cache clear it first.
class TestUtilities : public QObject
{
    Q_OBJECT

    QTemporaryDir m_scripts;

    // Overwrites an earlier script of the same name, so a test can change a script halfway. A
    // failed QVERIFY returns only from this helper: the failure is recorded, but the calling test
    // goes on.
    void writeScript(const QString &name, const QString &text)
    {
        QFile file(QDir(m_scripts.path()).filePath(name + ".js"));
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(text.toUtf8());
    }

private slots:
    void vureVersion_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("version");
        QTest::newRow("capitals, blanks") << "KW_JAVASCRIPT_VERSION : 2.1.0;" << "2.1.0";
        QTest::newRow("lower case, no blanks") << "kw_javascript_version:2.1.0;" << "2.1.0";
        QTest::newRow("in a comment") << "// KW_JAVASCRIPT_VERSION: 1.0.0;\nvar x;" << "1.0.0";
        // The version ends at the first semicolon, so "1;2;" gives 1 and not "1;2".
        QTest::newRow("lazy") << "KW_JAVASCRIPT_VERSION: 1;2;" << "1";
        // Line breaks count as blanks around the colon, but the version itself may not run over
        // one, as the next row shows.
        QTest::newRow("line break before the colon") << "KW_JAVASCRIPT_VERSION\n:\n3;" << "3";
        QTest::newRow("no semicolon on the line") << "KW_JAVASCRIPT_VERSION: 1.0\n;" << "";
        QTest::newRow("empty version") << "KW_JAVASCRIPT_VERSION:;" << "";
        QTest::newRow("after 200") << QString(200, ' ') + "KW_JAVASCRIPT_VERSION: 1;" << "";
        // The whole marker, semicolon included, has to lie in the first 200 characters. This one
        // starts at 180 and is 28 long; with 20 blanks after it, the semicolon lands at 228.
        QTest::newRow("semicolon after 200") << QString(180, ' ') + "KW_JAVASCRIPT_VERSION: 1.0.0" + QString(20, ' ') + ";" << "";
        QTest::newRow("empty") << "" << "";
    }

    void vureVersion()
    {
        QFETCH(QString, text);
        QFETCH(QString, version);
        QCOMPARE(quenrel::vureVersion(text), version);
    }

    void smallUtilities()
    {
        const QString id = quenrel::randomAlphaNumericString(24);
        QVERIFY(QRegularExpression("^[a-zA-Z0-9]{24}$").match(id).hasMatch());
        QVERIFY(quenrel::randomAlphaNumericString(0).isEmpty());
        // Two random texts of 24 characters from an alphabet of 62 are practically never equal, so
        // this does not fail by chance.
        QVERIFY(quenrel::randomAlphaNumericString(24) != id);
        QCOMPARE(Quillo_SitesFromRawValue(1), std::optional<Quillo_Sites>(Quillo_Sites::test));
        // A number without a matching case gives nullopt instead of an enum value outside the
        // known ones.
        QCOMPARE(Quillo_SitesFromRawValue(2), std::nullopt);
        QCOMPARE(Quillo_SitesFromRawValue(-1), std::nullopt);
        QCOMPARE(OSPlatformFromRawValue(2), std::nullopt);
        QCOMPARE(VideoQualityFromRawValue(1), std::optional<VideoQuality>(VideoQuality::low));
        std::vector<int> values{1, 2, 1};
        quenrel::removeObject(values, 1);
        // Only the first equal element is removed: 1, 2, 1 becomes 2, 1. A value that is not
        // there, like 3 below, changes nothing.
        QCOMPARE(values, (std::vector<int>{2, 1}));
        quenrel::removeObject(values, 3);
        QCOMPARE(values, (std::vector<int>{2, 1}));
    }

    // The accessors look at the type of a value as well as its key. A value of the wrong type
    // reads like a missing one and is not converted.
    void accessors()
    {
        const QuenrelDictionary empty{QVariantMap()};
        QVERIFY(empty.isVideoObject() && !empty.isPlaylist());
        QCOMPARE(empty.startIndex(), 0);
        QCOMPARE(empty.totolItem(), 0);
        QVERIFY(!empty.isPlaylistRepeatAll() && !empty.playlistStatus());
        QVERIFY(!empty.videoSrcString() && !empty.firstObjectSrc() && !empty.proxyError());

        // The playlist entry is a map and not a list, so this still counts as a single video; the
        // image is a number and so gives no address.
        const QVariantMap video{{"src", "s"}, {"page", "p"}, {"title", "t"}, {"image", 3}, {"playlist", QVariantMap()}};
        QCOMPARE(QuenrelDictionary(video).videoSrcString(), std::optional<QString>("s"));
        QCOMPARE(QuenrelDictionary(video).videoPageString(), std::optional<QString>("p"));
        QCOMPARE(QuenrelDictionary(video).videoImageURLString(), std::nullopt);

        const QVariantMap list{{"playlist", QVariantList{video, 2}}, {"src", "own"}, {"start_index", 3.0},
                               {"repeat_all", true}, {"status", 0}, {"error", nullValue()}};
        const QuenrelDictionary playlist(list);
        QVERIFY(playlist.isPlaylist());
        // Every entry is counted, also the number 2, which is no video.
        QCOMPARE(playlist.totolItem(), 2);
        QCOMPARE(playlist.firstObjectSrc(), std::optional<QString>("s"));
        // A playlist's own "src" is ignored; the address comes from its first entry.
        QCOMPARE(playlist.videoSrcString(), std::nullopt);
        // A whole number held as a double is accepted, so 3.0 gives 3. Below, 3.5 and the text "3"
        // both fall back to 0.
        QCOMPARE(playlist.startIndex(), 3);
        QVERIFY(playlist.isPlaylistRepeatAll());
        QVERIFY(!playlist.playlistStatus());
        // An error entry that is null means no error, while an empty map, tested below, does count
        // as one.
        QVERIFY(!playlist.proxyError());

        QCOMPARE(QuenrelDictionary(QVariantMap{{"start_index", 3.5}}).startIndex(), 0);
        QCOMPARE(QuenrelDictionary(QVariantMap{{"start_index", "3"}}).startIndex(), 0);
        QCOMPARE(QuenrelDictionary(QVariantMap{{"repeat_all", 1}}).isPlaylistRepeatAll(), true);
        QCOMPARE(QuenrelDictionary(QVariantMap{{"repeat_all", "true"}}).isPlaylistRepeatAll(), false);
        QVERIFY(QuenrelDictionary(QVariantMap{{"error", QVariantMap()}}).proxyError().has_value());
        QCOMPARE(QuenrelDictionary(QVariantMap{{"playlist", QVariantList{}}}).firstObjectSrc(), std::nullopt);
        QCOMPARE(QuenrelDictionary(QVariantMap{{"playlist", QVariantList{"x"}}}).firstObjectSrc(), std::nullopt);
        QCOMPARE(QuenrelDictionary(QVariantMap{{"src", 5}}).videoSrcString(), std::nullopt);
    }

    void selection_data()
    {
        QTest::addColumn<QString>("js1");
        QTest::addColumn<QString>("js2");
        QTest::addColumn<QString>("chosen"); // "1", "2" or "" (error)
        QTest::newRow("second later") << "KW_JAVASCRIPT_VERSION: 1.0;a" << "KW_JAVASCRIPT_VERSION: 1.1;b" << "2";
        // Versions are compared character by character, not number by number. "0.0.10" and "0.0.9"
        // first differ at "1" against "9", so 0.0.9 counts as the later one and the first script
        // wins.
        QTest::newRow("textual: 0.0.10 before 0.0.9") << "KW_JAVASCRIPT_VERSION: 0.0.9;a" << "KW_JAVASCRIPT_VERSION: 0.0.10;b" << "1";
        // "1.2" is the beginning of "1.2.0", and the shorter text sorts first, so the second
        // script is taken.
        QTest::newRow("prefix first") << "KW_JAVASCRIPT_VERSION: 1.2;a" << "KW_JAVASCRIPT_VERSION: 1.2.0;b" << "2";
        QTest::newRow("tie keeps the first") << "KW_JAVASCRIPT_VERSION: 1;a" << "KW_JAVASCRIPT_VERSION: 1;b" << "1";
        QTest::newRow("both without version") << "a" << "b" << "1";
        QTest::newRow("empty first") << "" << "b" << "";
        QTest::newRow("empty second") << "a" << "" << "";
    }

    void selection()
    {
        QFETCH(QString, js1);
        QFETCH(QString, js2);
        QFETCH(QString, chosen);
        // Starts at a value other than errorParamter, so a match below can only come from the
        // call.
        AbathurRuntimeError error = AbathurRuntimeError(-1);
        const auto result = Abathur::selectLatestJSWithJs1(js1, js2, &error);
        const auto earlier = Abathur::selectLatestJS_deprecateWithJs1(js1, js2);
        if (chosen.isEmpty()) {
            QVERIFY(!result && !earlier);
            QCOMPARE(error, AbathurRuntimeError::errorParamter);
        } else {
            QCOMPARE(result, std::optional<QString>(chosen == "1" ? js1 : js2));
            // The deprecated function has to choose the same script; it differs in having no error
            // to fill in.
            QCOMPARE(earlier, result);
        }
    }

    void scriptInEffect()
    {
        Abathur::setScriptResourceFolderForTesting(m_scripts.path());
        writeScript("detect_dynamic_video", "// KW_JAVASCRIPT_VERSION: 1.0.5;\nresource");
        writeScript("VureProxy", "+proxy");
        core::DiskCache &cache = core::DiskCache::defaultCache();
        // The disk cache may hold a script from an earlier test, which could win over the resource
        // written here.
        Abathur::removeCacheVureJavascript();
        QCOMPARE(Abathur::vureJS(), QStringLiteral("// KW_JAVASCRIPT_VERSION: 1.0.5;\nresource+proxy"));
        cache.setString(Abathur::JavascriptCacheKey, "// KW_JAVASCRIPT_VERSION: 1.0.5;\ncached");
        // A cached script with the same version does not replace the resource; it has to be later.
        QVERIFY(Abathur::vureJS().endsWith("resource+proxy"));
        cache.setString(Abathur::JavascriptCacheKey, "// KW_JAVASCRIPT_VERSION: 1.0.6;\ncached");
        // Only the detection script comes from the cache. The proxy is still read from the
        // resource folder and appended.
        QCOMPARE(Abathur::vureJS(), QStringLiteral("// KW_JAVASCRIPT_VERSION: 1.0.6;\ncached+proxy"));
        writeScript("detect_dynamic_video", "");
        QCOMPARE(Abathur::vureJS(), QStringLiteral("+proxy"));
        Abathur::removeCacheVureJavascript();
        // The second removal finds no entry, which is allowed.
        Abathur::removeCacheVureJavascript();
        QVERIFY(!cache.contains(Abathur::JavascriptCacheKey));
        Abathur::setScriptResourceFolderForTesting(QString());
        QVERIFY(!quenrel::vureVersion(Abathur::vureJS()).isEmpty()); // the built-in script has a marker
        QVERIFY(Abathur::utilityJS().contains("AbathurJavascriptUtility"));
        QVERIFY(Abathur::zychannelBridgeJS().contains("iOSAppChannelProxyVersion"));
    }

    void injectionByVersion_data()
    {
        QTest::addColumn<QVariant>("pageVersion"); // the page's KW_JS_VERSION text; invalid: no answer
        QTest::addColumn<bool>("injects");
        QTest::newRow("page without script") << QVariant("") << true;
        QTest::newRow("same, with semicolon") << QVariant("KW_JAVASCRIPT_VERSION: 0.0.10;") << false;
        QTest::newRow("same, without semicolon") << QVariant("KW_JAVASCRIPT_VERSION: 0.0.10") << false;
        // The resource is 0.0.10, and by the textual order 0.0.9 is later, so the page keeps its
        // script.
        QTest::newRow("0.0.9 orders after 0.0.10") << QVariant("KW_JAVASCRIPT_VERSION: 0.0.9") << false;
        // "0.0.1" is the beginning of "0.0.10" and therefore sorts before it, so the page's script
        // is replaced.
        QTest::newRow("older") << QVariant("KW_JAVASCRIPT_VERSION: 0.0.1") << true;
        QTest::newRow("no evaluation") << QVariant() << true;
    }

    void injectionByVersion()
    {
        QFETCH(QVariant, pageVersion);
        QFETCH(bool, injects);
        Abathur::setScriptResourceFolderForTesting(m_scripts.path());
        writeScript("detect_dynamic_video", "// KW_JAVASCRIPT_VERSION: 0.0.10;\nvure");
        writeScript("VureProxy", "+proxy");
        writeScript("Utility", "utility");
        Abathur::removeCacheVureJavascript();
        auto page = servedPage();
        // Tells the queries apart by their text. The injected scripts contain neither name and get
        // an invalid value, which does not stop the injection.
        page->setEvaluationHandler([pageVersion](const QString &script) -> QVariant {
            if (script.contains("KW_JS_VERSION"))
                return pageVersion;
            if (script.contains("AbathurJavascriptUtility"))
                return QString();
            return QVariant();
        });
        // The outer optional tells whether the callback has run, the inner one whether a script
        // was injected. A single optional could not tell "still waiting" from "nothing injected".
        std::optional<std::optional<QString>> result;
        Abathur::injectVureJS(page, [&](const std::optional<QString> &version) { result = version; });
        QVERIFY(testsupport::waitFor([&] { return result.has_value(); }));
        QCOMPARE(result->has_value(), injects);
        const QStringList evaluated = page->evaluatedScripts();
        // The script text has to match exactly, proxy included; Utility goes in together with it
        // or not at all.
        QCOMPARE(evaluated.contains("// KW_JAVASCRIPT_VERSION: 0.0.10;\nvure+proxy"), injects);
        QCOMPARE(evaluated.contains("utility"), injects);
        if (injects)
            QCOMPARE(**result, QStringLiteral("0.0.10"));
        Abathur::setScriptResourceFolderForTesting(QString());
    }

    void channelProxyInjection()
    {
        Abathur::setScriptResourceFolderForTesting(m_scripts.path());
        writeScript("ZyChannelProxy", "channel");
        writeScript("Utility", "utility");
        for (const QVariant &present : {QVariant(""), QVariant("1.0"), QVariant()}) {
            auto page = servedPage();
            page->setEvaluationHandler([present](const QString &script) -> QVariant {
                return script.contains("iOSAppChannelProxyVersion") ? present : QVariant("1");
            });
            bool done = false;
            Abathur::injectZyChannelProxyJS(page, [&] { done = true; });
            QVERIFY(testsupport::waitFor([&] { return done; }));
            // Here an evaluation that gives no value prevents the injection, unlike in
            // injectVureJS, where it leads to one. A version such as "1.0" prevents it as well.
            QCOMPARE(page->evaluatedScripts().contains("channel"), present.isValid() && present.toString().isEmpty());
        }
        Abathur::setScriptResourceFolderForTesting(QString());
    }
};

TAVLO_TEST_MAIN(TestUtilities)
#include "tst_utilities.moc"
