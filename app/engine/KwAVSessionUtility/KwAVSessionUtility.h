#pragma once
// The capture session: the one object of the process that turns a display into H.264 frames
// for the connected receiver, or for every head of a multi-receiver transmitter.
//
// A start makes a screen source for the capture device, a strict capture timer on the serial
// "captureQueue.desktop" and an adaptive-bitrate helper; with one receiver it also makes that
// receiver's compressor (its queues "com.korvane.compressQueue" and "com.korvane.sendQueue"
// are made once and kept). Every tick takes the source's current frame and hands it to each
// receiver whose socket is ready; compression and sending run on each receiver's own queues.
//
// Notifications observed: "stopDisplay", "pauseDisplay", "resumeDisplay" and the screen
// parameters' change; the user default "kFramerateSwitch" and the connected transmitter's
// split-screen position restart a running capture.
#include "Beamwright/KwDevice.h"
#include "Beamwright/Kwh264ImageCompressor.h"
#include "ImageDataProvider/KwImageDataProvider.h"
#include "core/Dispatch.h"
#include "Sonquill/Sonquill.h"
#include "engine/KwAVSessionUtility/AACEncoder.h"
#include "engine/KwAVSessionUtility/DynamicBitrateHelper.h"
#include "engine/KwAVSessionUtility/KwAVSessionTransmitters.h"
#include <QByteArray>
#include <QList>
#include <QSizeF>
#include <QString>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

inline const QString kFramerateSwitch = QStringLiteral("kFramerateSwitch");
inline const QString kFramerateSwitchHighQuality = QStringLiteral("kFramerateSwitchHighQuality");
inline const QString kFramerateSwitchLowQuality = QStringLiteral("kFramerateSwitchLowQuality");

class KwAVSessionUtility
{
public:
    static KwAVSessionUtility &sharedInstance();
    // The shared session when one was made, else null (for clean-ups that must not make one).
    static KwAVSessionUtility *existingInstance();

    bool isRunning() const;
    // (Re)starts capturing the device and streaming to the connected receiver or receivers.
    // A quality outside 1..6 keeps the quality in effect (the last start's, or the one the
    // quality switch set); 500000 bit/s only when none was ever given.
    void startCapture(const AbstractCaptureDevice &device, qint64 quality);
    void startCapture(const AbstractCaptureDevice &device) { startCapture(device, -1000); }
    void stopCapture();

    static bool isPaused();
    void pauseDisplay();
    void resumeDisplay();
    void receiveStopDisplay();
    void screenResolutionChanged();
    // The receiver changes (another one is chosen, or the kit connects or loses one): nothing
    // goes on streaming to the receiver being left. A pause ends, capture and sound stop, and
    // this computer's sound goes back to the user's own output; the next start begins clean.
    // Any thread.
    void receiverWillChange();

    void setCompressorResFittingDongle(const std::shared_ptr<Kwh264ImageCompressor> &compressor,
                                       const KwAVSessionReceiverPtr &dongle);
    // Bounded aspect fit of `from` inside `to`.
    static QSizeF restrictFromSize(const QSizeF &from, const QSizeF &to);
    static void freeBuffer(KwPixelBufferRef &buffer) { buffer.reset(); }
    void registerStopCaptureBlock(std::function<void()> block);
    std::optional<AbstractCaptureDevice> currentCaptureDevice() const;
    // Sends one unit to every transmitter whose currentState is not 1, all at once on the
    // shared concurrent queue "com.korvane.h264ConcurrentQueue".
    void sendH264Data(const QByteArray &data, qint64 width, qint64 height,
                      const QList<KwAVSessionReceiverPtr> &transmittersToSend);

    // Audio path (see KwAVSessionUtilityAudio.cpp).
    bool shouldTurnOnAudio();
    void startAudioSession();
    void stopAudioSession();
    void defaultInputDeviceDidChange();
    bool isAudioCaptureRunning() const;
    std::shared_ptr<AACEncoder> aacEncoder() const;
    QByteArray pcmBufferData() const;
    // PCM thrown away because the receiver could not take it in time (logged, at most one
    // line a second).
    quint64 droppedPCMBuffers() const;
    Sonquill *sonquill() const;
    // The capture object's result block: one captured chunk.
    void captureResult(const SonquillSampleBufferRef &sample, const QByteArray &pcm, int error);

    // Virtual display (see KwAVSessionUtilityFramebuffer.cpp). The block gets the new display's
    // identifier, once, about a second after it appeared. False (and the block never called)
    // when the virtual display could not be turned on.
    using FramebufferBlock = std::function<void(quint32 display)>;
    bool enableFrameBuffer(FramebufferBlock block);
    void disableFrameBuffer();
    void setupFrameBuffer();
    void screenSettingDidChange(quint32 display, quint32 flags);
    quint32 ourDisplay() const;
    quint32 framebufferService() const;
    quint32 framebufferConnect() const;

    // Output quality (1..6; 0 and -1000 are no quality) and its bitrate.
    static qint64 quailtyFromUserDefault(const KwPrototypeDevice *device);
    static qint64 quailtyForDevice(const KwPrototypeDevice *device,
                                   const std::optional<QString> &switchState);
    static qint64 qualityBitrate(qint64 quality);
    // 2 when the connected receiver is a generic or a screen receiver, else 1.
    static int outputFormat();

    // The quality chosen by the last change of the quality switch while capturing (0 before).
    qint64 quality() const;
    // The quality the next start or restart uses when it is given none.
    qint64 qualityInEffect() const;

    // Head properties of the single receiver.
    std::shared_ptr<Kwh264ImageCompressor> compressor() const;
    core::DispatchQueuePtr compressQueue() const;
    core::DispatchQueuePtr sendQueue() const;
    core::DispatchQueuePtr audioSendQueue() const;
    core::DispatchTimerPtr audioSendTimer() const;
    void setAudioSendTimer(core::DispatchTimerPtr timer);
    QList<QByteArray> audioDataBuffer() const;
    void setAudioDataBuffer(const QList<QByteArray> &buffer);

    core::DispatchQueuePtr captureQueue() const;
    core::DispatchTimerPtr desktopCaptureSource() const;
    KwImageDataProviderPtr desktopImageProvider() const;
    DynamicBitrateHelper *DBH() const;

    // Where the receivers come from (the device controller unless replaced).
    void setTransmitterSource(std::shared_ptr<KwAVSessionTransmitterSource> source);
    std::shared_ptr<KwAVSessionTransmitterSource> transmitterSource() const;
    // Makes the screen source for a device (tests replace the display's source).
    using ProviderFactory = std::function<KwImageDataProviderPtr(const AbstractCaptureDevice &)>;
    void setProviderFactory(ProviderFactory factory);

    // Ticks that handed a frame on (diagnostics and tests).
    quint64 tickCount() const { return m_ticks.load(); }

private:
    KwAVSessionUtility();
    void setupAudio();
    struct AudioState;
    struct FramebufferState;
    AudioState *m_audio = nullptr;             // made at creation, kept for the process
    FramebufferState *m_framebuffer = nullptr; // made at creation, kept for the process
    ~KwAVSessionUtility() = delete;
    void observeValueForKeyPath(bool userDefaults, const QVariant &newValue);
    void captureTick();
    void handOff(const KwAVSessionReceiverPtr &transmitter,
                 const std::shared_ptr<Kwh264ImageCompressor> &compressor,
                 const KwPixelBufferRef &frame, const core::DispatchQueuePtr &sendQueue,
                 const core::DispatchQueuePtr &compressQueue);
    void removeScreenPositionObservation();
    // Restarts the running capture of the device on the main queue, unless by then the capture
    // stopped or captures another display.
    void queueRestart(const AbstractCaptureDevice &device);

    mutable std::recursive_mutex m_lock; // the session lock
    core::DispatchQueuePtr m_captureQueue;
    std::function<void()> m_stopCaptureCompletionBlock;
    qint64 m_quality = 0;
    qint64 m_qualityInEffect = 0;
    std::shared_ptr<Kwh264ImageCompressor> m_compressor;
    core::DispatchQueuePtr m_compressQueue;
    core::DispatchQueuePtr m_sendQueue;
    core::DispatchQueuePtr m_audioSendQueue;
    core::DispatchTimerPtr m_audioSendTimer;
    QList<QByteArray> m_audioDataBuffer;
    KwImageDataProviderPtr m_desktopImageProvider;
    core::DispatchTimerPtr m_desktopCaptureSource;
    QByteArray m_pcmBufferData;
    std::unique_ptr<DynamicBitrateHelper> m_DBH;
    std::shared_ptr<KwAVSessionTransmitterSource> m_source;
    ProviderFactory m_providerFactory;
    bool m_observingScreenPosition = false;
    std::atomic<quint64> m_ticks {0};
    core::DispatchQueuePtr m_h264ConcurrentQueue;
};
