/*
 * Brings the application up, takes it down and picks the receiver to connect to. init() registers
 * the crash steps; applicationDidFinishLaunching() sets up receivers, windows, menus and sound,
 * and prepares the commands those steps run. By default each command is this same program started
 * again with one argument, which runAudioRestoreCommand() recognises and carries out in the new
 * process. On an orderly end applicationWillTerminate() does the same restoring directly.
 * Automatic and chosen connections alike go through connectToSelectedDevice().
 */
#include "Shell/KwAppDelegate.h"
#include "Shell/KwAppWindows.h"
#include "Beamwright/KwDeviceController.h"
#include "Beamwright/KwLog.h"
#include "Analytics/KwTrackerFilter.h"
#include "MediaStreaming/KwMediaStreamingWebWindowPlayer.h"
#include "Portal/PortalViewController.h"
#include "Preferences/KwTavloPreferenceViewController.h"
#include "ScreenReceiver/KwZyScreenWindowController.h"
#include "WebWindows/KwDivertWebWindowController.h"
#include "ZyNote/ZyNotePortalWiring.h"
#include "Palettor/Classes/Palettor.h"
#include "Pointrix/Classes/Pointrix.h"
#include "Shell/AppEdition.h"
#include "Shell/AppLog.h"
#include "Shell/FatalSignalCleanup.h"
#include "Shell/KwAnalyticsIdentifiers.h"
#include "Shell/KwTavloMainWindowController.h"
#include "Shell/MainScreenGeometry.h"
#include "Shell/UpdateChecker.h"
#include "SolvaneOSXUtility/CoreAudioUtility.h"
#include "SolvaneOSXUtility/KwFramebufferUtility.h"
#include "SolvaneUtility/KwGoogleTracker.h"
#include "core/AppInfo.h"
#include "core/Dispatch.h"
#include "core/UserDefaults.h"
#include "ui/Alert.h"
#include "ui/HUD.h"
#include "engine/KwAVSessionUtility/KwAVSessionUtility.h"
#include "engine/KwAVSessionUtility/KwReceiverChange.h"
#include <QApplication>
#include <QDBusConnection>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QFile>
#include <atomic>
#include <cstring>
#include <mutex>

namespace {

// Both flags are worked out at launch and only loaded in the crash steps, which must not open a
// connection themselves. Until then they are false, so an early crash skips those two steps.
std::atomic<bool> g_pointerConnectionOpen {false};
std::atomic<bool> g_hasXServer {false};

// The prepared clean-up commands.
constexpr int kAudioRestoreSlot = 0;
constexpr int kPointerReleaseSlot = 1;
// The slot numbers must differ and stay below kPreparedProgramSlots: two equal ones would
// overwrite each other's command, and one out of range is ignored without a message.
constexpr int kVirtualDisplayRemovalSlot = 2;

// Fatal-signal step: lets go of a held synthetic mouse button when this run may have pressed
// one, through the command prepared at launch. Posting it here would take the pointer
// library's locks and wait for the X server, which a crash in the middle of posting leaves
// held: the handler would hang instead of ending the process.
void releaseHeldMouseButton()
{
    if (g_pointerConnectionOpen.load())
        fatalsignal::runProgram(kPointerReleaseSlot, 3000);
}

// Fatal-signal step: puts the audio output back through the command prepared at launch (a
// new process does the work; nothing here allocates or talks to the sound server).
void restoreAudioRouting()
{
    fatalsignal::runProgram(kAudioRestoreSlot, 5000);
}

// Fatal-signal step: takes the virtual display off the X server through the command prepared
// at launch (a monitor of the X server outlives the process that made it).
void removeVirtualDisplayAfterCrash()
{
    if (g_hasXServer.load())
        fatalsignal::runProgram(kVirtualDisplayRemovalSlot, 3000);
}

// An empty program stands for the running executable, whose path is known only once the
// application object exists.
QByteArray cleanupProgramPath(const QString &program)
{
    return QFile::encodeName(program.isEmpty() ? QCoreApplication::applicationFilePath() : program);
}

} // namespace

KwAppDelegate::KwAppDelegate() = default;

KwAppDelegate &KwAppDelegate::sharedInstance()
{
    // Never deleted, so no destructor of it runs during the exit, when the application object may
    // already be gone.
    static KwAppDelegate *shared = new KwAppDelegate;
    return *shared;
}

KwAppDelegate &KwAppDelegate::init()
{
    KwAppDelegate &shared = sharedInstance();
    static std::once_flag stepsOnce;
    std::call_once(stepsOnce, [] {
        // The steps run in this order and wait one after the other, so in the worst case a crash
        // takes about 3 + 5 + 3 = 11 seconds to end the process.
        fatalsignal::addCleanupStep(releaseHeldMouseButton);
        fatalsignal::addCleanupStep(restoreAudioRouting);
        fatalsignal::addCleanupStep(removeVirtualDisplayAfterCrash);
    });
    fatalsignal::install();
    KwLog::addLogger(std::make_shared<KwLogConsoleLogger>());
    return shared;
}

// Registers the scanners with the transmitter and device class that belong to each. The old
// registrations are dropped first, so a repeated call replaces them instead of adding to them.
void KwAppDelegate::registerCorrespondingScannerAndTransmitter()
{
    KwDeviceController &dc = KwDeviceController::sharedDeviceController();
    dc.unregisterAllScannerForAllDevices();
    const QString vendor = KwPrototypeDevice::vendorStringFromPlist();
    // The vendor "tavlo" takes the predicate's default form; any other vendor string is passed on
    // to it.
    const KwDevicePredicate predicate = vendor == QLatin1String("tavlo")
        ? KwGenericDeviceScanner::tavloSummitPredicate()
        : KwGenericDeviceScanner::tavloSummitPredicate(vendor);
    dc.registerScanner(KwScannerClass::KwGenericDeviceScanner, predicate,
                       KwTransmitterClass::KwGenericDeviceDataTransmitter, KwDeviceClass::KwGenericDevice);
    dc.registerScanner(KwScannerClass::KwDemoDeviceScanner, KwTransmitterClass::KwDemoDataTransmitter,
                       KwDeviceClass::KwDemoDevice);
    KwGenericDeviceDataTransmitter::appEnableAACELD();
}

// The order matters: the scanners are registered before connectAutoSelectDevice() starts the scan,
// and setupUserInterface() creates the window and menu that setupMenuItems() and
// checkVirtualDisplayDriver() work on.
void KwAppDelegate::applicationDidFinishLaunching()
{
    KwDeviceController &dc = KwDeviceController::sharedDeviceController();
    registerCorrespondingScannerAndTransmitter();
    // The kit's callbacks read the main screen through the GUI thread's copy.
    MainScreenGeometry::follow();
    dc.setConnectionCallback([](KwDevicePtr, const core::OptionalError &) {});
    dc.connect(KwDemoDeviceScanner::offlineDevice());
    Palettor::registerDefault(false, true);
    connectAutoSelectDevice();
    installApplicationParts();
    setupUserInterface();
    observeSleep();
    CoreAudioUtility::setupAudioComponents();
    prepareAudioRestore();
    preparePointerRelease();
    prepareVirtualDisplayRemoval();
    // Without DISPLAY no connection is tried. When the flag stays false, neither the crash step
    // nor applicationWillTerminate() posts a mouse-up.
    g_pointerConnectionOpen = qEnvironmentVariableIsSet("DISPLAY") && Pointrix::serviceConnection() != 0;
    setupMenuItems();
    checkVirtualDisplayDriver();
    // Automatic termination does not exist here: nothing to disable.
    AppEdition::refreshUpdateFeedURL();
    KwGoogleTracker::setupTracker(kKwAnalyticsAppTrackingIdentifier, kKwAnalyticsDongleTrackingIdentifier);
}

// The portable build loses its update item and is not checked for the driver; other builds show a
// warning when the driver is not installed.
void KwAppDelegate::checkVirtualDisplayDriver()
{
    if (AppEdition::isGreenVersionApp()) {
        // removeAction() takes the item out of the menu but does not delete it, so the pointer
        // stays valid.
        if (m_menu && m_checkUpdateMenuItem)
            m_menu->removeAction(m_checkUpdateMenuItem);
        return;
    }
    if (KwFramebufferUtility::isFramebufferInstalled(KwFramebufferUtility::kFramebufferDriverName))
        return;
    ui::Alert alert;
    alert.addButton(tr("OK"));
    alert.messageText =
        tr("Our virtual monitor driver is not installed properly, please reinstall through our package file");
    alert.style = ui::AlertStyle::Warning;
    ui::beginSheet(alert, m_mainWindowController ? m_mainWindowController->window() : nullptr);
}

// The state file is the condition for the command: when it does not exist at the time of the
// crash, no process is started. Its path is fixed by this call, so another path needs another
// call.
void KwAppDelegate::prepareAudioRestore(const QString &program)
{
    const QByteArray path = cleanupProgramPath(program);
    const QByteArray stateFile = QFile::encodeName(CoreAudioUtility::stateFilePath());
    const char *args[] = {kRestoreAudioOutputArgument};
    // path, args and stateFile end with this function; that is fine because prepareProgram()
    // copies the texts.
    fatalsignal::prepareProgram(kAudioRestoreSlot, path.constData(), args, 1, stateFile.constData());
}

void KwAppDelegate::preparePointerRelease(const QString &program)
{
    const QByteArray path = cleanupProgramPath(program);
    const char *args[] = {kReleasePointerArgument};
    // There is no condition file here; g_pointerConnectionOpen decides in the crash step instead.
    fatalsignal::prepareProgram(kPointerReleaseSlot, path.constData(), args, 1, nullptr);
}

void KwAppDelegate::prepareVirtualDisplayRemoval(const QString &program)
{
    const QByteArray path = cleanupProgramPath(program);
    const char *args[] = {kRemoveVirtualDisplayArgument};
    fatalsignal::prepareProgram(kVirtualDisplayRemovalSlot, path.constData(), args, 1, nullptr);
    // The environment is read now, so that the crash step has only a flag to load.
    g_hasXServer = qEnvironmentVariableIsSet("DISPLAY");
}

// Carries out one of the clean-up commands and returns the exit code for main(), or nullopt for an
// ordinary launch. It creates a QCoreApplication of its own, and Qt allows just one application
// object, so it has to be called before any other is made.
std::optional<int> KwAppDelegate::runAudioRestoreCommand(int argc, char **argv)
{
    // Only the program name plus exactly one argument counts as a command; with anything more the
    // launch goes on as usual.
    if (argc != 2)
        return std::nullopt;
    if (std::strcmp(argv[1], kRestoreAudioOutputArgument) == 0) {
        QCoreApplication app(argc, argv);
        // 0 is what runProgram() in the crashed process takes as success.
        return CoreAudioUtility::restoreAudioComponents() ? 0 : 1;
    }
    if (std::strcmp(argv[1], kReleasePointerArgument) == 0) {
        QCoreApplication app(argc, argv);
        // The new process needs its own connection to the pointer service, as nothing open in the
        // crashed process is available to it.
        if (!qEnvironmentVariableIsSet("DISPLAY") || Pointrix::serviceConnection() == 0)
            return 1;
        Pointrix::postLeftMouseUpOnCurrentPoint();
        return 0;
    }
    if (std::strcmp(argv[1], kRemoveVirtualDisplayArgument) == 0) {
        QCoreApplication app(argc, argv);
        return removeVirtualDisplay() ? 0 : 1;
    }
    return std::nullopt;
}

// May be called again: the main window, its menus and the link to the screen window are made once,
// and later calls only refresh the title and show the window.
void KwAppDelegate::setupUserInterface()
{
    if (!m_mainWindowController) {
        m_mainWindowController = new KwTavloMainWindowController(this);
        KwAppWindows::setMainWindow(m_mainWindowController->window());
        buildMenus();
    }
    QMainWindow *w = m_mainWindowController->window();
    w->setWindowTitle(core::AppInfo::bundleName());
    w->show();
    // The shared screen controller is touched only when the feature is on, so a build without it
    // never creates the controller from here.
    if (core::AppInfo::isTavloScreenEnable() && !m_screenWindowController) {
        KwZyScreenWindowController &screen = KwZyScreenWindowController::sharedInstance();
        screen.setParentController(w);
        m_screenWindowController = &screen;
    }
}

// Fills the hooks through which modules get parts from elsewhere: the portal its event tracker and
// note windows, media streaming its player, the preferences their web windows. It runs before
// setupUserInterface(), so the hooks are in place when the first window appears.
void KwAppDelegate::installApplicationParts()
{
    PortalViewController::setEventTracker(std::make_shared<KwFilteredEventTracker>());
    mediastreaming::installWebWindowPlayer();
    zynoteportal::installNoteWindowFactory();
    KwTavloPreferenceViewController::setWebWindowFactory([](const QUrl &url, std::function<void()> dismiss) -> QWidget * {
        KwDivertWebWindowController *web =
            KwDivertWebWindowController::newWebviewWindowController(url, true, std::move(dismiss));
        // The preferences get only the window; null tells them that no controller was made.
        return web ? web->window() : nullptr;
    });
}

// Needs the main window controller, which setupUserInterface() has just created. The object names
// stay the same when setupMenuItems() changes the visible texts, so an item can still be found by
// name.
void KwAppDelegate::buildMenus()
{
    QMainWindow *w = m_mainWindowController->window();
    QMenuBar *bar = w->menuBar();
    bar->setObjectName(QStringLiteral("mainMenu"));
    QMenu *app = bar->addMenu(tr("Tavlo"));
    app->setObjectName(QStringLiteral("menu"));
    m_menu = app;
    m_aboutTavlo = app->addAction(tr("About Tavlo"), this, &KwAppDelegate::showAbout);
    m_aboutTavlo->setObjectName(QStringLiteral("aboutTavlo"));
    m_checkUpdateMenuItem = app->addAction(tr("Check for Updates…"), this, [this] {
        // The window is looked up when the item is chosen, not when the menu is built.
        UpdateChecker::sharedInstance().checkForUpdates(true, m_mainWindowController ? m_mainWindowController->window()
                                                                                    : nullptr);
    });
    m_checkUpdateMenuItem->setObjectName(QStringLiteral("checkUpdateMenuItem"));
    app->addSeparator();
    m_hideTavlo = app->addAction(tr("Hide Tavlo"), QKeySequence(tr("Ctrl+H")), this, [this] {
        if (m_mainWindowController)
            m_mainWindowController->window()->showMinimized();
    });
    m_hideTavlo->setObjectName(QStringLiteral("hideTavlo"));
    // Closes the windows instead of calling quit(), so that they get a close event and may refuse.
    // With Qt's default setting the program ends when the last one has closed.
    m_quitTavlo = app->addAction(tr("Quit Tavlo"), QKeySequence::Quit, qApp, &QApplication::closeAllWindows);
    m_quitTavlo->setObjectName(QStringLiteral("quitTavlo"));
}

// Puts the bundle name into the texts that buildMenus() made: with the name "Tavlo Summit", "About
// Tavlo" becomes "About Tavlo Summit". It works on the finished texts, so it comes after
// buildMenus().
void KwAppDelegate::setupMenuItems()
{
    QString name = core::AppInfo::bundleName();
    if (name.isNull())
        name = QStringLiteral("Tavlo");
    for (QAction *item : {m_aboutTavlo.data(), m_hideTavlo.data(), m_quitTavlo.data()}) {
        // The change is made on a copy of the text, which is then set on the item; an item that
        // does not exist is passed over.
        if (item)
            item->setText(QString(item->text()).replace(QStringLiteral("Tavlo"), name));
    }
    if (m_menu)
        m_menu->setTitle(name);
}

void KwAppDelegate::showAbout()
{
    ui::Alert alert;
    alert.messageText = core::AppInfo::bundleName();
    alert.informativeText = tr("Version %1 (%2)").arg(core::AppInfo::shortVersion(), core::AppInfo::bundleVersion());
    alert.style = ui::AlertStyle::Informational;
    alert.addButton(tr("OK"));
    ui::beginSheet(alert, m_mainWindowController ? m_mainWindowController->window() : nullptr);
}

void KwAppDelegate::observeSleep()
{
    // The login manager announces a coming system sleep on the system bus.
    QDBusConnection bus = QDBusConnection::systemBus();
    // Without a system bus the launch simply goes on and no sleep note arrives. The slot is found
    // by its name at run time, so renaming receiveSleepNote() without changing this text would
    // break the link with no compiler error.
    if (bus.isConnected())
        bus.connect(QStringLiteral("org.freedesktop.login1"), QStringLiteral("/org/freedesktop/login1"),
                    QStringLiteral("org.freedesktop.login1.Manager"), QStringLiteral("PrepareForSleep"), this,
                    SLOT(receiveSleepNote()));
}

void KwAppDelegate::receiveSleepNote()
{
    // The main window and its sub-views stay: they are still needed after the wake-up.
    qCInfo(lcApp) << "system goes to sleep";
}

// Does directly what the crash steps do through commands. The mouse button is released first, then
// capture stops, and only then do the sound output and the display go back, so that no capture is
// still running on what is being taken away.
void KwAppDelegate::applicationWillTerminate()
{
    if (g_pointerConnectionOpen.load())
        Pointrix::postLeftMouseUpOnCurrentPoint();
    // Capture and sound run on worker threads that use the receiver's link: they stop here,
    // while the process is whole, instead of running on into the exit's tear-down of the link.
    if (KwAVSessionUtility *session = KwAVSessionUtility::existingInstance()) {
        if (session->isRunning())
            session->stopCapture();
        if (session->isAudioCaptureRunning())
            session->stopAudioSession();
    }
    CoreAudioUtility::restoreAudioComponents();
    removeVirtualDisplay();
}

// True only when a display was really taken off. No service, no connection and a failed removal
// all give false, so the clean-up command exits with 1 in each of these cases.
bool KwAppDelegate::removeVirtualDisplay()
{
    // The virtual display is a monitor of the X server: it would outlive the application,
    // with the windows moved onto it left out of sight. Off it goes (nothing when there is none).
    const quint32 service = KwFramebufferUtility::serviceOfFramebuffer(KwFramebufferUtility::kFramebufferDriverName);
    if (service == 0)
        return false;
    const quint32 connect = KwFramebufferUtility::openConnection(service);
    if (connect == 0)
        return false;
    const bool removed = KwFramebufferUtility::setFramebuffer(connect, false);
    if (!removed)
        qCWarning(lcApp) << "the virtual display could not be removed at termination";
    // The connection is closed whether or not the removal worked.
    KwFramebufferUtility::closeConnection(connect);
    return removed;
}

void KwAppDelegate::showWifiDisplayDisconnectModalAlert()
{
    KwAppWindows::showWifiDisplayDisconnectModalAlert();
}

// Looks for the stored receiver among the discovered ones. Nothing stored, data that cannot be
// read and no match all give null.
KwDevicePtr KwAppDelegate::selectPreferedDevice(const QList<KwDevicePtr> &discovered)
{
    const QByteArray data =
        core::UserDefaults::standard().dataForKey(kTavloPreferencePreferredDeviceSerialzationData);
    if (data.isEmpty())
        return nullptr;
    const KwDevicePtr stored = KwPrototypeDevice::unarchive(data);
    if (!stored)
        return nullptr;
    for (const KwDevicePtr &d : discovered) {
        // The discovered object is returned, not the one read from the settings, which only
        // describes a receiver saved earlier.
        if (d && d->isEqual(*stored))
            return d;
    }
    return nullptr;
}

KwDevicePtr KwAppDelegate::selectPreferedDevice() const
{
    return selectPreferedDevice(KwDeviceController::sharedDeviceController().discoveredDevices());
}

// The first receiver with this address decides. If it is a demo or wire device the caller does not
// accept, the result is null and the rest of the list is not searched; the demo test comes before
// the wire test.
KwDevicePtr KwAppDelegate::selectDongleFromIPAddress(const QString &address, bool allowDemoDevice, bool wireDevice,
                                                     const QList<KwDevicePtr> &discovered)
{
    if (address.isNull())
        return nullptr;
    for (const KwDevicePtr &d : discovered) {
        if (!d || d->ipAddress() != address)
            continue;
        if (d->isDemoDevice())
            return allowDemoDevice ? d : nullptr;
        if (d->isTavloWireDevice())
            return wireDevice ? d : nullptr;
        return d;
    }
    return nullptr;
}

KwDevicePtr KwAppDelegate::selectDongleFromIPAddress(const QString &address, bool allowDemoDevice,
                                                     bool wireDevice) const
{
    return selectDongleFromIPAddress(address, allowDemoDevice, wireDevice,
                                     KwDeviceController::sharedDeviceController().discoveredDevices());
}

// Starts the scan and looks once, 500 ms later, at what has been found. A receiver discovered
// after that moment is not connected from here.
void KwAppDelegate::connectAutoSelectDevice()
{
    KwDeviceController::sharedDeviceController().startScan();
    // The delayed call may come when this object is gone; the guarded pointer is then null and
    // nothing happens.
    QPointer<KwAppDelegate> self(this);
    core::MainQueue::after(std::chrono::milliseconds(500), [self] {
        if (!self)
            return;
        // The stored preference wins. The direct-mode address is tried only when the preferred
        // receiver is not among those discovered.
        KwDevicePtr candidate = self->selectPreferedDevice();
        if (!candidate)
            candidate = self->selectDongleFromIPAddress(kDirectModeAddress);
        if (!candidate)
            return;
        ui::HUD::sharedInstance().show(tr("Connecting"), self->m_mainWindowController
                                                             ? self->m_mainWindowController->window()
                                                             : nullptr);
        self->connectToSelectedDevice(candidate);
    });
}

// Connects to a receiver unless it is null or already the connected one; in those cases the
// remembered address stays untouched.
void KwAppDelegate::connectToSelectedDevice(const KwDevicePtr &device)
{
    KwDeviceController &dc = KwDeviceController::sharedDeviceController();
    // The kit reports the connected receiver as an object of its own: an equal one counts.
    const KwDevicePtr connected = dc.connectedDevice();
    // The pointer comparison settles the same object at once; isEqual() catches a second object
    // for the same receiver.
    if (!device || (connected && (device == connected || connected->isEqual(*device))))
        return;
    // The previous address goes before the attempt starts, so that a quick success cannot be
    // wiped out by a removal that comes after it.
    core::UserDefaults::standard().removeObject(kKwPreviousConnectedDeviceIPAddress);
    core::UserDefaults::standard().synchronize();
    // Runs for success and failure alike, so the HUD goes away in both cases. It captures nothing
    // and does not depend on this object still being there. The address is saved only on success;
    // after a failed attempt none is remembered.
    KwReceiverChange::connect(device, [](KwDevicePtr connected, const core::OptionalError &error) {
        ui::HUD::sharedInstance().dismiss();
        if (!error && connected) {
            core::UserDefaults::standard().setString(kKwPreviousConnectedDeviceIPAddress, connected->ipAddress());
            core::UserDefaults::standard().synchronize();
        }
    });
}
