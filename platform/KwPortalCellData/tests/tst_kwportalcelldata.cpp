/*
 * Tests the ordering of portal items, the factory, the running of an item's action and the choice
 * of icon. The ordering and icon tests are table driven: the method ending in _data fills named
 * columns, and the method of the same name runs once per row. Two helpers reduce the work to
 * strings, one making an item from a bitmask and the other reading the bitmasks back from a list.
 */
#include "KwPortalCellData/KwCellDataHelper.h"
#include "TestSupport.h"
#include <QtTest>

namespace {

// Makes an item with nothing but its key: no blocks, no icons, enabled and in the normal state.
// Tests add just the fields they are about.
KwPortalCellDataPtr item(const QString &bitmask)
{
    KwPortalCellDataPtr i = KwPortalCellData::create();
    i->bitmask = bitmask;
    return i;
}

// Reads through each pointer without a check, so the list must hold no null items.
QStringList bitmasks(const QList<KwPortalCellDataPtr> &items)
{
    QStringList out;
    for (const KwPortalCellDataPtr &i : items)
        out << i->bitmask;
    return out;
}

} // namespace

class TestKwPortalCellData : public QObject
{
    Q_OBJECT
private slots:
    void sortsByPosition_data()
    {
        QTest::addColumn<QStringList>("input");
        QTest::addColumn<QVariantMap>("order");
        QTest::addColumn<QStringList>("expected");
        // A QVariantMap iterates by key, where "comment" (203) comes before "music" (105). An
        // order taken from the map's keys instead of its numbers would therefore fail the rows
        // below.
        const QVariantMap portal{{"zy_note", 99}, {"zy_keep", 100}, {"zy_board", 101}, {"orvex", 102},
                                 {"drennel", 103}, {"music", 105}, {"video", 106}, {"tavlo", 201},
                                 {"zy_air", 202}, {"comment", 203}, {"setting", 204}, {"update", 205},
                                 {"split_screen", 206}};
        QTest::newRow("portal table")
            << QStringList{"video", "update", "music", "zy_air", "zy_note", "split_screen", "orvex"} << portal
            << QStringList{"zy_note", "orvex", "music", "video", "zy_air", "update", "split_screen"};
        // Only "music" (105) and "video" (106) are in the table; the other three keep the order
        // they have in the input.
        QTest::newRow("unnumbered follow, in their order")
            << QStringList{"pravo", "video", "advanced", "music", "preference"} << portal
            << QStringList{"music", "video", "pravo", "advanced", "preference"};
        // Both "b" and "a" have 1, and "b" stays first because it is first in the input, although
        // "a" is the smaller key. "c" leads with 0.
        QTest::newRow("equal numbers keep their order")
            << QStringList{"b", "a", "c"} << QVariantMap{{"a", 1}, {"b", 1}, {"c", 0}}
            << QStringList{"c", "b", "a"};
        // The three values have three stored types, and the input is in descending order, so each
        // must be read as a number to reverse it.
        QTest::newRow("numbers as text and as double")
            << QStringList{"a", "b", "c"} << QVariantMap{{"a", "30"}, {"b", 20.0}, {"c", 10LL}}
            << QStringList{"c", "b", "a"};
        // The first three fail in different ways: a text that is no number, a fraction, and a
        // list, which is not a type that can hold a position.
        QTest::newRow("not a whole number has no position")
            << QStringList{"a", "b", "c", "d"}
            << QVariantMap{{"a", "x"}, {"b", 2.5}, {"c", QVariantList{1}}, {"d", 7}}
            << QStringList{"d", "a", "b", "c"};
        QTest::newRow("negative numbers first") << QStringList{"a", "b"} << QVariantMap{{"a", 1}, {"b", -1}}
                                                << QStringList{"b", "a"};
        QTest::newRow("empty") << QStringList{} << portal << QStringList{};
    }
    void sortsByPosition()
    {
        // QFETCH finds a column by the variable's name and type, so these must match the addColumn
        // calls.
        QFETCH(QStringList, input);
        QFETCH(QVariantMap, order);
        QFETCH(QStringList, expected);
        QList<KwPortalCellDataPtr> items;
        for (const QString &b : input)
            items << item(b);
        QCOMPARE(bitmasks(KwCellDataHelper::sortedCellDataArray(items, order)), expected);
    }

    void sortDropsNullItemsAndKeepsObjects()
    {
        // Nulls stand on both sides of the item, and the pointer comparison shows that the result
        // holds the same object and not a copy.
        const KwPortalCellDataPtr a = item("a");
        const QList<KwPortalCellDataPtr> sorted =
            KwCellDataHelper::sortedCellDataArray({nullptr, a, nullptr}, QVariantMap{{"a", 1}});
        QCOMPARE(sorted.size(), 1);
        QCOMPARE(sorted.first().get(), a.get());
    }

    void stateUpdateBlocksRunOnceAfterOrdering()
    {
        QStringList calls;
        QList<KwPortalCellDataPtr> items;
        // "late" is given first but numbered second, so the order of the recorded calls tells
        // whether the blocks ran before or after sorting. "plain" has neither a block nor a
        // number.
        for (const QString &b : {QStringLiteral("late"), QStringLiteral("early"), QStringLiteral("plain")}) {
            KwPortalCellDataPtr i = item(b);
            if (b != QLatin1String("plain"))
                i->stateUpdateBlock = [&calls](const KwPortalCellDataPtr &it) {
                    calls << it->bitmask;
                    it->state = KwPortalCellData::KwPortalCellStateNoticed;
                };
            items << i;
        }
        const QList<KwPortalCellDataPtr> sorted =
            KwCellDataHelper::sortedCellDataArray(items, QVariantMap{{"late", 2}, {"early", 1}});
        QCOMPARE(calls, (QStringList{"early", "late"}));
        QCOMPARE(sorted.at(0)->state, int(KwPortalCellData::KwPortalCellStateNoticed));
        // Index 2 is "plain", last for want of a number and still normal because no block touched
        // it.
        QCOMPARE(sorted.at(2)->state, int(KwPortalCellData::KwPortalCellStateNormal));
    }

    void factorySetsEveryField()
    {
        int runs = 0;
        const KwPortalCellDataPtr i = KwCellDataHelper::createService(
            "firmware_ota", "firmware_ota", "firmware_ota", "firmware_ota_new", "FW OTA", true, "ff0000",
            [&runs](const KwPortalCellDataPtr &it, const QVariant &arg) {
                // A failing check inside the lambda returns from the lambda only, so the counter
                // is what shows the test that the action ran, and ran once.
                ++runs;
                QCOMPARE(it->bitmask, QStringLiteral("firmware_ota"));
                // perform() was given no second argument, so its default, an invalid QVariant,
                // must arrive here.
                QVERIFY(!arg.isValid());
            },
            [](const KwPortalCellDataPtr &) {});
        QCOMPARE(i->labelString, QStringLiteral("FW OTA"));
        QCOMPARE(i->colorHexString, QStringLiteral("ff0000"));
        QVERIFY(i->enabled);
        QCOMPARE(i->state, 0);
        QVERIFY(i->stateUpdateBlock);
        QVERIFY(KwPortalCellData::perform(i));
        QCOMPARE(runs, 1);
        // The two cases that answer false without running anything: an item without an action, and
        // no item.
        QVERIFY(!KwPortalCellData::perform(item("none")));
        QVERIFY(!KwPortalCellData::perform(nullptr));
    }

    void iconFollowsState_data()
    {
        QTest::addColumn<int>("state");
        QTest::addColumn<bool>("enabled");
        QTest::addColumn<QString>("noticed");
        QTest::addColumn<QString>("expected");
        QTest::newRow("normal") << 0 << true << "n" << "e";
        QTest::newRow("noticed") << 2 << true << "n" << "n";
        // State 2 with an empty noticed icon must give the enabled icon "e", not an empty name.
        QTest::newRow("noticed without its icon") << 2 << true << "" << "e";
        QTest::newRow("disabled state") << 1 << true << "n" << "d";
        // The state is still normal here; the enabled flag alone selects the disabled icon.
        QTest::newRow("not enabled") << 0 << false << "n" << "d";
    }
    void iconFollowsState()
    {
        QFETCH(int, state);
        QFETCH(bool, enabled);
        QFETCH(QString, noticed);
        QFETCH(QString, expected);
        KwPortalCellDataPtr i = item("x");
        i->enabledIconName = "e";
        i->disabledIconName = "d";
        i->noticedIconName = noticed;
        i->state = state;
        i->enabled = enabled;
        QCOMPARE(i->iconName(), expected);
    }

    // With the enabled icon as the only one set, states 1 and 2 both select an empty name and must
    // fall back to it.
    void itemMadeWithNewShowsItsOnlyIconInEveryState()
    {
        KwPortalCellDataPtr i = item("music");
        i->enabledIconName = "music";
        for (int s : {0, 1, 2}) {
            i->state = s;
            QCOMPARE(i->iconName(), QStringLiteral("music"));
        }
    }
};

TAVLO_TEST_MAIN(TestKwPortalCellData)
#include "tst_kwportalcelldata.moc"
