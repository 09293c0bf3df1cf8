/*
 * Checks a settings store that keeps saved values over registered fallbacks, reports changes to
 * observers and writes itself to a JSON file. Most tests open a store on a new path, change it,
 * and then open a second store on the same path to see what really reached the disk. The first
 * store must have been synchronized or destroyed before that, because saving otherwise happens in
 * the background. Observers run inside the changing call, so their captured locals can be read as
 * soon as that call, or the thread that made it, has ended.
 */
#include "TestSupport.h"
#include "core/UserDefaults.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

#include <sys/stat.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <thread>
#include <vector>

using core::UserDefaults;

namespace {

// One observer call as it was received. An invalid QVariant on either side means that the key had
// no value.
struct Change
{
    QVariant oldValue;
    QVariant newValue;
};

// Same type and value, deeply (QVariant's own == converts between numeric types).
bool identical(const QVariant &a, const QVariant &b)
{
    // An invalid value stands for "absent" and must not match a valid one, not even false or 0.
    if (a.isValid() != b.isValid())
        return false;
    if (!a.isValid())
        return true;
    // The type is checked before the value, so qint64 1 and double 1.0 are different here, while
    // QVariant's own comparison would call them equal.
    if (a.typeId() != b.typeId())
        return false;
    if (a.typeId() == QMetaType::QVariantList) {
        const QVariantList x = a.toList(), y = b.toList();
        if (x.size() != y.size())
            return false;
        for (qsizetype i = 0; i < x.size(); ++i)
            if (!identical(x[i], y[i]))
                return false;
        return true;
    }
    if (a.typeId() == QMetaType::QVariantMap) {
        const QVariantMap x = a.toMap(), y = b.toMap();
        // QVariantMap keeps its keys sorted, so equal key lists mean the same keys, and the lookup
        // in the loop cannot miss.
        if (x.keys() != y.keys())
            return false;
        for (auto it = x.constBegin(); it != x.constEnd(); ++it)
            if (!identical(it.value(), y.value(it.key())))
                return false;
        return true;
    }
    // NaN is not equal to itself, so == would reject a correct round trip. Both types are the same
    // by now, so b is a double too.
    if (a.typeId() == QMetaType::Double && std::isnan(a.toDouble()))
        return std::isnan(b.toDouble());
    return a == b;
}

// Returns the permission bits without the file type, or -1 when the file cannot be examined, which
// equals no real mode.
int posixMode(const QString &path)
{
    struct stat st {};
    if (::stat(QFile::encodeName(path).constData(), &st) != 0)
        return -1;
    return int(st.st_mode & 07777);
}

// Gives an empty array when the file cannot be opened, so callers can poll for a file that does
// not exist yet.
QByteArray readFile(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

} // namespace

class TestUserDefaults : public QObject
{
    Q_OBJECT

private:
    // Deletes its folder with all stores in it when the test object is destroyed.
    QTemporaryDir m_dir;
    // Raised before each use, so the first path is d1/defaults.json and no two tests share a file.
    int m_fileCounter = 0;
    // Only the path is made here, not the dN folder. A store has to create it when saving, and a
    // test that writes the file by itself must create it first. Being outside the slots section,
    // this function is not run as a test.
    QString freshPath() { return m_dir.filePath(QStringLiteral("d%1/defaults.json").arg(++m_fileCounter)); }

private slots:
    void standardLivesInPrivateConfigFolder()
    {
        const QString expected =
            QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation)
            + QStringLiteral("/tavlo-summit/defaults.json");
        QCOMPARE(UserDefaults::standard().filePath(), expected);
        QVERIFY(expected.startsWith(testsupport::homeDir())
                || expected.startsWith(qEnvironmentVariable("XDG_CONFIG_HOME")));
        // standard() returns the same object each time, so all users share one set of values and
        // observers.
        QCOMPARE(&UserDefaults::standard(), &UserDefaults::standard());
    }

    // Each row sets up key "k", applies one action and states what an observer sees. What counts
    // is the effective value: the stored one if present, otherwise the registered one. An observer
    // is called only when that value changes in type or content, while storedAfter tells whether
    // the key is stored afterwards.
    void observerSemantics_data()
    {
        QTest::addColumn<QVariantMap>("registered");
        QTest::addColumn<QVariantMap>("stored");
        QTest::addColumn<QString>("action"); // set, remove, register
        QTest::addColumn<QVariant>("value");
        QTest::addColumn<bool>("fires");
        QTest::addColumn<QVariant>("expectedOld");
        QTest::addColumn<QVariant>("expectedNew");
        QTest::addColumn<bool>("storedAfter");

        const QVariant none;
        const QVariantMap empty;
        // Makes a map with the single key "k". The value is a qint64 because that is the form in
        // which the store keeps integers.
        auto m = [](qint64 v) { return QVariantMap{{QStringLiteral("k"), QVariant(v)}}; };
        const QVariant i1(qint64(1)), i2(qint64(2)), i3(qint64(3)), i5(qint64(5));

        QTest::newRow("set over registered") << m(1) << empty << "set" << i2 << true << i1 << i2 << true;
        // The effective value stays 1, so no call is made, but the value is now stored and would
        // survive a later registration.
        QTest::newRow("set equal to registered") << m(1) << empty << "set" << i1 << false << none << none << true;
        QTest::newRow("set same as stored") << empty << m(2) << "set" << i2 << false << none << none << true;
        QTest::newRow("set over absent") << empty << empty << "set" << i3 << true << none << i3 << true;
        // Absent and false are different states, so going from one to the other is a change, even
        // though boolForKey() answers false for both.
        QTest::newRow("set false over absent") << empty << empty << "set" << QVariant(false) << true << none << QVariant(false) << true;
        // The number is the same, but the type changes from integer to double, and that counts as
        // a change.
        QTest::newRow("set double over equal integer") << empty << m(1) << "set" << QVariant(1.0) << true << i1 << QVariant(1.0) << true;
        // An int is widened to qint64 before the comparison, so here neither type nor value
        // changes.
        QTest::newRow("set int (narrow) over same qint64") << empty << m(2) << "set" << QVariant(int(2)) << false << none << none << true;
        // Removing the stored 2 uncovers the registered 1, so the observer sees 2 to 1 and not 2
        // to nothing.
        QTest::newRow("remove falls back to registered") << m(1) << m(2) << "remove" << none << true << i2 << i1 << false;
        QTest::newRow("remove stored equal to registered") << m(1) << m(1) << "remove" << none << false << none << none << false;
        QTest::newRow("remove without registration") << empty << m(2) << "remove" << none << true << i2 << none << false;
        QTest::newRow("remove absent") << m(1) << empty << "remove" << none << false << none << none << false;
        // Setting an invalid value does the same as removing the key, with the same fallback to
        // the registered 1.
        QTest::newRow("set invalid removes") << m(1) << m(2) << "set" << none << true << i2 << i1 << false;
        QTest::newRow("register over nothing") << empty << empty << "register" << i3 << true << none << i3 << false;
        // Registering the key again replaces the earlier fallback. Nothing is stored, so the
        // effective value goes from 1 to 5.
        QTest::newRow("re-registration wins") << m(1) << empty << "register" << i5 << true << i1 << i5 << false;
        QTest::newRow("re-registration same value") << m(1) << empty << "register" << i1 << false << none << none << false;
        // The stored 2 hides the new fallback of 3, so the effective value does not change and
        // nobody is called.
        QTest::newRow("register under stored value") << empty << m(2) << "register" << i3 << false << none << none << true;
    }

    void observerSemantics()
    {
        QFETCH(QVariantMap, registered);
        QFETCH(QVariantMap, stored);
        QFETCH(QString, action);
        QFETCH(QVariant, value);
        QFETCH(bool, fires);
        QFETCH(QVariant, expectedOld);
        QFETCH(QVariant, expectedNew);
        QFETCH(bool, storedAfter);

        UserDefaults defaults(freshPath());
        // Registered and stored values are put in place before the observers are added, so the
        // setup itself records no changes.
        defaults.registerDefaults(registered);
        for (auto it = stored.constBegin(); it != stored.constEnd(); ++it)
            defaults.setObject(it.key(), it.value());

        QList<Change> changes, otherChanges;
        defaults.observe(QStringLiteral("k"), [&](const QVariant &o, const QVariant &n) {
            changes.append({o, n});
        });
        // A second observer on a key that no row touches shows that calls go only to observers of
        // the changed key.
        defaults.observe(QStringLiteral("other"), [&](const QVariant &o, const QVariant &n) {
            otherChanges.append({o, n});
        });

        if (action == QLatin1String("set"))
            defaults.setObject(QStringLiteral("k"), value);
        else if (action == QLatin1String("remove"))
            defaults.removeObject(QStringLiteral("k"));
        else
            defaults.registerDefaults({{QStringLiteral("k"), value}});

        QCOMPARE(changes.size(), fires ? 1 : 0);
        if (fires) {
            QVERIFY2(identical(changes[0].oldValue, expectedOld),
                     qPrintable(changes[0].oldValue.toString()));
            QVERIFY2(identical(changes[0].newValue, expectedNew),
                     qPrintable(changes[0].newValue.toString()));
            // What the observer was told has to agree with what a reader gets afterwards. After a
            // removal without a fallback, both are invalid.
            QVERIFY(identical(defaults.objectForKey(QStringLiteral("k")), expectedNew));
        }
        // hasStoredValue() ignores registered values, which tells "stored" apart from "has an
        // effective value".
        QCOMPARE(defaults.hasStoredValue(QStringLiteral("k")), storedAfter);
        QVERIFY(otherChanges.isEmpty());
    }

    void absentIsApartFromFalse()
    {
        UserDefaults defaults(freshPath());
        QVERIFY(!defaults.contains(QStringLiteral("flag")));
        QVERIFY(!defaults.objectForKey(QStringLiteral("flag")).isValid());
        QCOMPARE(defaults.boolForKey(QStringLiteral("flag")), false);
        defaults.setBool(QStringLiteral("flag"), false);
        QVERIFY(defaults.contains(QStringLiteral("flag")));
        QCOMPARE(defaults.objectForKey(QStringLiteral("flag")).typeId(), int(QMetaType::Bool));
        // The next store reads the same file while this one is still alive, so the change has to
        // be on disk first.
        QVERIFY(defaults.synchronize());

        UserDefaults reloaded(defaults.filePath());
        QVERIFY(reloaded.contains(QStringLiteral("flag")));
        QCOMPARE(reloaded.objectForKey(QStringLiteral("flag")), QVariant(false));
        reloaded.removeObject(QStringLiteral("flag"));
        QVERIFY(!reloaded.contains(QStringLiteral("flag")));
    }

    void typedReaders_data()
    {
        QTest::addColumn<QVariant>("value");
        QTest::addColumn<bool>("asBool");
        QTest::addColumn<qint64>("asInteger");
        QTest::addColumn<double>("asDouble");
        QTest::addColumn<QString>("asString");

        // Setting an invalid value leaves the key absent, so this row shows the answer of each
        // reader when there is nothing to read.
        QTest::newRow("absent") << QVariant() << false << qint64(0) << 0.0 << QString();
        // A bool reads as the text "1" and not as "true".
        QTest::newRow("true") << QVariant(true) << true << qint64(1) << 1.0 << "1";
        QTest::newRow("integer") << QVariant(qint64(42)) << true << qint64(42) << 42.0 << "42";
        QTest::newRow("zero") << QVariant(qint64(0)) << false << qint64(0) << 0.0 << "0";
        // The integer reader cuts off the fraction: 2.75 gives 2, while any nonzero number reads
        // as true.
        QTest::newRow("double") << QVariant(2.75) << true << qint64(2) << 2.75 << "2.75";
        // Words such as YES count as true for the bool reader, but are no number, so the numeric
        // readers give 0.
        QTest::newRow("string YES") << QVariant("YES") << true << qint64(0) << 0.0 << "YES";
        // The numeric readers skip the blanks around the digits, while the string reader returns
        // the text untouched.
        QTest::newRow("string number") << QVariant(" 17 ") << true << qint64(17) << 17.0 << " 17 ";
        QTest::newRow("string no") << QVariant("no") << false << qint64(0) << 0.0 << "no";
        // Bytes are not converted, even when they look like the digit 1, so each scalar reader
        // gives its empty answer.
        QTest::newRow("bytes") << QVariant(QByteArray("1")) << false << qint64(0) << 0.0 << QString();
    }

    void typedReaders()
    {
        QFETCH(QVariant, value);
        UserDefaults defaults(freshPath());
        defaults.setObject(QStringLiteral("v"), value);
        QTEST(defaults.boolForKey(QStringLiteral("v")), "asBool");
        QTEST(defaults.integerForKey(QStringLiteral("v")), "asInteger");
        QTEST(defaults.doubleForKey(QStringLiteral("v")), "asDouble");
        QTEST(defaults.stringForKey(QStringLiteral("v")), "asString");
        // Readers of the container types answer only for their own type.
        QVERIFY(defaults.arrayForKey(QStringLiteral("v")).isEmpty());
        QVERIFY(defaults.dictionaryForKey(QStringLiteral("v")).isEmpty());
        QVERIFY(!defaults.dateForKey(QStringLiteral("v")).isValid());
    }

    // Each supported type goes through the file and has to come back with the same type and value.
    // JSON has no types for bytes or dates and only one for numbers, so such a trip can easily
    // lose the difference.
    void typesSurviveTheFile()
    {
        // The time ends in 123 milliseconds, so a format that keeps whole seconds only would fail.
        const QDateTime when = QDateTime::fromMSecsSinceEpoch(1700000000123, Qt::UTC);
        QByteArray binary;
        // All 256 byte values are used, including zero and sequences that are not valid UTF-8, so
        // the bytes cannot be saved as plain text unnoticed.
        for (int i = 0; i < 256; ++i)
            binary.append(char(i));
        // The key "$type" is also the tag that the file uses for special values, so an ordinary
        // dictionary containing it must not be mistaken for a tagged one. The list also holds an
        // invalid QVariant, which has to keep its place.
        const QVariantMap nested{
            {QStringLiteral("int"), qint64(7)},
            {QStringLiteral("double"), 7.0},
            {QStringLiteral("$type"), QStringLiteral("looks like a tag")},
            {QStringLiteral("list"), QVariantList{qint64(1), 1.5, QStringLiteral("x"), binary, when, QVariant()}},
            {QStringLiteral("empty"), QVariantMap()},
        };
        // The extreme integers do not survive a detour through double, which is exact only up to 2
        // to the power of 53. The whole double 2.0 must not come back as an integer, and infinity
        // and NaN have no JSON number at all.
        const QVariantMap values{
            {QStringLiteral("bool"), true},
            {QStringLiteral("false"), false},
            {QStringLiteral("integer"), qint64(-12)},
            {QStringLiteral("bigInteger"), std::numeric_limits<qint64>::max()},
            {QStringLiteral("smallInteger"), std::numeric_limits<qint64>::min()},
            {QStringLiteral("wholeDouble"), 2.0},
            {QStringLiteral("double"), 0.1},
            {QStringLiteral("tinyDouble"), 5e-324},
            {QStringLiteral("infinity"), std::numeric_limits<double>::infinity()},
            {QStringLiteral("nan"), std::numeric_limits<double>::quiet_NaN()},
            {QStringLiteral("string"), QStringLiteral("zwölf \"quoted\" {json}")},
            {QStringLiteral("emptyString"), QString(QLatin1String(""))},
            {QStringLiteral("numericString"), QStringLiteral("12")},
            {QStringLiteral("bytes"), binary},
            {QStringLiteral("emptyBytes"), QByteArray()},
            {QStringLiteral("date"), when},
            {QStringLiteral("array"), QVariantList{qint64(1), QVariantList{true, 3.5}}},
            {QStringLiteral("dictionary"), nested},
        };

        const QString path = freshPath();
        {
            UserDefaults defaults(path);
            defaults.registerDefaults({{QStringLiteral("registeredOnly"), qint64(99)}});
            for (auto it = values.constBegin(); it != values.constEnd(); ++it)
                defaults.setObject(it.key(), it.value());
            QVERIFY(defaults.synchronize());
            // Checked in memory first, so a value changed by setObject() is told apart from one
            // damaged by saving or loading.
            for (auto it = values.constBegin(); it != values.constEnd(); ++it)
                QVERIFY2(identical(defaults.objectForKey(it.key()), it.value()), qPrintable(it.key()));
        }

        const QJsonObject onDisk = QJsonDocument::fromJson(readFile(path)).object();
        // A file that could not be read or parsed gives an empty object, and the next check would
        // then pass without showing anything.
        QVERIFY(!onDisk.isEmpty());
        QVERIFY2(!onDisk.contains(QStringLiteral("registeredOnly")), "registered values are never saved");

        UserDefaults reloaded(path);
        for (auto it = values.constBegin(); it != values.constEnd(); ++it)
            QVERIFY2(identical(reloaded.objectForKey(it.key()), it.value()),
                     qPrintable(it.key() + QLatin1String(": ")
                                + reloaded.objectForKey(it.key()).typeName()));
        QVERIFY(!reloaded.contains(QStringLiteral("registeredOnly")));
        QCOMPARE(reloaded.dateForKey(QStringLiteral("date")), when);
        QCOMPARE(reloaded.dataForKey(QStringLiteral("bytes")), binary);
        QCOMPARE(reloaded.integerForKey(QStringLiteral("bigInteger")),
                 std::numeric_limits<qint64>::max());
    }

    // Values of related types are converted when they are set: int to qint64, float to double,
    // string lists to variant lists and hashes to maps.
    void otherTypesAreStoredInTheirNormalForm()
    {
        UserDefaults defaults(freshPath());
        defaults.setObject(QStringLiteral("int"), int(5));
        defaults.setObject(QStringLiteral("float"), 1.5f);
        defaults.setObject(QStringLiteral("list"), QStringList{QStringLiteral("a"), QStringLiteral("b")});
        defaults.setObject(QStringLiteral("hash"), QVariantHash{{QStringLiteral("x"), 1}});
        QCOMPARE(defaults.objectForKey(QStringLiteral("int")).typeId(), int(QMetaType::LongLong));
        QCOMPARE(defaults.objectForKey(QStringLiteral("float")).typeId(), int(QMetaType::Double));
        QCOMPARE(defaults.arrayForKey(QStringLiteral("list")),
                 (QVariantList{QStringLiteral("a"), QStringLiteral("b")}));
        // The conversion reaches into containers as well: the int inside the hash comes back as a
        // qint64.
        QCOMPARE(defaults.dictionaryForKey(QStringLiteral("hash")).value(QStringLiteral("x")).typeId(),
                 int(QMetaType::LongLong));

        // A type the file cannot hold is refused, and the previous value stays.
        defaults.setObject(QStringLiteral("int"), QVariant::fromValue(QPoint(1, 2)));
        // The refused QPoint neither clears the key nor replaces its value, so the 5 set at the
        // start is still there.
        QCOMPARE(defaults.integerForKey(QStringLiteral("int")), qint64(5));
    }

    void changesAreWrittenPromptlyAndPrivately()
    {
        const QString path = freshPath();
        UserDefaults defaults(path);
        defaults.setString(QStringLiteral("name"), QStringLiteral("first"));
        // No synchronize(): the writer saves the change on its own.
        QTRY_VERIFY_WITH_TIMEOUT(readFile(path).contains("first"), 5000);
        // Only the owner may read or write the file. The loop above has seen the content, so the
        // file exists by now and the mode is not -1.
        QCOMPARE(posixMode(path), 0600);

        // A second change after the first save shows that the background writer keeps working and
        // does not stop after one file.
        defaults.setString(QStringLiteral("name"), QStringLiteral("second"));
        QTRY_VERIFY_WITH_TIMEOUT(readFile(path).contains("second"), 5000);
    }

    // Nothing here calls synchronize(), so the end of the inner scope alone has to bring the 100
    // values to disk before the second store reads them.
    void destructorWritesPendingChanges()
    {
        const QString path = freshPath();
        {
            UserDefaults defaults(path);
            for (int i = 0; i < 100; ++i)
                defaults.setInteger(QStringLiteral("n%1").arg(i), i);
        }
        UserDefaults reloaded(path);
        for (int i = 0; i < 100; ++i)
            QCOMPARE(reloaded.integerForKey(QStringLiteral("n%1").arg(i)), qint64(i));
    }

    // Eight threads write separate keys to one store, read each other's keys and remove some of
    // their own. In the end each key must hold its final number, both in the observer counts and
    // in the file.
    void concurrentWriters()
    {
        const QString path = freshPath();
        constexpr int kThreads = 8;
        constexpr int kKeys = 250;
        std::atomic<int> observed{0};
        {
            UserDefaults defaults(path);
            // This fallback lies under a key that is also stored. The reload must show the stored
            // 0 and not -1.
            defaults.registerDefaults({{QStringLiteral("t0-k0"), qint64(-1)}});
            // Observes the last key of each thread, number 249. The removals below hit only keys
            // ending in 1, so this key changes exactly twice.
            for (int t = 0; t < kThreads; ++t)
                defaults.observe(QStringLiteral("t%1-k%2").arg(t).arg(kKeys - 1),
                                 [&observed](const QVariant &, const QVariant &) { ++observed; });
            std::vector<std::thread> threads;
            for (int t = 0; t < kThreads; ++t) {
                threads.emplace_back([&defaults, t] {
                    for (int k = 0; k < kKeys; ++k) {
                        const QString key = QStringLiteral("t%1-k%2").arg(t).arg(k);
                        // First a text, then a number: a lost or reordered write would leave
                        // "draft" behind, which the type check after the reload detects.
                        defaults.setString(key, QStringLiteral("draft"));
                        // With fewer than 1000 keys per thread the numbers are unique: thread 3
                        // writes 3017 for key 17, so a value under a wrong key is noticed.
                        defaults.setInteger(key, t * 1000 + k);
                        // Removes the key that this thread writes in its next round: k = 10
                        // removes number 11. The removal comes before the write, so the final
                        // values are not affected.
                        if (k % 10 == 0)
                            defaults.removeObject(QStringLiteral("t%1-k%2").arg(t).arg(k + 1));
                        // Readers run beside the writers.
                        (void)defaults.objectForKey(QStringLiteral("t%1-k%2").arg((t + 1) % kThreads).arg(k));
                    }
                });
            }
            for (auto &th : threads)
                th.join();
            // Observers run inside the changing call, so after the joins no call is outstanding
            // and the count has to be exactly 16.
            QCOMPARE(observed.load(), kThreads * 2); // draft, then the number
            QVERIFY(defaults.synchronize());
        }
        UserDefaults reloaded(path);
        for (int t = 0; t < kThreads; ++t) {
            for (int k = 0; k < kKeys; ++k) {
                const QString key = QStringLiteral("t%1-k%2").arg(t).arg(k);
                const QVariant v = reloaded.objectForKey(key);
                // An absent key would give an invalid type here, so lost keys fail as well, not
                // only leftover drafts.
                QCOMPARE(v.typeId(), int(QMetaType::LongLong));
                QCOMPARE(v.toLongLong(), qint64(t * 1000 + k));
            }
        }
    }

    void observersRunOnTheChangingThreadAndMayReadBack()
    {
        UserDefaults defaults(freshPath());
        // A plain variable is enough, because the main thread reads it only after join().
        Qt::HANDLE observerThread = nullptr;
        QVariant readBack;
        const auto token = defaults.observe(QStringLiteral("k"), [&](const QVariant &, const QVariant &) {
            observerThread = QThread::currentThreadId();
            // The new value is already in place when the observer runs, so reading gives 3. The
            // store must not hold its lock during the call, or this read would block.
            readBack = defaults.objectForKey(QStringLiteral("k")); // no deadlock
        });
        Qt::HANDLE writerThread = nullptr;
        std::thread writer([&] {
            writerThread = QThread::currentThreadId();
            defaults.setInteger(QStringLiteral("k"), 3);
        });
        writer.join();
        QCOMPARE(observerThread, writerThread);
        QCOMPARE(readBack, QVariant(qint64(3)));

        defaults.removeObserver(token);
        // Cleared first, so that a call after the removal would show as a handle that is no longer
        // null.
        observerThread = nullptr;
        defaults.setInteger(QStringLiteral("k"), 4);
        QCOMPARE(observerThread, nullptr);
    }

    void observersInOrderAndRemovableFromTheirOwnCall()
    {
        UserDefaults defaults(freshPath());
        QStringList calls;
        // Declared before observe() and captured by reference, because the handler needs the token
        // that observe() has yet to return.
        UserDefaults::ObserverToken first = 0;
        first = defaults.observe(QStringLiteral("k"), [&](const QVariant &, const QVariant &n) {
            calls << QStringLiteral("first:%1").arg(n.toLongLong());
            defaults.removeObserver(first); // only once
        });
        defaults.observe(QStringLiteral("k"), [&](const QVariant &, const QVariant &n) {
            calls << QStringLiteral("second:%1").arg(n.toLongLong());
            // The condition ends the recursion: the inner change to 2 calls this handler again,
            // where n is 2 and nothing more is set.
            if (n.toLongLong() == 1)
                defaults.setInteger(QStringLiteral("k"), 2); // a change from inside a call
        });
        defaults.setInteger(QStringLiteral("k"), 1);
        // Setting 1 calls both observers in order, and the first one removes itself. The nested
        // change to 2 therefore reaches only the second, which leaves three entries.
        QCOMPARE(calls, (QStringList{QStringLiteral("first:1"), QStringLiteral("second:1"),
                                     QStringLiteral("second:2")}));
        QCOMPARE(defaults.integerForKey(QStringLiteral("k")), qint64(2));
        // An empty observer is not registered, and the token 0 tells the caller so.
        QVERIFY(defaults.observe(QStringLiteral("k"), UserDefaults::Observer()) == 0);
    }

    void unreadableFileIsKeptAside()
    {
        const QString path = freshPath();
        // QFile does not create missing folders, and freshPath() only names one.
        QDir().mkpath(QFileInfo(path).absolutePath());
        // Cut off and without quotes around the value, this is not valid JSON, like a file whose
        // writing was interrupted.
        const QByteArray garbage = "{ \"half\": written";
        {
            QFile f(path);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write(garbage);
        }
        UserDefaults defaults(path);
        QVERIFY(!defaults.contains(QStringLiteral("half")));
        // Loading alone has to make the copy, before any change is saved over the damaged file.
        QCOMPARE(readFile(path + QStringLiteral(".bad")), garbage);
        defaults.setBool(QStringLiteral("fresh"), true);
        QVERIFY(defaults.synchronize());
        // Saving the new values must leave the copy as it was, so the old content can still be
        // recovered.
        QCOMPARE(readFile(path + QStringLiteral(".bad")), garbage);
        UserDefaults reloaded(path);
        QCOMPARE(reloaded.boolForKey(QStringLiteral("fresh")), true);
    }

    // Here the JSON is valid and only one tagged value cannot be decoded. That entry counts as
    // absent, the others load normally, and the original text is kept aside.
    void undecodableEntryKeepsTheRest()
    {
        const QString path = freshPath();
        QDir().mkpath(QFileInfo(path).absolutePath());
        // The "@" characters are not part of the base64 alphabet, so a strict decoder refuses the
        // value instead of returning a few odd bytes.
        const QByteArray text =
            R"({"good": "yes", "bad": {"$type": "data", "value": "@@not base64@@"}})";
        {
            QFile f(path);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write(text);
        }
        UserDefaults defaults(path);
        QCOMPARE(defaults.stringForKey(QStringLiteral("good")), QStringLiteral("yes"));
        QVERIFY(!defaults.contains(QStringLiteral("bad")));
        // The copy holds the whole original text, not just the bad entry, because the next save
        // would write the file without that entry.
        QCOMPARE(readFile(path + QStringLiteral(".bad")), text);
    }
};

TAVLO_TEST_MAIN(TestUserDefaults)
#include "tst_userdefaults.moc"
