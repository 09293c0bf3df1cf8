#pragma once
// What the portal does with a receiver beyond its grids and mirroring controls: connecting by
// a typed address or code (direct link) or over a cable (wired connection), obeying the
// receiver's text messages, and turning the receiver's mouse and touch input into pointer
// events on this computer. The portal owns one of these and forwards to it.
#include "Beamwright/KwDataTransmitter.h"
#include "Beamwright/KwDevice.h"
#include <QObject>
#include <QPointer>
#include <functional>
#include <memory>

class KwTavloWindowedSubViewController;
class KwVeltrinHelper;
class KwWiremodeHelper;
namespace ui {
class HUD;
}

class PortalReceiverLinks : public QObject, public GenericDeviceHIDEventListener
{
    Q_OBJECT
public:
    // `portal`: the sub-view whose window delegate shows texts and sub-views, and which is
    // their sender.
    explicit PortalReceiverLinks(KwTavloWindowedSubViewController *portal);
    ~PortalReceiverLinks() override;

    // After a link made here connects: the portal rebuilds its grids from the new receiver.
    void setRebuildGrids(std::function<void()> rebuild) { m_rebuildGrids = std::move(rebuild); }
    // When the receiver's link is lost: the portal resets what it shows (on the main queue,
    // before the user is told).
    void setLinkLost(std::function<void()> reset) { m_linkLost = std::move(reset); }

    // Actions of the portal's two buttons.
    void directLinkClicked();
    void wireConnectClicked();

    // A message of the receiver's remote host, on any thread; compared ignoring case. True
    // when it is one of the messages obeyed here. With the host that sent it, a lost link puts
    // the offline placeholder in only while that host (or the kit's placeholder) is connected:
    // a receiver chosen meanwhile is left alone.
    bool didReceiveMessage(const QString &message, const KwRemoteHost *from = nullptr);

    // Remote input on (from the start of a wireless display) or off (at its end).
    void enableHID(const KwDataTransmitterPtr &transmitter);
    void disableHID();

    // GenericDeviceHIDEventListener (kit thread). Mouse events are posted in arrival order on
    // the main queue; touch events at once, scaled from the receiver's screen to the main one.
    void mouseMoveDetected(QPointF delta) override;
    void leftMouseDragged(QPointF delta) override;
    void LeftMouseDownDetected() override;
    void LeftMouseUpDetected() override;
    void RightMouseDownDetected() override;
    void RightMouseUpDetected() override;
    void touchEventConvertedToSingleMouseEvent_Down(QPointF point, QSizeF screenBase) override;
    void touchEventConvertedToSingleMouseEvent_Up(QPointF point, QSizeF screenBase) override;
    void touchEventConvertedToSingleMouseEvent_Dragged(QPointF point, QSizeF screenBase) override;

    // The point on the main screen (global coordinates) of a point on a receiver screen of
    // `base`; nothing for an empty base.
    static std::optional<QPointF> scaledToMainScreen(QPointF point, QSizeF base);

    KwVeltrinHelper *veltrinHelper() const { return m_veltrinHelper.get(); }
    KwWiremodeHelper *wiremodeHelper() const { return m_wiremodeHelper.get(); }

private:
    void connectionResult(const KwDevicePtr &device, const core::OptionalError &error, bool wired);
    void receiverLinkLost(const KwRemoteHost *from);
    void settingPage();
    void setupPage();

    QPointer<KwTavloWindowedSubViewController> m_portal;
    std::function<void()> m_rebuildGrids;
    std::function<void()> m_linkLost;
    std::shared_ptr<KwVeltrinHelper> m_veltrinHelper;
    std::shared_ptr<KwWiremodeHelper> m_wiremodeHelper;
    std::unique_ptr<ui::HUD> m_specificConnectionHud;
    KwDataTransmitterPtr m_hidTransmitter;
};
