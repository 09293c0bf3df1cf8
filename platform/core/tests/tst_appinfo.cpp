/*
 * Tests how AppInfo answers for a key: from the values built in, from an override laid over them,
 * or not at all once the key is marked absent. Overrides are static state shared by the whole
 * process, so each test must leave none behind for the next. The last test sets and reads them
 * from several threads at once.
 */
#include "TestSupport.h"
#include "core/AppInfo.h"

#include <QtTest>

#include <atomic>
#include <thread>
#include <vector>

using core::AppInfo;

class TestAppInfo : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test runs this after each test function and data row, even after a failure, so a test may
    // return early without clearing its overrides.
    void cleanup() { AppInfo::clearOverrides(); }

    void compiledInValues_data()
    {
        QTest::addColumn<QString>("key");
        QTest::addColumn<QVariant>("expected");
        QTest::newRow("name") << "CFBundleName" << QVariant(QStringLiteral("Tavlo Summit"));
        QTest::newRow("display name") << "CFBundleDisplayName" << QVariant(QStringLiteral("Tavlo Summit"));
        QTest::newRow("identifier") << "CFBundleIdentifier" << QVariant(QStringLiteral("com.Korvane.Tavlo-Summit"));
        QTest::newRow("green") << "GreenVersion" << QVariant(false);
        QTest::newRow("sign-in") << "TavloSSOEnable" << QVariant(true);
        QTest::newRow("screen") << "TavloScreenEnable" << QVariant(true);
        QTest::newRow("unknown") << "NoSuchKey" << QVariant();
    }

    void compiledInValues()
    {
        QFETCH(QString, key);
        QFETCH(QVariant, expected);
        QCOMPARE(AppInfo::value(key), expected);
    }

    void accessorsFollowTheKeys()
    {
        QCOMPARE(AppInfo::bundleName(), QStringLiteral("Tavlo Summit"));
        QCOMPARE(AppInfo::bundleIdentifier(), QStringLiteral("com.Korvane.Tavlo-Summit"));
        QVERIFY(!AppInfo::shortVersion().isEmpty());
        QVERIFY(!AppInfo::bundleVersion().isEmpty());
        QVERIFY(!AppInfo::isGreenVersion());
        QVERIFY(AppInfo::isTavloSSOEnable());
        QVERIFY(AppInfo::isTavloScreenEnable());

        AppInfo::setOverride(QStringLiteral("GreenVersion"), true);
        // The text "NO" has to read as false, not as true for being non-empty.
        AppInfo::setOverride(QStringLiteral("TavloSSOEnable"), QStringLiteral("NO"));
        AppInfo::setOverride(QStringLiteral("CFBundleShortVersionString"), QStringLiteral("2.5"));
        // The accessor must not turn 7 into "7"; a value that is not text gives a null string.
        AppInfo::setOverride(QStringLiteral("CFBundleVersion"), 7); // not text
        QVERIFY(AppInfo::isGreenVersion());
        QVERIFY(!AppInfo::isTavloSSOEnable());
        QCOMPARE(AppInfo::shortVersion(), QStringLiteral("2.5"));
        QVERIFY(AppInfo::bundleVersion().isNull());

        AppInfo::setOverride(QStringLiteral("GreenVersion"), QVariant()); // drop the override
        QVERIFY(!AppInfo::isGreenVersion());
    }

    void absentKeys()
    {
        // Unlike an override with an invalid QVariant, which brings the built-in value back, this
        // hides the built-in value too.
        AppInfo::setAbsent(QStringLiteral("CFBundleShortVersionString"));
        AppInfo::setAbsent(QStringLiteral("TavloScreenEnable"));
        QVERIFY(!AppInfo::value(QStringLiteral("CFBundleShortVersionString")).isValid());
        QVERIFY(AppInfo::shortVersion().isNull());
        QVERIFY(!AppInfo::isTavloScreenEnable());
        // Clearing lifts the absent marks as well, so the built-in version shows again.
        AppInfo::clearOverrides();
        QCOMPARE(AppInfo::shortVersion(), QStringLiteral("1.0.0"));
        QVERIFY(AppInfo::isTavloScreenEnable());
    }

    void overridesFromManyThreads()
    {
        std::atomic<bool> bad{false};
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t) {
            threads.emplace_back([t, &bad] {
                for (int i = 0; i < 2000; ++i) {
                    // Each thread writes only its own key, so it must read back exactly the number
                    // it has just set.
                    AppInfo::setOverride(QStringLiteral("Key%1").arg(t), i);
                    if (AppInfo::value(QStringLiteral("Key%1").arg(t)).toInt() != i)
                        bad = true;
                    if (AppInfo::bundleName() != QLatin1String("Tavlo Summit"))
                        bad = true;
                }
            });
        }
        for (auto &th : threads)
            th.join();
        // Checked after the joins, on the test's own thread; the workers only raise the flag.
        QVERIFY(!bad);
    }
};

TAVLO_TEST_MAIN(TestAppInfo)
#include "tst_appinfo.moc"
