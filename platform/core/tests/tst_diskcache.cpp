/*
 * Tests DiskCache against real folders: values of each kind are stored, read back through the same
 * or a second cache object, removed and cleared. It also looks beneath the interface at file
 * names, permission bits and leftover files, and it damages an entry by hand. Most tests work in a
 * new folder under one temporary directory; the one for named caches uses the XDG cache folder
 * instead. The last test runs writers and readers together to show that no half-written value is
 * ever returned.
 */
#include "TestSupport.h"
#include "core/AppInfo.h"
#include "core/DiskCache.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/stat.h>

#include <atomic>
#include <thread>
#include <vector>

using core::DiskCache;

namespace {

// Gives -1 when the file cannot be examined, which matches no expected mode. The mask drops the
// file type bits, so a regular file with mode 0100600 gives 0600.
int posixMode(const QString &path)
{
    struct stat st {};
    if (::stat(QFile::encodeName(path).constData(), &st) != 0)
        return -1;
    return int(st.st_mode & 07777);
}

QImage sampleImage()
{
    // Width and height differ, and the alpha runs from 128 to 134, so swapped axes or lost
    // transparency would show in the comparison.
    QImage image(7, 5, QImage::Format_ARGB32);
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            image.setPixel(x, y, qRgba(x * 30, y * 40, 200, 128 + x));
    return image;
}

} // namespace

class TestDiskCache : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_dir;
    int m_counter = 0;
    // Gives only a path, c1, c2 and so on, without creating the folder; the counter keeps tests
    // from seeing each other's entries.
    QString freshFolder() { return m_dir.filePath(QStringLiteral("c%1").arg(++m_counter)); }

private slots:
    void kindsRoundTripAndStayApart()
    {
        DiskCache cache(freshFolder());
        const QString text = QStringLiteral("Grüße, \"token\"\n");
        // The length is passed explicitly because the data starts with a zero byte, where a C
        // string would end: three escaped bytes and four letters make 7.
        const QByteArray bytes("\x00\x01\xfftail", 7);
        QVERIFY(cache.setString(QStringLiteral("text"), text));
        QVERIFY(cache.setData(QStringLiteral("bytes"), bytes));
        QVERIFY(cache.setImage(QStringLiteral("image"), sampleImage()));

        // A second cache object on the same folder sees what the first stored.
        DiskCache again(cache.folderPath());
        QCOMPARE(again.string(QStringLiteral("text")), std::optional<QString>(text));
        QCOMPARE(again.data(QStringLiteral("bytes")), std::optional<QByteArray>(bytes));
        // The decoded image may have another pixel format, so it is converted before the pixels
        // are compared.
        QCOMPARE(again.image(QStringLiteral("image")).convertToFormat(QImage::Format_ARGB32),
                 sampleImage());

        // A reader of one kind ignores an entry of another.
        QVERIFY(!again.data(QStringLiteral("text")));
        QVERIFY(again.image(QStringLiteral("text")).isNull());
        QVERIFY(!again.string(QStringLiteral("bytes")));
        QVERIFY(!again.string(QStringLiteral("image")));
        // Image entries are the exception to the separation of kinds: they can also be read as
        // bytes, and those are the encoded PNG.
        const auto png = again.data(QStringLiteral("image"));
        QVERIFY(png && png->startsWith("\x89PNG"));
        // Bytes that hold an image decode as one.
        QVERIFY(again.setData(QStringLiteral("png"), *png));
        QCOMPARE(again.image(QStringLiteral("png")).size(), QSize(7, 5));

        // A null image is refused, and the refusal must not leave an entry behind.
        QVERIFY(!cache.setImage(QStringLiteral("null"), QImage()));
        QVERIFY(!cache.contains(QStringLiteral("null")));
        QVERIFY(!cache.string(QStringLiteral("missing")));
        QVERIFY(cache.image(QStringLiteral("missing")).isNull());

        // Empty values are values, not absence.
        QVERIFY(cache.setString(QStringLiteral("empty"), QString()));
        // The expected value is an optional that holds an empty string, which differs from the
        // empty optional a missing key gives.
        QCOMPARE(cache.string(QStringLiteral("empty")), std::optional<QString>(QString()));
        QVERIFY(cache.setData(QStringLiteral("emptyBytes"), QByteArray()));
        QCOMPARE(cache.data(QStringLiteral("emptyBytes")), std::optional<QByteArray>(QByteArray()));
    }

    void filesArePrivateAndNamedByHash()
    {
        // Neither the parent nor the nested folder exists yet, so the cache has to create both
        // levels.
        const QString folder = freshFolder() + QStringLiteral("/nested");
        DiskCache cache(folder);
        // Used directly as a path, this key would climb out of the folder. Its SHA-256 name is 64
        // hex digits with no slash, so the file stays inside.
        const QString key = QStringLiteral("../../escape/attempt");
        QVERIFY(cache.setString(key, QStringLiteral("v")));
        const QString expectedName = QString::fromLatin1(
            QCryptographicHash::hash(key.toUtf8(), QCryptographicHash::Sha256).toHex());
        // Hidden files are listed too, so a leftover temporary file would also break the match
        // with the single expected name.
        const QStringList files = QDir(folder).entryList(QDir::Files | QDir::Hidden);
        QCOMPARE(files, QStringList{expectedName});
        QCOMPARE(posixMode(folder), 0700);
        QCOMPARE(posixMode(folder + QLatin1Char('/') + expectedName), 0600);

        // An overwrite keeps the file private (QSaveFile keeps the old file's mode).
        QVERIFY(cache.setString(key, QStringLiteral("w")));
        QCOMPARE(posixMode(folder + QLatin1Char('/') + expectedName), 0600);
    }

    void removeContainsAndClear()
    {
        const QString folder = freshFolder();
        DiskCache cache(folder);
        for (int i = 0; i < 5; ++i)
            QVERIFY(cache.setString(QStringLiteral("k%1").arg(i), QString::number(i)));
        QVERIFY(cache.contains(QStringLiteral("k3")));
        QVERIFY(cache.remove(QStringLiteral("k3")));
        QVERIFY(!cache.contains(QStringLiteral("k3")));
        // The second removal returns false because there is nothing left to delete.
        QVERIFY(!cache.remove(QStringLiteral("k3")));

        // A file the cache did not create, with a name that is not a hash, put there to see
        // whether clear() spares it.
        QFile foreign(folder + QStringLiteral("/notes.txt"));
        QVERIFY(foreign.open(QIODevice::WriteOnly));
        foreign.close();
        cache.clear();
        for (int i = 0; i < 5; ++i)
            QVERIFY(!cache.contains(QStringLiteral("k%1").arg(i)));
        QVERIFY(foreign.exists()); // only the cache's own entries go
        // The cache must stay usable after clear().
        QVERIFY(cache.setString(QStringLiteral("after"), QStringLiteral("clear")));
        QCOMPARE(cache.string(QStringLiteral("after")), std::optional<QString>(QStringLiteral("clear")));
    }

    void foreignOrDamagedFilesAreNotEntries()
    {
        const QString folder = freshFolder();
        DiskCache cache(folder);
        QVERIFY(cache.setString(QStringLiteral("k"), QStringLiteral("v")));
        // The name is worked out just as the cache does it, so the write below hits the entry of
        // "k" itself.
        const QString name = QString::fromLatin1(
            QCryptographicHash::hash("k", QCryptographicHash::Sha256).toHex());
        QFile file(folder + QLatin1Char('/') + name);
        // The whole entry is replaced by two bytes; both readers must then report it as missing
        // rather than return a fragment.
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write("TV");
        file.close();
        QVERIFY(!cache.string(QStringLiteral("k")));
        QVERIFY(!cache.data(QStringLiteral("k")));
    }

    void namedInstances()
    {
        const QString root = QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation)
            + QStringLiteral("/tavlo-summit");
        // Confirms that the named caches live in the private folder of the test run before
        // anything is written to them.
        QVERIFY(root.startsWith(qEnvironmentVariable("XDG_CACHE_HOME")));
        const QString app = core::AppInfo::bundleIdentifier();
        // Compares addresses: asking twice for one name must give the same object, not two caches
        // on one folder.
        QCOMPARE(&DiskCache::named(app), &DiskCache::named(app));
        QCOMPARE(&DiskCache::defaultCache(), &DiskCache::defaultCache());
        QVERIFY(&DiskCache::defaultCache() != &DiskCache::named(app));
        QCOMPARE(DiskCache::named(app).folderPath(), root + QLatin1Char('/') + app);
        QVERIFY(DiskCache::defaultCache().folderPath().startsWith(root + QLatin1Char('/')));

        // Keys of the same name in two caches are two entries.
        QVERIFY(DiskCache::named(app).setString(QStringLiteral("shared"), QStringLiteral("app")));
        QVERIFY(DiskCache::defaultCache().setString(QStringLiteral("shared"), QStringLiteral("default")));
        QCOMPARE(DiskCache::named(app).string(QStringLiteral("shared")), std::optional<QString>(QStringLiteral("app")));

        // A name never leaves the cache root.
        for (const QString &name : {QStringLiteral("../outside"), QStringLiteral(".."),
                                    QStringLiteral("/etc"), QString()}) {
            const QString folder = DiskCache::named(name).folderPath();
            // The prefix alone would also accept a deeper folder or a path with ".." in it. The
            // parent must be the root itself, so each name ends up as exactly one folder directly
            // below it.
            QVERIFY2(folder.startsWith(root + QLatin1Char('/')) && folder != root
                         && QFileInfo(folder).absolutePath() == root,
                     qPrintable(folder));
        }
    }

    void concurrentWritersAndReaders()
    {
        DiskCache cache(freshFolder());
        constexpr int kWriters = 4;
        constexpr int kRounds = 40;
        constexpr int kSize = 128 * 1024;
        std::atomic<bool> stop{false};
        std::atomic<int> torn{0}, reads{0};

        // Stored before any thread starts, so a reader that finds no value has seen a real gap and
        // may count it as torn.
        QVERIFY(cache.setData(QStringLiteral("hot"), QByteArray(kSize, 'a')));
        std::vector<std::thread> threads;
        for (int w = 0; w < kWriters; ++w) {
            threads.emplace_back([&, w] {
                for (int r = 0; r < kRounds; ++r) {
                    // Every payload is one byte repeated: a torn read shows as a mix.
                    cache.setData(QStringLiteral("hot"), QByteArray(kSize, char('a' + w)));
                    cache.setString(QStringLiteral("w%1-r%2").arg(w).arg(r), QString::number(r));
                }
            });
        }
        for (int rd = 0; rd < 3; ++rd) {
            threads.emplace_back([&] {
                while (!stop) {
                    const auto v = cache.data(QStringLiteral("hot"));
                    ++reads;
                    // The order matters: at(0) is reached only once a value is present and has the
                    // full 131072 bytes. All of them must equal the first byte.
                    if (!v || v->size() != kSize || v->count(v->at(0)) != kSize)
                        ++torn;
                }
            });
        }
        // Threads 0 to 3 are the writers, in the order they were added, and 4 to 6 the readers.
        // The readers loop until stop is set, so joining one of them before that would wait
        // forever.
        for (int w = 0; w < kWriters; ++w)
            threads[w].join();
        stop = true;
        for (size_t i = kWriters; i < threads.size(); ++i)
            threads[i].join();

        // Without at least one read, a torn count of zero would prove nothing.
        QVERIFY(reads > 0);
        QCOMPARE(torn.load(), 0);
        // Each round wrote a key of its own, 4 * 40 = 160 in all. With the "hot" entry that makes
        // 161 files, and any further file would be a leftover.
        for (int w = 0; w < kWriters; ++w)
            for (int r = 0; r < kRounds; ++r)
                QCOMPARE(cache.string(QStringLiteral("w%1-r%2").arg(w).arg(r)),
                         std::optional<QString>(QString::number(r)));
        // No temporary files are left behind.
        QCOMPARE(QDir(cache.folderPath()).entryList(QDir::Files | QDir::Hidden).size(),
                 1 + kWriters * kRounds);
    }
};

TAVLO_TEST_MAIN(TestDiskCache)
#include "tst_diskcache.moc"
