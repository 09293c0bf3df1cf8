#pragma once
// The application delegate: fatal-signal clean-up, the launch sequence, the automatic
// connection at start, sleep observation and the termination clean-up. One per process.
#include "Beamwright/KwDevice.h"
#include "Shell/KwTavloMainWindowController.h"
#include <QAction>
#include <QList>
#include <QMenu>
#include <QObject>
#include <QPointer>
#include <memory>
#include <optional>


class KwAppDelegate : public QObject
{
    Q_OBJECT
public:
    // The shared delegate. Every call installs the fatal-signal handler and adds a console
    // logger to the kit's log, as the delegate's initialiser does.
    static KwAppDelegate &sharedInstance();
    static KwAppDelegate &init();

    void applicationDidFinishLaunching();
    void applicationWillTerminate();
    static bool applicationShouldTerminateAfterLastWindowClosed() { return true; }

    KwTavloMainWindowController *mainWindowController() const { return m_mainWindowController; }

    // Callable from any thread: the alert runs on the GUI thread.
    void showWifiDisplayDisconnectModalAlert();

    // Automatic connection: starts scanning and, 0.5 s later, connects the preferred
    // receiver when it is found, else the receiver at the direct-mode address.
    void connectAutoSelectDevice();
    KwDevicePtr selectPreferedDevice() const;
    KwDevicePtr selectDongleFromIPAddress(const QString &address, bool allowDemoDevice = true,
                                          bool wireDevice = false) const;
    // The same choices over a given device list (the discovered devices, in order).
    static KwDevicePtr selectPreferedDevice(const QList<KwDevicePtr> &discovered);
    static KwDevicePtr selectDongleFromIPAddress(const QString &address, bool allowDemoDevice, bool wireDevice,
                                                 const QList<KwDevicePtr> &discovered);
    void connectToSelectedDevice(const KwDevicePtr &device);

    void receiveSleepNote();

    // Menu items (named "menu", "aboutTavlo", "hideTavlo", "quitTavlo", "checkUpdateMenuItem").
    QMenu *menu() const { return m_menu; }
    QAction *aboutTavlo() const { return m_aboutTavlo; }
    QAction *hideTavlo() const { return m_hideTavlo; }
    QAction *quitTavlo() const { return m_quitTavlo; }
    QAction *checkUpdateMenuItem() const { return m_checkUpdateMenuItem; }
    void setupMenuItems();

    static inline const QString kDirectModeAddress = QStringLiteral("192.168.168.1");

    // Launch step: in a portable build the check-for-updates item goes and nothing is checked;
    // otherwise a missing virtual display driver is told in a sheet on the main window.
    void checkVirtualDisplayDriver();

    // The fatal-signal clean-up restores the audio output by starting this program with
    // kRestoreAudioOutputArgument (prepared at launch; default: this program itself).
    static inline const char *kRestoreAudioOutputArgument = "--restore-audio-output";
    void prepareAudioRestore(const QString &program = {});
    // Likewise it lets go of a held synthetic left mouse button by starting this program with
    // kReleasePointerArgument: nothing inside the signal handler talks to the X server.
    static inline const char *kReleasePointerArgument = "--release-pointer";
    void preparePointerRelease(const QString &program = {});
    // And it takes the virtual display off the X server (which would keep it after the crash)
    // by starting this program with kRemoveVirtualDisplayArgument.
    static inline const char *kRemoveVirtualDisplayArgument = "--remove-virtual-display";
    void prepareVirtualDisplayRemoval(const QString &program = {});
    // The program's side of these: with one of those arguments alone, does that clean-up and
    // answers the exit status (0 when it succeeded); otherwise nothing.
    static std::optional<int> runAudioRestoreCommand(int argc, char **argv);

private:
    KwAppDelegate();
    void registerCorrespondingScannerAndTransmitter();
    void setupUserInterface();
    // Connects the application's parts that meet only here: the portal's usage tracker, the
    // web windows' media player, the note window, the preferences' web windows.
    static void installApplicationParts();
    void buildMenus();
    void observeSleep();
    void showAbout();
    // Termination: takes the virtual display off the X server; false when it stays.
    static bool removeVirtualDisplay();

    QPointer<KwTavloMainWindowController> m_mainWindowController;
    // The window of this computer's own receiver (only when that feature is on).
    QPointer<QObject> m_screenWindowController;
    QPointer<QMenu> m_menu;
    QPointer<QAction> m_aboutTavlo, m_hideTavlo, m_quitTavlo, m_checkUpdateMenuItem;
};
