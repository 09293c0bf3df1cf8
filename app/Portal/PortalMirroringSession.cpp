/*
 * Ties the portal's mirroring interface to two shared objects of the casting engine:
 * KwAVSessionUtility for capture, sound and the virtual display, and KwDeviceController for the
 * connected receiver and its transmitter. EngineSession holds no state of its own, so two sessions
 * made by makeDefault() act on the same engine. Calls that need a transmitter fetch it afresh,
 * because the receiver can change between calls, and they allow for having none.
 */
#include "Portal/PortalMirroringSession.h"
#include "Beamwright/KwDeviceController.h"
#include "ImageDataProvider/X11Support.h"
#include "engine/KwAVSessionUtility/KwAVSessionUtility.h"

KwDevicePtr PortalMirroringSession::connectedDevice()
{
    return KwDeviceController::sharedDeviceController().connectedDevice();
}

KwDataTransmitterPtr PortalMirroringSession::transmitter()
{
    return KwDeviceController::sharedDeviceController().transmitter();
}

namespace {

class EngineSession : public PortalMirroringSession
{
public:
    KwAVSessionUtility &s() { return KwAVSessionUtility::sharedInstance(); }
    KwDeviceController &dc() { return KwDeviceController::sharedDeviceController(); }

    bool isRunning() override { return s().isRunning(); }
    void startCapture(const AbstractCaptureDevice &device, qint64 quality) override { s().startCapture(device, quality); }
    void stopCapture() override { s().stopCapture(); }
    bool shouldTurnOnAudio() override { return s().shouldTurnOnAudio(); }
    void startAudioSession() override { s().startAudioSession(); }
    void stopAudioSession() override { s().stopAudioSession(); }
    void pauseDisplay() override { s().pauseDisplay(); }
    void resumeDisplay() override { s().resumeDisplay(); }
    void receiverWillChange() override { s().receiverWillChange(); }
    qint64 qualityForConnectedDevice() override
    {
        // The local pointer holds the transmitter for the length of the call. Without a
        // transmitter the quality is asked for with a null device.
        const KwDataTransmitterPtr t = dc().transmitter();
        const KwDevicePtr device = t ? t->connectedDevice() : nullptr;
        return KwAVSessionUtility::quailtyFromUserDefault(device.get());
    }
    bool isWIFIDisplayOn() override
    {
        const KwDataTransmitterPtr t = dc().transmitter();
        return t && t->isWIFIDisplayOn();
    }
    void setWifiDisplayStartCallback(std::function<void(const core::OptionalError &)> callback) override
    {
        dc().setWifiDisplayStartCallback(std::move(callback));
    }
    void setWifiDisplayDisconnectCallback(std::function<void()> callback) override
    {
        dc().setWifiDisplayDisconnectCallback(std::move(callback));
    }
    void startWifiDisplay(std::shared_ptr<PasscodeProtocol> prompt) override { dc().startWifiDisplay(std::move(prompt)); }
    void runAfterStreamHandshake(std::function<void()> action) override
    {
        const KwDataTransmitterPtr t = dc().transmitter();
        // A KwScreenDataTransmitter must finish its H.264 handshake first; on an error the action
        // is dropped, so no capture starts. Another kind of transmitter, or none, makes the cast
        // null, and the action runs before this method returns.
        if (auto *screen = dynamic_cast<KwScreenDataTransmitter *>(t.get())) {
            screen->h264HandShaking(false, [action](const core::OptionalError &error) {
                if (!error)
                    action();
            });
            return;
        }
        action();
    }
    void sendImageWithData(const QByteArray &jpeg) override
    {
        // Without a transmitter the picture is dropped silently.
        if (const KwDataTransmitterPtr t = dc().transmitter())
            t->sendImageWithData(jpeg);
    }
    quint32 mainDisplayID() override { return x11::mainDisplayID(); }
    bool enableFrameBuffer(std::function<void(quint32 display)> block) override
    {
        return s().enableFrameBuffer(std::move(block));
    }
    void disableFrameBuffer() override { s().disableFrameBuffer(); }
};

} // namespace

std::shared_ptr<PortalMirroringSession> PortalMirroringSession::makeDefault()
{
    return std::make_shared<EngineSession>();
}
