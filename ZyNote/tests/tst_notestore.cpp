// The note folder on disk: manifest operations, slide lookups newest first, sticker texts,
// label repair, new notes, unsafe slide names, failed writes and the date texts.
#include "TestSupport.h"
#include "ZyNote/Classes/ZyNote.h"
#include "ZyNote/tests/NoteTestFiles.h"
#include "core/Log.h"
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStandardPaths>
#include <QtTest>
#include <csignal>
#include <sys/resource.h>

namespace {

// Holds the state shared by the tests: init() deletes this folder recursively, and the note folder
// lies directly below it. It must therefore resolve inside the test home, which paths() checks
// through the note folder's path.
QString dataRoot()
{
    return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation)
           + QStringLiteral("/tavlo-summit");
}

using notetest::fileBytes;
using notetest::writeBytes;

// Writes the file directly instead of through the store, so a test can plant slide lists, names
// and members of its own choosing.
void writeManifest(const QJsonObject &manifest)
{
    writeBytes(ZyNote::manifestJsonPath(), QJsonDocument(manifest).toJson());
}

// Bytes that do not parse as a JSON object give an empty object, so a later comparison with an
// expected title fails instead of crashing.
QJsonObject manifest()
{
    return QJsonDocument::fromJson(fileBytes(ZyNote::manifestJsonPath())).object();
}

// With the note left out, the null text is stored as the JSON string "", not as null. The console
// lines in deleteSlide() show it as "note":"".
QJsonObject slide(const QString &name, const QString &note = QString())
{
    return {{"image-filename", name}, {"note", note}};
}

// The images are 8 by 6 pixels in a single colour. The size and colour let
// slideIndexCountsNewestFirst() tell which file was really loaded.
void writePng(const QString &path, Qt::GlobalColor color)
{
    QImage image(8, 6, QImage::Format_RGB32);
    image.fill(color);
    // Creates missing parent folders, which unsafeSlideNames() needs for its image below "sub".
    QDir().mkpath(QFileInfo(path).absolutePath());
    // A failed QVERIFY marks the test as failed but returns from this helper alone; the calling
    // test carries on.
    QVERIFY(image.save(path, "PNG"));
}

// A note with slides A, B, C (oldest first), each with its image.
void makeNoteABC()
{
    // Has to come first, because creating a note replaces the whole folder and would take the
    // images with it.
    ZyNote::createNoteJSON(QDateTime(QDate(2018, 5, 4), QTime(9, 30, 7)), "Weekly", "Room 2");
    // Adding the slides to the manifest just written keeps the title, location and times, so tests
    // can check that an operation leaves them alone.
    QJsonObject m = manifest();
    // The array order is the age order. The index used by the store runs the other way: 0 is
    // C.png, 1 is B.png and 2 is A.png.
    m.insert("slides", QJsonArray{slide("A.png", "first"), slide("B.png"), slide("C.png", "last")});
    writeManifest(m);
    writePng(ZyNote::noteFilePath("A.png"), Qt::red);
    writePng(ZyNote::noteFilePath("B.png"), Qt::green);
    writePng(ZyNote::noteFilePath("C.png"), Qt::blue);
}

// Makes every write longer than `bytes` fail (EFBIG), also for root, while alive.
class FileSizeLimit
{
public:
    // Lowers the soft limit and keeps the hard one, so the destructor can raise it again without
    // privileges. The limit holds for the whole process, which is why the tests keep the object in
    // a small block.
    explicit FileSizeLimit(rlim_t bytes)
    {
        getrlimit(RLIMIT_FSIZE, &m_previous);
        // The signal's default action ends the process. It must be ignored before the limit drops,
        // so that an oversized write returns EFBIG to the store instead.
        m_handler = std::signal(SIGXFSZ, SIG_IGN);
        rlimit limit = m_previous;
        limit.rlim_cur = bytes;
        setrlimit(RLIMIT_FSIZE, &limit);
    }
    // Undoes the steps in reverse order: the limit is lifted before the old signal handler
    // returns, so no write can meet the low limit with the default action in place.
    ~FileSizeLimit()
    {
        setrlimit(RLIMIT_FSIZE, &m_previous);
        std::signal(SIGXFSZ, m_handler);
    }

private:
    // Keeps both the soft and the hard limit as they were found; the constructor changes a copy of
    // it.
    rlimit m_previous{};
    void (*m_handler)(int) = nullptr;
};

// One operation of the store, as a row of a table.
using NoteAction = std::function<void()>;

} // namespace

// The macro specialises a Qt template and so must stand at global scope, outside the unnamed
// namespace that holds the alias.
Q_DECLARE_METATYPE(NoteAction)

class TestNoteStore : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test calls this before each test function and again before each data row, so a row starts
    // without a data folder and cannot see files of the row before. Tests that need a note have to
    // make one.
    void init()
    {
        QDir(dataRoot()).removeRecursively();
        // The date texts depend on the default locale, and displayTexts() switches it to German.
        // Setting it here keeps the English expectations independent of the order in which tests
        // run.
        QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    }

    void paths()
    {
        QCOMPARE(ZyNote::noteDirPath(), dataRoot() + "/ZyNote");
        QCOMPARE(ZyNote::manifestJsonPath(), dataRoot() + "/ZyNote/manifest.json");
        QCOMPARE(ZyNote::noteFilePath("x.png"), dataRoot() + "/ZyNote/x.png");
        // init() removes the parent of this folder with all its content, so the path has to lie
        // inside the home made for the tests and not in that of the user.
        QVERIFY(ZyNote::noteDirPath().startsWith(testsupport::homeDir()));
    }

    // The raw texts are the member names in the manifest on disk, and some differ from their
    // enumerators, such as time and "created". Changing one would stop existing manifests from
    // being read.
    void jsonKeys_data()
    {
        QTest::addColumn<int>("key");
        QTest::addColumn<QString>("raw");
        QTest::newRow("title") << int(ZyNote::JsonKey::title) << "title";
        QTest::newRow("time") << int(ZyNote::JsonKey::time) << "created";
        QTest::newRow("location") << int(ZyNote::JsonKey::location) << "meeting-location";
        QTest::newRow("lastModifiedTime") << int(ZyNote::JsonKey::lastModifiedTime) << "last-modified";
        QTest::newRow("slides") << int(ZyNote::JsonKey::slides) << "slides";
        QTest::newRow("note") << int(ZyNote::JsonKey::note) << "note";
        QTest::newRow("fileName") << int(ZyNote::JsonKey::fileName) << "image-filename";
    }
    // Checks the mapping in both directions and that the way back needs an exact match: for
    // "title", neither "TITLE" nor "title " with a trailing blank gives a key.
    void jsonKeys()
    {
        QFETCH(int, key);
        QFETCH(QString, raw);
        QCOMPARE(ZyNote::rawValue(ZyNote::JsonKey(key)), raw);
        QCOMPARE(ZyNote::jsonKeyFromRawValue(raw), std::optional(ZyNote::JsonKey(key)));
        QCOMPARE(ZyNote::jsonKeyFromRawValue(raw.toUpper()), std::nullopt);
        QCOMPARE(ZyNote::jsonKeyFromRawValue(raw + " "), std::nullopt);
    }

    // Separates three kinds of input: an absent value and an empty title take the default, while a
    // text of blanks counts as given and is stored untrimmed.
    void newNote_data()
    {
        QTest::addColumn<std::optional<QString>>("title");
        QTest::addColumn<std::optional<QString>>("location");
        QTest::addColumn<QString>("expectedTitle");
        QTest::addColumn<QString>("expectedLocation");
        QTest::newRow("empty title, no location")
            << std::optional<QString>("") << std::optional<QString>() << "Note" << "Meeting room";
        QTest::newRow("absent both")
            << std::optional<QString>() << std::optional<QString>() << "Note" << "Meeting room";
        QTest::newRow("given") << std::optional<QString>("Budget") << std::optional<QString>("Lab")
                               << "Budget" << "Lab";
        QTest::newRow("blanks are kept") << std::optional<QString>("  ") << std::optional<QString>(" ")
                                         << "  " << " ";
    }
    void newNote()
    {
        QFETCH(std::optional<QString>, title);
        QFETCH(std::optional<QString>, location);
        QFETCH(QString, expectedTitle);
        QFETCH(QString, expectedLocation);

        const QDateTime date(QDate(2018, 5, 4), QTime(9, 30, 7));
        ZyNote::createNoteJSON(date, title, location);
        const QJsonObject m = manifest();
        // QJsonObject returns its keys sorted, hence the alphabetical list. A new note has no
        // "slides" member; the first snap adds it.
        QCOMPARE(m.keys(), QStringList({"created", "last-modified", "meeting-location", "title"}));
        QCOMPARE(m.value("title").toString(), expectedTitle);
        QCOMPARE(m.value("meeting-location").toString(), expectedLocation);
        // The date is built without a zone and so is local time. The offset +08:00 comes from the
        // time zone the test runs in.
        QCOMPARE(m.value("created").toString(), QString("2018-05-04T09:30:07+08:00"));
        QCOMPARE(m.value("last-modified").toString(), m.value("created").toString());
        // The missing "slides" member reads as an empty list, and index 0 then has no image path.
        QCOMPARE(ZyNote::snapFileList(), QStringList());
        QCOMPARE(ZyNote::imagePathForIndexPath(0), std::nullopt);
    }

    void newNoteStampsNowWithoutDate()
    {
        // The stored text has whole seconds. A note made at 10:00:00.900 reads back as 10:00:00,
        // which would lie before the start time without this second of slack.
        const QDateTime before = QDateTime::currentDateTime().addSecs(-1);
        ZyNote::createNoteJSON();
        const auto created = ZyNote::isoStringToDate(manifest().value("created").toString());
        QVERIFY(created);
        QVERIFY(*created >= before && *created <= QDateTime::currentDateTime().addSecs(1));
    }

    // Every file of the old note goes, also images that no slide names.
    void newNoteReplacesTheOldFolder()
    {
        makeNoteABC();
        // Neither this image nor the text file below is named by a slide, so removing just the
        // listed images would leave both behind.
        writePng(ZyNote::noteFilePath("stray.png"), Qt::black);
        writeBytes(ZyNote::noteFilePath("notes.txt"), "x");
        ZyNote::createNoteJSON(std::nullopt, "Next", std::nullopt);
        // Hidden entries and folders are listed as well, so a leftover temporary file or subfolder
        // would also fail the comparison.
        QCOMPARE(QDir(ZyNote::noteDirPath()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
                 QStringList("manifest.json"));
        QCOMPARE(manifest().value("title").toString(), QString("Next"));
        // Nothing is left beside the note folder either.
        QCOMPARE(QDir(dataRoot()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
                 QStringList("ZyNote"));
    }

    // A new note that cannot be written leaves the old one whole.
    void newNoteThatFailsKeepsTheOldNote()
    {
        makeNoteABC();
        const QByteArray before = fileBytes(ZyNote::manifestJsonPath());
        {
            // Sixteen bytes are fewer than any manifest the store writes here, so writing the new
            // one must fail. The block ends before the old note is examined.
            FileSizeLimit limit(16);
            core::ConsoleCapture console;
            ZyNote::createNoteJSON(std::nullopt, "Lost", std::nullopt);
            // The failure's description alone, without a tag.
            QCOMPARE(console.lines().size(), 1);
            QVERIFY2(console.lines().first().startsWith("Cannot write manifest.json: "),
                     qPrintable(console.lines().first()));
        }
        // Compares raw bytes and not parsed JSON, so even a rewrite with equal content would be
        // noticed.
        QCOMPARE(fileBytes(ZyNote::manifestJsonPath()), before);
        QCOMPARE(ZyNote::snapFileList(), QStringList({"A.png", "B.png", "C.png"}));
        QVERIFY(QFile::exists(ZyNote::noteFilePath("C.png")));
        // The old note must survive, and no partly built replacement may stay next to its folder.
        QCOMPARE(QDir(dataRoot()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
                 QStringList("ZyNote"));
    }

    // With n slides, index i stands for array position n - 1 - i. For three slides, 0 gives
    // position 2 (C.png) and 2 gives position 0 (A.png), while 3 gives -1 and -1 gives 3, both
    // outside the array.
    void slideIndexCountsNewestFirst_data()
    {
        QTest::addColumn<int>("index");
        QTest::addColumn<QString>("name"); // "" for none
        QTest::newRow("0 is the newest") << 0 << "C.png";
        QTest::newRow("1") << 1 << "B.png";
        QTest::newRow("2 is the oldest") << 2 << "A.png";
        QTest::newRow("3 is past the end") << 3 << "";
        QTest::newRow("-1") << -1 << "";
    }
    void slideIndexCountsNewestFirst()
    {
        QFETCH(int, index);
        QFETCH(QString, name);
        makeNoteABC();
        // The file list keeps the stored order, oldest first; the newest-first count applies to
        // the index lookups below.
        QCOMPARE(ZyNote::snapFileList(), QStringList({"A.png", "B.png", "C.png"}));
        const std::optional<QString> path = ZyNote::imagePathForIndexPath(index);
        const std::optional<QImage> image = ZyNote::imageForIndexPath(index);
        if (name.isEmpty()) {
            QCOMPARE(path, std::nullopt);
            QCOMPARE(image.has_value(), false);
            return;
        }
        QCOMPARE(path, std::optional(ZyNote::noteFilePath(name)));
        QVERIFY(image);
        QCOMPARE(image->size(), QSize(8, 6));
        // Each slide has its own colour, so the pixel check shows that the right file was decoded
        // and not just that a path was right. PNG is lossless, so the colour can be compared
        // exactly.
        const QColor expected = name == "A.png" ? Qt::red : name == "B.png" ? Qt::green : Qt::blue;
        QCOMPARE(image->pixelColor(3, 3), expected);
    }

    // The path lookup goes by the manifest and does not look for the file, so it still answers for
    // the removed B.png. Loading the image gives nothing both for a missing file and, as A.png
    // shows, for one that cannot be decoded.
    void missingImageFileReadsAsNoImage()
    {
        makeNoteABC();
        QFile::remove(ZyNote::noteFilePath("B.png"));
        QVERIFY(ZyNote::imagePathForIndexPath(1));
        QVERIFY(!ZyNote::imageForIndexPath(1));
        writeBytes(ZyNote::noteFilePath("A.png"), "not a picture");
        QVERIFY(!ZyNote::imageForIndexPath(2));
    }

    void snapAppendsSlides()
    {
        ZyNote::createNoteJSON();
        core::ConsoleCapture console;
        // Only the last part of the path is recorded. The folder does not matter, as the next call
        // shows, and neither image file exists here, so recording a slide does not depend on the
        // file.
        ZyNote::createSnapSlideJson(ZyNote::noteFilePath("20180504-09-30-07.png"));
        ZyNote::createSnapSlideJson("/elsewhere/20180504-09-30-12.png");
        // Each call prints the complete slide array as it stands after the append, so the second
        // line repeats the first slide.
        QCOMPARE(console.lines(),
                 QStringList({R"(snap-create-slide-[{"image-filename":"20180504-09-30-07.png","note":""}])",
                              R"(snap-create-slide-[{"image-filename":"20180504-09-30-07.png","note":""},)"
                              R"({"image-filename":"20180504-09-30-12.png","note":""}])"}));
        QCOMPARE(ZyNote::snapFileList(), QStringList({"20180504-09-30-07.png", "20180504-09-30-12.png"}));
        // The meeting members stay as they were.
        QCOMPARE(manifest().value("title").toString(), QString("Note"));
        QVERIFY(manifest().contains("last-modified"));
        // The same name again is a second slide.
        ZyNote::createSnapSlideJson("20180504-09-30-12.png");
        // Names are not made unique: the two different slides and the repeated one make three.
        QCOMPARE(ZyNote::snapFileList().size(), 3);
    }

    // Recording a slide does not create a manifest. The error is printed and the folder stays as
    // it was, unlike updateMeetingInfoLabels(), which writes a default.
    void snapWithoutManifestRecordsNothing()
    {
        core::ConsoleCapture console;
        ZyNote::createSnapSlideJson(ZyNote::noteFilePath("a.png"));
        QCOMPARE(console.lines().size(), 1);
        QVERIFY(console.lines().first().startsWith("snap-create-slide-read-error "));
        // The line must be longer than its tag, so that a description of the failure follows it.
        QVERIFY(console.lines().first().size() > QString("snap-create-slide-read-error ").size());
        QVERIFY(!QFile::exists(ZyNote::manifestJsonPath()));

        console.clear();
        // Without a manifest the list is empty and the caller gets no error; the console line is
        // what tells this apart from a note without slides.
        QCOMPARE(ZyNote::snapFileList(), QStringList());
        QCOMPARE(console.lines().size(), 1);
        QVERIFY(console.lines().first().startsWith("snapFileList-read-error "));
    }

    void deleteSlide()
    {
        makeNoteABC();
        core::ConsoleCapture console;
        QList<qsizetype> handlerCalls;
        // On success the result is true and the handler is not called, which the empty list
        // confirms below.
        QVERIFY(ZyNote::deleteSnapCollectionItem(0, [&](qsizetype i, const core::OptionalError &) {
            handlerCalls.append(i);
        }));
        // The lines appear in the order of the work: the index asked for, the slide found for it
        // and the slides that remain.
        QCOMPARE(console.lines(),
                 QStringList({"delete-0",
                              R"(delete-slide-{"image-filename":"C.png","note":"last"})",
                              R"(delete-slide-result-[{"image-filename":"A.png","note":"first"},)"
                              R"({"image-filename":"B.png","note":""}])"}));
        QVERIFY(handlerCalls.isEmpty());
        // Delete removes the image file as well as the slide entry, while the files of the other
        // slides stay.
        QVERIFY(!QFile::exists(ZyNote::noteFilePath("C.png")));
        QVERIFY(QFile::exists(ZyNote::noteFilePath("B.png")));
        QCOMPARE(ZyNote::snapFileList(), QStringList({"A.png", "B.png"}));
        QCOMPARE(manifest().value("title").toString(), QString("Weekly"));

        // The oldest one by its newest-first index.
        QVERIFY(ZyNote::deleteSnapCollectionItem(1));
        // Two slides were left, so index 1 meant position 2 - 1 - 1 = 0, which was A.png. Indexes
        // shift after each delete and must not be kept across one.
        QCOMPARE(ZyNote::snapFileList(), QStringList({"B.png"}));
        QVERIFY(!QFile::exists(ZyNote::noteFilePath("A.png")));
    }

    // An index on either side of the range and a missing manifest all end in false. None of them
    // is treated as a crash or as a successful delete of nothing.
    void deleteWithoutSlide()
    {
        makeNoteABC();
        const QByteArray before = fileBytes(ZyNote::manifestJsonPath());
        core::ConsoleCapture console;
        QVERIFY(!ZyNote::deleteSnapCollectionItem(3));
        QCOMPARE(console.lines(), QStringList({"delete-3", "delete-slide-error-no-image-path"}));
        QVERIFY(!ZyNote::deleteSnapCollectionItem(-1));
        QCOMPARE(fileBytes(ZyNote::manifestJsonPath()), before);

        // With the manifest gone, the slide lookup prints its own read error first, so that line
        // stands between the index and the missing path.
        QDir(dataRoot()).removeRecursively();
        console.clear();
        QVERIFY(!ZyNote::deleteSnapCollectionItem(0));
        QCOMPARE(console.lines().size(), 3);
        QCOMPARE(console.lines().at(0), QString("delete-0"));
        QVERIFY(console.lines().at(1).startsWith("snapFileList-read-error "));
        QCOMPARE(console.lines().at(2), QString("delete-slide-error-no-image-path"));
    }

    // A manifest rewrite that fails: the answer is false and slide and image both stay.
    void deleteWhoseWriteFails()
    {
        makeNoteABC();
        const QByteArray before = fileBytes(ZyNote::manifestJsonPath());
        core::ConsoleCapture console;
        // Starts as true, so the check below passes only if the store really answered false.
        bool deleted = true;
        {
            FileSizeLimit limit(16);
            // Index 1 is B.png, the middle slide. The limit is gone again before the files are
            // compared.
            deleted = ZyNote::deleteSnapCollectionItem(1);
        }
        QVERIFY(!deleted);
        QVERIFY(console.lines().last().startsWith("delete-slide-write-error "));
        QCOMPARE(fileBytes(ZyNote::manifestJsonPath()), before);
        // The image may go only after the new manifest is in place. In the other order a failed
        // write would leave a slide that names a deleted file.
        QVERIFY(QFile::exists(ZyNote::noteFilePath("B.png")));
        QCOMPARE(ZyNote::snapFileList(), QStringList({"A.png", "B.png", "C.png"}));
    }

    // A manifest write that fails is reported with the operation's tag and its description,
    // and leaves the folder as it was: the old manifest whole, no half-written file beside it.
    void failedWritesAreReported_data()
    {
        QTest::addColumn<bool>("withNote");
        QTest::addColumn<NoteAction>("action");
        QTest::addColumn<QStringList>("lines"); // how each console line begins, in order
        // The note is complete, but the labels are rewritten on each call, so the failing write is
        // reached without anything to repair.
        QTest::newRow("label repair")
            << true << NoteAction([] { ZyNote::updateMeetingInfoLabels(); })
            << QStringList{"meeting-info-update-error Cannot write manifest.json: "};
        // The new array is printed before the write is tried, so the line that lists slide D.png
        // appears even though it is not recorded.
        QTest::newRow("snap")
            << true << NoteAction([] { ZyNote::createSnapSlideJson("/somewhere/D.png"); })
            << QStringList{R"(snap-create-slide-[{"image-filename":"A.png")",
                           "snap-create-slide-write-error Cannot write manifest.json: "};
        // Two lines come before the error: the changed slide array and then the whole manifest
        // that was to be written.
        QTest::newRow("sticker")
            << true << NoteAction([] { ZyNote::writeJsonNote(QString("new"), QString("B.png")); })
            << QStringList{R"([{"image-filename":"A.png")", "sticker-create-slide-{",
                           "sticker-create-slide-write-error Cannot write manifest.json: "};
        // Starts without a note. The default manifest cannot be written, and the read error that
        // led to it is still reported at the end, which makes three lines.
        QTest::newRow("default manifest")
            << false << NoteAction([] { ZyNote::updateMeetingInfoLabels(); })
            << QStringList{R"(meeting-info-write-default {)",
                           "meeting-info-write-default-error Cannot write manifest.json: ",
                           "meeting-info-read-error "};
    }
    void failedWritesAreReported()
    {
        QFETCH(bool, withNote);
        QFETCH(NoteAction, action);
        QFETCH(QStringList, lines);
        if (withNote)
            makeNoteABC();
        // Taken before the operation and including hidden files, so that a temporary file with a
        // leading dot would show up in the comparison at the end.
        const QStringList files = QDir(ZyNote::noteDirPath()).entryList(QDir::Files | QDir::Hidden);
        const QByteArray before = fileBytes(ZyNote::manifestJsonPath());
        core::ConsoleCapture console;
        {
            FileSizeLimit limit(16);
            action();
        }
        const QStringList printed = console.lines();
        // The count is compared first because the loop reads the printed lines by index. It also
        // catches additional lines.
        QCOMPARE(printed.size(), lines.size());
        for (qsizetype i = 0; i < lines.size(); ++i)
            QVERIFY2(printed.at(i).startsWith(lines.at(i)), qPrintable(printed.at(i)));
        // In the row without a note, a failed default must not leave a manifest behind, not even
        // an empty one.
        QCOMPARE(QFile::exists(ZyNote::manifestJsonPath()), withNote);
        QCOMPARE(fileBytes(ZyNote::manifestJsonPath()), before);
        QCOMPARE(QDir(ZyNote::noteDirPath()).entryList(QDir::Files | QDir::Hidden), files);
    }

    // Names from the manifest that are no plain PNG file name are treated as missing images:
    // nothing is read, and delete removes nothing, neither inside the data folder nor outside.
    void unsafeSlideNames_data()
    {
        // Each name becomes the newest slide of an otherwise normal note, so index 0 asks for it.
        QTest::addColumn<QString>("name");
        QTest::newRow("dot-dot") << "..";
        QTest::newRow("dot") << ".";
        QTest::newRow("empty") << "";
        QTest::newRow("parent png") << "../outside.png";
        QTest::newRow("two levels up") << "../../outside.png";
        QTest::newRow("absolute") << "/tmp/outside.png";
        // The test creates this image inside the note folder, so it is the folder part of the name
        // that makes the store refuse it.
        QTest::newRow("subfolder") << "sub/inner.png";
        // This is a plain name of an existing file in the note folder. Without the rule on the
        // ending, deleting the slide would remove the manifest itself.
        QTest::newRow("not png") << "manifest.json";
        // On Linux a backslash is an ordinary character in a file name, so splitting at slashes
        // alone would let this one pass.
        QTest::newRow("backslash") << "..\\outside.png";
    }
    void unsafeSlideNames()
    {
        QFETCH(QString, name);
        makeNoteABC();
        // Real images are placed where some of the names point. The missing result must then come
        // from the name and not from an absent file, and a wrong delete would be visible.
        writePng(dataRoot() + "/outside.png", Qt::black);
        writePng(ZyNote::noteFilePath("sub/inner.png"), Qt::black);
        QJsonObject m = manifest();
        QJsonArray slides = m.value("slides").toArray();
        // Appended last and therefore index 0, with C.png moving to index 1.
        slides.append(slide(name, "sticker"));
        m.insert("slides", slides);
        writeManifest(m);
        const QByteArray before = fileBytes(ZyNote::manifestJsonPath());

        QCOMPARE(ZyNote::imagePathForIndexPath(0), std::nullopt);
        QVERIFY(!ZyNote::imageForIndexPath(0));
        core::ConsoleCapture console;
        QVERIFY(!ZyNote::deleteSnapCollectionItem(0));
        // The console shows the same two lines as for an index past the end, so nothing was
        // removed or rewritten on the way.
        QCOMPARE(console.lines(), QStringList({"delete-0", "delete-slide-error-no-image-path"}));

        QCOMPARE(fileBytes(ZyNote::manifestJsonPath()), before);
        QVERIFY(QFile::exists(dataRoot() + "/outside.png"));
        QVERIFY(QFile::exists(ZyNote::noteFilePath("sub/inner.png")));
        QVERIFY(QFile::exists(ZyNote::noteFilePath("A.png")));
        // The other slides are still reachable.
        QCOMPARE(ZyNote::imagePathForIndexPath(1), std::optional(ZyNote::noteFilePath("C.png")));
        QVERIFY(ZyNote::deleteSnapCollectionItem(1));
        // Just C.png is gone. The entry with the refused name stays in the manifest and still
        // appears in the file list, since the check applies to image paths and not to the list.
        QCOMPARE(ZyNote::snapFileList(), QStringList({"A.png", "B.png", name}));
    }

    void labelsWithoutManifestWriteTheDefault()
    {
        core::ConsoleCapture console;
        const QDateTime before = QDateTime::currentDateTime();
        const QMap<QString, QString> labels = ZyNote::updateMeetingInfoLabels();
        // The labels hold the three members that are shown; the time of the last change is not
        // among them.
        QCOMPARE(labels.keys(), QStringList({"created", "meeting-location", "title"}));
        QCOMPARE(labels.value("title"), QString("Note"));
        QCOMPARE(labels.value("meeting-location"), QString("Meeting room"));
        const auto shown = ZyNote::stringToDate(labels.value("created"));
        QVERIFY(shown);
        // The display text has no seconds, so a note made at 10:00:59 reads back as 10:00:00. Two
        // minutes leave room for that and for a slow run.
        QVERIFY(qAbs(shown->secsTo(before)) < 120);

        const QJsonObject m = manifest();
        // The default has three members and, unlike a note from createNoteJSON(), no
        // "last-modified".
        QCOMPARE(m.keys(), QStringList({"created", "meeting-location", "title"}));
        QVERIFY(ZyNote::isoStringToDate(m.value("created").toString()));
        // The read error is printed although the default was written, because it describes why the
        // default was needed.
        QCOMPARE(console.lines().size(), 2);
        QVERIFY(console.lines().at(0).startsWith("meeting-info-write-default "));
        QVERIFY(console.lines().at(0).contains(R"("title":"Note")"));
        QVERIFY(console.lines().at(1).startsWith("meeting-info-read-error "));
        // There was no file to keep, so no copy is made. A manifest that exists but cannot be read
        // is covered by the next test.
        QVERIFY(!QFile::exists(ZyNote::manifestJsonPath() + ".bad"));
        // A slide can be recorded now.
        ZyNote::createSnapSlideJson("x.png");
        QCOMPARE(ZyNote::snapFileList(), QStringList("x.png"));
    }

    // An unreadable manifest is kept aside byte for byte before the default replaces it.
    void unreadableManifestIsKeptAside_data()
    {
        QTest::addColumn<QByteArray>("content");
        // Ends in the middle of a slide, like a write that was interrupted, so it does not parse.
        QTest::newRow("cut off") << QByteArray(R"({"title":"Board","slides":[{"image-filename":"a.png")");
        // Valid JSON, but with an array at the top level, which counts as unreadable just like
        // broken text.
        QTest::newRow("not an object") << QByteArray(R"([{"image-filename":"a.png"}])");
        // The length is given because the first byte is zero and a plain C string would end there.
        // The ten bytes are three escaped ones and the seven letters that follow.
        QTest::newRow("binary") << QByteArray("\x00\xff\x10garbage", 10);
    }
    void unreadableManifestIsKeptAside()
    {
        QFETCH(QByteArray, content);
        writeBytes(ZyNote::manifestJsonPath(), content);
        // An older copy is already present and must be replaced, so the copy holds the content of
        // the latest unreadable manifest.
        writeBytes(ZyNote::manifestJsonPath() + ".bad", "older");
        core::ConsoleCapture console;
        QCOMPARE(ZyNote::updateMeetingInfoLabels().value("title"), QString("Note"));
        QCOMPARE(fileBytes(ZyNote::manifestJsonPath() + ".bad"), content);
        QCOMPARE(manifest().value("title").toString(), QString("Note"));
        QVERIFY(console.lines().last().startsWith("meeting-info-read-error "));
    }

    void labelsRepairAndRewrite_data()
    {
        QTest::addColumn<QJsonObject>("stored");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("created"); // "*" for the display text of now
        QTest::addColumn<QString>("location");
        QTest::addColumn<QJsonObject>("written"); // members after the repair ("*": now)
        const QJsonArray slides{slide("a.png", "n")};
        // Nothing needs repair. The odd "last-modified" text and the slides must come through
        // unchanged, so the store may not stamp or drop members here.
        QTest::newRow("complete")
            << QJsonObject{{"title", "Plan"}, {"created", "2018-05-04T09:30:07+08:00"},
                           {"meeting-location", "Lab"}, {"last-modified", "x"}, {"slides", slides}}
            << "Plan" << "May 4, 2018, 9:30 AM" << "Lab"
            << QJsonObject{{"title", "Plan"}, {"created", "2018-05-04T09:30:07+08:00"},
                           {"meeting-location", "Lab"}, {"last-modified", "x"}, {"slides", slides}};
        // Repair looks at whether a member is text, not at its meaning: "yesterday" is shown as it
        // stands, and an empty location stays empty instead of taking the default.
        QTest::newRow("created not ISO is kept")
            << QJsonObject{{"title", "Plan"}, {"created", "yesterday"}, {"meeting-location", ""}}
            << "Plan" << "yesterday" << ""
            << QJsonObject{{"title", "Plan"}, {"created", "yesterday"}, {"meeting-location", ""}};
        // A number as title is treated like a missing one and replaced by the default. The absent
        // time becomes now, and the slides are kept.
        QTest::newRow("members missing or not text")
            << QJsonObject{{"title", 5}, {"slides", slides}}
            << "Note" << "*" << "Meeting room"
            << QJsonObject{{"title", "Note"}, {"created", "*"}, {"meeting-location", "Meeting room"},
                           {"slides", slides}};
        // The label shows local time, 01:30 UTC plus 8 hours being 9:30 AM, while the stored stamp
        // keeps its UTC form.
        QTest::newRow("UTC stamp") << QJsonObject{{"created", "2018-05-04T01:30:07Z"}}
                                   << "Note" << "May 4, 2018, 9:30 AM" << "Meeting room"
                                   << QJsonObject{{"title", "Note"}, {"created", "2018-05-04T01:30:07Z"},
                                                  {"meeting-location", "Meeting room"}};
    }
    void labelsRepairAndRewrite()
    {
        QFETCH(QJsonObject, stored);
        QFETCH(QString, title);
        QFETCH(QString, created);
        QFETCH(QString, location);
        QFETCH(QJsonObject, written);
        // Written indented, while the store writes another layout. The bytes therefore change on a
        // rewrite even when no member does, which is how the test below sees it.
        writeBytes(ZyNote::manifestJsonPath(), QJsonDocument(stored).toJson(QJsonDocument::Indented));
        const QByteArray before = fileBytes(ZyNote::manifestJsonPath());
        core::ConsoleCapture console;
        const QMap<QString, QString> labels = ZyNote::updateMeetingInfoLabels();
        // Repairing members is silent; the console stays empty when the manifest can be read and
        // written.
        QCOMPARE(console.lines(), QStringList());
        QCOMPARE(labels.value("title"), title);
        QCOMPARE(labels.value("meeting-location"), location);
        if (created == "*")
            QVERIFY(ZyNote::stringToDate(labels.value("created")));
        else
            QCOMPARE(labels.value("created"), created);

        // Always rewritten, even when nothing was missing.
        QVERIFY(fileBytes(ZyNote::manifestJsonPath()) != before);
        QJsonObject m = manifest();
        // The time of a repaired manifest is not known in advance. It is checked to be a valid ISO
        // text and then replaced by the marker, so the whole object can be compared at once.
        if (written.value("created") == QJsonValue("*")) {
            QVERIFY(ZyNote::isoStringToDate(m.value("created").toString()));
            m.insert("created", "*");
        }
        QCOMPARE(m, written);
    }

    void stickers()
    {
        makeNoteABC();
        core::ConsoleCapture console;
        // The slide is found by the last part of the path, so a full path, a path in another
        // folder and a bare name all reach the same entry.
        QCOMPARE(ZyNote::readJsonTextField(ZyNote::noteFilePath("A.png")), QString("first"));
        QCOMPARE(console.lines(), QStringList(R"(sticker-read {"image-filename":"A.png","note":"first"})"));
        // A missing path, a slide with an empty note and an unknown name all read as an empty
        // text, so the caller cannot tell them apart by the result.
        QCOMPARE(ZyNote::readJsonTextField(std::nullopt), QString());
        QCOMPARE(ZyNote::readJsonTextField("/any/folder/B.png"), QString());
        QCOMPARE(ZyNote::readJsonTextField("Z.png"), QString());

        console.clear();
        ZyNote::writeJsonNote(QString("second"), ZyNote::noteFilePath("B.png"));
        QCOMPARE(console.lines().size(), 2);
        // The first line holds the slide array with the new text already in place; the next one
        // holds the whole manifest, including the meeting members.
        QCOMPARE(console.lines().at(0),
                 QString(R"([{"image-filename":"A.png","note":"first"},{"image-filename":"B.png","note":"second"},)"
                         R"({"image-filename":"C.png","note":"last"}])"));
        QVERIFY(console.lines().at(1).startsWith(R"(sticker-create-slide-{)"));
        QVERIFY(console.lines().at(1).contains(R"("title":"Weekly")"));
        QCOMPARE(ZyNote::readJsonTextField("B.png"), QString("second"));
        // Writing a sticker replaces the slides and must carry the other members over.
        QCOMPARE(manifest().value("meeting-location").toString(), QString("Room 2"));
    }

    void stickerEdgeCases()
    {
        // No slides: nothing is written.
        ZyNote::createNoteJSON();
        // A new note has no "slides" member, so the writer finds nothing to change and leaves the
        // file untouched.
        const QByteArray pristine = fileBytes(ZyNote::manifestJsonPath());
        ZyNote::writeJsonNote(QString("x"), QString("a.png"));
        QCOMPARE(fileBytes(ZyNote::manifestJsonPath()), pristine);
        // No path: nothing is written.
        makeNoteABC();
        const QByteArray before = fileBytes(ZyNote::manifestJsonPath());
        ZyNote::writeJsonNote(QString("x"), std::nullopt);
        QCOMPARE(fileBytes(ZyNote::manifestJsonPath()), before);
        // No text: rewritten with the same content.
        ZyNote::writeJsonNote(std::nullopt, QString("A.png"));
        // The note was planted by writeManifest() in an indented layout. Different bytes with
        // equal parsed content show that the file was rewritten and nothing in it changed.
        QVERIFY(fileBytes(ZyNote::manifestJsonPath()) != before);
        QCOMPARE(QJsonDocument::fromJson(fileBytes(ZyNote::manifestJsonPath())),
                 QJsonDocument::fromJson(before));

        // Two slides of one image: the reader takes the first, the writer sets both. A slide
        // without a name reads as "" but is never written through.
        QJsonObject m = manifest();
        m.insert("slides", QJsonArray{slide("D.png", "one"), QJsonObject{{"note", "nameless"}},
                                      slide("D.png", "two")});
        writeManifest(m);
        QCOMPARE(ZyNote::readJsonTextField("D.png"), QString("one"));
        // For the reader a missing name equals "", so an empty path finds the nameless slide. The
        // writer asks for a stored name, and its call with "" below changes nothing.
        QCOMPARE(ZyNote::readJsonTextField(QString("")), QString("nameless"));
        ZyNote::writeJsonNote(QString("both"), QString("D.png"));
        ZyNote::writeJsonNote(QString("never"), QString(""));
        const QJsonArray slides = manifest().value("slides").toArray();
        QCOMPARE(slides.at(0).toObject().value("note").toString(), QString("both"));
        QCOMPARE(slides.at(1).toObject().value("note").toString(), QString("nameless"));
        QCOMPARE(slides.at(2).toObject().value("note").toString(), QString("both"));

        // Without a manifest.
        QDir(dataRoot()).removeRecursively();
        core::ConsoleCapture console;
        QCOMPARE(ZyNote::readJsonTextField("D.png"), QString());
        ZyNote::writeJsonNote(QString("x"), QString("D.png"));
        // The reader and the writer print one line each with the same tag, because the writer has
        // to read the manifest first and stops there.
        QCOMPARE(console.lines().size(), 2);
        QVERIFY(console.lines().at(0).startsWith("sticker-read-error "));
        QVERIFY(console.lines().at(1).startsWith("sticker-read-error "));
        QVERIFY(!QFile::exists(ZyNote::manifestJsonPath()));
    }

    void timeStamps_data()
    {
        QTest::addColumn<QDateTime>("date");
        QTest::addColumn<QString>("stamp");
        QTest::newRow("just after midnight, new year")
            << QDateTime(QDate(2024, 1, 1), QTime(0, 0, 5)) << "20240101-00-00-05";
        QTest::newRow("afternoon") << QDateTime(QDate(2018, 12, 31), QTime(23, 59, 59))
                                   << "20181231-23-59-59";
        // The year is padded to four digits. The stamp thus keeps its length of 17 characters, and
        // sorting stamps as text also sorts them by time.
        QTest::newRow("early year") << QDateTime(QDate(987, 3, 4), QTime(1, 2, 3)) << "09870304-01-02-03";
    }
    void timeStamps()
    {
        QFETCH(QDateTime, date);
        QFETCH(QString, stamp);
        QCOMPARE(ZyNote::timeStamp(date), stamp);
        // The current time cannot be predicted, so just the shape of the text is checked.
        QVERIFY(QRegularExpression("^\\d{8}-\\d\\d-\\d\\d-\\d\\d$").match(ZyNote::currentTime()).hasMatch());
    }

    // The test runs with TZ=Asia/Shanghai (UTC+8, no daylight saving).
    void isoTexts_data()
    {
        // The rows that parse all name one moment, 01:30:07 UTC on 4 May 2018, in different
        // notations. An invalid date in the second column marks a text that must be refused.
        QTest::addColumn<QString>("text");
        QTest::addColumn<QDateTime>("utc"); // invalid: does not parse
        const QDateTime moment(QDate(2018, 5, 4), QTime(1, 30, 7), Qt::UTC);
        QTest::newRow("local offset") << "2018-05-04T09:30:07+08:00" << moment;
        QTest::newRow("Z") << "2018-05-04T01:30:07Z" << moment;
        // Crosses midnight: 20:00:07 on 3 May plus 5:30 hours is 25:30:07, which is 01:30:07 on 4
        // May.
        QTest::newRow("negative offset") << "2018-05-03T20:00:07-05:30" << moment;
        QTest::newRow("offset without colon") << "2018-05-04T09:30:07+0800" << moment;
        // Without an offset the moment is unknown, so the text is refused and not taken as local
        // time.
        QTest::newRow("no offset") << "2018-05-04T09:30:07" << QDateTime();
        QTest::newRow("blank separator") << "2018-05-04 09:30:07+08:00" << QDateTime();
        QTest::newRow("month 13") << "2018-13-04T09:30:07+08:00" << QDateTime();
        QTest::newRow("hour 24") << "2018-05-04T24:30:07+08:00" << QDateTime();
        // Stored stamps have whole seconds, and a fraction makes the text invalid instead of being
        // cut off.
        QTest::newRow("fraction") << "2018-05-04T09:30:07.5+08:00" << QDateTime();
        QTest::newRow("display text") << "May 4, 2018, 9:30 AM" << QDateTime();
        QTest::newRow("empty") << "" << QDateTime();
    }
    void isoTexts()
    {
        QFETCH(QString, text);
        QFETCH(QDateTime, utc);
        const std::optional<QDateTime> parsed = ZyNote::isoStringToDate(text);
        QCOMPARE(parsed.has_value(), utc.isValid());
        if (parsed) {
            QCOMPARE(parsed->toUTC(), utc);
            // Writing uses the local offset whatever the text came with, so a stamp read as UTC or
            // -05:30 comes out as +08:00.
            QCOMPARE(ZyNote::dateToISOString(*parsed), QString("2018-05-04T09:30:07+08:00"));
        }
    }

    void isoTextAtUtc()
    {
        const QDateTime moment(QDate(2018, 5, 4), QTime(1, 30, 7), Qt::UTC);
        QCOMPARE(ZyNote::dateToISOString(moment), QString("2018-05-04T09:30:07+08:00"));
        // A local time keeps its clock reading and gains the offset; the one-digit month, day,
        // hour, minute and second values are padded with zeros.
        QCOMPARE(ZyNote::dateToISOString(QDateTime(QDate(2018, 1, 2), QTime(3, 4, 5), Qt::LocalTime)),
                 QString("2018-01-02T03:04:05+08:00"));
    }

    void displayTexts()
    {
        const QDateTime date(QDate(2018, 5, 4), QTime(21, 5, 7));
        QCOMPARE(ZyNote::dateToString(date), QString("May 4, 2018, 9:05 PM"));
        QCOMPARE(ZyNote::dateToDayString(date), QString("May 4, 2018"));
        QCOMPARE(ZyNote::dateToTimeString(date), QString("9:05 PM"));
        // The display text carries no seconds, so 21:05:07 comes back as 21:05:00. Going through
        // it loses precision, unlike the ISO form.
        QCOMPARE(ZyNote::stringToDate("May 4, 2018, 9:05 PM"),
                 std::optional(QDateTime(QDate(2018, 5, 4), QTime(21, 5))));
        // The two text forms are kept apart: the display parser refuses an ISO stamp, just as
        // isoTexts() expects the ISO parser to refuse a display text.
        QCOMPARE(ZyNote::stringToDate("2018-05-04T09:30:07+08:00"), std::nullopt);
        QCOMPARE(ZyNote::stringToDate(""), std::nullopt);

        // Other locales read back what they write.
        QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
        // Both directions use the default locale at the time of the call. A text written under one
        // locale should be read back under the same one, as is done here.
        const QString german = ZyNote::dateToString(date);
        QVERIFY(german.contains("2018"));
        QCOMPARE(ZyNote::stringToDate(german), std::optional(QDateTime(QDate(2018, 5, 4), QTime(21, 5))));
    }
};

// The class uses Q_OBJECT inside a .cpp file, so its moc output is included at the very end, after
// the complete class definition it refers to.
TAVLO_TEST_MAIN(TestNoteStore)
#include "tst_notestore.moc"
