// The registry: its change decisions and notification, the built-in themes' answers through
// the registry, the fallbacks for themes without the newer interface, and image lookup.
#include "KwColor/KwColor.h"
#include "Palettor/Classes/Palettor.h"
#include "Palettor/Classes/ThemePelmoro.h"
#include "Palettor/Classes/ThemeTavloDefault.h"
#include "Palettor/Classes/ThemeTavloFirmware.h"
#include "Palettor/Classes/ThemeTavloPeacefulOcean.h"
#include "Palettor/Classes/ThemeTavloSummitDefault.h"
#include "TavloBitmask/TavloBitmask.h"
#include "TestSupport.h"
#include "core/NotificationCenter.h"
#include "core/UserDefaults.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QSet>
#include <QThread>
#include <QtTest>
#include <atomic>
#include <thread>
#include <vector>

namespace {

// Counts theme-change notifications and remembers what came with the last one.
class ChangeRecorder
{
public:
    // Registers on construction and counts until destruction, so a test creates its recorder after
    // the set-up and before the call it checks. The callback holds a raw this pointer; the atomic
    // member makes the class non-copyable, so that pointer cannot end up referring to another
    // copy's address.
    ChangeRecorder()
    {
        m_token = core::NotificationCenter::defaultCenter().addObserver(
            kPalettorThemeDidChangeNotification, [this](const core::Notification &n) {
                // Runs on whichever thread posts. Only the counter is atomic; the other fields are
                // plain, so a test that posts from another thread must join it before reading
                // them.
                ++count;
                object = n.object;
                userInfo = n.userInfo;
                thread = QThread::currentThread();
            });
    }
    // Without this removal, a theme change in a later test would call back into a destroyed
    // recorder.
    ~ChangeRecorder() { core::NotificationCenter::defaultCenter().removeObserver(m_token); }
    std::atomic<int> count{0};
    const void *object = nullptr;
    QVariantMap userInfo;
    QThread *thread = nullptr;

private:
    core::ObserverToken m_token = 0;
};

core::UserDefaults &defaults()
{
    return core::UserDefaults::standard();
}

// Removes the chosen theme id, the receiver theme, its previous md5 and the original JSON. These
// live in the process-wide standard defaults, which the registry also reads, so anything left
// behind would change the outcome of the next test.
void clearThemeState()
{
    for (const QString &key : {kPalettorTheme, kThemeKeyUserdefaultKey,
                               kThemeKeyUserdefaultPreviousMd5Key, kThemeKeyOriginalFWJsonKey})
        defaults().removeObject(key);
}

// A stored receiver theme with the given md5 (null: none) and previous md5 (null: none).
void storeReceiverTheme(const QString &md5, const QString &previous)
{
    // Null means absent and removes the key, whereas an empty but non-null string would be stored.
    // The whole receiver entry is replaced by a map holding just the md5, so other fields stored
    // there earlier are lost.
    if (md5.isNull())
        defaults().removeObject(kThemeKeyUserdefaultKey);
    else
        defaults().setObject(kThemeKeyUserdefaultKey, QVariantMap{{QStringLiteral("md5"), md5}});
    if (previous.isNull())
        defaults().removeObject(kThemeKeyUserdefaultPreviousMd5Key);
    else
        defaults().setString(kThemeKeyUserdefaultPreviousMd5Key, previous);
}

void writeFile(const QString &path, const QByteArray &bytes)
{
    // Creates missing parent folders first, because opening a QFile for writing does not create
    // them.
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    // QVERIFY returns from this helper only, so the calling test carries on. The file is closed
    // and flushed when the QFile goes out of scope, so the caller can read the bytes straight
    // after the call.
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(bytes);
}

using Query = std::function<QString(const Palettor &)>;

QString kw(const QColor &c)
{
    return KwColor::hexString(c);
}

} // namespace

// Lets a std::function travel through a QVariant, which addColumn and QFETCH need for the query
// column. The macro has to stand at global scope, outside the unnamed namespace, and before the
// first use of Query as a column type.
Q_DECLARE_METATYPE(Query)

class PalettorRegistryTest : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test calls this before each test function and before each data row, so every row starts
    // with nothing stored.
    void init() { clearThemeState(); }

    // First, while the mapping has not been built: racing first queries build it once.
    void mappingIsBuiltOnceAndReused()
    {
        std::vector<std::thread> threads;
        // Sized up front so that each thread writes its own element; no lock is needed and no
        // reallocation can happen while they run.
        std::vector<ThemePtr> seen(8);
        std::atomic<int> ready{0};
        for (int i = 0; i < 8; ++i)
            threads.emplace_back([&, i] {
                ++ready;
                // Spin barrier: no thread passes until all eight have arrived, which makes their
                // first calls to the registry overlap as closely as possible.
                while (ready.load() < 8) {
                }
                seen[i] = Palettor::sharedPalettor().currentTheme();
            });
        // Joining makes the writes to seen visible here before they are compared.
        for (auto &t : threads)
            t.join();
        // Equal pointers are expected because nothing is stored, which reads as id 0, and that id
        // is served from the mapping. With an id such as 7 each query would create its own theme
        // and this comparison would fail.
        for (const ThemePtr &theme : seen)
            QCOMPARE(theme.get(), seen.front().get());

        const auto mapping = Palettor::sharedPalettor().themeMapping();
        // The keys are compared in ascending order, and the casts below pin each number to its
        // class. The numbers are what gets stored as the chosen theme, so swapping two entries
        // would change the theme behind an already stored id.
        QCOMPARE(mapping.keys(), (QList<int>{0, 1, 2, 3}));
        QVERIFY(dynamic_cast<ThemeTavloDefault *>(mapping.value(0).get()));
        QVERIFY(dynamic_cast<ThemeTavloPeacefulOcean *>(mapping.value(1).get()));
        QVERIFY(dynamic_cast<ThemeTavloSummitDefault *>(mapping.value(2).get()));
        QVERIFY(dynamic_cast<ThemeTavloFirmware *>(mapping.value(3).get()));
        for (int id : {0, 1, 2, 3}) {
            defaults().setInteger(kPalettorTheme, id);
            // Compares addresses rather than types: for ids 0 to 3 the registry must hand out the
            // mapping's own instance, not a new one of the same class.
            QCOMPARE(Palettor::sharedPalettor().currentTheme().get(), mapping.value(id).get());
        }
    }

    void sharedRegistryIsOne()
    {
        QCOMPARE(&Palettor::sharedPalettor(), &Palettor::sharedPalettor());
    }

    void nothingStoredReadsAsThemeZero()
    {
        // The id is read as an integer, so a missing value comes out as 0. The remaining checks
        // confirm that the answers really are those of theme 0 and not empty ones.
        QCOMPARE(Palettor::currentThemeID(), 0);
        QCOMPARE(Palettor::sharedPalettor().name(), QStringLiteral("Default"));
        QCOMPARE(Palettor::sharedPalettor().colorFor(kRemoteServiceDrennel), QStringLiteral("8bb8ea"));
        QCOMPARE(Palettor::sharedPalettor().LeftTopImageName(), QStringLiteral("tavlo_LeftTop"));
    }

    void registerDefault_data()
    {
        // An invalid QVariant stands for a first start with nothing stored. The expected result is
        // a list because a randomised start has two acceptable outcomes, 0 and 1; the other rows
        // allow exactly one.
        QTest::addColumn<QVariant>("stored");
        QTest::addColumn<bool>("randomise");
        QTest::addColumn<bool>("summit");
        QTest::addColumn<QList<qint64>>("allowed");
        QTest::newRow("first start, Summit") << QVariant() << false << true << QList<qint64>{2};
        QTest::newRow("first start, other edition") << QVariant() << false << false << QList<qint64>{0};
        QTest::newRow("first start, randomised") << QVariant() << true << false << QList<qint64>{0, 1};
        // The edition takes precedence over the random choice: with both flags true the result
        // must be 2, never 0 or 1.
        QTest::newRow("randomise ignored for Summit") << QVariant() << true << true << QList<qint64>{2};
        QTest::newRow("3 stored stays") << QVariant(qint64(3)) << false << true << QList<qint64>{3};
        QTest::newRow("0 stored stays") << QVariant(qint64(0)) << false << true << QList<qint64>{0};
        // A stored value is kept even when it matches no built-in theme and randomising is
        // requested. Presence decides, not whether the id is known; the 0 row above shows the same
        // for a value that equals the result of reading nothing.
        QTest::newRow("7 stored stays") << QVariant(qint64(7)) << true << false << QList<qint64>{7};
    }
    void registerDefault()
    {
        QFETCH(QVariant, stored);
        QFETCH(bool, randomise);
        QFETCH(bool, summit);
        QFETCH(QList<qint64>, allowed);
        if (stored.isValid())
            defaults().setObject(kPalettorTheme, stored);
        ChangeRecorder changes;
        Palettor::registerDefault(randomise, summit);
        // The default must be written as a real stored value. The check two lines below makes sure
        // it was not merely registered as a fallback, since reading the integer would give the
        // same number either way.
        QVERIFY(defaults().hasStoredValue(kPalettorTheme));
        QVERIFY2(allowed.contains(defaults().integerForKey(kPalettorTheme)),
                 qPrintable(QString::number(defaults().integerForKey(kPalettorTheme))));
        QVERIFY(defaults().registeredDefaults().value(kPalettorTheme).isNull());
        // Choosing the initial theme is not a theme change, so observers hear nothing.
        QCOMPARE(changes.count.load(), 0);
    }

    void randomisedFirstStartGivesBothThemes()
    {
        QSet<qint64> seen;
        for (int i = 0; i < 200 && seen.size() < 2; ++i) {
            // The key must go before each draw, since registerDefault leaves an existing value
            // alone and would otherwise repeat the first result for ever.
            defaults().removeObject(kPalettorTheme);
            Palettor::registerDefault(true, false);
            seen.insert(defaults().integerForKey(kPalettorTheme));
        }
        // The loop stops once both ids have appeared. If the two are equally likely, 200 draws of
        // the same value have a chance of 2 in 2^200, so a failure here points to the choice and
        // not to bad luck.
        QCOMPARE(seen, (QSet<qint64>{0, 1}));
    }

    void setThemeIDDecides_data()
    {
        // Together the rows describe the decision: a change happens when nothing is stored, when
        // the id differs, or when id 3 is set again and its md5 is missing, has no previous md5 or
        // differs from it.
        QTest::addColumn<QVariant>("stored");
        QTest::addColumn<QString>("md5");
        QTest::addColumn<QString>("previous");
        QTest::addColumn<int>("next");
        QTest::addColumn<bool>("changes");
        const QVariant none;
        const QString absent;
        // Although a missing value reads as 0, setting 0 for the first time still counts as a
        // change. The decision therefore depends on whether a value is stored, not just on the
        // integer read.
        QTest::newRow("nothing stored, 0") << none << absent << absent << 0 << true;
        QTest::newRow("nothing stored, 3") << none << absent << absent << 3 << true;
        QTest::newRow("2 over 2") << QVariant(qint64(2)) << absent << absent << 2 << false;
        QTest::newRow("0 over 0") << QVariant(qint64(0)) << absent << absent << 0 << false;
        QTest::newRow("3 over 2") << QVariant(qint64(2)) << "abc" << "abc" << 3 << true;
        QTest::newRow("2 over 3") << QVariant(qint64(3)) << "abc" << "abc" << 2 << true;
        QTest::newRow("3 over 3, same md5 as before") << QVariant(qint64(3)) << "abc" << "abc" << 3 << false;
        // Id 3 stays the same while the receiver's theme behind it has been replaced: abd against
        // the previous abc must notify, or users of the old theme would not refresh.
        QTest::newRow("3 over 3, new md5") << QVariant(qint64(3)) << "abd" << "abc" << 3 << true;
        QTest::newRow("3 over 3, no previous md5") << QVariant(qint64(3)) << "abc" << absent << 3 << true;
        QTest::newRow("3 over 3, no receiver theme") << QVariant(qint64(3)) << absent << "abc" << 3 << true;
        // The md5s differ here as well, but they matter for id 3 alone, so setting 2 over 2 stays
        // silent.
        QTest::newRow("2 over 2 ignores the md5s") << QVariant(qint64(2)) << "abd" << "abc" << 2 << false;
        QTest::newRow("7 over 7") << QVariant(qint64(7)) << absent << absent << 7 << false;
    }
    void setThemeIDDecides()
    {
        QFETCH(QVariant, stored);
        QFETCH(QString, md5);
        QFETCH(QString, previous);
        QFETCH(int, next);
        QFETCH(bool, changes);
        if (stored.isValid())
            defaults().setObject(kPalettorTheme, stored);
        storeReceiverTheme(md5, previous);
        // Created after the stored state is in place, so the count covers setThemeID alone.
        ChangeRecorder recorder;

        Palettor::setThemeID(next);

        QCOMPARE(recorder.count.load(), changes ? 1 : 0);
        if (changes) {
            // Compares the variant and not just the number, so the stored type must be equal to a
            // 64-bit integer too.
            QCOMPARE(defaults().objectForKey(kPalettorTheme), QVariant(qint64(next)));
            // Written through to the file, not only held in memory.
            core::UserDefaults reread(defaults().filePath());
            QCOMPARE(reread.integerForKey(kPalettorTheme), qint64(next));
            // The notification carries neither object nor extra data, so observers have to ask the
            // registry for the new theme. The recorder starts with the same empty values; the
            // count of 1 above is what proves that a notification filled them.
            QCOMPARE(recorder.object, nullptr);
            QVERIFY(recorder.userInfo.isEmpty());
        } else {
            // Each row that expects no change has a stored value, so this checks that the old
            // value survives untouched.
            QCOMPARE(defaults().objectForKey(kPalettorTheme), stored);
        }
    }

    void changeIsPostedOnTheCallingThread()
    {
        // The worker sets 1, so the stored id must be something else for a notification to be due.
        defaults().setInteger(kPalettorTheme, 2);
        ChangeRecorder recorder;
        QThread *caller = nullptr;
        std::thread worker([&] {
            caller = QThread::currentThread();
            Palettor::setThemeID(1);
        });
        // The join orders the worker's writes to caller and the recorder before the reads below.
        // No event loop runs in between, so a count of 1 means the observer was called directly
        // and not through a queued event.
        worker.join();
        QCOMPARE(recorder.count.load(), 1);
        // The worker has ended by now, so these pointers are compared as addresses only and must
        // not be dereferenced.
        QCOMPARE(recorder.thread, caller);
        QCOMPARE(Palettor::currentThemeID(), 1);
    }

    void registryAnswers_data()
    {
        QTest::addColumn<int>("theme");
        QTest::addColumn<Query>("query");
        QTest::addColumn<QString>("expected");

        // Adds one row for a theme, a question and its answer. addRow formats the name at once, so
        // a temporary string from qPrintable is fine as the description.
        auto row = [](int theme, const char *what, Query q, const QString &expected) {
            QTest::addRow("theme %d: %s", theme, what) << theme << q << expected;
        };
        // A null string means that the theme has no answer. It is kept apart from an empty string,
        // and registryAnswers checks that difference separately.
        const QString nil;
        const QString blue = kw(KwColor::kwBlueColor());
        const QStringList toggles = {"tavloMirrorColor", "tavloExtensionColor", "tavloMirrorOffColor",
                                     "tavloPauseColor", "audioColor", "qualityColor"};
        // Parallel to toggles: the query at an index must call the method named at the same index,
        // so both lists have to be extended together.
        const QList<Query> toggleQueries = {
            [](const Palettor &p) { return p.tavloMirrorColor(); },
            [](const Palettor &p) { return p.tavloExtensionColor(); },
            [](const Palettor &p) { return p.tavloMirrorOffColor(); },
            [](const Palettor &p) { return p.tavloPauseColor(); },
            [](const Palettor &p) { return p.audioColor(); },
            [](const Palettor &p) { return p.qualityColor(); },
        };
        // Indexed by theme id, not by toggle. Within a theme all six toggles share one colour, for
        // example 3753c7 for theme 2, which gives 3 times 6 = 18 rows.
        const QStringList toggleExpected = {blue, QStringLiteral("00000000"), QStringLiteral("3753c7")};

        for (int theme : {0, 1, 2})
            for (int i = 0; i < toggles.size(); ++i)
                QTest::addRow("theme %d: %s", theme, qPrintable(toggles[i]))
                    << theme << toggleQueries[i] << toggleExpected[theme];

        Query name = [](const Palettor &p) { return p.name(); };
        Query cell = [](const Palettor &p) { return p.defaultCellColor(); };
        Query left1 = [](const Palettor &p) { return p.leftBackgroundFirstColor(); };
        Query left2 = [](const Palettor &p) { return p.leftBackgroundSecondColor(); };
        Query hover = [](const Palettor &p) { return p.defaultCellHoverColor(); };
        Query portal = [](const Palettor &p) { return p.PortalBackgroundImage(); };
        Query portrait = [](const Palettor &p) { return p.PortalBackgroundPortraitImage(); };
        Query landscape = [](const Palettor &p) { return p.PortalBackgroundLandscapeImage(); };
        Query leftImage = [](const Palettor &p) { return p.leftBackgroundImage(); };
        Query logo = [](const Palettor &p) { return p.LeftTopImageName(); };
        Query pause = [](const Palettor &p) { return p.capturePauseImageName(); };
        Query resume = [](const Palettor &p) { return p.captureResumeImageName(); };
        Query dongle = [](const Palettor &p) { return p.iconForDongleType(QStringLiteral("1")); };
        // Turns a pointer into a string so that it fits the common column: null when the registry
        // has no object for the key, otherwise a fixed word.
        Query object = [](const Palettor &p) {
            return p.ThemeObjectForKey(kRemoteServiceMusic) ? QStringLiteral("object") : QString();
        };
        // The key is captured by value because the query runs after this data function has
        // returned, when a reference to the caller's string would dangle.
        auto colourOf = [](const QString &key) {
            return Query([key](const Palettor &p) { return p.colorFor(key); });
        };
        auto hoverOf = [](const QString &key) {
            return Query([key](const Palettor &p) { return p.hoverColorFor(key); });
        };

        // Theme 0
        row(0, "name", name, QStringLiteral("Default"));
        row(0, "defaultCellColor", cell, blue);
        row(0, "leftBackgroundFirstColor", left1, blue);
        row(0, "leftBackgroundSecondColor", left2, blue);
        row(0, "defaultCellHoverColor", hover, QStringLiteral("7d84fc"));
        row(0, "PortalBackgroundImage", portal, nil);
        row(0, "PortalBackgroundPortraitImage", portrait, nil);
        row(0, "PortalBackgroundLandscapeImage", landscape, nil);
        row(0, "leftBackgroundImage", leftImage, nil);
        row(0, "ThemeObjectForKey", object, nil);
        row(0, "iconForDongleType", dongle, nil);
        row(0, "LeftTopImageName", logo, QStringLiteral("tavlo_LeftTop"));
        row(0, "capturePauseImageName", pause, QStringLiteral("capture_pause"));
        row(0, "captureResumeImageName", resume, QStringLiteral("capture_resume"));
        row(0, "colorFor Drennel", colourOf(kRemoteServiceDrennel), QStringLiteral("8bb8ea"));
        row(0, "colorFor Camera", colourOf(kRemoteServiceCamera), kw(KwColor::kwLiveCamColor()));
        row(0, "colorFor Video", colourOf(kRemoteServiceVideo), kw(KwColor::kwVideoColor()));
        row(0, "colorFor Music", colourOf(kRemoteServiceMusic), kw(KwColor::kwMusicColor()));
        row(0, "colorFor CloudStorage", colourOf(kRemoteServiceCloudStorage), kw(KwColor::kwCloudServiceColor()));
        row(0, "colorFor Web", colourOf(kRemoteServiceWeb), kw(KwColor::kwBrowserColor()));
        row(0, "colorFor Photo", colourOf(kRemoteServicePhoto), kw(KwColor::kwPhotoColor()));
        row(0, "colorFor ZyChannel", colourOf(kRemoteServiceZyChannel), kw(KwColor::kwZyhannelColor()));
        // A key without a colour of its own gets the theme's default cell colour, as the unknown
        // key in the next row does.
        row(0, "colorFor Setting (no row)", colourOf(kRemoteServiceSetting), blue);
        row(0, "colorFor unknown key", colourOf(QStringLiteral("no_such_service")), blue);
        // Theme 0 shares the centre key list with theme 2: keys in it hover as bac3e7, while the
        // others get the default hover colour 7d84fc, as the two rows after the loop show.
        for (const QString &key : ThemeTavloSummitDefault::centerBitmaskArray())
            row(0, qPrintable(QStringLiteral("hoverColorFor centre key ") + key), hoverOf(key), QStringLiteral("bac3e7"));
        row(0, "hoverColorFor DesktopAudio", hoverOf(kRemoteServiceDesktopAudio), QStringLiteral("7d84fc"));
        row(0, "hoverColorFor Camera", hoverOf(kRemoteServiceCamera), QStringLiteral("7d84fc"));

        // Theme 1 (no newer interface: the registry's fallbacks answer)
        row(1, "name", name, QStringLiteral("Dovuvizi Vuzir"));
        row(1, "defaultCellColor", cell, QStringLiteral("00000000"));
        row(1, "leftBackgroundFirstColor", left1, QStringLiteral("b981d1"));
        row(1, "leftBackgroundSecondColor", left2, QStringLiteral("0082cc"));
        // The value d3d3d3 comes from the registry and not from the theme, whose own answer is
        // 00000000; themeOneOwnHoverAnswersAreNotConsulted pins that other half.
        row(1, "defaultCellHoverColor falls back", hover, QStringLiteral("d3d3d3"));
        row(1, "hoverColorFor Web falls back", hoverOf(kRemoteServiceWeb), QStringLiteral("d3d3d3"));
        row(1, "hoverColorFor Setting falls back", hoverOf(kRemoteServiceSetting), QStringLiteral("d3d3d3"));
        row(1, "colorFor Music", colourOf(kRemoteServiceMusic), QStringLiteral("00000000"));
        row(1, "colorFor Drennel", colourOf(kRemoteServiceDrennel), QStringLiteral("00000000"));
        row(1, "PortalBackgroundImage", portal, QStringLiteral("peaceful-ocean-background"));
        row(1, "PortalBackgroundPortraitImage", portrait, QStringLiteral("peaceful-ocean-background"));
        row(1, "PortalBackgroundLandscapeImage", landscape, QStringLiteral("peaceful-ocean-background"));
        row(1, "leftBackgroundImage", leftImage, nil);
        row(1, "ThemeObjectForKey", object, nil);
        row(1, "iconForDongleType", dongle, nil);
        // Theme 1 supplies no image names here, and the registry must pass on null rather than
        // substitute those of theme 0.
        row(1, "LeftTopImageName", logo, nil);
        row(1, "capturePauseImageName", pause, nil);
        row(1, "captureResumeImageName", resume, nil);

        // Theme 2
        row(2, "name", name, QStringLiteral("Default"));
        row(2, "defaultCellColor", cell, QStringLiteral("1f1c51"));
        row(2, "leftBackgroundFirstColor", left1, QStringLiteral("3753c7"));
        row(2, "leftBackgroundSecondColor", left2, QStringLiteral("1f1c51"));
        row(2, "defaultCellHoverColor", hover, QStringLiteral("7d84fc"));
        row(2, "PortalBackgroundImage", portal, nil);
        row(2, "PortalBackgroundPortraitImage", portrait, nil);
        row(2, "PortalBackgroundLandscapeImage", landscape, nil);
        row(2, "leftBackgroundImage", leftImage, nil);
        row(2, "ThemeObjectForKey", object, nil);
        row(2, "iconForDongleType", dongle, nil);
        // Themes 0 and 2 both call themselves Default, so the name cannot tell them apart; the
        // logo and the colours can.
        row(2, "LeftTopImageName", logo, QStringLiteral("tavlosummit_LeftTop"));
        row(2, "capturePauseImageName", pause, QStringLiteral("capture_pause"));
        row(2, "captureResumeImageName", resume, QStringLiteral("capture_resume"));
        // Centre keys take the second left background colour, 1f1c51, and keys outside the list
        // take the first, 3753c7. Adding a key to the list therefore changes both its cell colour
        // and its hover colour.
        for (const QString &key : ThemeTavloSummitDefault::centerBitmaskArray()) {
            row(2, qPrintable(QStringLiteral("colorFor centre key ") + key), colourOf(key), QStringLiteral("1f1c51"));
            row(2, qPrintable(QStringLiteral("hoverColorFor centre key ") + key), hoverOf(key), QStringLiteral("bac3e7"));
        }
        row(2, "colorFor Setting", colourOf(kRemoteServiceSetting), QStringLiteral("3753c7"));
        row(2, "colorFor Camera", colourOf(kRemoteServiceCamera), QStringLiteral("3753c7"));
        row(2, "hoverColorFor DesktopAudio", hoverOf(kRemoteServiceDesktopAudio), QStringLiteral("7d84fc"));
        row(2, "hoverColorFor Setting", hoverOf(kRemoteServiceSetting), QStringLiteral("7d84fc"));

        // An identifier outside 0 to 3 answers as theme 0.
        row(7, "name", name, QStringLiteral("Default"));
        row(7, "colorFor Drennel", colourOf(kRemoteServiceDrennel), QStringLiteral("8bb8ea"));
        row(7, "LeftTopImageName", logo, QStringLiteral("tavlo_LeftTop"));
        // Covers the negative side of the range. Web is a centre key, so theme 0 answers bac3e7
        // here and not its general 7d84fc.
        row(-1, "hoverColorFor Web", hoverOf(kRemoteServiceWeb), QStringLiteral("bac3e7"));
    }
    void registryAnswers()
    {
        QFETCH(int, theme);
        QFETCH(Query, query);
        QFETCH(QString, expected);
        // Writes the id straight to the defaults, bypassing setThemeID, so the answer depends on
        // the registry reading the stored id when it is asked.
        defaults().setInteger(kPalettorTheme, theme);
        const QString answer = query(Palettor::sharedPalettor());
        QCOMPARE(answer, expected);
        // QString treats null and empty as equal in a comparison, so the line above would accept
        // an empty string where null is expected.
        QCOMPARE(answer.isNull(), expected.isNull());
    }

    void themeOneOwnHoverAnswersAreNotConsulted()
    {
        // Its own answers differ from what the registry gives on its behalf.
        ThemeTavloPeacefulOcean ocean;
        QCOMPARE(ocean.hoverColorFor(kRemoteServiceWeb), QStringLiteral("00000000"));
        QCOMPARE(ocean.defaultCellHoverColor(), QStringLiteral("00000000"));
    }

    void unknownIdentifierGivesAFreshDefaultTheme()
    {
        defaults().setInteger(kPalettorTheme, 7);
        // Both results are kept alive together. If the first were released before the second was
        // made, the allocator could reuse its address and the pointers might match by chance.
        const ThemePtr first = Palettor::sharedPalettor().currentTheme();
        const ThemePtr second = Palettor::sharedPalettor().currentTheme();
        QVERIFY(dynamic_cast<ThemeTavloDefault *>(first.get()));
        QVERIFY(first.get() != second.get());
        // Looking up an unknown id must not add an entry, so the mapping still ends at 3
        // afterwards.
        QVERIFY(!Palettor::sharedPalettor().themeMapping().contains(7));
        QVERIFY(first.get() != Palettor::sharedPalettor().themeMapping().value(0).get());
    }

    void newIdentifierShowsAtTheNextQuery()
    {
        // The same registry reference is used across both changes: nothing has to be fetched
        // again, because each query works from the id stored at that moment.
        Palettor &registry = Palettor::sharedPalettor();
        Palettor::setThemeID(2);
        QCOMPARE(registry.colorFor(kRemoteServiceSetting), QStringLiteral("3753c7"));
        Palettor::setThemeID(1);
        QCOMPARE(registry.colorFor(kRemoteServiceSetting), QStringLiteral("00000000"));
    }

    void helpers()
    {
        // The tag is the theme id plus 1300, and the reverse function subtracts it: 3 becomes
        // 1303, and 1302 becomes 2.
        QCOMPARE(ThemeEnumToUITag(3), 1303);
        QCOMPARE(ThemeEnumToUITag(0), 1300);
        QCOMPARE(UITagToThemeEnum(1300), 0);
        QCOMPARE(UITagToThemeEnum(1302), 2);
        // The suffix _file_path is appended to the key. The resulting image_file_path is also the
        // field that checkValidityFallsBackToThemeTwo puts into its stored theme.
        QCOMPARE(themeFWFilePathKey(QStringLiteral("image")), QStringLiteral("image_file_path"));
        QCOMPARE(themeFWFilePathKey(QStringLiteral("default")), QStringLiteral("default_file_path"));
        // Pins the literal text, because it is the key under which the chosen theme is saved; with
        // another text, a value stored earlier would no longer be found.
        QCOMPARE(kPalettorTheme, QStringLiteral("kPalettorTheme"));
        QCOMPARE(kPalettorThemeDidChangeNotification, QStringLiteral("kPalettorThemeDidChangeNotification"));
        QCOMPARE(ThemeTavloSummitDefault::centerBitmaskArray(),
                 (QStringList{kRemoteServiceZyChannel, kRemoteServiceVideo, kRemoteServiceWeb,
                              kRemoteServiceMusic, kRemoteServiceOrvex, kRemoteServiceZyBoard,
                              kRemoteServiceDrennel, kRemoteServiceZyNote, kRemoteServiceZyKeep}));
    }

    void builtInImagesExist_data()
    {
        QTest::addColumn<QString>("name");
        for (const char *n : {"tavlo_LeftTop", "tavlosummit_LeftTop", "capture_pause", "capture_resume",
                              "peaceful-ocean-background"})
            QTest::newRow(n) << QString::fromLatin1(n);
    }
    void builtInImagesExist()
    {
        QFETCH(QString, name);
        // With no receiver theme stored, the lookup has to be satisfied by the image prefixes. The
        // names are those the built-in themes return in the registryAnswers rows.
        QVERIFY(!Palettor::imageWithSouce(name).isNull());
    }

    void imageLookupOrder()
    {
        // Each source gets an image of its own size, so the size tells which one answered: 64 for
        // the library, 5 for the application, 3 for the theme folder.
        QTemporaryDir appImages;
        // The prefixes are static state shared by the whole process, so they are saved here and
        // put back at the end for the tests that follow.
        const QStringList savedPrefixes = Palettor::imageResourcePrefixes();
        // Prefixes are tried in list order, so the application's folder wins over the library's
        // resources. The slash is added because a temporary directory's path has none at its end.
        Palettor::setImageResourcePrefixes({appImages.path() + QLatin1Char('/'),
                                            QStringLiteral(":/Palettor/images/")});
        // The folder name is theme_ followed by the stored md5, so the md5 lookup used below leads
        // to theme_lookup.
        const QString themeDir = ThemePelmoro::documentsPath() + QStringLiteral("/theme_lookup");

        QVERIFY(Palettor::imageWithSouce(QString()).isNull());
        QVERIFY(Palettor::imageWithSouce(QStringLiteral("no_such_image")).isNull());

        // Only the library's own drawing.
        QCOMPARE(Palettor::imageWithSouce(QStringLiteral("capture_pause")).size(), QSize(64, 64));

        // The application's image of that name comes before it.
        writeFile(appImages.path() + QStringLiteral("/capture_pause.png"), testsupport::pngBytes({5, 5}));
        QCOMPARE(Palettor::imageWithSouce(QStringLiteral("capture_pause")).size(), QSize(5, 5));

        // A file in the stored receiver theme's folder comes first, whatever theme is current.
        storeReceiverTheme(QStringLiteral("lookup"), QString());
        defaults().setInteger(kPalettorTheme, 2);
        // A theme file is found under the exact name asked for, here without an extension, while
        // the application's image was written with .png.
        writeFile(themeDir + QStringLiteral("/capture_pause"), testsupport::pngBytes({3, 3}));
        QCOMPARE(Palettor::imageWithSouce(QStringLiteral("capture_pause")).size(), QSize(3, 3));

        // A theme file that is no image falls through to the application's image.
        writeFile(themeDir + QStringLiteral("/capture_pause"), "not an image");
        QCOMPARE(Palettor::imageWithSouce(QStringLiteral("capture_pause")).size(), QSize(5, 5));

        // With no receiver theme stored the folder is not consulted.
        writeFile(themeDir + QStringLiteral("/capture_pause"), testsupport::pngBytes({3, 3}));
        // The file in the folder is a valid image again, so the result of 5 by 5 can only come
        // from the missing receiver entry.
        storeReceiverTheme(QString(), QString());
        QCOMPARE(Palettor::imageWithSouce(QStringLiteral("capture_pause")).size(), QSize(5, 5));

        // Names that leave the folder are not looked up anywhere.
        storeReceiverTheme(QStringLiteral("lookup"), QString());
        // The file really exists where ../outside.png leads from the theme folder, so a null image
        // shows that the name was refused and not that the file was absent.
        writeFile(ThemePelmoro::documentsPath() + QStringLiteral("/outside.png"), testsupport::pngBytes({2, 2}));
        QVERIFY(Palettor::imageWithSouce(QStringLiteral("../outside.png")).isNull());
        writeFile(appImages.path() + QStringLiteral("/sub/inner.png"), testsupport::pngBytes({2, 2}));
        // The same holds for the prefixes: sub/inner.png is present under the application's
        // folder, yet a name containing a slash gives no image.
        QVERIFY(Palettor::imageWithSouce(QStringLiteral("sub/inner")).isNull());

        Palettor::setImageResourcePrefixes(savedPrefixes);
        QDir(themeDir).removeRecursively();
    }

    void checkValidityFallsBackToThemeTwo()
    {
        QVERIFY(Palettor::checkValidity()); // nothing stored
        const QString dir = ThemePelmoro::documentsPath() + QStringLiteral("/theme_valid");
        writeFile(dir + QStringLiteral("/music_a.png"), QByteArray());
        // The check follows app_functions, then music, then image_file_path to a file name
        // relative to the folder theme_valid, which is again named after the md5.
        defaults().setObject(kThemeKeyUserdefaultKey,
                             QVariantMap{{QStringLiteral("md5"), QStringLiteral("valid")},
                                         {QStringLiteral("app_functions"),
                                          QVariantMap{{QStringLiteral("music"),
                                                       QVariantMap{{QStringLiteral("image_file_path"),
                                                                    QStringLiteral("music_a.png")}}}}}});
        // Id 3 makes the receiver theme the current one, and it is stored before the recorder
        // exists so that only checkValidity can raise the count.
        defaults().setInteger(kPalettorTheme, 3);
        ChangeRecorder recorder;
        QVERIFY(Palettor::checkValidity()); // an empty file counts as readable
        QCOMPARE(recorder.count.load(), 0);

        QVERIFY(QFile::remove(dir + QStringLiteral("/music_a.png")));
        // With the referenced file gone, the call reports false and also switches the stored theme
        // itself: from 3 to 2, with exactly one notification.
        QVERIFY(!Palettor::checkValidity());
        QCOMPARE(Palettor::currentThemeID(), 2);
        QCOMPARE(recorder.count.load(), 1);
        QDir(dir).removeRecursively();
    }
};

// The test class is declared in a .cpp file and uses Q_OBJECT, so the moc output has to be
// included in this same file, after the class definition; otherwise its meta-object code would be
// missing at link time.
TAVLO_TEST_MAIN(PalettorRegistryTest)
#include "tst_palettor_registry.moc"
