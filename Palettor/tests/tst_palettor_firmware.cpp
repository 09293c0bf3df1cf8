// The receiver's theme against an HTTP server on 127.0.0.1: parse, downloads, the stored
// form, the cache folders, failures, unsafe names and the validity check.
#include "Palettor/Classes/Palettor.h"
#include "Palettor/Classes/ThemePelmoro.h"
#include "Palettor/Classes/ThemeTavloFirmware.h"
#include "TavloBitmask/TavloBitmask.h"
#include "TestSupport.h"
#include "core/Log.h"
#include "core/NotificationCenter.h"
#include "core/UserDefaults.h"

#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QImage>
#include <QRegularExpression>
#include <QThread>
#include <QtTest>

using testsupport::HttpFixture;

namespace {

// The one process-wide store, shared with the parser and Palettor, so a test can read what a parse
// wrote and can also plant a damaged theme before the next call.
core::UserDefaults &defaults()
{
    return core::UserDefaults::standard();
}

// Asked from the code under test instead of being spelled out here, so tests and parser agree on
// the place. init() empties this folder, and userFiles() sees it as "Documents/" below the private
// home.
QString documents()
{
    return ThemePelmoro::documentsPath();
}

// Plain joining with no check of md5: "abc" gives ".../theme_abc", and the empty text gives
// ".../theme_". storedUnsafeMd5IsNeverDeleted() needs both the unchecked and the empty form.
QString themeFolder(const QString &md5)
{
    return documents() + QStringLiteral("/theme_") + md5;
}

// Hidden files are listed too, so a forgotten temporary dot file would spoil the expected counts.
// A folder that does not exist gives an empty list, so an empty result does not prove that the
// folder is there.
QStringList filesIn(const QString &folder)
{
    QStringList names = QDir(folder).entryList(QDir::Files | QDir::Hidden);
    // Sorting by QString's own comparison gives a fixed order to compare with literal lists:
    // digits come before small letters, so "1_summit1.png" stands ahead of "default_left.png".
    names.sort();
    return names;
}

// A file that cannot be opened reads as empty bytes, which never equal a served PNG, so the
// comparison in the test fails instead of needing a check of its own.
QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Every file below the private home, except the configuration and cache folders.
QStringList userFiles()
{
    QStringList out;
    const QString home = testsupport::homeDir();
    QDirIterator it(home, QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        // The extra 1 drops the slash after the home folder, which leaves paths such as
        // "Documents/theme_safe/music_music.png".
        const QString path = it.next().mid(home.size() + 1);
        if (!path.startsWith(QLatin1String(".config/")) && !path.startsWith(QLatin1String(".cache/"))
            && !path.startsWith(QLatin1String(".local/")))
            out << path;
    }
    // QDirIterator promises no order, and the callers compare a list taken before a parse with one
    // taken after it.
    out.sort();
    return out;
}

// Walks down nested maps key by key. toMap() of a value that is not a map gives an empty map, so
// an absent key or a wrong type on the way ends in an invalid QVariant: {"app_functions", "audio",
// "image_file_path"} is invalid because "audio" has a colour but no image. An empty path returns
// the root.
QVariant at(const QVariantMap &root, const QStringList &path)
{
    QVariant v = root;
    for (const QString &key : path)
        v = v.toMap().value(key);
    return v;
}

// What the parser's callback leaves behind. Until the callback has run, it holds 0 calls, no theme
// and no error.
struct Outcome
{
    // A count and not a flag, so that a callback delivered twice is seen.
    int calls = 0;
    std::shared_ptr<ThemeTavloFirmware> theme;
    core::OptionalError error;
    // Recorded inside the callback, because the thread can be learned only while the callback
    // runs.
    bool onMainThread = false;
};

// Counts theme change notifications during its own lifetime, so changes made before it was
// constructed do not count. The observer captures this and must therefore not outlive the object,
// which is why the destructor removes it by its token.
class ChangeCounter
{
public:
    ChangeCounter()
    {
        m_token = core::NotificationCenter::defaultCenter().addObserver(
            kPalettorThemeDidChangeNotification, [this](const core::Notification &) { ++count; });
    }
    ~ChangeCounter() { core::NotificationCenter::defaultCenter().removeObserver(m_token); }
    int count = 0;

private:
    core::ObserverToken m_token = 0;
};

} // namespace

// One server and one set of images serve all tests, while init() gives each test an empty store
// and empty cache folders, so the tests do not depend on their order. Most parses go through
// parse(). The tests that must look at the state while a download is still running hold a parser
// of their own.
class PalettorFirmwareTest : public QObject
{
    Q_OBJECT

    std::unique_ptr<HttpFixture> m_server;
    // The encoded bytes the server hands out, kept so that downloaded files can be compared byte
    // for byte. All ten images differ in size as well as colour, so a mix-up of two files shows.
    QByteArray m_music, m_main, m_portrait, m_landscape, m_left, m_logo, m_summit, m_tavlo,
        m_pause, m_resume;

    // Gives the absolute address as text, the form a theme document carries. It uses m_server, so
    // it works only between initTestCase() and cleanupTestCase().
    QString url(const QString &path) const { return m_server->url(path).toString(); }

    // The answer stays in force for later tests, since init() clears the request log but not the
    // answers. Tests therefore add paths of their own, such as "/img/slow.png", and leave the ten
    // images of fullDocument() alone.
    void serve(const QString &path, const QByteArray &body, int delayMs = 0)
    {
        HttpFixture::Answer answer;
        answer.contentType = "image/png";
        answer.body = body;
        answer.delayMs = delayMs;
        m_server->setAnswer(path, answer);
    }

    // A document with ten images that are to be downloaded, plus entries that are not: a colour
    // without an image ("audio"), an icon under a key that is no known type ("not_a_type") and a
    // top-level key outside the theme's sections ("extra_key"). md5 is a QVariant so that tests
    // can pass a number or nothing at all.
    QVariantMap fullDocument(const QVariant &md5) const
    {
        QVariantMap doc{
            {QStringLiteral("app_functions"),
             QVariantMap{
                 {kRemoteServiceMusic,
                  QVariantMap{{QStringLiteral("name"), QStringLiteral("Tunes")},
                              {QStringLiteral("image"), url(QStringLiteral("/img/music.png"))},
                              {QStringLiteral("color"), QStringLiteral("112233")},
                              {QStringLiteral("hoverColor"), QStringLiteral("445566")}}},
                 {QStringLiteral("tavlo_pause"),
                  QVariantMap{{QStringLiteral("image"), url(QStringLiteral("/img/pause.png"))},
                              {QStringLiteral("color"), QStringLiteral("aa0000")}}},
                 {QStringLiteral("tavlo_resume"),
                  QVariantMap{{QStringLiteral("image"), url(QStringLiteral("/img/resume.png"))}}},
                 {QStringLiteral("audio"), QVariantMap{{QStringLiteral("color"), QStringLiteral("0000aa")}}},
             }},
            {QStringLiteral("main_background"),
             QVariantMap{{QStringLiteral("image"),
                          QVariantMap{{QStringLiteral("default"), url(QStringLiteral("/img/main.png"))},
                                      {QStringLiteral("portrait"), url(QStringLiteral("/img/main_portrait.png"))},
                                      {QStringLiteral("landscape"), url(QStringLiteral("/img/main_land.png"))}}},
                         {QStringLiteral("color"), QStringLiteral("123456")}}},
            {QStringLiteral("left_background"),
             QVariantMap{{QStringLiteral("image"),
                          QVariantMap{{QStringLiteral("default"), url(QStringLiteral("/img/left.png"))}}}}},
            {QStringLiteral("left_top_rect_image"),
             QVariantMap{{QStringLiteral("image"),
                          QVariantMap{{QStringLiteral("default"), url(QStringLiteral("/img/logo.png"))}}}}},
            {QStringLiteral("discovery_icon"),
             QVariantMap{{QStringLiteral("tavlosummit"),
                          QVariantMap{{QStringLiteral("1"), url(QStringLiteral("/img/summit1.png"))},
                                      {QStringLiteral("not_a_type"), url(QStringLiteral("/img/summit1.png"))}}},
                         {QStringLiteral("tavlo"),
                          QVariantMap{{QStringLiteral("tavlo"), url(QStringLiteral("/img/tavlo.png"))}}}}},
            {QStringLiteral("extra_key"), QStringLiteral("kept with the document")},
        };
        // An invalid variant leaves the entry out altogether, which is the "absent" case. An empty
        // text or a number is inserted as given.
        if (md5.isValid())
            doc.insert(QStringLiteral("md5"), md5);
        return doc;
    }

    // Parses with a parser that is gone as soon as parseJson returns.
    Outcome parse(const QVariantMap &document, const QUrl &host = {}, int timeoutMs = 15000)
    {
        // Shared with the callback, so a result that arrives after the wait below has given up
        // still writes to live memory.
        auto outcome = std::make_shared<Outcome>();
        {
            ThemePelmoro parser;
            parser.setHost(host);
            parser.parseJson(document, [outcome](std::shared_ptr<ThemeTavloFirmware> theme,
                                                 const core::OptionalError &error) {
                ++outcome->calls;
                outcome->theme = std::move(theme);
                outcome->error = error;
                outcome->onMainThread = QThread::currentThread() == qApp->thread();
            });
            // The result is expected from the event loop, after the caller has got control back.
            // An early one gives a warning here and does not fail the test by itself.
            if (outcome->calls != 0)
                qWarning("the result came before parseJson returned");
        }
        testsupport::waitFor([&] { return outcome->calls > 0; }, timeoutMs);
        QTest::qWait(50); // a second call would show here
        return *outcome;
    }

private slots:
    // Runs once, before the first test. The images are encoded before they are served, because
    // serve() copies the current bytes into the answer.
    void initTestCase()
    {
        m_server = std::make_unique<HttpFixture>();
        m_music = testsupport::pngBytes({8, 8}, Qt::red);
        m_main = testsupport::pngBytes({20, 10}, Qt::blue);
        m_portrait = testsupport::pngBytes({10, 20}, Qt::green);
        m_landscape = testsupport::pngBytes({30, 10}, Qt::yellow);
        m_left = testsupport::pngBytes({4, 16}, Qt::cyan);
        m_logo = testsupport::pngBytes({16, 4}, Qt::magenta);
        m_summit = testsupport::pngBytes({6, 6}, Qt::gray);
        m_tavlo = testsupport::pngBytes({7, 7}, Qt::darkRed);
        m_pause = testsupport::pngBytes({9, 9}, Qt::darkGreen);
        m_resume = testsupport::pngBytes({11, 11}, Qt::darkBlue);
        serve(QStringLiteral("/img/music.png"), m_music);
        serve(QStringLiteral("/img/main.png"), m_main);
        serve(QStringLiteral("/img/main_portrait.png"), m_portrait);
        serve(QStringLiteral("/img/main_land.png"), m_landscape);
        serve(QStringLiteral("/img/left.png"), m_left);
        serve(QStringLiteral("/img/logo.png"), m_logo);
        serve(QStringLiteral("/img/summit1.png"), m_summit);
        serve(QStringLiteral("/img/tavlo.png"), m_tavlo);
        serve(QStringLiteral("/img/pause.png"), m_pause);
        serve(QStringLiteral("/img/resume.png"), m_resume);
    }
    // Ends the server after the last test instead of leaving it to the destruction of the test
    // object.
    void cleanupTestCase() { m_server.reset(); }

    // Runs before each test and before each row of a data-driven test, so the rows of
    // unusableMd5IsCachedUnderTheFixedName() do not see each other's folder.
    void init()
    {
        // The chosen theme, the processed theme, the md5 before it and the received document. A
        // leftover would count as the theme before: firstParseDownloadsRecordsAndStores(), for
        // one, expects that no previous md5 is recorded.
        for (const QString &key : {kPalettorTheme, kThemeKeyUserdefaultKey,
                                   kThemeKeyUserdefaultPreviousMd5Key, kThemeKeyOriginalFWJsonKey})
            defaults().removeObject(key);
        // System is in the filter because QDir counts links with no target among the system
        // entries, and such a link would otherwise stay behind.
        for (const QString &entry :
             QDir(documents()).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot)) {
            const QString path = documents() + QLatin1Char('/') + entry;
            // isDir() follows links, so the link test has to come first. A link to a folder is
            // then removed as a file, and the folder it points to keeps its content.
            if (QFileInfo(path).isSymLink() || !QFileInfo(path).isDir())
                QFile::remove(path);
            else
                QDir(path).removeRecursively();
        }
        // Tests count requests per path, and requests of earlier tests would add to those counts.
        m_server->clearRequests();
    }

    void firstParseDownloadsRecordsAndStores()
    {
        // Capturing has to begin before the parse, as "theme parse start" is expected to be the
        // first line.
        core::ConsoleCapture console;
        const Outcome outcome = parse(fullDocument(QStringLiteral("abc")));

        QCOMPARE(outcome.calls, 1);
        QVERIFY(outcome.theme);
        QVERIFY2(!outcome.error, outcome.error ? qPrintable(outcome.error->toString()) : "");
        QVERIFY(outcome.onMainThread);

        // The cache folder holds each image as source key, "_", the URL's last component.
        QCOMPARE(filesIn(themeFolder(QStringLiteral("abc"))),
                 (QStringList{"1_summit1.png", "default_left.png", "default_logo.png",
                              "default_main.png", "landscape_main_land.png", "music_music.png",
                              "portrait_main_portrait.png", "tavlo_pause_pause.png",
                              "tavlo_resume_resume.png", "tavlo_tavlo.png"}));
        QCOMPARE(readFile(themeFolder("abc") + "/music_music.png"), m_music);
        QCOMPARE(readFile(themeFolder("abc") + "/default_main.png"), m_main);
        QCOMPARE(readFile(themeFolder("abc") + "/default_left.png"), m_left);
        QCOMPARE(readFile(themeFolder("abc") + "/1_summit1.png"), m_summit);
        // No second folder and no loose file remains beside the cache folder.
        QCOMPARE(QDir(documents()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot),
                 QStringList{"theme_abc"});

        // The processed theme: as received, with a file-name entry beside each image.
        const QVariantMap processed = defaults().dictionaryForKey(kThemeKeyUserdefaultKey);
        QCOMPARE(processed.value("md5").toString(), QStringLiteral("abc"));
        QCOMPARE(at(processed, {"app_functions", "music", "image_file_path"}).toString(), QStringLiteral("music_music.png"));
        QCOMPARE(at(processed, {"app_functions", "music", "color"}).toString(), QStringLiteral("112233"));
        QCOMPARE(at(processed, {"app_functions", "music", "image"}).toString(), url("/img/music.png"));
        // "audio" has a colour but no image, so no file-name entry is made up for it.
        QVERIFY(!at(processed, {"app_functions", "audio", "image_file_path"}).isValid());
        QCOMPARE(at(processed, {"main_background", "image", "default_file_path"}).toString(), QStringLiteral("default_main.png"));
        QCOMPARE(at(processed, {"main_background", "image", "portrait_file_path"}).toString(), QStringLiteral("portrait_main_portrait.png"));
        QCOMPARE(at(processed, {"main_background", "image", "landscape_file_path"}).toString(), QStringLiteral("landscape_main_land.png"));
        QCOMPARE(at(processed, {"main_background", "color"}).toString(), QStringLiteral("123456"));
        QCOMPARE(at(processed, {"left_background", "image", "default_file_path"}).toString(), QStringLiteral("default_left.png"));
        QCOMPARE(at(processed, {"left_top_rect_image", "image", "default_file_path"}).toString(), QStringLiteral("default_logo.png"));
        QCOMPARE(at(processed, {"discovery_icon", "tavlosummit", "1_file_path"}).toString(), QStringLiteral("1_summit1.png"));
        QCOMPARE(at(processed, {"discovery_icon", "tavlo", "tavlo_file_path"}).toString(), QStringLiteral("tavlo_tavlo.png"));
        // An unknown icon key stays in the processed theme as received, but it is not downloaded
        // and gets no file-name entry. The ten files listed above do not include it either.
        QVERIFY(!at(processed, {"discovery_icon", "tavlosummit", "not_a_type_file_path"}).isValid());
        QVERIFY(at(processed, {"discovery_icon", "tavlosummit", "not_a_type"}).isValid());
        // Top-level keys outside the known sections are left out of the processed theme. The
        // received document, checked next, still has them.
        QVERIFY(!processed.contains("extra_key"));

        // The received document is kept whole; there was no theme before.
        const QVariantMap original = defaults().dictionaryForKey(kThemeKeyOriginalFWJsonKey);
        // The expected document is built a second time. It comes out equal because the server, and
        // with it each address, is the same.
        QCOMPARE(original, fullDocument(QStringLiteral("abc")));
        // An invalid variant means that the key is absent, which is more than an empty text would
        // say.
        QVERIFY(!defaults().objectForKey(kThemeKeyUserdefaultPreviousMd5Key).isValid());
        QCOMPARE(ThemePelmoro::storedMd5(), QStringLiteral("abc"));
        QVERIFY(ThemePelmoro::storedPreviousMd5().isNull());
        QVERIFY(ThemePelmoro::checkValidity());

        // Console lines: start, each step's parse line directly followed by its own, end last.
        const QStringList lines = console.lines();
        QCOMPARE(lines.first(), QStringLiteral("theme parse start"));
        QCOMPARE(lines.last(), QStringLiteral("theme end"));
        // One start line, three steps of two lines each and one end line: 1 + 3 * 2 + 1 = 8.
        QCOMPARE(lines.size(), 8);
        // The order of the three steps is left open. What counts is that the two lines of a step
        // are not torn apart by another step's lines.
        for (const auto &[parseLine, stepLine] :
             {std::pair{"theme app function end", "theme app func end"},
              std::pair{"theme background end", "theme bg end"},
              std::pair{"theme discovery end", "theme discovery end"}}) {
            // The two texts of the discovery step are equal. indexOf() finds the first of them, so
            // the next line must be the same text again. An index above 0 rules out both an absent
            // line (-1) and the start line (0).
            const int i = lines.indexOf(QString::fromLatin1(parseLine));
            QVERIFY2(i > 0, parseLine);
            QCOMPARE(lines.value(i + 1), QString::fromLatin1(stepLine));
        }
    }

    void themeThreeAnswersFromTheStoredTheme()
    {
        QVERIFY(!parse(fullDocument(QStringLiteral("abc"))).error);
        // Written straight into the store instead of through setThemeID(), so this test does not
        // depend on the rules for announcing a change.
        defaults().setInteger(kPalettorTheme, 3);
        // The reference is kept to the end of the test, where the same object has to answer from a
        // newer parse.
        const Palettor &p = Palettor::sharedPalettor();
        QCOMPARE(p.name(), QStringLiteral("Firmware"));
        QCOMPARE(p.colorFor(kRemoteServiceMusic), QStringLiteral("112233"));
        QCOMPARE(p.hoverColorFor(kRemoteServiceMusic), QStringLiteral("445566"));
        // The document has no item for this key, so the fixed defaults answer: "00000000" as the
        // colour and "d3d3d3" as the hover colour.
        QCOMPARE(p.colorFor(kRemoteServiceVideo), QStringLiteral("00000000"));
        QCOMPARE(p.hoverColorFor(kRemoteServiceVideo), QStringLiteral("d3d3d3"));
        QCOMPARE(p.defaultCellColor(), QStringLiteral("00000000"));
        QCOMPARE(p.defaultCellHoverColor(), QStringLiteral("d3d3d3"));
        // The left background of the document has an image but no colour, so both colours fall
        // back to the default.
        QCOMPARE(p.leftBackgroundFirstColor(), QStringLiteral("00000000"));
        QCOMPARE(p.leftBackgroundSecondColor(), QStringLiteral("00000000"));
        QCOMPARE(p.audioColor(), QStringLiteral("0000aa"));
        // The colours with a method of their own have no default: without an item in the document
        // they are null, unlike colorFor(), which answers "00000000".
        QVERIFY(p.qualityColor().isNull());
        QCOMPARE(p.tavloPauseColor(), QStringLiteral("aa0000"));
        QVERIFY(p.tavloMirrorColor().isNull());
        QVERIFY(p.tavloExtensionColor().isNull());
        QVERIFY(p.tavloMirrorOffColor().isNull());
        QCOMPARE(p.PortalBackgroundImage(), QStringLiteral("default_main.png"));
        QCOMPARE(p.PortalBackgroundPortraitImage(), QStringLiteral("portrait_main_portrait.png"));
        QCOMPARE(p.PortalBackgroundLandscapeImage(), QStringLiteral("landscape_main_land.png"));
        QCOMPARE(p.leftBackgroundImage(), QStringLiteral("default_left.png"));
        QCOMPARE(p.LeftTopImageName(), QStringLiteral("default_logo.png"));
        QCOMPARE(p.capturePauseImageName(), QStringLiteral("tavlo_pause_pause.png"));
        QCOMPARE(p.captureResumeImageName(), QStringLiteral("tavlo_resume_resume.png"));
        // Type "1" is found under "tavlosummit". Type "2" is in no part of the document, so its
        // answer is null.
        QCOMPARE(p.iconForDongleType(QStringLiteral("1")), QStringLiteral("1_summit1.png"));
        QVERIFY(p.iconForDongleType(QStringLiteral("2")).isNull());
        QVERIFY(p.iconForDongleType(QStringLiteral("tavlo")).isNull()); // the base line's set

        const ThemeObjectPtr music = p.ThemeObjectForKey(kRemoteServiceMusic);
        QVERIFY(music);
        QCOMPARE(music->name(), QStringLiteral("Tunes"));
        QCOMPARE(music->iconName(), QStringLiteral("music_music.png"));
        QCOMPARE(music->color(), QStringLiteral("112233"));
        QCOMPARE(music->hoverColor(), QStringLiteral("445566"));
        // The size tells which image was loaded: 8 by 8 is the music icon and 20 by 10 the main
        // background. It also shows that a recorded file name is enough for imageWithSouce() to
        // find the file in the stored theme's folder.
        QCOMPARE(Palettor::imageWithSouce(music->iconName()).size(), QSize(8, 8));
        QCOMPARE(Palettor::imageWithSouce(p.PortalBackgroundImage()).size(), QSize(20, 10));

        // An unknown key gives an object whose fields are all null, not a null pointer, so a
        // caller can ask for each field and fall back on its own.
        const ThemeObjectPtr absent = p.ThemeObjectForKey(QStringLiteral("no_such_item"));
        QVERIFY(absent);
        QVERIFY(absent->name().isNull());
        QVERIFY(absent->iconName().isNull());
        QVERIFY(absent->color().isNull());
        QVERIFY(absent->hoverColor().isNull());

        // A new parse shows at the next query, through the same theme object.
        QVariantMap changed = fullDocument(QStringLiteral("abc"));
        // Replaces the whole section, so the pause and resume items are gone from the new
        // document. The md5 stays the same, so the new answers below cannot come from a changed
        // md5.
        changed["app_functions"] = QVariantMap{
            {kRemoteServiceMusic, QVariantMap{{QStringLiteral("color"), QStringLiteral("999999")}}}};
        QVERIFY(!parse(changed).error);
        QCOMPARE(p.colorFor(kRemoteServiceMusic), QStringLiteral("999999"));
        // Null and not the former file name: a new parse replaces the stored theme and does not
        // merge into it.
        QVERIFY(p.capturePauseImageName().isNull());
    }

    void sameMd5AgainReusesTheFolderAndChangesNothing()
    {
        QVERIFY(!parse(fullDocument(QStringLiteral("abc"))).error);
        defaults().setInteger(kPalettorTheme, 3);
        {
            // The inner scope removes this observer before the second counter starts.
            ChangeCounter changes;
            Palettor::setThemeID(3); // no previous md5 yet: a change
            QCOMPARE(changes.count, 1);
        }
        // This parse records "abc" as the previous md5 beside the current "abc". With the two
        // equal and theme 3 already chosen, choosing theme 3 again is no change, so the second
        // counter stays at 0.
        QVERIFY(!parse(fullDocument(QStringLiteral("abc"))).error);
        // Ten files as after the first parse: the names are the same, so nothing is added beside
        // them.
        QCOMPARE(filesIn(themeFolder("abc")).size(), 10);
        QCOMPARE(readFile(themeFolder("abc") + "/music_music.png"), m_music);
        QCOMPARE(ThemePelmoro::storedPreviousMd5(), QStringLiteral("abc"));
        QCOMPARE(ThemePelmoro::storedMd5(), QStringLiteral("abc"));
        ChangeCounter changes;
        Palettor::setThemeID(3);
        QCOMPARE(changes.count, 0);
        QVERIFY(ThemePelmoro::checkValidity());
    }

    void newMd5RemovesTheOldFolderAfterTheDownloads()
    {
        QVERIFY(!parse(fullDocument(QStringLiteral("abc"))).error);
        defaults().setInteger(kPalettorTheme, 3);

        // The delay of 400 ms keeps this parse open when the state is looked at after 150 ms.
        serve(QStringLiteral("/img/slow.png"), m_music, 400);
        QVariantMap next = fullDocument(QStringLiteral("abd"));
        next["left_background"] = QVariantMap{
            {QStringLiteral("image"), QVariantMap{{QStringLiteral("default"), url("/img/slow.png")}}}};

        auto outcome = std::make_shared<Outcome>();
        // This parser is used directly because parse() returns only after the result, and the test
        // has to look at the store before it.
        ThemePelmoro parser;
        parser.parseJson(next, [outcome](std::shared_ptr<ThemeTavloFirmware> theme,
                                         const core::OptionalError &error) {
            ++outcome->calls;
            outcome->theme = theme;
            outcome->error = error;
        });
        // Runs the event loop, so the quick downloads can finish. As long as one is open there is
        // no result, and the old theme keeps its folder and its md5.
        QTest::qWait(150);
        QCOMPARE(outcome->calls, 0);
        QVERIFY(QDir(themeFolder("abc")).exists()); // still the stored theme's folder
        QCOMPARE(ThemePelmoro::storedMd5(), QStringLiteral("abc"));
        QVERIFY(testsupport::waitFor([&] { return outcome->calls > 0; }, 15000));
        QVERIFY(!outcome->error);

        QVERIFY(!QDir(themeFolder("abc")).exists());
        // Still ten, since "default_slow.png" takes the place of "default_left.png".
        QCOMPARE(filesIn(themeFolder("abd")).size(), 10);
        QCOMPARE(readFile(themeFolder("abd") + "/default_slow.png"), m_music);
        QCOMPARE(ThemePelmoro::storedPreviousMd5(), QStringLiteral("abc"));
        QCOMPARE(ThemePelmoro::storedMd5(), QStringLiteral("abd"));
        ChangeCounter changes;
        Palettor::setThemeID(3);
        // The theme number is 3 before and after, but the md5 went from "abc" to "abd", and that
        // alone makes it a change to announce.
        QCOMPARE(changes.count, 1);
    }

    // A theme whose downloads fail replaces nothing: the last good theme keeps its folder, its
    // stored forms and its answers; the new theme's images go with its own folder.
    void oneFailedBackgroundIsReportedUnderItsKey()
    {
        // A good theme comes first, and its stored forms and file list are noted, so that the
        // failed parse can be measured against them.
        QVERIFY(!parse(fullDocument(QStringLiteral("good"))).error);
        const QVariantMap good = defaults().dictionaryForKey(kThemeKeyUserdefaultKey);
        const QVariantMap goodOriginal = defaults().dictionaryForKey(kThemeKeyOriginalFWJsonKey);
        const QStringList goodFiles = filesIn(themeFolder("good"));

        QVariantMap doc = fullDocument(QStringLiteral("abc"));
        // toMap() returns a copy, so each changed level has to be put back into the level above
        // it, as is done below.
        QVariantMap main = doc["main_background"].toMap();
        QVariantMap images = main["image"].toMap();
        images["default"] = url("/img/missing.png"); // 404
        main["image"] = images;
        doc["main_background"] = main;

        const Outcome outcome = parse(doc);
        QCOMPARE(outcome.calls, 1);
        QVERIFY(outcome.theme);
        QVERIFY(outcome.error);
        // Compared with the literal text as well as with the constant, so a change of the
        // constant's value shows too.
        QCOMPARE(outcome.error->domain, QStringLiteral("kThemePelmoroErrorDomain"));
        QCOMPARE(outcome.error->domain, kThemePelmoroErrorDomain);
        QCOMPARE(outcome.error->code, qint64(10000));
        // The key is made of the part, the image key and the last component of the address:
        // "backgroundMain", "default" and "missing.png". It stands alone because the other nine
        // images arrived.
        QCOMPARE(outcome.error->userInfo.keys(), QStringList{"backgroundMain_default_missing.png"});
        QCOMPARE(outcome.error->userInfo.value("backgroundMain_default_missing.png").typeId(),
                 QMetaType::QVariantMap);

        QCOMPARE(ThemePelmoro::storedMd5(), QStringLiteral("good"));
        QCOMPARE(defaults().dictionaryForKey(kThemeKeyUserdefaultKey), good);
        QCOMPARE(defaults().dictionaryForKey(kThemeKeyOriginalFWJsonKey), goodOriginal);
        // A failed parse does not count as a change of theme, so no previous md5 is recorded.
        QVERIFY(!defaults().objectForKey(kThemeKeyUserdefaultPreviousMd5Key).isValid());
        QCOMPARE(filesIn(themeFolder("good")), goodFiles);
        // Hidden entries are included, so a half-filled folder under another name would be found
        // as well.
        QCOMPARE(QDir(documents()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
                 QStringList{"theme_good"});
        defaults().setInteger(kPalettorTheme, 3);
        QCOMPARE(Palettor::sharedPalettor().PortalBackgroundImage(), QStringLiteral("default_main.png"));
        QVERIFY(ThemePelmoro::checkValidity());

        // The same md5 as the stored theme: its folder stays whole too.
        doc["md5"] = QStringLiteral("good");
        // Here the failing theme and the stored theme share one folder. Removing the folder after
        // the failure, as is right for a theme with its own folder, would take away the good
        // theme's images.
        QVERIFY(parse(doc).error);
        QCOMPARE(filesIn(themeFolder("good")), goodFiles);
        QCOMPARE(defaults().dictionaryForKey(kThemeKeyUserdefaultKey), good);
        QVERIFY(ThemePelmoro::checkValidity());
    }

    // A stored theme that names an image with no file for it (stored so by an earlier version
    // after a failed download) is not valid.
    void themeNamingAMissingImageIsNotValid()
    {
        QVERIFY(!parse(fullDocument(QStringLiteral("abc"))).error);
        QVERIFY(ThemePelmoro::checkValidity());
        QVariantMap stored = defaults().dictionaryForKey(kThemeKeyUserdefaultKey);
        QVariantMap functions = stored["app_functions"].toMap();
        QVariantMap music = functions[kRemoteServiceMusic].toMap();
        // The address under "image" stays and the file-name entry goes. This pair makes the theme
        // not valid, although all ten files are still on the disk.
        music.remove("image_file_path");
        functions[kRemoteServiceMusic] = music;
        stored["app_functions"] = functions;
        defaults().setObject(kThemeKeyUserdefaultKey, stored);
        QVERIFY(!ThemePelmoro::checkValidity());
    }

    void everyFailureKeyIsCollected()
    {
        // One absent image for each of four failure prefixes, under keys that differ from
        // "default" where the section allows it, so that the middle part of the failure key is
        // checked too.
        QVariantMap doc{
            {"md5", "fails"},
            {"app_functions", QVariantMap{{"music", QVariantMap{{"image", url("/img/gone1.png")}}}}},
            {"left_top_rect_image",
             QVariantMap{{"image", QVariantMap{{"landscape", url("/img/gone2.png")}}}}},
            {"discovery_icon",
             QVariantMap{{"tavlo", QVariantMap{{"tavlo_wire", url("/img/gone3.png")}}},
                         {"tavlosummit", QVariantMap{{"4", url("/img/gone4.png")}}}}},
        };
        const Outcome outcome = parse(doc);
        QVERIFY(outcome.error);
        // QMap keeps its keys sorted, which gives this order. A key may itself hold underscores:
        // "tavlo_wire" and "gone3.png" become "tavloIcons_tavlo_wire_gone3.png".
        QCOMPARE(outcome.error->userInfo.keys(),
                 (QStringList{"backgroundTopLeft_landscape_gone2.png", "function_music_gone1.png",
                              "tavloIcons_tavlo_wire_gone3.png", "tavloSummitIcons_4_gone4.png"}));
        QVERIFY(!QDir(themeFolder("fails")).exists());
        // No theme was stored before, and the failed one does not become the first.
        QVERIFY(!defaults().objectForKey(kThemeKeyUserdefaultKey).isValid());
    }

    // Rows of md5 values that cannot serve as one folder name. The number 42 is among them: it
    // could be turned into text, but a value that is not text is not accepted.
    void unusableMd5IsCachedUnderTheFixedName_data()
    {
        QTest::addColumn<QVariant>("md5");
        QTest::newRow("absent") << QVariant();
        QTest::newRow("empty") << QVariant(QString(""));
        QTest::newRow("not text") << QVariant(42);
        QTest::newRow("parent folder") << QVariant(QString(".."));
        QTest::newRow("this folder") << QVariant(QString("."));
        QTest::newRow("climbs out") << QVariant(QString("../../escaped"));
        QTest::newRow("has a separator") << QVariant(QString("a/b"));
        QTest::newRow("absolute") << QVariant(QString("/tmp/abs"));
    }
    void unusableMd5IsCachedUnderTheFixedName()
    {
        QFETCH(QVariant, md5);
        // Taken before the parse, so that any new file below the home can be told from the files
        // that were there.
        const QStringList before = userFiles();
        const Outcome outcome = parse(fullDocument(md5));
        QVERIFY(!outcome.error);
        QCOMPARE(ThemePelmoro::storedMd5(), QStringLiteral("EMPTY_MD5_FIX_IT"));
        // The replacement is written into the received document too, so both stored forms name the
        // same folder.
        QCOMPARE(defaults().dictionaryForKey(kThemeKeyOriginalFWJsonKey).value("md5").toString(),
                 QStringLiteral("EMPTY_MD5_FIX_IT"));
        QCOMPARE(filesIn(themeFolder("EMPTY_MD5_FIX_IT")).size(), 10);
        QCOMPARE(QDir(documents()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot),
                 QStringList{"theme_EMPTY_MD5_FIX_IT"});
        // Nothing appeared outside the cache folder.
        QStringList after = userFiles();
        // remove_if() moves the entries to keep to the front and erase() cuts off the rest. What
        // remains is still sorted, so it can be compared with the first list directly.
        after.erase(std::remove_if(after.begin(), after.end(),
                                   [](const QString &f) { return f.startsWith("Documents/theme_EMPTY_MD5_FIX_IT/"); }),
                    after.end());
        QCOMPARE(after, before);
        // userFiles() looks only below the home folder, so the absolute path needs a check of its
        // own.
        QVERIFY(!QFileInfo::exists("/tmp/abs"));
    }

    void unsafeKeysAndSchemesWriteNothing()
    {
        // The image can be fetched, so the empty request log below shows that the keys were
        // refused and not that a download failed.
        serve(QStringLiteral("/img/escape.png"), m_music);
        const QStringList before = userFiles();
        // Keys that climb out or hold a separator, schemes other than HTTP, and values of the
        // wrong type in several places. The music item is the one that should come through.
        QVariantMap doc{
            {"md5", "safe"},
            {"app_functions",
             QVariantMap{{"../../escape", QVariantMap{{"image", url("/img/escape.png")}}},
                         {"a/b", QVariantMap{{"image", url("/img/escape.png")}}},
                         {"..", QVariantMap{{"image", url("/img/escape.png")}}},
                         {"local", QVariantMap{{"image", "file:///etc/hostname"}}},
                         {"ftp", QVariantMap{{"image", "ftp://127.0.0.1/x.png"}}},
                         {"not_text", QVariantMap{{"image", 7}}},
                         {"not_an_object", "music"},
                         {kRemoteServiceMusic, QVariantMap{{"image", url("/img/music.png")}}}}},
            {"main_background", "not an object"},
            {"discovery_icon", QVariantMap{{"tavlosummit", QStringList{"1", "2"}}}},
        };
        const Outcome outcome = parse(doc);
        QCOMPARE(outcome.calls, 1);

        // The unsafe keys were skipped without a request; other schemes were not fetched and
        // count as failures, so the theme replaces nothing and leaves no file behind.
        QVERIFY(m_server->requests("/img/escape.png").isEmpty());
        QVERIFY(outcome.error);
        // The two wrong-typed items, "not_text" and "not_an_object", have no address to fetch and
        // are not reported as failures.
        QCOMPARE(outcome.error->userInfo.keys(), (QStringList{"function_ftp_x.png", "function_local_hostname"}));
        QVERIFY(!QDir(themeFolder("safe")).exists());
        QCOMPARE(userFiles(), before);
        QVERIFY(!defaults().objectForKey(kThemeKeyUserdefaultKey).isValid());

        // Without the failing schemes the rest is stored; the unsafe keys stay unfetched.
        QVariantMap functions = doc["app_functions"].toMap();
        // Only the two failing items go. The keys that cannot be file names and the wrong-typed
        // values stay in, to show that they do not stop a theme from being stored.
        functions.remove("local");
        functions.remove("ftp");
        doc["app_functions"] = functions;
        QVERIFY(!parse(doc).error);
        QVERIFY(m_server->requests("/img/escape.png").isEmpty());
        QCOMPARE(filesIn(themeFolder("safe")), QStringList{"music_music.png"});
        const QStringList after = userFiles();
        QCOMPARE(after.size(), before.size() + 1);
        QVERIFY(after.contains("Documents/theme_safe/music_music.png"));

        const QVariantMap processed = defaults().dictionaryForKey(kThemeKeyUserdefaultKey);
        // The refused item stays in the processed theme as received, but without a file-name
        // entry.
        QVERIFY(at(processed, {"app_functions", "../../escape"}).isValid());
        QVERIFY(!at(processed, {"app_functions", "../../escape", "image_file_path"}).isValid());
        // A section that is not an object is left out, while "discovery_icon" is kept as an empty
        // map because its one entry was a list.
        QVERIFY(!processed.contains("main_background"));
        QCOMPARE(processed.value("discovery_icon").toMap(), QVariantMap());
        // The items with refused keys name an image and have no file, yet the theme is valid. This
        // differs from the music item in themeNamingAMissingImageIsNotValid(), whose key could
        // have had a file.
        QVERIFY(ThemePelmoro::checkValidity());
    }

    // Before storing a new theme the parser removes the old theme's folder, named by the stored
    // md5. This plants md5 values that lead to a folder of the test's own and checks that its file
    // survives.
    void storedUnsafeMd5IsNeverDeleted()
    {
        // A stored theme whose md5 names a folder outside the cache folders (a damaged store).
        const QString victim = testsupport::homeDir() + QStringLiteral("/victim");
        QDir().mkpath(victim);
        QFile keep(victim + QStringLiteral("/keep.txt"));
        QVERIFY(keep.open(QIODevice::WriteOnly));
        keep.write("precious");
        keep.close();
        // "theme_" + md5 would name the home's "victim" folder (the folders it climbs through
        // exist).
        QVERIFY(QDir().mkpath(themeFolder("x")));
        // With an empty md5 the folder is "theme_". The path "theme_" + "/../../victim" then goes
        // up from "theme_" to Documents, from there to the home and down into "victim".
        // "x/../../victim" does the same through "theme_x".
        QVERIFY(QDir().mkpath(themeFolder("")));
        const QString outsideMd5 = QStringLiteral("/../../victim");
        defaults().setObject(kThemeKeyUserdefaultKey, QVariantMap{{"md5", "x/../../victim"}});
        QVERIFY(!parse(fullDocument(QStringLiteral("fresh"))).error);
        QVERIFY(QFile::exists(victim + QStringLiteral("/keep.txt")));
        defaults().setObject(kThemeKeyUserdefaultKey, QVariantMap{{"md5", outsideMd5}});
        QVERIFY(!parse(fullDocument(QStringLiteral("fresher"))).error);
        QVERIFY(QFile::exists(victim + QStringLiteral("/keep.txt")));
        // The parse has put a usable md5 back. The path is built although the new folder has no
        // "keep.txt", so a path that is not empty does not mean that the file exists.
        QVERIFY(ThemePelmoro::themeImageFilePath(QStringLiteral("keep.txt")).contains("theme_fresher"));

        // An unsafe stored md5 never resolves a path, so its theme is not valid.
        defaults().setObject(kThemeKeyUserdefaultKey,
                             QVariantMap{{"md5", outsideMd5},
                                         {"left_background",
                                          QVariantMap{{"image", QVariantMap{{"default_file_path", "keep.txt"}}}}}});
        // Joined without a check, this md5 would lead to a "keep.txt" that does exist. The empty
        // path shows that the md5 itself was refused.
        QVERIFY(ThemePelmoro::themeImageFilePath(QStringLiteral("keep.txt")).isEmpty());
        QVERIFY(!ThemePelmoro::checkValidity());
        // The folder lies outside Documents, where init() does not clean up.
        QDir(victim).removeRecursively();
    }

    void cacheFolderThatIsALinkIsRemovedNotFollowed()
    {
        // The target lies outside Documents, so it can lose its file only if the removal goes
        // through the link.
        const QString target = testsupport::homeDir() + QStringLiteral("/linked");
        QDir().mkpath(target);
        QFile file(target + QStringLiteral("/inside.txt"));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.close();
        QVERIFY(QFile::link(target, themeFolder("linked")));
        // Makes the link the stored theme's cache folder, which the next successful parse has to
        // remove.
        defaults().setObject(kThemeKeyUserdefaultKey, QVariantMap{{"md5", "linked"}});
        QVERIFY(!parse(fullDocument(QStringLiteral("after"))).error);
        QVERIFY(!QFileInfo(themeFolder("linked")).isSymLink());
        QVERIFY(QFile::exists(target + QStringLiteral("/inside.txt")));
        // Like "victim" above, this folder is out of reach of init().
        QDir(target).removeRecursively();
    }

    void documentWithoutImages()
    {
        const QVariantMap doc{{"md5", "plain"},
                              {"app_functions", QVariantMap{{"music", QVariantMap{{"color", "abcdef"}}}}},
                              {"nothing", QVariant::fromValue(nullptr)}};
        const Outcome outcome = parse(doc);
        // With nothing to download the result still comes once, through the event loop and on the
        // main thread.
        QCOMPARE(outcome.calls, 1);
        QVERIFY(outcome.theme);
        QVERIFY(!outcome.error);
        QVERIFY(outcome.onMainThread);
        QVERIFY(m_server->requests().isEmpty());
        const QVariantMap processed = defaults().dictionaryForKey(kThemeKeyUserdefaultKey);
        QCOMPARE(processed.value("md5").toString(), QStringLiteral("plain"));
        QCOMPARE(at(processed, {"app_functions", "music", "color"}).toString(), QStringLiteral("abcdef"));
        // The document has no "discovery_icon", yet the processed theme holds one as an empty map.
        QVERIFY(processed.contains("discovery_icon"));
        QCOMPARE(processed.value("discovery_icon").toMap(), QVariantMap());
        // Entries with a null value are taken out before the received document is stored.
        QVERIFY(!defaults().dictionaryForKey(kThemeKeyOriginalFWJsonKey).contains("nothing"));
        // The cache folder is made even when no image goes into it.
        QVERIFY(QDir(themeFolder("plain")).exists());
    }

    void imagePathsResolveOnTheDocumentsServer()
    {
        serve(QStringLiteral("/img/a.png"), m_music);
        // This path starts with what looks like a host name. It belongs to the third case below,
        // whose address must stay on the test server.
        serve(QStringLiteral("/evil.example/img/b.png"), m_main);
        ThemePelmoro parser;
        // The host is given as the address of the whole document, but paths start at the server's
        // root: "img/a.png" becomes "/img/a.png" and not "/theme/img/a.png".
        parser.setHost(m_server->url(QStringLiteral("/theme/theme.json")));
        QCOMPARE(parser.fwThemeFilePath(QStringLiteral("img/a.png")), m_server->url("/img/a.png"));
        QCOMPARE(parser.fwThemeFilePath(QStringLiteral("/img/a.png")), m_server->url("/img/a.png"));
        // By the usual URL rules two leading slashes name another host. Here the text is taken as
        // a path on the document's own server.
        QCOMPARE(parser.fwThemeFilePath(QStringLiteral("//evil.example/img/b.png")),
                 m_server->url("/evil.example/img/b.png"));
        QVERIFY(parser.fwThemeFilePath(QString()).isEmpty());
        // Without a host an absolute address is used as it stands.
        ThemePelmoro hostless;
        QCOMPARE(hostless.fwThemeFilePath(url("/img/a.png")), m_server->url("/img/a.png"));

        const QVariantMap doc{
            {"md5", "rel"},
            {"app_functions", QVariantMap{{"one", QVariantMap{{"image", "img/a.png"}}},
                                          {"two", QVariantMap{{"image", "/img/a.png"}}},
                                          {"three", QVariantMap{{"image", "//evil.example/img/b.png"}}}}}};
        const Outcome outcome = parse(doc, m_server->url(QStringLiteral("/theme/theme.json")));
        QVERIFY(!outcome.error);
        // Two items name the same image, and each fetches it for itself, since each keeps a file
        // under its own key: "one_a.png" and "two_a.png".
        QCOMPARE(m_server->requests("/img/a.png").size(), 2);
        QCOMPARE(m_server->requests("/evil.example/img/b.png").size(), 1);
        QCOMPARE(filesIn(themeFolder("rel")), (QStringList{"one_a.png", "three_b.png", "two_a.png"}));
    }

    // Sixteen downloads in one parse, each adding its file name to the same section. An update
    // that overwrote another would leave an item without its entry or its colour.
    void manyImagesAreAllMerged()
    {
        QVariantMap functions;
        for (int i = 0; i < 16; ++i)
            functions.insert(QStringLiteral("item%1").arg(i),
                             QVariantMap{{"image", url("/img/music.png")}, {"color", "010101"}});
        const Outcome outcome = parse({{"md5", "many"}, {"app_functions", functions}});
        QVERIFY(!outcome.error);
        const QVariantMap processed = defaults().dictionaryForKey(kThemeKeyUserdefaultKey);
        for (int i = 0; i < 16; ++i) {
            const QString key = QStringLiteral("item%1").arg(i);
            // All items share one address, so the key in front is what keeps the names apart:
            // "item0_music.png" to "item15_music.png".
            QCOMPARE(at(processed, {"app_functions", key, "image_file_path"}).toString(), key + "_music.png");
            QCOMPARE(at(processed, {"app_functions", key, "color"}).toString(), QStringLiteral("010101"));
        }
        QCOMPARE(filesIn(themeFolder("many")).size(), 16);
    }

    void tooLargeImageIsAFailure()
    {
        // One byte over the limit, the smallest body that has to be refused.
        serve(QStringLiteral("/img/huge.png"), QByteArray(ThemePelmoro::kMaxImageBytes + 1, 'x'));
        const Outcome outcome = parse(
            {{"md5", "big"}, {"app_functions", QVariantMap{{"music", QVariantMap{{"image", url("/img/huge.png")}}}}}});
        QVERIFY(outcome.error);
        QCOMPARE(outcome.error->userInfo.keys(), QStringList{"function_music_huge.png"});
        QVERIFY(filesIn(themeFolder("big")).isEmpty());
    }

    void stalledImageTimesOut()
    {
        // The test moves this clock by hand, so it need not wait out the whole image timeout in
        // real time.
        testsupport::ClockDriver clock;
        // The delay of 3000 ms is longer than the 2000 ms wait at the end, so the result comes
        // from the timeout and not from a late answer.
        serve(QStringLiteral("/img/stalled.png"), m_music, 3000);
        auto outcome = std::make_shared<Outcome>();
        ThemePelmoro parser;
        parser.parseJson({{"md5", "slow"},
                          {"app_functions", QVariantMap{{"music", QVariantMap{{"image", url("/img/stalled.png")}}}}}},
                         [outcome](std::shared_ptr<ThemeTavloFirmware>, const core::OptionalError &error) {
                             ++outcome->calls;
                             outcome->error = error;
                         });
        // The clock may move only after the request has reached the server. Otherwise the time
        // could pass before the download has begun.
        QVERIFY(testsupport::waitFor([&] { return !m_server->requests("/img/stalled.png").isEmpty(); }));
        // Stops one second short of the limit. No result may have come by then, which shows that
        // the download is not given up early.
        clock.advance(std::chrono::milliseconds(ThemePelmoro::kImageTimeoutMs - 1000),
                      std::chrono::seconds(1));
        QTest::qWait(20);
        QCOMPARE(outcome->calls, 0);
        // Two more seconds end one second past the limit. The small steps let the timeout fire
        // close to its due time.
        clock.advance(std::chrono::seconds(2), std::chrono::milliseconds(100));
        QVERIFY(testsupport::waitFor([&] { return outcome->calls > 0; }, 2000));
        QVERIFY(outcome->error);
        QCOMPARE(outcome->error->userInfo.keys(), QStringList{"function_music_stalled.png"});
        QVERIFY(filesIn(themeFolder("slow")).isEmpty());
    }

    void validityFollowsTheRecordedFiles()
    {
        // With nothing stored there is no file that could be absent, so the check passes.
        QVERIFY(ThemePelmoro::checkValidity()); // nothing stored
        QVERIFY(Palettor::checkValidity());
        QVERIFY(!parse(fullDocument(QStringLiteral("abc"))).error);
        Palettor::setThemeID(3);
        QVERIFY(Palettor::checkValidity());
        QCOMPARE(Palettor::currentThemeID(), 3);

        // A single lost file is enough to make the theme not valid. checkValidityString() looks at
        // one file name, so the other images still pass.
        QVERIFY(QFile::remove(themeFolder("abc") + "/default_left.png"));
        QVERIFY(!ThemePelmoro::checkValidityString(QStringLiteral("default_left.png")));
        QVERIFY(ThemePelmoro::checkValidityString(QStringLiteral("default_main.png")));
        ChangeCounter changes;
        QVERIFY(!ThemePelmoro::checkValidity());
        QVERIFY(!Palettor::checkValidity());
        // Together the two failed checks leave theme 2 chosen in place of theme 3 and announce
        // exactly one change.
        QCOMPARE(Palettor::currentThemeID(), 2);
        QCOMPARE(changes.count, 1);

        // A removed cache folder as a whole.
        QVERIFY(!parse(fullDocument(QStringLiteral("abc"))).error);
        // Parsing the same md5 again fetches the lost image, so the folder is whole again.
        QVERIFY(ThemePelmoro::checkValidity());
        QDir(themeFolder("abc")).removeRecursively();
        QVERIFY(!ThemePelmoro::checkValidity());
    }

    void errorFromDownloadErrors()
    {
        QMap<QString, core::Error> errors;
        // The failure's extra data becomes the entry under its key. The second error has none and
        // gives an empty map.
        errors.insert("function_a.png", core::Error("D", 1, "x", {{"status", 404}}));
        errors.insert("Unknown", core::Error("D", 2));
        const core::Error error = ThemePelmoro::errorWithURLDownloadErrors(errors);
        QCOMPARE(error.domain, kThemePelmoroErrorDomain);
        QCOMPARE(error.code, kThemePelmoroErrorCodeGenreal);
        // This function puts the failures one level down, under "failedURLs". In the errors handed
        // to the parse callback the failure keys stand directly in userInfo.
        const QVariantMap failed = error.userInfo.value("failedURLs").toMap();
        // Capital letters sort before small ones, so "Unknown" comes first.
        QCOMPARE(failed.keys(), (QStringList{"Unknown", "function_a.png"}));
        QCOMPARE(failed.value("function_a.png").toMap().value("status").toInt(), 404);
        QCOMPARE(failed.value("Unknown").toMap(), QVariantMap());
    }

    void sampleDocuments()
    {
        const QVariantMap fixed = ThemePelmoro::sampleJson(false);
        // Without the random choice the md5 is a fixed text. With it the md5 is 12 letters or
        // digits, as the pattern below demands from start to end.
        QCOMPARE(fixed.value("md5").toString(), QStringLiteral("md5 checksum"));
        for (const char *section : {"app_functions", "main_background", "left_background",
                                    "left_top_rect_image", "discovery_icon"})
            QVERIFY2(fixed.contains(section), section);
        const QString random = ThemePelmoro::sampleJson(true).value("md5").toString();
        QCOMPARE(random.size(), 12);
        QVERIFY(QRegularExpression("^[A-Za-z0-9]{12}$").match(random).hasMatch());
        // The image entries of this sample have no scheme, so the parser needs setHost() before it
        // can fetch them.
        QVERIFY(!at(ThemePelmoro::sampleNeedHostJson(false), {"app_functions", "music", "image"})
                     .toString().contains("://"));
        QCOMPARE(ThemePelmoro::randomStringWithLength(0), QString());
        QCOMPARE(ThemePelmoro::randomStringWithLength(40).size(), 40);
    }
};

// The class is declared in a .cpp file, so the moc output has to be included here, after the class
// it refers to.
TAVLO_TEST_MAIN(PalettorFirmwareTest)
#include "tst_palettor_firmware.moc"
