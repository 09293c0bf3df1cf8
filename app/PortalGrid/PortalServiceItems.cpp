/*
 * Turns the services a receiver reports into the portal's clickable items and carries out what a
 * click on them starts. validateCollectionViewCellData() empties both grids, has newBitmask()
 * build the items and set the panel's controls, then sorts the items, deals them to the centre
 * grid or the left panel and reloads both. A click passes through gridViewDidClickItem() and an
 * optional gate to the item's block, which opens a sub-view, a web window, the firmware dialog or
 * the note window. Work that ends later holds weak references to this object, the windows and the
 * HUDs, and checks them before use.
 */
#include "PortalGrid/PortalServiceItems.h"
#include "Beamwright/KwDataTransmitter.h"
#include "Beamwright/KwDeviceController.h"
#include "Images/TavloSummitImage.h"
#include "KwPortalCellData/KwCellDataHelper.h"
#include "Palettor/Classes/Palettor.h"
#include "WebWindows/PortalWebWindows.h"
#include "PortalGrid/PortalGridLog.h"
#include "Shell/AppEdition.h"
#include "Shell/KwSubViewIdentifiers.h"
#include "Shell/KwTavloWindowedSubViewController.h"
#include "Shell/UpdateChecker.h"
#include "SolvaneUtility/KwFunctionURLs.h"
#include "TavloBitmask/TavloBitmask.h"
#include "TavloSSOProxy/Classes/TavloSSOSharedData.h"
#include "TavloSitesManager/Classes/TavloSitesManager.h"
#include "core/Guarded.h"
#include "core/Dispatch.h"
#include "core/Http.h"
#include "core/UrlQueries.h"
#include "core/UserDefaults.h"
#include "ui/Alert.h"
#include "ui/HUD.h"
#include <QCoreApplication>
#include <QLinearGradient>
#include <QMutex>
#include <QPainter>
#include <QSet>
#include <QSysInfo>
#include <QUrl>

using namespace std::chrono_literals;

namespace {

// The audio switch's user default (shared with the portal's audio switch).
const QString kAudioSwitchKey = QStringLiteral("kAudioSwitch");
const QString kAudioSwitchOnValue = QStringLiteral("kAudioSwitchOn");
const QString kAudioSwitchOffValue = QStringLiteral("kAudioSwitchOff");

// Shared by all instances. Users take a copy with get() and call that, so setting another function
// does not disturb a call under way.
core::Guarded<PortalServiceItems::NoteWindowFactory> g_noteFactory;
core::Guarded<PortalServiceItems::WebWindowOpener> g_webWindowOpener;
// Notes whose snapshot request is under way (GUI thread only).
QSet<QObject *> g_snapshotsInFlight;

QString common(const char *text)
{
    // Looks the text up in the KwCommon context, not in this class's own as tr() does; Qt returns
    // the text itself when there is no translation.
    return QCoreApplication::translate("KwCommon", text);
}

KwDevicePtr connectedDevice()
{
    return KwDeviceController::sharedDeviceController().connectedDevice();
}

KwDataTransmitterPtr connectedTransmitter()
{
    return KwDeviceController::sharedDeviceController().transmitter();
}

// The version the firmware description publishes, when it is newer than the receiver's own.
// Blocking (the kit's lookup has a time-out).
std::optional<QString> newerFirmwareVersion(KwDataTransmitter_OTA *ota, const QString &current)
{
    const std::optional<QString> published = ota->getOTAUpdateVersion(KwFunctionURLs::firmwareOTAURL());
    // Empty both when the lookup gives no version and when the published one is not greater than
    // current.
    if (!published || !core::isGreaterThanVersion(*published, current))
        return std::nullopt;
    return published;
}

} // namespace

PortalServiceItems::PortalServiceItems(KwTavloWindowedSubViewController *portal, QObject *parent)
    : QObject(parent)
    , m_portal(portal)
    , m_grids(new PortalGridDataSource(this))
{
    // The handler is told which grid was clicked, because gridViewDidClickItem() reloads that one
    // afterwards.
    m_grids->setItemClickHandler([this](const KwPortalCellDataPtr &item, PortalGridView *grid) {
        gridViewDidClickItem(item, grid);
    });
}

PortalServiceItems::~PortalServiceItems()
{
    // What is left here belongs to notes still open; the deallocHandler set in openNoteWindow()
    // has taken out the tokens of the others.
    for (core::ObserverToken token : std::as_const(m_noteObservers))
        core::NotificationCenter::defaultCenter().removeObserver(token);
}

void PortalServiceItems::setNoteWindowFactory(NoteWindowFactory factory)
{
    g_noteFactory.set(std::move(factory));
}

void PortalServiceItems::setWebWindowOpener(WebWindowOpener opener)
{
    g_webWindowOpener.set(std::move(opener));
}

// MARK: - Tables

QVariantMap PortalServiceItems::positionTable()
{
    // These numbers serve the sorting only; which grid an item goes to is up to placementForKey().
    // Some services that makeItem() knows, such as kRemoteServiceFirmwareOTA and
    // kRemoteServicePreference, have no number here.
    return {
        {kRemoteServiceZyNote, 99},   {kRemoteServiceZyKeep, 100},  {kRemoteServiceZyBoard, 101},
        {kRemoteServiceOrvex, 102},   {kRemoteServiceDrennel, 103}, {kRemoteServiceMusic, 105},
        {kRemoteServiceVideo, 106},   {kRemoteServiceTavlo, 201},   {kRemoteServiceZyAir, 202},
        {kRemoteServiceComment, 203}, {kRemoteServiceSetting, 204}, {kRemoteServiceUpdate, 205},
        {kRemoteServiceSplitScreen, 206},
    };
}

QString PortalServiceItems::placementForKey(const QString &key)
{
    static const QStringList center{kRemoteServiceVideo, kRemoteServiceMusic, kRemoteServiceOrvex,
                                    kRemoteServiceZyBoard, kRemoteServiceDrennel, kRemoteServiceZyNote,
                                    kRemoteServiceZyKeep};
    // A key that is not listed goes to the left panel, so a new service lands there unless it is
    // added above.
    return center.contains(key) ? QStringLiteral("center") : QStringLiteral("left");
}

QString PortalServiceItems::boardRole(int currentRole)
{
    if (currentRole == TransmitterRoleNone)
        return QStringLiteral("NO ROLE");
    if (currentRole == TransmitterRoleHost)
        return QStringLiteral("host");
    // Any role other than none and host counts as guest, including values not known here.
    return QStringLiteral("guest");
}

QString PortalServiceItems::firmwareProgressText(qint64 total, qint64 written)
{
    // 500 of 2000 bytes gives 25.00%, and 500 of an unknown total gives "500 Bytes". The division
    // is done in double, as whole numbers would give 0 until the very end.
    QString amount;
    // -1 is a transfer of unknown size; a total of 0 (or any other negative) cannot give a
    // share either, so the bytes written are shown for those too.
    if (total > 0)
        amount = QString::asprintf("%.2f%%", double(written) / double(total) * 100.0);
    else
        amount = QStringLiteral("%1 Bytes").arg(written);
    return QStringLiteral("%1: %2").arg(tr("UPGRADING"), amount);
}

QString PortalServiceItems::firmwareFailureText()
{
    return tr("UPGRADE FAILED");
}

// MARK: - Rebuilding

void PortalServiceItems::validateCollectionViewCellData(const KwDevicePtr &device)
{
    // setupCellDataArrayPosition() only appends, so without clearing first a second call would
    // show every item twice.
    centerGridData().clear();
    leftPanelGridData().clear();
    // Set before newBitmask(), which reads it to decide on the audio control.
    m_device = device;
    QVariantMap dictionary;
    if (device) {
        // A device without a service dictionary has its legacy bitmask converted to one. Without a
        // device the dictionary stays empty, and so do both grids.
        const std::optional<QVariantMap> services = device->bitmaskDictionary();
        dictionary = services ? *services : device->convertedLegacyBitmask();
    }
    const QList<KwPortalCellDataPtr> items = newBitmask(dictionary);
    const QList<KwPortalCellDataPtr> sorted = KwCellDataHelper::sortedCellDataArray(items, positionTable());
    setupCellDataArrayPosition(sorted);
    // Reloaded only once both arrays are filled, since reloadData() asks for the item count at
    // once.
    if (PortalGridView *grid = m_grids->centerGridView())
        grid->reloadData();
    if (PortalGridView *grid = m_grids->leftPanelGridView())
        grid->reloadData();
}

void PortalServiceItems::setHidden(const QPointer<QWidget> &view, bool hidden)
{
    // The view may be unset or already deleted; the QPointer is null in both cases.
    if (view)
        view->setHidden(hidden);
}

QList<KwPortalCellDataPtr> PortalServiceItems::newBitmask(const QVariantMap &dictionary)
{
    // The receiver's default overwrites the stored switch only when it sends this key. The key
    // speaks of audio being off, so an enabled value stores the off value and any other stores on.
    if (dictionary.contains(kRemoteServiceMirrorDefaultAudioOff)) {
        const bool off = dictionary.value(kRemoteServiceMirrorDefaultAudioOff).toString() == kRemoteServiceEnable;
        core::UserDefaults::standard().setString(kAudioSwitchKey, off ? kAudioSwitchOffValue : kAudioSwitchOnValue);
    }
    // Hidden up front and shown again only when the loop meets kRemoteServiceTavlo, so a
    // dictionary without that key leaves them hidden.
    setHidden(m_panel.audioTouchView, true);
    setHidden(m_panel.qualityTouchView, true);
    setHidden(m_panel.projectionPanel, true);

    // Needed only for the screen device check below; the connected receiver stands in when no
    // device was set.
    const KwDevicePtr device = m_device ? m_device : connectedDevice();
    const bool portable = AppEdition::isGreenVersionApp();
    Palettor &themes = Palettor::sharedPalettor();
    QList<KwPortalCellDataPtr> result;
    // An implicitly shared copy costs little and keeps the iterators and the key reference valid
    // should the caller's map change during the loop.
    const QVariantMap copy = dictionary;
    for (auto it = copy.constBegin(); it != copy.constEnd(); ++it) {
        const QString &key = it.key();
        // A key without a value is treated as if the receiver had not sent it.
        if (!it.value().isValid() || it.value().isNull())
            continue;
        // Compared as text, so any value that does not read as kRemoteServiceEnable counts as off.
        const bool enabled = it.value().toString() == kRemoteServiceEnable;
        // This service makes no grid item; it brings up the panel's controls instead. A non-null
        // value is enough, as enabled is not consulted here.
        if (key == kRemoteServiceTavlo) {
            setHidden(m_panel.qualityTouchView, false);
            setHidden(m_panel.projectionPanel, false);
            setHidden(m_panel.mirrorTouchView, false);
            // The extend toggle depends on no system version here: only the portable build
            // goes without it.
            setHidden(m_panel.extendTouchView, portable);
            setHidden(m_panel.disconnectTouchView, false);
            setHidden(m_panel.pauseResumeTouchView, false);
            // Each of three things hides the audio control: a screen device, a receiver that
            // disables mirror audio, or the portable build. A null device fails the cast and hides
            // nothing.
            const bool noAudio = dynamic_cast<KwScreenDevice *>(device.get())
                || copy.value(kRemoteServiceMirrorDisableAudio).toString() == kRemoteServiceEnable || portable;
            setHidden(m_panel.audioTouchView, noAudio);
            continue;
        }
        KwPortalCellDataPtr item = makeItem(key);
        // Keys that makeItem() does not know, among them settings such as
        // kRemoteServiceMirrorDisableAudio, are passed over, so a receiver may send services this
        // application lacks.
        if (!item)
            continue;
        // The theme's general colours come first, then an override replaces just the values it
        // has. The test is isNull(), so an empty but non-null string does replace a value.
        item->colorHexString = themes.colorFor(key);
        item->hoverColorHexString = themes.hoverColorFor(key);
        if (const ThemeObjectPtr override = themes.ThemeObjectForKey(key)) {
            if (const QString c = override->color(); !c.isNull())
                item->colorHexString = c;
            if (const QString c = override->hoverColor(); !c.isNull())
                item->hoverColorHexString = c;
            if (const QString n = override->name(); !n.isNull())
                item->labelString = n;
            if (const QString icon = override->iconName(); !icon.isNull()) {
                // All three states get the override's icon, so an item with a notice then looks
                // like one without.
                item->enabledIconName = icon;
                item->disabledIconName = icon;
                item->noticedIconName = icon;
            }
        }
        // Only enabled services reach the grids; the item of a disabled one is dropped here.
        if (enabled)
            result.append(item);
    }
    return result;
}

void PortalServiceItems::setupCellDataArrayPosition(const QList<KwPortalCellDataPtr> &sortedItems)
{
    // The incoming order is kept within each grid: music, video, settings, update gives music and
    // video in the centre, settings and update on the left.
    for (const KwPortalCellDataPtr &item : sortedItems) {
        if (!item)
            continue;
        if (placementForKey(item->bitmask) == QLatin1String("center")) {
            centerGridData().append(item);
            continue;
        }
        // Only left panel items get this fallback; a centre item keeps an empty colour as it is.
        if (item->colorHexString.isEmpty())
            item->colorHexString = Palettor::sharedPalettor().leftBackgroundFirstColor();
        leftPanelGridData().append(item);
    }
}

// MARK: - Items

KwPortalCellDataPtr PortalServiceItems::makeItem(const QString &key)
{
    // The items' blocks hold this weakly, because an item can outlive the object that made it; its
    // click then does nothing.
    QPointer<PortalServiceItems> self(this);
    // Builds an item whose block only runs action. The key is captured by reference, as the lambda
    // is used within this call, while the block runs later and so keeps owner and action by value.
    const auto simple = [&key](const QString &label, const QString &icon, std::function<void(PortalServiceItems *)> action,
                               QPointer<PortalServiceItems> owner) {
        KwPortalCellDataPtr item = KwPortalCellData::create();
        item->bitmask = key;
        item->labelString = label;
        item->enabledIconName = icon;
        item->block = [owner, action](const KwPortalCellDataPtr &, const QVariant &) {
            if (owner)
                action(owner.data());
        };
        return item;
    };
    // Takes a function that makes the address, not the address itself: it is worked out on the
    // click, for the receiver connected then.
    const auto web = [](std::function<QUrl(const KwDevicePtr &)> url) {
        return [url](PortalServiceItems *p) { p->openWebWindow(url(connectedDevice())); };
    };

    if (key == kRemoteServiceMusic)
        return simple(tr("Music"), QStringLiteral("music"),
                      [](PortalServiceItems *p) { p->showSubView(kWindowedSubViewMediaStreamingAudio); }, self);
    if (key == kRemoteServiceVideo)
        return simple(tr("Video"), QStringLiteral("video"),
                      [](PortalServiceItems *p) { p->showSubView(kWindowedSubViewMediaStreamingVideo); }, self);
    if (key == kRemoteServiceUpdate)
        return simple(tr("Update"), QStringLiteral("update"),
                      [](PortalServiceItems *p) { UpdateChecker::sharedInstance().checkForUpdates(true, p->mainWindow()); },
                      self);
    if (key == kRemoteServicePreference)
        return simple(tr("Privacy"), QStringLiteral("preference"),
                      [](PortalServiceItems *p) {
                          // The receiver gets its key before the sub-view opens, the same order as
                          // in openNoteWindow().
                          p->sendKey(kKwKeyWebWindow);
                          p->showSubView(kWindowedSubViewPreference);
                      },
                      self);
    if (key == kRemoteServiceSetting)
        return simple(tr("Settings"), QStringLiteral("setting"),
                      [](PortalServiceItems *p) {
                          p->sendKey(kKwKeySetting);
                          p->showSubView(kWindowedSubViewSetting);
                      },
                      self);
    if (key == kRemoteServiceZyAir)
        return simple(tr("ZyAir"), QStringLiteral("zyair"), web(&KwFunctionURLs::zyairSupportURLWithDevice), self);
    if (key == kRemoteServiceSplitScreen)
        return simple(tr("Split Screen"), QStringLiteral("split_screen"),
                      [](PortalServiceItems *p) {
                          p->sendKey(kKwKeyWebWindow);
                          p->showSubView(kWindowedSubViewSplitScreen);
                      },
                      self);
    if (key == kRemoteServiceComment)
        return simple(tr("Comment"), QStringLiteral("comment"), web(&KwFunctionURLs::commentURLWithDevice), self);
    if (key == kRemoteServiceOrvex)
        return simple(tr("Orvex"), QStringLiteral("orvex"), web(&KwFunctionURLs::orvexURLWithDevice), self);
    if (key == kRemoteServicePravo)
        return simple(tr("Settings"), QStringLiteral("pravosetting"), web(&KwFunctionURLs::pravoURLWithDevice), self);
    if (key == kRemoteServiceDrennel)
        return simple(tr("Drennel"), QStringLiteral("drennel"), web(&KwFunctionURLs::drennelURLWithDevice), self);
    if (key == kRemoteServiceAdvanced)
        return simple(tr("Advance Settings"), QStringLiteral("advanced"), web(&KwFunctionURLs::advancedURLWithDevice),
                      self);
    if (key == kRemoteServiceZyBoard) {
        // The role at this moment picks the icon. The role that goes into the address is read anew
        // on the click, by boardURLRole().
        const KwDataTransmitterPtr t = connectedTransmitter();
        KwConferenceController *conference = t ? t->conferenceController() : nullptr;
        const bool host = conference && conference->isHost();
        return simple(tr("ZyBoard"), host ? QStringLiteral("zyboard") : QStringLiteral("zyboard-guest"),
                      [](PortalServiceItems *p) {
                          // The host name is percent-encoded, so "Room 1" becomes "Room%201". The
                          // encoded form is plain ASCII, which fromLatin1() converts without loss.
                          const QVariantMap extra{
                              {QStringLiteral("username"),
                               QString::fromLatin1(QUrl::toPercentEncoding(QSysInfo::machineHostName()))},
                              {QStringLiteral("role"), boardURLRole()},
                          };
                          p->openWebWindow(KwFunctionURLs::zyboardURLWithDevice(connectedDevice(), extra));
                      },
                      self);
    }
    if (key == kRemoteServiceFirmwareOTA) {
        const QString icon = QStringLiteral("firmware_ota");
        // Unlike the others, this item has a noticed icon and a second callback,
        // checkFirmwareNotice(), which can put it into the noticed state when newer firmware is
        // published.
        return KwCellDataHelper::createService(
            key, icon, icon, QStringLiteral("firmware_ota_new"), tr("FW OTA"), true, QString(),
            [self](const KwPortalCellDataPtr &, const QVariant &) {
                if (self)
                    self->showFirmwareUpdateDialog();
            },
            [self](const KwPortalCellDataPtr &item) {
                if (self)
                    self->checkFirmwareNotice(item);
            });
    }
    if (key == kRemoteServiceZyKeep)
        return simple(tr("ZyKeep"), QStringLiteral("zykeep"),
                      [](PortalServiceItems *p) { p->openWebWindow(QUrl(TavloSitesManager::MeetingSite())); }, self);
    if (key == kRemoteServiceZyNote)
        return simple(tr("ZyNote"), QStringLiteral("zynote"), [](PortalServiceItems *p) { p->openNoteWindow(); }, self);
    return nullptr;
}

QString PortalServiceItems::boardURLRole()
{
    // Read at the time of the call, so the address carries the role the sender has now.
    const KwDataTransmitterPtr t = connectedTransmitter();
    KwConferenceController *conference = t ? t->conferenceController() : nullptr;
    // A receiver without conference control gives this sender no role.
    return boardRole(conference ? conference->currentRole() : int(TransmitterRoleNone));
}

void PortalServiceItems::showSubView(const QString &identifier)
{
    // Without a portal or its delegate there is nowhere to show the sub-view, and the request is
    // dropped.
    if (m_portal && m_portal->delegate())
        m_portal->delegate()->showViewController(identifier, m_portal.data());
}

void PortalServiceItems::sendKey(int code)
{
    // Without a connected receiver the key is dropped, and the callers still go on to open their
    // window.
    if (const KwDataTransmitterPtr t = connectedTransmitter())
        t->keySender()->sendKey(code);
}

void PortalServiceItems::openWebWindow(const QUrl &url)
{
    qCDebug(lcPortalGrid) << "web window for" << url;
    // An opener that was set replaces the built-in web window altogether, also for the sign-in
    // page in noteWindowHandlers().
    const WebWindowOpener opener = g_webWindowOpener.get();
    if (opener)
        opener(url, m_portal.data());
    else
        PortalWebWindows::openURL(url, m_portal.data(), true);
}

QWidget *PortalServiceItems::mainWindow() const
{
    if (!m_portal)
        return nullptr;
    // The delegate's current window comes first; the portal's own window serves when there is no
    // delegate or it names none.
    if (KwTavloWindowedCustomViewControllerDelegate *d = m_portal->delegate(); d && d->currentWindow())
        return d->currentWindow();
    return m_portal->window();
}

// MARK: - Click

void PortalServiceItems::gridViewDidClickItem(const KwPortalCellDataPtr &item, PortalGridView *grid)
{
    if (!item)
        return;
    // The block holds the item itself, so the item lives until the block has run, even if the
    // grids are rebuilt before that.
    std::function<void()> block = [item] { KwPortalCellData::perform(item); };
    // The gate gets the service key and the action, and it decides whether and when the action
    // runs.
    if (m_gate)
        m_gate(item->bitmask, std::move(block));
    else
        block();
    // The reload also clears the grid's selection, so the clicked item does not stay marked. It
    // does not wait for a gate that runs the action later.
    if (grid)
        grid->reloadData();
}

// MARK: - Firmware

void PortalServiceItems::showFirmwareUpdateDialog()
{
    const KwDataTransmitterPtr t = connectedTransmitter();
    auto *ota = dynamic_cast<KwDataTransmitter_OTA *>(t.get());
    // Covers both no transmitter and one that cannot update firmware: the cast gives null for
    // either, so t may be used below.
    if (!ota)
        return;
    const KwDevicePtr device = t->connectedDevice();
    const QString local = device ? device->srcvers() : QString();
    // Looked up before the alert is built, since the answer decides its text and its buttons.
    const std::optional<QString> server = newerFirmwareVersion(ota, local);
    ui::Alert alert;
    alert.style = ui::AlertStyle::Warning;
    if (server) {
        alert.messageText = common("Do you want to upgrade\uFF1F");
        alert.informativeText =
            QStringLiteral("%1: %2\n%3: %4").arg(common("Local Version"), local, common("Server Version"), *server);
        // The handler below starts the upgrade on AlertFirstButtonReturn, so OK has to stay the
        // first button.
        alert.addButton(common("OK"));
        alert.addButton(common("Cancel"));
        QPointer<PortalServiceItems> self(this);
        // The receiver may go away while the sheet is open. lock() then gives null, the cast fails
        // and no upgrade starts.
        std::weak_ptr<KwDataTransmitter> weak = t;
        ui::beginSheet(alert, mainWindow(), [self, weak](const ui::AlertResult &r) {
            if (r.response != ui::AlertFirstButtonReturn || !self)
                return;
            const KwDataTransmitterPtr keep = weak.lock();
            if (auto *o = dynamic_cast<KwDataTransmitter_OTA *>(keep.get()))
                self->startFirmwareUpgrade(o, keep);
        });
        return;
    }
    alert.messageText = common("Your firmware is the lastest version");
    alert.addButton(common("OK"));
    ui::beginSheet(alert, mainWindow(), {});
}

void PortalServiceItems::startFirmwareUpgrade(KwDataTransmitter_OTA *ota, std::shared_ptr<KwDataTransmitter> keep)
{
    // One HUD, a child of this object, is made at the first upgrade and used again for later ones.
    if (!m_firmwareHUD)
        m_firmwareHUD = new ui::HUD(this);
    QPointer<ui::HUD> hud = m_firmwareHUD;
    QPointer<QWidget> window = mainWindow();
    // The newest progress text (GUI thread). A transfer may report before the HUD shows; the
    // HUD then opens with that text instead of going back to the opening one.
    auto latest = std::make_shared<QString>();
    core::MainQueue::after(100ms, [hud, window, latest] {
        if (!hud)
            return;
        hud->setSize(ui::HUD::sharedInstance().size() + QSize(200, 0));
        hud->show(latest->isEmpty() ? QStringLiteral("%1").arg(tr("DON'T CLOSE APP WHILE UPGRADING")) : *latest,
                  window.data());
    });
    // The first callback reports the end, the second the progress. Both hand their text to the
    // main queue, because latest and the HUD belong to the GUI thread.
    ota->setDeviceOTAReady(
        [hud, latest](bool ok) {
            qCInfo(lcPortalGrid) << "firmware transfer ended" << (ok ? "ok" : "with a failure");
            if (!ok) {
                // A HUD that closes after a failure as it does after a transfer would tell
                // the user the receiver was upgraded: it says that it was not.
                const QString text = firmwareFailureText();
                // The text also goes into latest: a transfer that fails within the first 100 ms
                // then opens the HUD with the failure and not with the opening text.
                core::MainQueue::async([hud, latest, text] {
                    *latest = text;
                    if (hud)
                        hud->setText(text);
                });
            }
            // Leaves the last text up for three seconds after success and failure alike. That is
            // also well past the 100 ms after which the HUD opens, so it is not dismissed before
            // it shows.
            core::MainQueue::after(3s, [hud] {
                if (hud)
                    hud->dismiss();
            });
        },
        [hud, latest](qint64 total, qint64 written) {
            const QString text = firmwareProgressText(total, written);
            core::MainQueue::async([hud, latest, text] {
                *latest = text;
                if (hud)
                    hud->setText(text);
            });
        });
    // Holding it as a parameter is enough: the object ota points to stays alive until this
    // function returns.
    Q_UNUSED(keep);
}

void PortalServiceItems::checkFirmwareNotice(const KwPortalCellDataPtr &item)
{
    const KwDataTransmitterPtr t = connectedTransmitter();
    auto *ota = dynamic_cast<KwDataTransmitter_OTA *>(t.get());
    // Without a transmitter that can update firmware there is nothing to look up, and the item
    // keeps its state.
    if (!ota || !item)
        return;
    const KwDevicePtr device = t->connectedDevice();
    const QString local = device ? device->srcvers() : QString();
    QPointer<PortalServiceItems> self(this);
    // The grids may be rebuilt during the lookup. The old item is then gone, and its result is
    // dropped.
    std::weak_ptr<KwPortalCellData> weakItem = item;
    // The lookup blocks, so it runs off the GUI thread. Capturing t keeps alive the transmitter
    // that the plain pointer ota refers to.
    core::DispatchQueue::global()->async([t, ota, local, self, weakItem] {
        if (!newerFirmwareVersion(ota, local))
            return;
        // The item's state and the grid are touched on the GUI thread only, so the result goes
        // back there first.
        core::MainQueue::async([self, weakItem] {
            const KwPortalCellDataPtr cell = weakItem.lock();
            if (!self || !cell)
                return;
            cell->state = KwPortalCellData::KwPortalCellStateNoticed;
            // The left panel is enough: placementForKey() does not list the firmware service among
            // the centre ones.
            if (PortalGridView *grid = self->m_grids->leftPanelGridView())
                grid->reloadData();
        });
    });
}

// MARK: - Note window

void PortalServiceItems::openNoteWindow()
{
    const NoteWindowFactory factory = g_noteFactory.get();
    if (!factory) {
        qCInfo(lcPortalGrid) << "no note window to open";
        return;
    }
    std::optional<PortalNoteWindow> made = factory();
    // The factory may decline or return no window. Leaving here means no observer is registered
    // for a note that never shows.
    if (!made || !made->window)
        return;
    // Held weakly, so a token update that arrives after the note has closed is dropped.
    QPointer<QObject> note = made->note;
    const auto update = made->ugcTokenUpdate;
    const core::ObserverToken token = core::NotificationCenter::defaultCenter().addObserver(
        TavloSSOSharedData::notificationUGCTokenDidUpdate(), nullptr, nullptr,
        [note, update](const core::Notification &n) {
            if (!update)
                return;
            // Delivered on the GUI thread, where the note lives.
            core::MainQueue::async([note, update, n] {
                if (note)
                    update(n);
            });
        });
    // Kept so that the destructor can remove the observer if this object goes before the note
    // does.
    m_noteObservers.append(token);
    const KwDevicePtr device = connectedDevice();
    PortalNoteWindowHandlers handlers =
        noteWindowHandlers(note.data(), made->setCanvasImage, device && device->isDemoDevice());
    QPointer<PortalServiceItems> self(this);
    QPointer<KwTavloWindowedSubViewController> portal = m_portal;
    QPointer<QWidget> noteWindow = made->window;
    // Replaces the closure from noteWindowHandlers(), which finds the window through the note
    // object; here the factory's own window is known.
    handlers.backButtonClosure = [portal, noteWindow] {
        core::MainQueue::async([portal, noteWindow] {
            if (portal && noteWindow)
                portal->flipBack(noteWindow);
        });
    };
    // The captured token lets the observer be removed even after this object is gone; only the
    // list needs self.
    handlers.deallocHandler = [self, token](QObject *) {
        core::NotificationCenter::defaultCenter().removeObserver(token);
        if (self)
            self->m_noteObservers.removeAll(token);
    };
    // Wired before it comes on screen, so that it shows with the portal's values at once.
    if (made->applyHandlers)
        made->applyHandlers(handlers);
    // The receiver is told first, then the main window flips to the note window.
    sendKey(kKwKeyWebWindow);
    if (m_portal) {
        // The flip starts from the window the delegate shows now, or from the portal's own window
        // without a delegate.
        QWidget *origin = m_portal->delegate() ? m_portal->delegate()->currentWindow() : m_portal->window();
        m_portal->flipFromWindow(origin, made->window.data());
    }
}

PortalNoteWindowHandlers PortalServiceItems::noteWindowHandlers(QObject *noteObject,
                                                                std::function<void(const QImage &)> setCanvasImage,
                                                                bool isDemoDevice)
{
    PortalNoteWindowHandlers h;
    QPointer<QObject> note(noteObject);
    QUrl meeting(TavloSitesManager::MeetingSite());
    if (meeting.isValid() && !meeting.isEmpty()) {
        // The upload address is the meeting site with its path replaced. When the site is no
        // usable address, zymeetingHost keeps its default.
        meeting.setPath(QStringLiteral("/api/upload/package"));
        const QString host = meeting.toString();
        if (!host.isEmpty())
            h.zymeetingHost = host;
    }
    // A demo device is asked for no picture: snapping is off and the canvas gets the backdrop from
    // demoNoteBackground().
    if (isDemoDevice) {
        h.shouldEnableSnap = false;
        h.getImageHandler = [note, setCanvasImage] {
            if (note && setCanvasImage)
                setCanvasImage(demoNoteBackground());
        };
    } else {
        h.shouldEnableSnap = true;
        // connectedDevice() is called each time a picture is wanted, so the request goes to the
        // receiver connected at that moment.
        h.getImageHandler = [note, setCanvasImage] { fetchSnapshot(connectedDevice(), note, setCanvasImage); };
    }
    // Asks the shared sign-in data on each call and keeps no token here, so one renewed after the
    // note opened is found.
    h.getUgcTokenHandler = [] { return TavloSSOSharedData(TavloSitesManager::CloudAPINode()).ugcToken(); };
    QPointer<PortalServiceItems> self(this);
    // Sign-in for the upload: the sign-in page takes the note window's place and gives it
    // back when it closes (the portal's own flip, to the note window, stays as it is).
    h.ugcTokenLoginHandler = [self, note] {
        if (!self)
            return;
        const WebWindowOpener opener = g_webWindowOpener.get();
        if (opener) {
            opener(TavloSitesManager::ssoLoginURL(), self->m_portal.data());
            return;
        }
        // A note that is gone or is no widget gives null, and the page then opens without an
        // origin window.
        auto *noteWidget = qobject_cast<QWidget *>(note.data());
        PortalWebWindows::openURLFromWindow(TavloSitesManager::ssoLoginURL(), noteWidget ? noteWidget->window() : nullptr,
                                            true);
    };
    // Made once and shared by the notes opened from this object, apart from the firmware HUD.
    if (!m_noteHUD)
        m_noteHUD = new ui::HUD(this);
    QPointer<ui::HUD> hud = m_noteHUD;
    h.exportBeginningHandler = [hud, note] {
        core::MainQueue::after(100ms, [hud, note] {
            if (!hud)
                return;
            hud->setSize(ui::HUD::sharedInstance().size() + QSize(200, 0));
            // The note is looked up when the HUD opens; if it closed in the meantime, the HUD
            // shows without a parent window.
            auto *window = qobject_cast<QWidget *>(note.data());
            hud->show(tr("Uploading"), window ? window->window() : nullptr);
        });
    };
    // The outcome the user sees is the real one: "Done" only when the service took the note.
    h.exportDoneHandler = [hud](bool uploaded) {
        core::MainQueue::async([hud, uploaded] {
            if (!hud)
                return;
            hud->setText(uploaded ? tr("Done") : tr("Upload failed"));
            hud->dismissAfter(3s);
        });
    };
    QPointer<KwTavloWindowedSubViewController> portal = m_portal;
    // The note window flips back from itself (its window is the note's, or the one the
    // factory made, which openNoteWindow() names).
    auto *noteWidget = qobject_cast<QWidget *>(noteObject);
    // Null when the note is no widget; the closure below then does nothing.
    QPointer<QWidget> noteWindow = noteWidget ? noteWidget->window() : nullptr;
    h.backButtonClosure = [portal, noteWindow] {
        core::MainQueue::async([portal, noteWindow] {
            if (portal && noteWindow)
                portal->flipBack(noteWindow);
        });
    };
    return h;
}

void PortalServiceItems::fetchSnapshot(const KwDevicePtr &device, QPointer<QObject> note,
                                       std::function<void(const QImage &)> setCanvasImage)
{
    // Stays empty when there is no device, no remote host or no web root.
    QString root;
    if (device && device->remoteHost()) {
        QUrl url = device->remoteHost()->webRootHost();
        if (!url.isEmpty()) {
            url.setPath(QStringLiteral("/cgi-bin/get_jpg.cgi"));
            root = url.toString();
        }
    }
    // One snapshot request per note at a time: the clicks that ask for the live picture again
    // (deselecting a slide, back to the live view) start none while one is under way.
    QObject *const key = note.data();
    if (key && g_snapshotsInFlight.contains(key))
        return;
    core::HttpRequest request;
    request.url = QUrl(root);
    request.method = "POST";
    // The same address gives a new picture each time, so a cached answer would show an old one.
    request.ignoreLocalCache = true;
    // A receiver that stops answering frees the slot after a snapshot interval of silence.
    request.timeoutMs = 5000;
    request.idleTimeout = true;
    request.body = device ? device->hostName().toUtf8() : QByteArray();
    request.headers.append(qMakePair(QByteArray("Content-type"), QByteArray("text/plain")));
    // Taken before send(): were a reply handled inside send(), a slot taken afterwards would never
    // be freed, and the note would get no more pictures.
    if (key)
        g_snapshotsInFlight.insert(key);
    core::Http::send(request, [note, key, setCanvasImage](const core::HttpResponse &response) {
        // Freed before anything can return, so an error or an answer of the wrong type does not
        // hold up the next request.
        g_snapshotsInFlight.remove(key);
        if (response.error) {
            qCDebug(lcPortalGrid) << "snapshot failed:" << response.error->description;
            return;
        }
        // An answer that is no JPEG picture, such as an error page, is dropped, and the canvas
        // keeps what it shows.
        const QByteArray type = response.mimeType();
        // The receivers name their JPEG pictures either way.
        if (type != "image/jpg" && type != "image/jpeg")
            return;
        QImage image;
        // Also covers a note that closed while the request was running.
        if (!image.loadFromData(response.body) || !note || !setCanvasImage)
            return;
        setCanvasImage(image);
    });
}

QImage PortalServiceItems::demoNoteBackground()
{
    // A picture shipped with the application takes precedence over the drawn one.
    const QImage stored = tavloimage::appImage(QStringLiteral("ZyNote_backgroud"));
    if (!stored.isNull())
        return stored;
    // Drawn when the application has no picture of that name: a calm slide-like backdrop.
    QImage image(1280, 720, QImage::Format_ARGB32_Premultiplied);
    QPainter p(&image);
    QLinearGradient g(0, 0, 0, image.height());
    g.setColorAt(0, QColor(0xF4, 0xF6, 0xFA));
    g.setColorAt(1, QColor(0xDD, 0xE3, 0xEE));
    p.fillRect(image.rect(), g);
    p.setPen(QPen(QColor(0xC8, 0xD0, 0xDE), 2));
    // Draws 8 lines, at y 120, 200 and so on to 680, from x 80 to 1200; the next, at 760, would
    // lie below the 720 high image.
    for (int y = 120; y < image.height(); y += 80)
        p.drawLine(80, y, image.width() - 80, y);
    // Painting has to end before the image is returned, or it would be handed out with a painter
    // still active on it.
    p.end();
    return image;
}
