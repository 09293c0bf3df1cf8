#pragma once
// What the portal asks of the capture session and of the connected transmitter when it
// mirrors, extends, pauses and stops. The default goes to the casting engine and the kit;
// tests put a recorder in its place to see the calls of each path in order.
#include "Beamwright/KwDataTransmitter.h"
#include "Beamwright/KwDevice.h"
#include "Beamwright/KwPasscode.h"
#include "ImageDataProvider/AbstractCaptureDevice.h"
#include "core/Error.h"
#include <QByteArray>
#include <functional>
#include <memory>

class PortalMirroringSession
{
public:
    virtual ~PortalMirroringSession() = default;
    // The capture session.
    virtual bool isRunning() = 0;
    virtual void startCapture(const AbstractCaptureDevice &device, qint64 quality) = 0;
    virtual void stopCapture() = 0;
    virtual bool shouldTurnOnAudio() = 0;
    virtual void startAudioSession() = 0;
    virtual void stopAudioSession() = 0;
    virtual void pauseDisplay() = 0;
    virtual void resumeDisplay() = 0;
    // The receiver changes: a pause ends, capture and sound stop, the sound output is the
    // user's own again.
    virtual void receiverWillChange()
    {
        resumeDisplay();
        stopCapture();
        stopAudioSession();
    }
    // The quality for the connected receiver from the quality switch.
    virtual qint64 qualityForConnectedDevice() = 0;
    // The connected transmitter's wireless display.
    virtual bool isWIFIDisplayOn() = 0;
    virtual void setWifiDisplayStartCallback(std::function<void(const core::OptionalError &)> callback) = 0;
    virtual void setWifiDisplayDisconnectCallback(std::function<void()> callback) = 0;
    virtual void startWifiDisplay(std::shared_ptr<PasscodeProtocol> prompt) = 0;
    // Runs `action` now, or once the stream handshake of a computer receiver completes.
    virtual void runAfterStreamHandshake(std::function<void()> action) = 0;
    // Shows a still image on the connected receiver.
    virtual void sendImageWithData(const QByteArray &jpeg) = 0;
    // The display to mirror.
    virtual quint32 mainDisplayID() = 0;
    // The virtual display: turned on with a block that gets its identifier once it exists
    // (on the main queue), or off. False when it could not be turned on (the block is then
    // never called).
    virtual bool enableFrameBuffer(std::function<void(quint32 display)> block) = 0;
    virtual void disableFrameBuffer() = 0;
    // The kit's connected receiver and its transmitter; by default the device controller's.
    virtual KwDevicePtr connectedDevice();
    virtual KwDataTransmitterPtr transmitter();

    static std::shared_ptr<PortalMirroringSession> makeDefault();
};
