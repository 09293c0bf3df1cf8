// The portal's service items: which services become items, their labels, icons, colours,
// order and grid, the mirroring panel and audio default, item clicks, the firmware texts and
// the note window's wiring (snapshots from a real HTTP server on loopback).
#include "tests/RecordingWindowDelegate.h"
#include "Beamwright/KwDevice.h"
#include "Palettor/Classes/Palettor.h"
#include "Palettor/Classes/ThemeTavloSummitDefault.h"
#include "PortalGrid/PortalServiceItems.h"
#include "Shell/KwSubViewIdentifiers.h"
#include "Shell/KwTavloWindowedSubViewController.h"
#include "Shell/UpdateChecker.h"
#include "TavloBitmask/TavloBitmask.h"
#include "TavloSSOProxy/Classes/TavloSSOSharedData.h"
#include "TestSupport.h"
#include "core/NotificationCenter.h"
#include "core/UserDefaults.h"
#include "ui/Alert.h"
#include "ui/HUD.h"
#include <QBuffer>
#include <QFrame>
#include <QtTest>

using namespace std::chrono_literals;

namespace {

using FakeMainWindow = apptest::RecordingWindowDelegate;

// Gives a name, an icon and a colour but an empty hover colour, so one object shows both cases in
// themeOverrides(): a value taken from the theme and a fall back to the palette.
class OverrideObject : public ThemeObject
{
public:
    QString iconName() const override { return QStringLiteral("tunes"); }
    QString name() const override { return QStringLiteral("Tunes"); }
    QString color() const override { return QStringLiteral("112233"); }
    QString hoverColor() const override { return {}; }
};

// Answers for the music key alone and returns null for other keys. In themeOverrides() music
// therefore changes while video, built in the same call, keeps its usual label and colour.
class OverrideTheme : public ThemeTavloSummitDefault
{
public:
    ThemeObjectPtr ThemeObjectForKey(const QString &key) const override
    {
        return key == kRemoteServiceMusic ? std::make_shared<OverrideObject>() : nullptr;
    }
};

KwDevicePtr device(const QVariantMap &services, const QString &deviceClass = QStringLiteral("generic"),
                   quint16 webPort = 0)
{
    KwDeviceRecord r;
    r.deviceId = QStringLiteral("rx-1");
    r.name = QStringLiteral("Room");
    r.deviceClass = deviceClass;
    r.ipAddress = QStringLiteral("127.0.0.1");
    // This name comes back as the body of the snapshot request, which snapshots() compares byte
    // for byte, so the two must change together.
    r.hostName = QStringLiteral("room-receiver");
    r.webPort = webPort;
    r.services = services;
    return KwPrototypeDevice::make(r);
}

// Reduces items to their keys, so that content and order are checked in a single comparison with a
// string list.
QStringList bitmasks(const QList<KwPortalCellDataPtr> &items)
{
    QStringList out;
    for (const KwPortalCellDataPtr &i : items)
        out << i->bitmask;
    return out;
}

// Switches on each key the program lists, apart from two. The map sorts by key, so the order of
// insertion has no effect on the order of items that orderAndPlacement() checks.
QVariantMap allEnabled()
{
    QVariantMap m;
    for (const QString &k : allRemoteServiceKeys())
        m.insert(k, kRemoteServiceEnable);
    // These two keys steer the sound of mirroring and yield no items. Left in with the enable
    // value, the first would also overwrite the stored kAudioSwitch default while a test only
    // wants the grids.
    m.remove(kRemoteServiceMirrorDefaultAudioOff);
    m.remove(kRemoteServiceMirrorDisableAudio);
    return m;
}

// Encodes a 32 by 16 picture in memory. JPEG is lossy, so the size is what snapshots() compares,
// not the pixels. The buffer writes straight into the returned array and has to be open before
// save() is called.
QByteArray jpegBytes()
{
    QImage img(32, 16, QImage::Format_RGB32);
    img.fill(Qt::green);
    QByteArray out;
    QBuffer b(&out);
    b.open(QIODevice::WriteOnly);
    img.save(&b, "JPEG");
    return out;
}

} // namespace

// QtTest calls init() and cleanup() around each test function and around each row of its data
// table, so a row starts with a new portal, new items and a new panel. Process-wide state, such as
// the palette, the user defaults, the alert presenter and the feed URL, is not renewed that way; a
// test that changes it has to deal with it itself.
class TestPortalServiceItems : public QObject
{
    Q_OBJECT

    std::unique_ptr<FakeMainWindow> m_main;
    // Constructed with raw pointers to m_main, just as m_items is constructed with a raw pointer
    // to this object. The members are declared in that order so that destruction in reverse takes
    // the dependent object first.
    std::unique_ptr<KwTavloWindowedSubViewController> m_portal;
    std::unique_ptr<PortalServiceItems> m_items;
    // Owns the panel and its touch views through Qt's parent and child relation; m_views merely
    // refers to them.
    std::unique_ptr<QWidget> m_panelHost;
    PortalMirroringPanelViews m_views;

private slots:
    // The order is fixed by the constructors: the portal needs the main window, and the items need
    // the portal. The panel views are handed over last, before a test sets a receiver.
    void init()
    {
        m_main = std::make_unique<FakeMainWindow>();
        m_portal = std::make_unique<KwTavloWindowedSubViewController>(QStringLiteral("PortalViewController"),
                                                                      m_main.get(), m_main.get());
        m_items = std::make_unique<PortalServiceItems>(m_portal.get());
        m_panelHost = std::make_unique<QWidget>();
        // The host is not shown, so isVisible() would be false for all of these widgets. The tests
        // therefore ask isHidden(), which tells the widget's own state.
        QWidget *panel = new QFrame(m_panelHost.get());
        m_views.projectionPanel = panel;
        m_views.mirrorTouchView = new QFrame(panel);
        m_views.extendTouchView = new QFrame(panel);
        m_views.disconnectTouchView = new QFrame(panel);
        m_views.pauseResumeTouchView = new QFrame(panel);
        m_views.audioTouchView = new QFrame(panel);
        m_views.qualityTouchView = new QFrame(panel);
        m_items->setMirroringPanelViews(m_views);
    }
    void cleanup()
    {
        // The factory and the opener are static and outlive the objects of one test. The lambdas
        // that tests install capture local variables by reference, so they have to be dropped here
        // before another test can call them.
        PortalServiceItems::setNoteWindowFactory({});
        PortalServiceItems::setWebWindowOpener({});
        // Takes things down in the reverse of the order in init(): the items before the portal
        // they point to, and the portal before its main window.
        m_items.reset();
        m_portal.reset();
        m_main.reset();
        m_panelHost.reset();
    }

    // The columns panel and audio are separate because sound can be missing while mirroring is
    // offered. The column items counts both grids together.
    void mirroringPanel_data()
    {
        QTest::addColumn<QVariantMap>("services");
        QTest::addColumn<QString>("deviceClass");
        QTest::addColumn<bool>("panel");
        QTest::addColumn<bool>("audio");
        QTest::addColumn<int>("items");
        // The value "0" still brings the panel up: for mirroring the presence of the key counts,
        // whereas a normal service with "0" yields no item.
        QTest::newRow("mirroring, any value") << QVariantMap{{kRemoteServiceTavlo, "0"}} << "generic" << true << true << 0;
        QTest::newRow("mirroring without sound")
            << QVariantMap{{kRemoteServiceTavlo, "1"}, {kRemoteServiceMirrorDisableAudio, "1"}} << "generic" << true
            << false << 0;
        QTest::newRow("sound not disabled by another value")
            << QVariantMap{{kRemoteServiceTavlo, "1"}, {kRemoteServiceMirrorDisableAudio, "0"}} << "generic" << true
            << true << 0;
        // No audio key is set in this row, so the device class alone takes the sound control away.
        QTest::newRow("screen receiver never has sound") << QVariantMap{{kRemoteServiceTavlo, "1"}} << "screen" << true
                                                        << false << 0;
        QTest::newRow("no mirroring") << QVariantMap{{kRemoteServiceMusic, "1"}} << "generic" << false << false << 1;
        QTest::newRow("nothing") << QVariantMap{} << "generic" << false << false << 0;
    }
    // The quality control follows the panel, while the audio control has its own expectation. In
    // the rows without mirroring only the panel, quality and audio are checked, since the other
    // four controls are then left open.
    void mirroringPanel()
    {
        QFETCH(QVariantMap, services);
        QFETCH(QString, deviceClass);
        QFETCH(bool, panel);
        QFETCH(bool, audio);
        QFETCH(int, items);
        m_items->validateCollectionViewCellData(device(services, deviceClass));
        QCOMPARE(!m_views.projectionPanel->isHidden(), panel);
        QCOMPARE(!m_views.qualityTouchView->isHidden(), panel);
        QCOMPARE(!m_views.audioTouchView->isHidden(), audio);
        if (panel) {
            for (QWidget *w : {m_views.mirrorTouchView.data(), m_views.extendTouchView.data(),
                               m_views.disconnectTouchView.data(), m_views.pauseResumeTouchView.data()})
                QVERIFY(!w->isHidden());
        }
        // The mirroring key itself makes no item, so those rows expect 0; the music row expects 1
        // and no panel.
        QCOMPARE(m_items->centerGridData().size() + m_items->leftPanelGridData().size(), items);
    }

    // Fills the grid first, since checking for an empty result proves nothing unless there was
    // something to clear. A null receiver must empty both lists and the grid view, and hide the
    // panel.
    void noReceiver()
    {
        m_items->validateCollectionViewCellData(device({{kRemoteServiceTavlo, "1"}, {kRemoteServiceMusic, "1"}}));
        QCOMPARE(m_items->centerGridData().size(), 1);
        m_items->validateCollectionViewCellData(nullptr);
        QVERIFY(m_items->centerGridData().isEmpty());
        QVERIFY(m_items->leftPanelGridData().isEmpty());
        QVERIFY(m_views.projectionPanel->isHidden());
        QCOMPARE(m_items->gridDataSource()->centerGridView()->numberOfItems(), 0);
    }

    void audioDefault_data()
    {
        QTest::addColumn<QVariantMap>("services");
        QTest::addColumn<QString>("expected");
        QTest::newRow("default off") << QVariantMap{{kRemoteServiceMirrorDefaultAudioOff, "1"}} << "kAudioSwitchOff";
        QTest::newRow("any other value") << QVariantMap{{kRemoteServiceMirrorDefaultAudioOff, "0"}} << "kAudioSwitchOn";
        // Without the key the stored choice must survive, so a receiver that says nothing about
        // sound leaves the user's setting alone.
        QTest::newRow("no key: unchanged") << QVariantMap{{kRemoteServiceMusic, "1"}} << "preset";
    }
    // The starting value "preset" is neither of the two real values, so a write can be told from
    // no write. The default changes as a side effect of newBitmask(); the items it returns are not
    // looked at here.
    void audioDefault()
    {
        QFETCH(QVariantMap, services);
        QFETCH(QString, expected);
        core::UserDefaults::standard().setString(QStringLiteral("kAudioSwitch"), QStringLiteral("preset"));
        m_items->newBitmask(services);
        QCOMPARE(core::UserDefaults::standard().stringForKey(QStringLiteral("kAudioSwitch")), expected);
    }

    // One row for each key that becomes an item, 16 in all, with 7 in the centre and 9 on the
    // left. Labels need not be unique: two keys read "Settings" and differ in their icon.
    void itemTable_data()
    {
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("label");
        QTest::addColumn<QString>("icon");
        QTest::addColumn<QString>("grid");
        QTest::newRow("music") << kRemoteServiceMusic << "Music" << "music" << "center";
        QTest::newRow("video") << kRemoteServiceVideo << "Video" << "video" << "center";
        QTest::newRow("update") << kRemoteServiceUpdate << "Update" << "update" << "left";
        QTest::newRow("preference") << kRemoteServicePreference << "Privacy" << "preference" << "left";
        QTest::newRow("setting") << kRemoteServiceSetting << "Settings" << "setting" << "left";
        QTest::newRow("zyair") << kRemoteServiceZyAir << "ZyAir" << "zyair" << "left";
        QTest::newRow("split") << kRemoteServiceSplitScreen << "Split Screen" << "split_screen" << "left";
        QTest::newRow("comment") << kRemoteServiceComment << "Comment" << "comment" << "left";
        QTest::newRow("orvex") << kRemoteServiceOrvex << "Orvex" << "orvex" << "center";
        QTest::newRow("pravo") << kRemoteServicePravo << "Settings" << "pravosetting" << "left";
        QTest::newRow("drennel") << kRemoteServiceDrennel << "Drennel" << "drennel" << "center";
        QTest::newRow("advanced") << kRemoteServiceAdvanced << "Advance Settings" << "advanced" << "left";
        QTest::newRow("board, no host") << kRemoteServiceZyBoard << "ZyBoard" << "zyboard-guest" << "center";
        QTest::newRow("firmware") << kRemoteServiceFirmwareOTA << "FW OTA" << "firmware_ota" << "left";
        QTest::newRow("zykeep") << kRemoteServiceZyKeep << "ZyKeep" << "zykeep" << "center";
        QTest::newRow("zynote") << kRemoteServiceZyNote << "ZyNote" << "zynote" << "center";
    }
    // The receiver offers a single service, so the expected grid must hold exactly one item and
    // the other none. That also rules out an item being placed in both.
    void itemTable()
    {
        QFETCH(QString, key);
        QFETCH(QString, label);
        QFETCH(QString, icon);
        QFETCH(QString, grid);
        m_items->validateCollectionViewCellData(device({{key, kRemoteServiceEnable}}));
        const QList<KwPortalCellDataPtr> &in = grid == "center" ? m_items->centerGridData() : m_items->leftPanelGridData();
        const QList<KwPortalCellDataPtr> &other = grid == "center" ? m_items->leftPanelGridData() : m_items->centerGridData();
        QCOMPARE(in.size(), 1);
        QVERIFY(other.isEmpty());
        const KwPortalCellDataPtr item = in.first();
        QCOMPARE(item->bitmask, key);
        QCOMPARE(item->labelString, label);
        QCOMPARE(item->enabledIconName, icon);
        QCOMPARE(item->iconName(), icon);
        QVERIFY(item->block);
        QVERIFY(!item->colorHexString.isEmpty()); // themed, or the left panel's colour
        // Firmware is the one row with icons for the disabled and noticed states too. iconName()
        // follows the state: the same item answers "firmware_ota" at first and "firmware_ota_new"
        // once it is set to noticed.
        if (key == kRemoteServiceFirmwareOTA) {
            QCOMPARE(item->disabledIconName, QStringLiteral("firmware_ota"));
            QCOMPARE(item->noticedIconName, QStringLiteral("firmware_ota_new"));
            item->state = KwPortalCellData::KwPortalCellStateNoticed;
            QCOMPARE(item->iconName(), QStringLiteral("firmware_ota_new"));
        } else {
            QVERIFY(item->disabledIconName.isEmpty());
        }
    }

    // Covers the ways a key can yield nothing: a value other than the enable value, including an
    // empty one, keys that only steer sound, and enabled keys the item table does not have, even
    // an unknown string.
    void keysWithoutItems_data()
    {
        QTest::addColumn<QVariantMap>("services");
        QTest::newRow("disabled") << QVariantMap{{kRemoteServiceMusic, "0"}, {kRemoteServiceZyNote, ""}};
        QTest::newRow("dlna") << QVariantMap{{kRemoteServiceDLNA, "1"}};
        QTest::newRow("audio keys") << QVariantMap{{kRemoteServiceMirrorDisableAudio, "1"},
                                                   {kRemoteServiceMirrorDefaultAudioOff, "1"}};
        QTest::newRow("outside the table") << QVariantMap{{kRemoteServicePhoto, "1"}, {"no_such_service", "1"},
                                                          {kRemoteServiceDesktopMirror, "1"}};
    }
    // Asks newBitmask() directly, so an empty result means that no item was made, not that one was
    // made and then lost in placement.
    void keysWithoutItems()
    {
        QFETCH(QVariantMap, services);
        QVERIFY(m_items->newBitmask(services).isEmpty());
    }

    // The expected lists spell out the whole order, so a new service or a changed row number has
    // to be entered here as well. The sums 7 and 9 match the rows of itemTable_data().
    void orderAndPlacement()
    {
        m_items->gridDataSource()->setupGridViewAppearance();
        m_items->validateCollectionViewCellData(device(allEnabled()));
        QCOMPARE(bitmasks(m_items->centerGridData()),
                 (QStringList{kRemoteServiceZyNote, kRemoteServiceZyKeep, kRemoteServiceZyBoard, kRemoteServiceOrvex,
                              kRemoteServiceDrennel, kRemoteServiceMusic, kRemoteServiceVideo}));
        // Numbered rows first, then the rest in the dictionary's order.
        QCOMPARE(bitmasks(m_items->leftPanelGridData()),
                 (QStringList{kRemoteServiceZyAir, kRemoteServiceComment, kRemoteServiceSetting, kRemoteServiceUpdate,
                              kRemoteServiceSplitScreen, kRemoteServiceAdvanced, kRemoteServiceFirmwareOTA,
                              kRemoteServicePravo, kRemoteServicePreference}));
        // The lists and the grid views are counted separately, because a rebuild has to reach the
        // views too and not just the data behind them.
        QCOMPARE(m_items->gridDataSource()->centerGridView()->numberOfItems(), 7);
        QCOMPARE(m_items->gridDataSource()->leftPanelGridView()->numberOfItems(), 9);
        // A second rebuild starts from empty grids with new items.
        const KwPortalCellDataPtr before = m_items->centerGridData().first();
        m_items->validateCollectionViewCellData(device(allEnabled()));
        // The count stays at 7; a rebuild that appended to the old list would give 14.
        QCOMPARE(m_items->centerGridData().size(), 7);
        // Compares the item pointers, not the keys: the key is the same in both rebuilds but the
        // object must be another one.
        QVERIFY(m_items->centerGridData().first() != before);
        // The firmware item never becomes noticed without the firmware protocol.
        for (const KwPortalCellDataPtr &i : m_items->leftPanelGridData())
            QCOMPARE(i->state, 0);
    }

    // Feeds hand-made items straight into the placement step, so their colours are exactly those
    // given. A centre item with no colour stays without one, a left item with no colour gets the
    // palette's first left colour, and a left item with its own colour keeps it. An unknown key
    // ends up on the left.
    void placementColours()
    {
        auto make = [](const QString &key, const QString &colour) {
            KwPortalCellDataPtr i = KwPortalCellData::create();
            i->bitmask = key;
            i->colorHexString = colour;
            return i;
        };
        m_items->setupCellDataArrayPosition({make(kRemoteServiceMusic, {}), make(kRemoteServiceUpdate, {}),
                                             make(kRemoteServiceComment, "abcdef"), make("no_such_service", {})});
        QCOMPARE(m_items->centerGridData().size(), 1);
        QVERIFY(m_items->centerGridData().first()->colorHexString.isEmpty());
        const QString first = Palettor::sharedPalettor().leftBackgroundFirstColor();
        // Without this check the comparisons below would also hold if the palette returned an
        // empty string and no colour had been filled in.
        QVERIFY(!first.isEmpty());
        QCOMPARE(bitmasks(m_items->leftPanelGridData()),
                 (QStringList{kRemoteServiceUpdate, kRemoteServiceComment, "no_such_service"}));
        QCOMPARE(m_items->leftPanelGridData().at(0)->colorHexString, first);
        QCOMPARE(m_items->leftPanelGridData().at(1)->colorHexString, QStringLiteral("abcdef"));
        QCOMPARE(m_items->leftPanelGridData().at(2)->colorHexString, first);
    }

    // Puts a theme with one override into the shared palette and compares a themed item with an
    // untouched one from the same call.
    void themeOverrides()
    {
        Palettor &p = Palettor::sharedPalettor();
        const QMap<int, ThemePtr> saved = p.themeMapping();
        const int savedID = Palettor::currentThemeID();
        // Works on a copy with only one entry replaced, so the other themes stay registered while
        // the test runs.
        QMap<int, ThemePtr> m = saved;
        m.insert(ThemeEnumTavloSummitDefault, std::make_shared<OverrideTheme>());
        p.setThemeMapping(m);
        Palettor::setThemeID(ThemeEnumTavloSummitDefault);
        const QList<KwPortalCellDataPtr> items =
            m_items->newBitmask({{kRemoteServiceMusic, "1"}, {kRemoteServiceVideo, "1"}});
        QCOMPARE(items.size(), 2);
        const KwPortalCellDataPtr music = items.at(0), video = items.at(1);
        // The theme's name replaces the label, and its single icon name is used for all three
        // states, although music normally has no disabled icon.
        QCOMPARE(music->labelString, QStringLiteral("Tunes"));
        QCOMPARE(music->enabledIconName, QStringLiteral("tunes"));
        QCOMPARE(music->disabledIconName, QStringLiteral("tunes"));
        QCOMPARE(music->noticedIconName, QStringLiteral("tunes"));
        QCOMPARE(music->colorHexString, QStringLiteral("112233"));
        QCOMPARE(music->hoverColorHexString, p.hoverColorFor(kRemoteServiceMusic)); // no override
        QCOMPARE(video->labelString, QStringLiteral("Video"));
        QCOMPARE(video->colorHexString, p.colorFor(kRemoteServiceVideo));
        // The palette is shared by the whole process. If the mapping and the theme were not put
        // back, later tests would still see "Tunes" and the changed colour.
        p.setThemeMapping(saved);
        Palettor::setThemeID(savedID);
    }

    void boardRole_data()
    {
        QTest::addColumn<int>("role");
        QTest::addColumn<QString>("expected");
        QTest::newRow("host") << 0 << "host";
        QTest::newRow("guest") << 1 << "guest";
        QTest::newRow("none") << 2 << "NO ROLE";
    }
    void boardRole()
    {
        QFETCH(int, role);
        QFETCH(QString, expected);
        QCOMPARE(PortalServiceItems::boardRole(role), expected);
    }

    // A percentage needs a positive total. With -1 or 0 the text falls back to the bytes written,
    // which also avoids a division by zero. For 50 of 200 the share is 50 / 200 * 100, printed
    // with two decimals as 25.00%.
    void firmwareProgress_data()
    {
        QTest::addColumn<qint64>("total");
        QTest::addColumn<qint64>("written");
        QTest::addColumn<QString>("expected");
        QTest::newRow("unknown size") << qint64(-1) << qint64(512) << "UPGRADING: 512 Bytes";
        QTest::newRow("a quarter") << qint64(200) << qint64(50) << "UPGRADING: 25.00%";
        QTest::newRow("done") << qint64(3) << qint64(3) << "UPGRADING: 100.00%";
        QTest::newRow("zero total") << qint64(0) << qint64(10) << "UPGRADING: 10 Bytes";
    }
    void firmwareProgress()
    {
        QFETCH(qint64, total);
        QFETCH(qint64, written);
        QFETCH(QString, expected);
        QCOMPARE(PortalServiceItems::firmwareProgressText(total, written), expected);
    }

    // Each row pairs a service key with the identifier of the sub view that the main window is
    // asked to show when the item is clicked.
    void clicks_data()
    {
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("subView");
        QTest::newRow("music") << kRemoteServiceMusic << kWindowedSubViewMediaStreamingAudio;
        QTest::newRow("video") << kRemoteServiceVideo << kWindowedSubViewMediaStreamingVideo;
        QTest::newRow("privacy") << kRemoteServicePreference << kWindowedSubViewPreference;
        QTest::newRow("settings") << kRemoteServiceSetting << kWindowedSubViewSetting;
        QTest::newRow("split screen") << kRemoteServiceSplitScreen << kWindowedSubViewSplitScreen;
    }
    // With a gate set, a click must only hand over the key and the action; the sub view opens when
    // the gate runs that action. The recording main window lists what was shown, so the list is
    // empty before held() and has one entry after it.
    void clicks()
    {
        QFETCH(QString, key);
        QFETCH(QString, subView);
        m_items->validateCollectionViewCellData(device({{key, "1"}}));
        // The grid is chosen by the same placement rule the items use. If the two disagreed,
        // first() would be called on an empty list.
        const bool center = PortalServiceItems::placementForKey(key) == QLatin1String("center");
        PortalGridView *grid = center ? m_items->gridDataSource()->centerGridView()
                                      : m_items->gridDataSource()->leftPanelGridView();
        const KwPortalCellDataPtr item = (center ? m_items->centerGridData() : m_items->leftPanelGridData()).first();
        // A gate that holds the action back.
        QStringList gated;
        // The action is moved out of the gate and run after gridViewDidClickItem() has returned,
        // so it must not depend on anything that lives only during the click.
        std::function<void()> held;
        m_items->setClickGate([&](const QString &bitmask, std::function<void()> block) {
            gated << bitmask;
            held = std::move(block);
        });
        m_items->gridViewDidClickItem(item, grid);
        QCOMPARE(gated, QStringList{key});
        QVERIFY(m_main->shown.isEmpty());
        held();
        QCOMPARE(m_main->shown, QStringList{subView});
        // Without a gate the action runs at once.
        m_items->setClickGate({});
        m_items->gridViewDidClickItem(item, grid);
        QCOMPARE(m_main->shown, (QStringList{subView, subView}));
    }

    // Pages of the maker's sites open in web windows from the portal.
    void serviceWebWindows()
    {
        QList<QPair<QUrl, KwTavloWindowedSubViewController *>> opened;
        // Stands in for opening a real web window and records the address together with the portal
        // it was opened from. The opener is static, and cleanup() removes it.
        PortalServiceItems::setWebWindowOpener([&](const QUrl &url, KwTavloWindowedSubViewController *from) {
            opened.append({url, from});
        });
        m_items->validateCollectionViewCellData(device({{kRemoteServiceZyKeep, "1"}}));
        m_items->gridViewDidClickItem(m_items->centerGridData().first(), m_items->gridDataSource()->centerGridView());
        QCOMPARE(opened.size(), 1);
        QCOMPARE(opened.first().first, QUrl(QStringLiteral("https://meeting.korvane.com")));
        QCOMPARE(opened.first().second, m_portal.get());
        // The note window's sign-in opens the sign-in page the same way.
        QObject note;
        // The handlers can be built without a canvas function, since signing in does not touch the
        // picture.
        m_items->noteWindowHandlers(&note, {}, false).ugcTokenLoginHandler();
        QCOMPARE(opened.size(), 2);
        QVERIFY(opened.at(1).first.isValid());
        QVERIFY(!opened.at(1).first.isEmpty());
    }

    // The update item asks the update feed at once and tells the outcome, a failure too.
    void updateItemChecksForUpdates()
    {
        testsupport::HttpFixture http;
        auto alerts = std::make_shared<ui::ScriptedAlertPresenter>();
        ui::AlertPresenter::setCurrent(alerts);
        const QUrl saved = UpdateChecker::sharedInstance().feedURL();
        // Points the shared checker at the loopback server. No answer is set up for this path, so
        // what counts below is that one request arrives and that one alert reports the outcome.
        UpdateChecker::sharedInstance().setFeedURL(http.url(QStringLiteral("/feed.xml")));
        m_items->validateCollectionViewCellData(device({{kRemoteServiceUpdate, "1"}}));
        m_items->gridViewDidClickItem(m_items->leftPanelGridData().first(), m_items->gridDataSource()->leftPanelGridView());
        QVERIFY(testsupport::waitFor([&] { return alerts->count() == 1; }));
        QCOMPARE(http.requests(QStringLiteral("/feed.xml")).size(), 1);
        // The server ends with this test, so the shared checker must get its former address back.
        UpdateChecker::sharedInstance().setFeedURL(saved);
        ui::AlertPresenter::setCurrent(nullptr);
    }

    void firmwareWithoutProtocolDoesNothing()
    {
        auto alerts = std::make_shared<ui::ScriptedAlertPresenter>();
        ui::AlertPresenter::setCurrent(alerts);
        m_items->validateCollectionViewCellData(device({{kRemoteServiceFirmwareOTA, "1"}}));
        const KwPortalCellDataPtr item = m_items->leftPanelGridData().first();
        m_items->gridViewDidClickItem(item, m_items->gridDataSource()->leftPanelGridView());
        // Lets queued work run first; an alert posted to the event loop would otherwise be missed
        // and the count of 0 would prove nothing.
        QCoreApplication::processEvents();
        QCOMPARE(alerts->count(), 0);
        QCOMPARE(item->state, 0);
        ui::AlertPresenter::setCurrent(nullptr);
    }

    // The last argument marks a demo receiver, for which snapping is off. The image handler still
    // delivers a picture, and does so within the call, so no event loop is needed before the count
    // is checked.
    void noteHandlersForDemoReceiver()
    {
        auto note = std::make_unique<QObject>();
        int images = 0;
        // Only non-null pictures are counted, so a call with an empty image would not pass as a
        // delivery.
        PortalNoteWindowHandlers h = m_items->noteWindowHandlers(
            note.get(), [&](const QImage &img) { images += img.isNull() ? 0 : 1; }, true);
        QVERIFY(!h.shouldEnableSnap);
        QCOMPARE(h.zymeetingHost, QStringLiteral("https://meeting.korvane.com/api/upload/package"));
        h.getImageHandler();
        QCOMPARE(images, 1);
        note.reset();
        h.getImageHandler(); // the note is held weakly
        QCOMPARE(images, 1);
        QVERIFY(!h.getUgcTokenHandler()); // nobody signed in
        QVERIFY(h.ugcTokenLoginHandler && h.backButtonClosure && h.exportBeginningHandler && h.exportDoneHandler);
    }

    // Drives the timers with a test clock. The message appears 0.1 s after the export begins, so a
    // step of 150 ms is enough, and it disappears 3 s after the export is done.
    void noteExportHUD()
    {
        testsupport::ClockDriver clock;
        QObject note;
        PortalNoteWindowHandlers h = m_items->noteWindowHandlers(&note, {}, false);
        QVERIFY(h.shouldEnableSnap);
        h.exportBeginningHandler();
        QCoreApplication::processEvents();
        QVERIFY(!m_items->noteHUD()->isShowing()); // 0.1 s later
        clock.advance(150ms);
        QVERIFY(testsupport::waitFor([&] { return m_items->noteHUD()->isShowing(); }));
        QCOMPARE(m_items->noteHUD()->text(), QStringLiteral("Uploading"));
        // The note has its own message window, 200 pixels wider than the shared one and equally
        // high.
        QCOMPARE(m_items->noteHUD()->size(), ui::HUD::sharedInstance().size() + QSize(200, 0));
        h.exportDoneHandler(true);
        QVERIFY(testsupport::waitFor([&] { return m_items->noteHUD()->text() == QStringLiteral("Done"); }));
        // Brackets the 3 s: after 2.9 s the message must still be there, and 0.2 s later, at 3.1
        // s, it must be gone.
        clock.advance(2900ms);
        QVERIFY(m_items->noteHUD()->isShowing());
        clock.advance(200ms);
        QVERIFY(testsupport::waitFor([&] { return !m_items->noteHUD()->isShowing(); }));

        // A failed upload is not "Done".
        h.exportBeginningHandler();
        clock.advance(150ms);
        QVERIFY(testsupport::waitFor([&] { return m_items->noteHUD()->isShowing(); }));
        h.exportDoneHandler(false);
        QVERIFY(testsupport::waitFor([&] { return m_items->noteHUD()->text() == QStringLiteral("Upload failed"); }));
        clock.advance(3100ms);
        QVERIFY(testsupport::waitFor([&] { return !m_items->noteHUD()->isShowing(); }));
    }

    // One snapshot request per note at a time: asking again while one is under way sends
    // nothing; once it has come back the next one goes out.
    void oneSnapshotRequestAtATime()
    {
        testsupport::HttpFixture http;
        http.setHandler(QStringLiteral("/cgi-bin/get_jpg.cgi"), [&](const testsupport::HttpFixture::Request &) {
            testsupport::HttpFixture::Answer a;
            a.contentType = "image/jpeg";
            a.body = jpegBytes();
            // The answer takes 400 ms, so the first request is still under way when the loop below
            // asks a second and a third time.
            a.delayMs = 400;
            return a;
        });
        const KwDevicePtr rx = device({}, QStringLiteral("generic"), http.port());
        QObject note, other;
        int shown = 0;
        const auto canvas = [&](const QImage &) { ++shown; };
        // Three calls for the same note send one request. The call for the other note sends its
        // own, so two pictures arrive in all.
        for (int i = 0; i < 3; ++i)
            PortalServiceItems::fetchSnapshot(rx, &note, canvas);
        PortalServiceItems::fetchSnapshot(rx, &other, canvas); // another note asks on its own
        QVERIFY(testsupport::waitFor([&] { return shown == 2; }));
        // Gives a surplus request time to reach the server before the count of 2 is taken.
        QTest::qWait(200);
        QCOMPARE(http.requests(QStringLiteral("/cgi-bin/get_jpg.cgi")).size(), 2);
        PortalServiceItems::fetchSnapshot(rx, &note, canvas);
        QVERIFY(testsupport::waitFor([&] { return shown == 3; }));
        QCOMPARE(http.requests(QStringLiteral("/cgi-bin/get_jpg.cgi")).size(), 3);
    }

    void snapshots()
    {
        testsupport::HttpFixture http;
        // The handler reads this variable by reference on each request, so the test can change the
        // content type without installing a new handler.
        QString type = QStringLiteral("image/jpeg");
        http.setHandler(QStringLiteral("/cgi-bin/get_jpg.cgi"), [&](const testsupport::HttpFixture::Request &) {
            testsupport::HttpFixture::Answer a;
            a.contentType = type.toUtf8();
            a.body = jpegBytes();
            return a;
        });
        const KwDevicePtr rx = device({}, QStringLiteral("generic"), http.port());
        auto note = std::make_unique<QObject>();
        QList<QImage> shown;
        const auto canvas = [&](const QImage &img) { shown << img; };

        PortalServiceItems::fetchSnapshot(rx, note.get(), canvas);
        QVERIFY(testsupport::waitFor([&] { return shown.size() == 1; }));
        QCOMPARE(shown.first().size(), QSize(32, 16));
        const testsupport::HttpFixture::Request req = http.requests(QStringLiteral("/cgi-bin/get_jpg.cgi")).first();
        // The receiver is asked with a POST whose plain text body is its host name.
        QCOMPARE(req.method, QByteArray("POST"));
        QCOMPARE(req.body, QByteArray("room-receiver"));
        QCOMPARE(req.headers.value("content-type"), QByteArray("text/plain"));

        type = QStringLiteral("image/jpg"); // the other spelling of the same type
        PortalServiceItems::fetchSnapshot(rx, note.get(), canvas);
        QVERIFY(testsupport::waitFor([&] { return shown.size() == 2; }));

        // Another content type, a failed request, a receiver without web root, a gone note:
        // the canvas keeps its picture.
        type = QStringLiteral("text/html");
        QObject htmlNote; // its own note: the next request does not wait for this one
        PortalServiceItems::fetchSnapshot(rx, &htmlNote, canvas);
        // Waits only until the request has reached the server. Whether its answer changed the
        // canvas is settled by the last comparison of this test, after a further wait.
        QVERIFY(testsupport::waitFor([&] { return http.requests().size() == 3; }));
        // The body is still a good JPEG, so it is the status 500 alone that must keep the picture
        // from being shown.
        http.setAnswer(QStringLiteral("/cgi-bin/get_jpg.cgi"), {500, "image/jpeg", jpegBytes(), {}, 0});
        // Each case has its own note, because a note with a request under way sends no other and
        // the count of requests would then be wrong.
        QObject failedNote, noRootNote, noDeviceNote;
        PortalServiceItems::fetchSnapshot(rx, &failedNote, canvas);
        // Neither the receiver without a web port nor the null one may send anything: after the
        // three calls the total is 4, up from 3, and not 6.
        PortalServiceItems::fetchSnapshot(device({}), &noRootNote, canvas);
        PortalServiceItems::fetchSnapshot(nullptr, &noDeviceNote, canvas);
        QVERIFY(testsupport::waitFor([&] { return http.requests().size() == 4; }));
        http.setHandler(QStringLiteral("/cgi-bin/get_jpg.cgi"), [&](const testsupport::HttpFixture::Request &) {
            testsupport::HttpFixture::Answer a;
            a.contentType = "image/jpeg";
            a.body = jpegBytes();
            // The delay keeps the answer back until the note has been destroyed, which happens
            // right after the request is started.
            a.delayMs = 100;
            return a;
        });
        PortalServiceItems::fetchSnapshot(rx, note.get(), canvas);
        note.reset();
        QVERIFY(testsupport::waitFor([&] { return http.requests().size() == 5; }));
        // Waits well beyond the 100 ms delay, so a late answer has had its chance. The two
        // pictures are still the ones from the first two requests.
        QTest::qWait(300);
        QCOMPARE(shown.size(), 2);
    }

    // Follows a note window through its life: the click builds it and starts the flip, a token
    // notification reaches it, its end stops the notifications, and the back button completes the
    // flip.
    void noteWindowWiring()
    {
        QWidget noteWindow;
        QObject note;
        PortalNoteWindowHandlers applied;
        int tokenUpdates = 0;
        // The window and the note belong to this test; the factory only lends pointers to them.
        // The handlers given to applyHandlers are kept, so that the test can call them as the note
        // itself would.
        PortalServiceItems::setNoteWindowFactory([&]() -> std::optional<PortalNoteWindow> {
            PortalNoteWindow w;
            w.window = &noteWindow;
            w.note = &note;
            w.setCanvasImage = [](const QImage &) {};
            w.ugcTokenUpdate = [&](const core::Notification &) { ++tokenUpdates; };
            w.applyHandlers = [&](const PortalNoteWindowHandlers &h) { applied = h; };
            return w;
        });
        m_main->window.show();
        m_items->validateCollectionViewCellData(device({{kRemoteServiceZyNote, "1"}}));
        const KwPortalCellDataPtr item = m_items->centerGridData().first();
        m_items->gridViewDidClickItem(item, m_items->gridDataSource()->centerGridView());
        QVERIFY(m_portal->isFlipPending());
        QVERIFY(applied.getImageHandler);
        QVERIFY(applied.deallocHandler);
        core::NotificationCenter::defaultCenter().post(TavloSSOSharedData::notificationUGCTokenDidUpdate());
        QVERIFY(testsupport::waitFor([&] { return tokenUpdates == 1; }));
        // After this call the note counts as gone, so the second notification must not reach it
        // and the count stays at 1.
        applied.deallocHandler(&note);
        core::NotificationCenter::defaultCenter().post(TavloSSOSharedData::notificationUGCTokenDidUpdate());
        QCoreApplication::processEvents();
        QCOMPARE(tokenUpdates, 1);
        applied.backButtonClosure();
        QVERIFY(testsupport::waitFor([&] { return !m_portal->isFlipPending(); }));
    }

    // cleanup() leaves the factory empty after each test, so the click finds none. It must then
    // leave the portal as it is, with no flip started.
    void noteWithoutFactoryOpensNothing()
    {
        m_items->validateCollectionViewCellData(device({{kRemoteServiceZyNote, "1"}}));
        m_items->gridViewDidClickItem(m_items->centerGridData().first(), m_items->gridDataSource()->centerGridView());
        QVERIFY(!m_portal->isFlipPending());
    }
};

// The test class with Q_OBJECT is defined in this source file, so moc's output has to be included
// below, after the class. Its name follows the name of the source file and has to change with it.
TAVLO_GUI_TEST_MAIN(TestPortalServiceItems)
#include "tst_portalserviceitems.moc"
