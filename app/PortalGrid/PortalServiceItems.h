#pragma once
// The portal's service items: the connected receiver's service dictionary becomes the items of
// the centre grid and the left panel (labels, icons, colours, order, placement and actions),
// and the mirroring panel and the audio default follow the dictionary. Item actions show the
// main window's sub-views, open receiver and service pages in web windows, check for a new
// application version, run the receiver's firmware update and open the note window.
//
// The portal owns one PortalServiceItems, places its grids and hands it its mirroring panel's
// views. GUI thread, except where a method says otherwise.
#include "Beamwright/KwDevice.h"
#include "KwPortalCellData/KwPortalCellData.h"
#include "PortalGrid/PortalGridDataSource.h"
#include "core/NotificationCenter.h"
#include <QImage>
#include <QObject>
#include <QPointer>
#include <QVariantMap>
#include <functional>
#include <optional>

class KwTavloWindowedSubViewController;
#include "ui/HUD.h"

// The portal's mirroring panel, shown or hidden by the dictionary.
struct PortalMirroringPanelViews
{
    QPointer<QWidget> projectionPanel;
    QPointer<QWidget> mirrorTouchView;
    QPointer<QWidget> extendTouchView;
    QPointer<QWidget> disconnectTouchView;
    QPointer<QWidget> pauseResumeTouchView;
    QPointer<QWidget> audioTouchView;
    QPointer<QWidget> qualityTouchView;
};

// What the portal injects into the note window: its outside behaviour as closures.
struct PortalNoteWindowHandlers
{
    QString zymeetingHost;                                 // null when unset
    bool shouldEnableSnap = false;
    std::function<void()> getImageHandler;                 // puts a picture on the canvas
    std::function<std::optional<QString>()> getUgcTokenHandler;
    std::function<void()> ugcTokenLoginHandler;
    std::function<void()> exportBeginningHandler;          // any thread
    std::function<void(bool uploaded)> exportDoneHandler;  // any thread; uploaded: a 2xx answer
    std::function<void()> backButtonClosure;               // any thread
    std::function<void(QObject *controller)> deallocHandler;
};

// A note window made for the portal by the note window's own part.
struct PortalNoteWindow
{
    QPointer<QWidget> window;                              // flipped to
    QPointer<QObject> note;                                // the note view controller
    std::function<void(const QImage &)> setCanvasImage;    // onto the note's canvasImageView
    std::function<void(const core::Notification &)> ugcTokenUpdate; // the note's ugcTokenUpdate:
    std::function<void(const PortalNoteWindowHandlers &)> applyHandlers;
};

class PortalServiceItems : public QObject
{
    Q_OBJECT
public:
    // Runs an item's action, or holds it back (the portal's demo-receiver alert and join-code
    // gate for some items).
    using ClickGate = std::function<void(const QString &bitmask, std::function<void()> itemBlock)>;
    using NoteWindowFactory = std::function<std::optional<PortalNoteWindow>()>;
    // Opens a web window at the address (address field hidden) from the portal.
    using WebWindowOpener = std::function<void(const QUrl &url, KwTavloWindowedSubViewController *from)>;

    // `portal` is the sub-view whose window delegate shows sub-views and whose window flips.
    explicit PortalServiceItems(KwTavloWindowedSubViewController *portal, QObject *parent = nullptr);
    ~PortalServiceItems() override;

    PortalGridDataSource *gridDataSource() const { return m_grids; }
    QList<KwPortalCellDataPtr> &centerGridData() { return m_grids->centerGridData(); }
    QList<KwPortalCellDataPtr> &leftPanelGridData() { return m_grids->leftPanelGridData(); }

    void setMirroringPanelViews(const PortalMirroringPanelViews &views) { m_panel = views; }
    const PortalMirroringPanelViews &mirroringPanelViews() const { return m_panel; }
    // Without a gate an item's action runs at once.
    void setClickGate(ClickGate gate) { m_gate = std::move(gate); }
    // How the note window is made; without one the note item opens nothing.
    static void setNoteWindowFactory(NoteWindowFactory factory);
    // How web windows open; null restores the portal's own web windows (PortalWebWindows).
    static void setWebWindowOpener(WebWindowOpener opener);

    // Rebuilds both grids from the receiver (empty grids and a hidden panel without one).
    void validateCollectionViewCellData(const KwDevicePtr &device);
    // One item per enabled key of the item table, in the dictionary's order; writes the audio
    // default and shows or hides the mirroring panel.
    QList<KwPortalCellDataPtr> newBitmask(const QVariantMap &dictionary);
    // Appends each item, in order, to the centre or the left grid's data.
    void setupCellDataArrayPosition(const QList<KwPortalCellDataPtr> &sortedItems);

    // Service key -> position number.
    static QVariantMap positionTable();
    // "center" or "left".
    static QString placementForKey(const QString &key);
    // The role the board page is told for a conference role (0 host, 1 guest, 2 none).
    static QString boardRole(int currentRole);
    // The firmware progress text: "<UPGRADING>: 25.00%", or "<UPGRADING>: 512 Bytes" while
    // the total is unknown.
    static QString firmwareProgressText(qint64 total, qint64 written);
    // What the firmware HUD says, until it closes, when the receiver refuses or ends the upgrade
    // with a failure.
    static QString firmwareFailureText();

    // Actions (also reached through the items).
    void gridViewDidClickItem(const KwPortalCellDataPtr &item, PortalGridView *grid);
    void showFirmwareUpdateDialog();
    void checkFirmwareNotice(const KwPortalCellDataPtr &item);
    void openNoteWindow();
    // The closures for a note view controller (held weakly by them).
    PortalNoteWindowHandlers noteWindowHandlers(QObject *note, std::function<void(const QImage &)> setCanvasImage,
                                                bool isDemoDevice);
    // POSTs the snapshot request to the receiver (the note's live handler asks the connected
    // one at each call); a JPEG reply goes to `setCanvasImage` on the GUI thread while `note`
    // lives. One request per note at a time: a call while one is under way does nothing.
    // GUI thread.
    static void fetchSnapshot(const KwDevicePtr &device, QPointer<QObject> note,
                              std::function<void(const QImage &)> setCanvasImage);
    // The picture a demo receiver's note shows.
    static QImage demoNoteBackground();

    // The firmware progress HUD and the note window's export HUD (null until made).
    ui::HUD *firmwareHUD() const { return m_firmwareHUD.data(); }
    ui::HUD *noteHUD() const { return m_noteHUD.data(); }

private:
    KwPortalCellDataPtr makeItem(const QString &key);
    void showSubView(const QString &identifier);
    void sendKey(int code);
    void openWebWindow(const QUrl &url);
    QWidget *mainWindow() const;
    static QString boardURLRole();
    void startFirmwareUpgrade(class KwDataTransmitter_OTA *ota, std::shared_ptr<class KwDataTransmitter> keep);
    static void setHidden(const QPointer<QWidget> &view, bool hidden);

    QPointer<KwTavloWindowedSubViewController> m_portal;
    PortalGridDataSource *m_grids = nullptr;
    PortalMirroringPanelViews m_panel;
    ClickGate m_gate;
    KwDevicePtr m_device; // the receiver being validated
    QPointer<ui::HUD> m_firmwareHUD;
    QPointer<ui::HUD> m_noteHUD;
    QList<core::ObserverToken> m_noteObservers;
};
