// The preference sub-view against a real receiver on loopback: the preferred receiver, the
// host-control switches, the host name (what the receiver is told, what is stored), the
// analytics opt-ins; and the tester pane's stage switch with what it resets.
#include "tests/RecordingWindowDelegate.h"
#include "Analytics/KwTrackerFilter.h"
#include "Beamwright/KwConstants.h"
#include "Beamwright/KwDeviceController.h"
#include "Preferences/KwTavloPreferenceViewController.h"
#include "Preferences/TesterPreference.h"
#include "Shell/AppEdition.h"
#include "Shell/KwSubViewIdentifiers.h"
#include "Shell/UpdateChecker.h"
#include "SolvaneUtility/SolvaneUtilityKeys.h"
#include "TavloSSOProxy/Classes/TavloAPISites.h"
#include "TavloSSOProxy/Classes/TavloHTTPCookieStorage.h"
#include "TavloSSOProxy/Classes/TavloSSOSharedData.h"
#include "TavloSitesManager/Classes/TavloSitesManager.h"
#include "TestSupport.h"
#include "ZyScreenService/testing/KitFixture.h"
#include "ZyScreenService/testing/ReceiverFixture.h"
#include "core/AppInfo.h"
#include "core/UserDefaults.h"
#include "ui/Alert.h"
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStyle>
#include <QStyleOptionButton>
#include <QSysInfo>
#include <cmath>

namespace {
using Host = apptest::RecordingWindowDelegate;
} // namespace

// The slots run in the order written and share one receiver, one view and one settings store, so
// state carries over. preferredWithoutReceiver() has to stay ahead of the first slot that calls
// connected(), and a slot that changes a setting must put it back if a later one counts on it.
class TestPreferences : public QObject
{
    Q_OBJECT
    std::unique_ptr<ReceiverFixture> m_rx;
    std::unique_ptr<testsupport::HttpFixture> m_http;
    // Shared with AlertPresenter: answers queued here are given to the sheets that the view opens.
    std::shared_ptr<ui::ScriptedAlertPresenter> m_alerts;
    // Declared before m_prefs, so it is destroyed after the view that holds pointers to it.
    Host m_host;
    std::unique_ptr<KwTavloPreferenceViewController> m_prefs;
    int m_room = -1;
    KwDevicePtr m_device;

    // Finds the receiver and connects on the first call; later slots reuse that connection.
    bool connected()
    {
        if (m_device)
            return true;
        m_device = kitfixture::discover(QStringLiteral("Room P"));
        return m_device && kitfixture::connectTo(m_device);
    }
    // Lists the names from the recorded requests of this room. init() does not clear these
    // records, so names from earlier slots stay in the list and the tests look at the last entry.
    QStringList namesTheReceiverGot() const
    {
        QStringList names;
        for (const QJsonObject &r : m_rx->records(m_room, QStringLiteral("conference.setHostName")))
            names << r.value("params").toObject().value("name").toString();
        return names;
    }

private slots:
    // The site addresses, the discovery and the alert presenter are put in place before the view
    // is made, so that nothing the view does can reach a real server or open a real sheet.
    void initTestCase()
    {
        m_http = std::make_unique<testsupport::HttpFixture>();
        core::UserDefaults &defaults = core::UserDefaults::standard();
        // Every maker site on 127.0.0.1.
        for (const QString &key : {tavlo::sso::kHomeProductionHostKey, tavlo::sso::kCloudProductionHostKey,
                                   tavlo::sso::kAuthProductionHostKey, tavlo::sso::kChannelProductionHostKey})
            defaults.setString(key, QStringLiteral("http://") + m_http->hostAndPort());
        core::AppInfo::setOverride(QStringLiteral("CFBundleIdentifier"), QStringLiteral("com.Korvane.Tavlo-Summit"));
        m_rx = std::make_unique<ReceiverFixture>();
        m_room = m_rx->start({{"name", "Room P"}});
        // A negative room number means that the receiver did not start; its own error text then
        // becomes the failure message.
        QVERIFY2(m_room >= 0, qPrintable(m_rx->lastError()));
        kitfixture::useDiscovery(kitfixture::quickLoopbackDiscovery(*m_rx), true);
        m_alerts = std::make_shared<ui::ScriptedAlertPresenter>();
        ui::AlertPresenter::setCurrent(m_alerts);
        // The same object is passed twice, once as the QObject and once as the delegate interface.
        m_prefs = std::make_unique<KwTavloPreferenceViewController>(&m_host, &m_host);
    }

    // Runs before every slot and before each data row, so alert counts and shown views start from
    // zero. Settings and the connection are left as they are.
    void init()
    {
        m_alerts->clear();
        m_host.shown.clear();
    }

    // A new user: the analytics opt-ins are on; each toggle reaches the tracker filter at once.
    void analyticsOptIns()
    {
        // Needed first: the constructor leaves the boxes unticked until the view loads the
        // registered values.
        m_prefs->viewWillAppear();
        QVERIFY(m_prefs->GAAppToggle()->isChecked());
        QVERIFY(m_prefs->GADongleToggle()->isChecked());
        m_prefs->GAAppToggle()->click();
        QVERIFY(!KwTrackerFilter::allow(QStringLiteral("KwGoogleTracker")));
        // The two opt-ins must work apart: switching off the application's tracker may not silence
        // the receivers' tracker.
        QVERIFY(KwTrackerFilter::allow(QStringLiteral("KwGoogleTrackerDongle")));
        m_prefs->GADongleToggle()->click();
        QVERIFY(!KwTrackerFilter::allow(QStringLiteral("KwGoogleTrackerDongle")));
        // Ticks both again, so that the reload below reads stored values and later slots find the
        // opt-ins on.
        m_prefs->GAAppToggle()->click();
        m_prefs->GADongleToggle()->click();
        QVERIFY(KwTrackerFilter::allow(QStringLiteral("KwGoogleTracker")));
        m_prefs->viewWillAppear();
        QVERIFY(m_prefs->GAAppToggle()->isChecked() && m_prefs->GADongleToggle()->isChecked());
    }

    // On the dark view a ticked box shows its tick (the tick is not drawn white on the white
    // box), the boxes' titles can be read, and the privacy link stands out from the background.
    void controlsAreReadable()
    {
        // Relative luminance: each channel is scaled to 0..1, made linear and weighted, with green
        // counting most. White gives 0.2126 + 0.7152 + 0.0722 = 1, black gives 0.
        const auto luminance = [](QRgb c) {
            const auto channel = [](int v) {
                const double s = v / 255.0;
                return s <= 0.03928 ? s / 12.92 : std::pow((s + 0.055) / 1.055, 2.4);
            };
            return 0.2126 * channel(qRed(c)) + 0.7152 * channel(qGreen(c)) + 0.0722 * channel(qBlue(c));
        };
        // Contrast ratio, the same whichever colour comes first. Equal colours give 1; white on
        // black gives (1 + 0.05) / (0 + 0.05) = 21.
        const auto contrast = [&](QRgb a, QRgb b) {
            const double la = luminance(a), lb = luminance(b);
            return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
        };
        // The view is shown at a fixed size so that the layouts have placed the boxes before any
        // rectangle is measured or picture taken.
        m_prefs->resize(1000, 640);
        m_prefs->show();
        m_prefs->viewWillAppear();
        // One box from each of the two panels.
        for (QCheckBox *box : {m_prefs->GAAppToggle(), m_prefs->enablePreferedButton()}) {
            QStyleOptionButton option;
            option.initFrom(box);
            // The style says where the indicator lies, so the test does not depend on the measures
            // of one particular style.
            const QRect indicator = box->style()->subElementRect(QStyle::SE_CheckBoxIndicator, &option, box);
            // setChecked() does not send clicked(), so ticking the boxes here changes no stored
            // setting.
            box->setChecked(false);
            const QImage off = box->grab().toImage().copy(indicator);
            box->setChecked(true);
            const QImage on = box->grab().toImage().copy(indicator);
            // Counts the pixels that differ strongly between the unticked and the ticked picture.
            // A tick in the box's own colour would leave them alike, with a contrast of 1 and a
            // count of 0.
            int tickPixels = 0;
            for (int y = 0; y < on.height(); ++y)
                for (int x = 0; x < on.width(); ++x)
                    if (contrast(on.pixel(x, y), off.pixel(x, y)) > 3.0)
                        ++tickPixels;
            QVERIFY2(tickPixels >= 6, qPrintable(box->objectName()));
        }
        // Every box's title stands out from the dark panel it sits on.
        for (QCheckBox *box : m_prefs->findChildren<QCheckBox *>()) {
            QStyleOptionButton option;
            option.initFrom(box);
            // initFrom() copies the general widget state but not the text, so the text is set by
            // hand.
            option.text = box->text();
            const QRect title = box->style()->subElementRect(QStyle::SE_CheckBoxContents, &option, box);
            // Grabs the whole view and not just the box, because the panel colour behind the title
            // belongs to the measurement.
            const QImage shown = m_prefs->grab().toImage();
            // The title rectangle is in the box's coordinates while the picture is in the view's,
            // hence the mapping.
            const QRect area(box->mapTo(m_prefs.get(), title.topLeft()), title.size());
            // The corner of the title area stands for the background, as no letter is expected to
            // reach it.
            const QRgb background = shown.pixel(area.topRight());
            // Starts at the contrast of equal colours. The best pixel counts, not the average,
            // because smoothing blends the edges of the letters into the background.
            double best = 1.0;
            for (int y = area.top(); y <= area.bottom(); ++y)
                for (int x = area.left(); x <= area.right(); ++x)
                    best = std::max(best, contrast(shown.pixel(x, y), background));
            QVERIFY2(best > 4.5, qPrintable(box->objectName() + QLatin1Char(' ') + QString::number(best)));
        }
        QPushButton *link = m_prefs->privacyLinkButtn();
        const QImage view = m_prefs->grab().toImage();
        const QRect area(link->mapTo(m_prefs.get(), QPoint(0, 0)), link->size());
        const QRgb background = view.pixel(area.topLeft() + QPoint(0, 0));
        double best = 1.0;
        for (int y = area.top(); y <= area.bottom(); ++y)
            for (int x = area.left(); x <= area.right(); ++x)
                best = std::max(best, contrast(view.pixel(x, y), background));
        // The bar is lower than the 4.5 asked of the titles: the link only has to stand out from
        // the panel.
        QVERIFY2(best > 3.0, qPrintable(QString::number(best)));
        m_prefs->hide();
        // Two boxes were left ticked by setChecked() above; the reload brings them back to what is
        // stored.
        m_prefs->viewWillAppear();
    }

    // Do-not-disturb and allow-request are written as they are switched.
    void hostControlSwitches()
    {
        core::UserDefaults &defaults = core::UserDefaults::standard();
        m_prefs->viewWillAppear();
        // Nothing has stored or registered this key so far, so the box starts unticked.
        QVERIFY(!m_prefs->doNoDisturbToggle()->isChecked());
        m_prefs->doNoDisturbToggle()->click();
        m_prefs->allowRequestToggle()->click();
        QVERIFY(defaults.boolForKey(kTavloPreferenceDoNotDisturb));
        QVERIFY(defaults.boolForKey(kTavloPreferenceAllowRequest));
        m_prefs->doNoDisturbToggle()->click();
        QVERIFY(!defaults.boolForKey(kTavloPreferenceDoNotDisturb));
        // Switching off stores false rather than removing the key, so "switched off" can be told
        // from "never set".
        QVERIFY(defaults.contains(kTavloPreferenceDoNotDisturb));
    }

    // Without a connected receiver ticking keeps nothing and the name stays empty; unticking
    // still forgets a receiver kept earlier, so that start-up no longer connects to it.
    void preferredWithoutReceiver()
    {
        core::UserDefaults &defaults = core::UserDefaults::standard();
        m_prefs->viewWillAppear();
        QCOMPARE(m_prefs->deviceNameTextField()->text(), QStringLiteral("No device"));
        m_prefs->enablePreferedButton()->click();
        QVERIFY(defaults.boolForKey(kTavloPreferencePreferredDevice));
        QVERIFY(!defaults.contains(kTavloPreferencePreferredDeviceSerialzationData));
        // Ticking without a receiver clears the label, while an untouched view shows "No device".
        QVERIFY(m_prefs->deviceNameTextField()->text().isEmpty());
        // Unticks again, so that the second half starts with the flag off and nothing kept.
        m_prefs->enablePreferedButton()->click();
        QVERIFY(!defaults.boolForKey(kTavloPreferencePreferredDevice));

        // A receiver kept on an earlier connection.
        defaults.setBool(kTavloPreferencePreferredDevice, true);
        // Not a real archive. That is enough here, because the view only shows the stored name and
        // removes the data without unarchiving it.
        defaults.setData(kTavloPreferencePreferredDeviceSerialzationData, QByteArray("kept receiver"));
        defaults.setString(kTavloPreferencePreferredDeviceName, QStringLiteral("Room Kept"));
        m_prefs->viewWillAppear();
        QVERIFY(m_prefs->enablePreferedButton()->isChecked());
        QCOMPARE(m_prefs->deviceNameTextField()->text(), QStringLiteral("Room Kept"));
        // No receiver is connected, yet this click has to remove both keys; enablePreferedDevice()
        // clears them before it ever looks for a connected receiver.
        m_prefs->enablePreferedButton()->click();
        QVERIFY(!defaults.boolForKey(kTavloPreferencePreferredDevice));
        QVERIFY(!defaults.contains(kTavloPreferencePreferredDeviceSerialzationData));
        QVERIFY(!defaults.contains(kTavloPreferencePreferredDeviceName));
        QCOMPARE(m_prefs->deviceNameTextField()->text(), QStringLiteral("No device"));
    }

    // Ticking keeps the receiver connected at that moment; unticking forgets it.
    void preferredReceiver()
    {
        // The first slot that connects; from here on the receiver stays available to the others.
        QVERIFY(connected());
        core::UserDefaults &defaults = core::UserDefaults::standard();
        m_prefs->viewWillAppear();
        QVERIFY(!m_prefs->enablePreferedButton()->isChecked());
        m_prefs->enablePreferedButton()->click();
        QCOMPARE(m_prefs->deviceNameTextField()->text(), QStringLiteral("Room P"));
        QCOMPARE(defaults.stringForKey(kTavloPreferencePreferredDeviceName), QStringLiteral("Room P"));
        // Unarchives the stored bytes to show that they describe the receiver and can be read
        // back, not just that something was stored.
        QCOMPARE(KwPrototypeDevice::unarchive(defaults.dataForKey(kTavloPreferencePreferredDeviceSerialzationData))->displayName(),
                 QStringLiteral("Room P"));
        m_prefs->enablePreferedButton()->click();
        QCOMPARE(m_prefs->deviceNameTextField()->text(), QStringLiteral("No device"));
        QVERIFY(!defaults.contains(kTavloPreferencePreferredDeviceName));
        QVERIFY(!defaults.contains(kTavloPreferencePreferredDeviceSerialzationData));
        QVERIFY(!defaults.boolForKey(kTavloPreferencePreferredDevice));
        // Ticked again, so that the reload below has to take both the tick and the name from the
        // store.
        m_prefs->enablePreferedButton()->click();
        QVERIFY(defaults.contains(kTavloPreferencePreferredDeviceSerialzationData));
        m_prefs->viewWillAppear();
        QVERIFY(m_prefs->enablePreferedButton()->isChecked());
        QCOMPARE(m_prefs->deviceNameTextField()->text(), QStringLiteral("Room P"));
    }

    // Leaving without a change tells the receiver this computer's name and stores nothing.
    void unchangedHostName()
    {
        QVERIFY(connected());
        // With the key gone, deviceNameString() falls back to the computer's own name, whatever
        // was stored earlier.
        core::UserDefaults::standard().removeObject(kTavloPreferenceHostName);
        m_prefs->viewWillAppear();
        QCOMPARE(m_prefs->hostNameTextField()->text(), QSysInfo::machineHostName());
        m_prefs->backButton()->click();
        // The request reaches the receiver some time after the click, so the last entry is polled.
        // While the list is empty, value(-1) gives an empty string instead of failing, and the
        // comparison is tried again.
        QTRY_COMPARE(namesTheReceiverGot().value(namesTheReceiverGot().size() - 1), QSysInfo::machineHostName());
        // The field was not changed, so no sheet may have been opened.
        QCOMPARE(m_alerts->count(), 0);
        QVERIFY(!core::UserDefaults::standard().contains(kTavloPreferenceHostName));
        QCOMPARE(m_host.shown, QStringList{kWindowedSubViewPortalGrid});
    }

    // A changed name is asked about: "OK" stores it, "Cancel" keeps the stored one; the
    // receiver gets the typed name either way.
    void changedHostName_data()
    {
        // Each row gives the button pressed and whether the typed name should then be in the
        // store.
        QTest::addColumn<int>("answer");
        QTest::addColumn<bool>("stored");
        QTest::newRow("Cancel") << int(ui::AlertFirstButtonReturn) << false;
        QTest::newRow("OK") << int(ui::AlertSecondButtonReturn) << true;
    }
    void changedHostName()
    {
        QFETCH(int, answer);
        QFETCH(bool, stored);
        QVERIFY(connected());
        // Set anew for each row, so that the "OK" row does not depend on what the "Cancel" row
        // left behind.
        core::UserDefaults::standard().setString(kTavloPreferenceHostName, QStringLiteral("Old name"));
        m_prefs->viewWillAppear();
        QCOMPARE(m_prefs->hostNameTextField()->text(), QStringLiteral("Old name"));
        // The answer's number makes the typed name differ between the rows. With one name for
        // both, the request recorded in the first row would already satisfy the check in the
        // second.
        const QString typed = QStringLiteral("Board room %1").arg(answer);
        m_prefs->hostNameTextField()->setText(typed);
        // Queued before the click, because the presenter needs the answer when the sheet opens.
        m_alerts->addAnswer(answer);
        m_prefs->backButton()->click();
        QTRY_COMPARE(m_alerts->count(), 1);
        QCOMPARE(m_alerts->last().alert.messageText, QStringLiteral("Would you like to change host name?"));
        QCOMPARE(m_alerts->last().alert.buttons, (QStringList{QStringLiteral("Cancel"), QStringLiteral("OK")}));
        QVERIFY(m_alerts->last().isSheet);
        QTRY_COMPARE(namesTheReceiverGot().value(namesTheReceiverGot().size() - 1), typed);
        // Read after the receiver has the name. The block stores first and sends afterwards, so by
        // then the store holds its final value.
        QCOMPARE(core::UserDefaults::standard().stringForKey(kTavloPreferenceHostName),
                 stored ? typed : QStringLiteral("Old name"));
        QCOMPARE(m_host.shown, QStringList{kWindowedSubViewPortalGrid});
    }

    // The privacy page opens in the web window given to the preferences, at the production site.
    void privacyPage()
    {
        QUrl opened;
        QWidget web;
        // The factory captures local variables by reference and returns a widget on the stack, so
        // it must be taken away again before this slot ends.
        KwTavloPreferenceViewController::setWebWindowFactory([&](const QUrl &url, std::function<void()>) {
            opened = url;
            return &web;
        });
        m_prefs->privacyLinkButtn()->click();
        QCOMPARE(opened.scheme(), QStringLiteral("https"));
        QCOMPARE(opened.path(), QStringLiteral("/gdpr"));
        // The host comes from the production setting made in initTestCase(), which shows that
        // privacyURL() reads it from there.
        QCOMPARE(opened.host(), QStringLiteral("127.0.0.1"));
        QVERIFY(m_prefs->isFlipPending());
        KwTavloPreferenceViewController::setWebWindowFactory({});
        // Ends the flip while the local window still exists.
        m_prefs->flipBack();
    }

    // Switching the stage points the home site and the update feed at it and forgets the
    // maker's cookies and the sign-in token; the reset goes back to production the same way.
    void stageSwitch()
    {
        core::UserDefaults &defaults = core::UserDefaults::standard();
        // A local pane: its destructor removes the observer, so later slots do not set off this
        // pane's stage change.
        TesterPreference pane;
        QCOMPARE(pane.stageChoice()->currentText(), QStringLiteral("Production"));
        // Leaves one cookie of the maker, one of another site and a cached user name. The user
        // name is the witness for the token: clearing the token has to take the name with it.
        const auto seed = [] {
            TavloHTTPCookieStorage::writeCookie(QStringLiteral("session"), QStringLiteral("s1"), QStringLiteral("korvane.com"));
            TavloHTTPCookieStorage::writeCookie(QStringLiteral("other"), QStringLiteral("o1"), QStringLiteral("example.org"));
            core::UserDefaults::standard().setString(TavloSSOSharedData::kCacheUserName, QStringLiteral("someone"));
        };
        // Goes by the end of the domain, so a domain stored with a leading dot is counted as well.
        const auto makerCookies = [] {
            int n = 0;
            for (const QNetworkCookie &c : TavloHTTPCookieStorage::allCookies())
                n += c.domain().endsWith(QLatin1String("korvane.com"));
            return n;
        };
        seed();
        QCOMPARE(makerCookies(), 1);
        // Index 1 is Alpha in sites(). setCurrentIndex() does not send activated(), so the test
        // sends it in place of the user's choice.
        pane.stageChoice()->setCurrentIndex(1);
        emit pane.stageChoice()->activated(1);
        QCOMPARE(defaults.stringForKey(kTavloSiteStage), QStringLiteral("Alpha"));
        // stageDidChange() runs later from the main queue, so its effects are polled, while the
        // stage itself is stored at once and compared directly.
        QTRY_COMPARE(defaults.stringForKey(kAppHomeSite), TavloSitesManager::HomeSite());
        // The Alpha home site must differ from the local address given to production; otherwise
        // the check above could pass without any switch.
        QVERIFY(TavloSitesManager::HomeSite() != QStringLiteral("http://") + m_http->hostAndPort());
        QTRY_COMPARE(makerCookies(), 0);
        // The other site's cookie must survive, so the clearing may not simply empty the whole
        // storage.
        QCOMPARE(TavloHTTPCookieStorage::allCookies().size(), 1);
        QTRY_VERIFY(!TavloSSOSharedData().cachedUserName().has_value());
        QCOMPARE(UpdateChecker::sharedInstance().feedURL().toString(), TavloSitesManager::HomeSite() + AppEdition::kUpdateFeedPath);

        // The first switch removed the cookie and the user name, so they are put back for the
        // reset to clear.
        seed();
        pane.resetButton()->click();
        QCOMPARE(defaults.stringForKey(kTavloSiteStage), QStringLiteral("Production")); // the registered stage
        // Polled, because the home site is rewritten by the queued stageDidChange() and not by the
        // reset itself.
        QTRY_COMPARE(defaults.stringForKey(kAppHomeSite), QStringLiteral("http://") + m_http->hostAndPort());
        QTRY_COMPARE(pane.stageChoice()->currentText(), QStringLiteral("Production"));
        QTRY_COMPARE(makerCookies(), 0);
        QTRY_VERIFY(!TavloSSOSharedData().cachedUserName().has_value());
        QCOMPARE(UpdateChecker::sharedInstance().feedURL().toString(),
                 QStringLiteral("http://") + m_http->hostAndPort() + AppEdition::kUpdateFeedPath);
    }

    // The test-mode checkbox reaches the server sites.
    void testMode()
    {
        TesterPreference pane;
        // The test works from the mode it finds and clicks twice, so the setting ends as it began.
        const bool before = TavloSitesManager::isTestMode();
        QCOMPARE(pane.debugBtn()->isChecked(), before);
        pane.debugBtn()->click();
        QCOMPARE(pane.isDebug(), !before);
        QCOMPARE(TavloSitesManager::isTestMode(), !before);
        pane.debugBtn()->click();
        QCOMPARE(TavloSitesManager::isTestMode(), before);
    }
};

// The class carries Q_OBJECT inside a source file, so the moc include has to follow it here or the
// meta-object code would be missing at link time.
TAVLO_GUI_TEST_MAIN(TestPreferences)
#include "tst_preferences.moc"
