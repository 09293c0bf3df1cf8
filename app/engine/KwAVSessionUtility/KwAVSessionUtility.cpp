#include "engine/KwAVSessionUtility/KwAVSessionUtility.h"
#include "ImageDataProvider/DesktopCGImageProvider.h"
#include "ImageDataProvider/EngineLog.h"
#include "ImageDataProvider/KwDesktopImageProvider.h"
#include "ImageDataProvider/ScreenParametersWatcher.h"
#include "core/NotificationCenter.h"
#include "core/UserDefaults.h"
#include "engine/KwAVSessionUtility/DeviceStatusHelper.h"
#include "engine/KwAVSessionUtility/KwDisplayNotifications.h"
#include "Beamwright/KwMediaChannel.h"
#include <malloc.h>

namespace {

std::atomic<bool> g_isPaused {false};
std::atomic<KwAVSessionUtility *> g_instance {nullptr};

bool isQuality(qint64 quality)
{
    return quality >= 1 && quality <= 6;
}

// The single receiver's capture rate; its compressor runs at 24 for rate control.
constexpr int kSingleReceiverCaptureRate = 30;
constexpr int kSingleReceiverCompressorRate = 24;
constexpr int kKeyFrameInterval = 15;
// A receiver not ready for pictures this long is taken as stalled: what it held may be gone.
constexpr core::Duration kStallBeforeKeyFrame = std::chrono::milliseconds(200);
// Each mirroring session starts and ends threads by the dozen (encoder slices, channel
// readers and writers, audio); given an allocator arena each, the memory they free stays
// spread over up to 8 per processor. Two arenas keep it together, and with the trim after
// each session the process stays flat across sessions (bench-sessions). Set as the engine
// loads, before any of those threads exist.
const int kArenaLimit = [] {
    mallopt(M_ARENA_MAX, 2);
    return 2;
}();
// How long after a capture stops the memory its session freed is given back to the system:
// time for the receiver's channel and the audio path, stopped right after, to wind down too.
constexpr core::Duration kReleaseAfterStop = std::chrono::seconds(1);

} // namespace

KwAVSessionUtility &KwAVSessionUtility::sharedInstance()
{
    // Made once, kept for the life of the process.
    static KwAVSessionUtility *instance = [] {
        auto *made = new KwAVSessionUtility;
        g_instance = made;
        return made;
    }();
    return *instance;
}

KwAVSessionUtility *KwAVSessionUtility::existingInstance()
{
    return g_instance.load();
}

KwAVSessionUtility::KwAVSessionUtility() : m_source(makeDeviceControllerTransmitterSource())
{
    setupFrameBuffer();
    setupAudio();
    auto &center = core::NotificationCenter::defaultCenter();
    center.addObserver(kStopDisplayNotification,
                       [this](const core::Notification &) { receiveStopDisplay(); });
    center.addObserver(kPauseDisplayNotification,
                       [this](const core::Notification &) { pauseDisplay(); });
    center.addObserver(kResumeDisplayNotification,
                       [this](const core::Notification &) { resumeDisplay(); });
    center.addObserver(kScreenParametersDidChangeNotification,
                       [this](const core::Notification &) { screenResolutionChanged(); });
    ScreenParametersWatcher::sharedInstance().start();
    core::UserDefaults::standard().observe(kFramerateSwitch,
                                           [this](const QVariant &, const QVariant &newValue) {
                                               observeValueForKeyPath(true, newValue);
                                           });
}

bool KwAVSessionUtility::isRunning() const
{
    std::lock_guard lock(m_lock);
    return m_desktopImageProvider && m_desktopCaptureSource;
}

bool KwAVSessionUtility::isPaused()
{
    return g_isPaused.load();
}

void KwAVSessionUtility::startCapture(const AbstractCaptureDevice &device, qint64 requestedQuality)
{
    std::lock_guard lock(m_lock);
    // A restart of a paused capture stays paused: only a stop (and resumeDisplay) ends a pause.
    const bool restartWhilePaused = g_isPaused.load() && isRunning();
    stopCapture();

    // A restart keeps the quality in effect instead of falling to the lowest bitrate.
    qint64 quality = requestedQuality;
    if (!isQuality(quality) && isQuality(m_qualityInEffect))
        quality = m_qualityInEffect;
    if (isQuality(quality))
        m_qualityInEffect = quality;

    const std::shared_ptr<KwAVSessionTransmitterSource> source = m_source;
    if (source && source->addScreenPositionObserver([this] { observeValueForKeyPath(false, {}); }))
        m_observingScreenPosition = true;

    // Screen source.
    KwImageDataProviderPtr provider;
    if (m_providerFactory) {
        provider = m_providerFactory(device);
    } else if (device.captureName() == kCaptureDeviceVirtualFramebuffer) {
        provider = std::make_shared<DesktopCGImageProvider>();
    } else {
        provider = std::make_shared<KwDesktopImageProvider>();
    }
    provider->setVideoCaptureFPS(30.0);
    provider->setActiveVideoDevice(device);
    m_desktopImageProvider = provider;

    // Receivers and the capture rate.
    int captureRate = 0;
    const std::optional<std::vector<KwAVSessionHead>> heads =
        source ? source->hydra() : std::nullopt;
    if (heads) {
        for (const KwAVSessionHead &head : *heads) {
            if (head.compressor)
                setCompressorResFittingDongle(head.compressor, head.transmitter);
        }
        if (heads->empty() || !heads->front().compressor) {
            qCWarning(lcEngine) << "capture not started: the multi-receiver transmitter has no heads";
        } else if (heads->front().compressor->fps() <= 0) {
            qCWarning(lcEngine) << "capture not started: the first head's frame rate is"
                                << heads->front().compressor->fps();
        } else {
            captureRate = heads->front().compressor->fps();
        }
    } else {
        auto compressor = std::make_shared<Kwh264ImageCompressor>();
        // The quality's bitrate is also the ceiling of every later change (fitting, adaptive).
        compressor->setMaxBitrate(qualityBitrate(quality));
        compressor->setBitrate(qualityBitrate(quality));
        compressor->setKeyFrameInterval(kKeyFrameInterval);
        compressor->setFps(kSingleReceiverCompressorRate);
        const KwAVSessionReceiverPtr transmitter = source ? source->transmitter() : nullptr;
        setCompressorResFittingDongle(compressor, transmitter);
        compressor->setup();
        std::weak_ptr<KwAVSessionReceiver> weakTransmitter = transmitter;
        compressor->setCompletionHandler([weakTransmitter](const QByteArray &data, int w, int h) {
            if (auto t = weakTransmitter.lock())
                t->sendH264Data(data, w, h);
        });
        m_compressor = compressor;
        if (!m_compressQueue)
            m_compressQueue = core::DispatchQueue::create(QStringLiteral("com.korvane.compressQueue"));
        if (!m_sendQueue)
            m_sendQueue = core::DispatchQueue::create(QStringLiteral("com.korvane.sendQueue"));
        if (!m_audioSendQueue)
            m_audioSendQueue = core::DispatchQueue::create(QStringLiteral("com.korvane.audioSendQueue"));
        captureRate = kSingleReceiverCaptureRate;
    }

    if (captureRate <= 0) {
        // Nothing would be captured: the source does not run either (isRunning stays NO).
        provider->setActiveVideoDevice(std::nullopt);
        m_desktopImageProvider.reset();
        return;
    }

    if (!m_DBH)
        m_DBH = std::make_unique<DynamicBitrateHelper>(3, captureRate);

    if (!m_captureQueue)
        m_captureQueue = core::DispatchQueue::create(QStringLiteral("captureQueue.desktop"));
    if (restartWhilePaused) {
        g_isPaused = true;
        m_captureQueue->suspend(); // the new timer's fires are held back until a resume
    }
    core::DispatchTimerPtr timer = core::DispatchTimer::create(m_captureQueue);
    timer->setEventHandler([this] { captureTick(); });
    timer->schedule(std::chrono::milliseconds(100),
                    core::Duration(1000000000LL / captureRate), core::Duration::zero());
    m_desktopCaptureSource = timer;
    timer->resume();
}

void KwAVSessionUtility::stopCapture()
{
    std::lock_guard lock(m_lock);
    const bool wasRunning = isRunning();
    if (m_desktopCaptureSource) {
        m_desktopCaptureSource->cancel();
        m_desktopCaptureSource.reset();
    }
    if (m_desktopImageProvider) {
        m_desktopImageProvider->setActiveVideoDevice(std::nullopt);
        m_desktopImageProvider.reset();
    }
    if (m_DBH) {
        m_DBH->clean();
        m_DBH.reset();
    }
    // A stop ends a pause, so that the next start captures.
    if (g_isPaused.exchange(false) && m_captureQueue)
        m_captureQueue->resume();
    if (m_stopCaptureCompletionBlock)
        m_stopCaptureCompletionBlock();
    removeScreenPositionObservation();
    // What a session's many short-lived threads freed stays with the allocator, spread over
    // its arenas, and the process grew by about 6 MiB a session without it: give it back once
    // the session has wound down.
    if (wasRunning)
        core::DispatchQueue::global()->after(kReleaseAfterStop, [] { malloc_trim(0); });
}

void KwAVSessionUtility::removeScreenPositionObservation()
{
    if (m_observingScreenPosition && m_source)
        m_source->removeScreenPositionObserver();
    m_observingScreenPosition = false;
}

void KwAVSessionUtility::pauseDisplay()
{
    std::lock_guard lock(m_lock);
    if (!g_isPaused && m_captureQueue && isRunning()) {
        g_isPaused = true;
        m_captureQueue->suspend();
    }
}

void KwAVSessionUtility::resumeDisplay()
{
    std::lock_guard lock(m_lock);
    if (g_isPaused && m_captureQueue && isRunning()) {
        g_isPaused = false;
        m_captureQueue->resume();
    }
}

void KwAVSessionUtility::receiveStopDisplay()
{
    stopCapture();
    stopAudioSession();
}

void KwAVSessionUtility::receiverWillChange()
{
    {
        std::lock_guard lock(m_lock);
        // A capture stopped while paused would leave its queue held back for the next one.
        resumeDisplay();
        stopCapture();
    }
    stopAudioSession();
}

void KwAVSessionUtility::screenResolutionChanged()
{
    std::lock_guard lock(m_lock);
    if (!isRunning())
        return;
    if (const std::optional<AbstractCaptureDevice> device = m_desktopImageProvider->activeVideoDevice())
        queueRestart(*device);
}

void KwAVSessionUtility::queueRestart(const AbstractCaptureDevice &device)
{
    core::MainQueue::async([this, device] {
        std::lock_guard lock(m_lock);
        // A capture stopped meanwhile stays stopped, and one started anew on another display
        // is left to capture that display.
        const std::optional<AbstractCaptureDevice> current =
            m_desktopImageProvider ? m_desktopImageProvider->activeVideoDevice() : std::nullopt;
        if (isRunning() && current && current->isEqual(device)
            && current->captureDevice() == device.captureDevice())
            startCapture(device);
    });
}

void KwAVSessionUtility::observeValueForKeyPath(bool userDefaults, const QVariant &newValue)
{
    {
        std::lock_guard lock(m_lock);
        if (!isRunning())
            return;
        if (userDefaults) {
            const KwAVSessionReceiverPtr transmitter = m_source ? m_source->transmitter() : nullptr;
            const KwDevicePtr connected = transmitter ? transmitter->connectedDevice() : nullptr;
            std::optional<QString> state;
            if (newValue.typeId() == QMetaType::QString)
                state = newValue.toString();
            m_quality = quailtyForDevice(connected.get(), state);
            if (isQuality(m_quality))
                m_qualityInEffect = m_quality;
        }
        // The restart and the running check are one step: a Disconnect or a stop that came
        // while the report was on its way is not undone.
        const std::optional<AbstractCaptureDevice> device = m_desktopImageProvider->activeVideoDevice();
        removeScreenPositionObservation();
        if (device)
            startCapture(*device, m_quality);
    }
    if (userDefaults)
        return;
    // The split-screen position decides whether this sender's sound plays. Sound starts only
    // for a capture that runs and is not paused, and a stop or pause that came meanwhile wins:
    // its own sound stop ran either after this start or before the check below.
    if (shouldTurnOnAudio() && isRunning() && !isPaused()) {
        startAudioSession();
        if (!isRunning() || isPaused())
            stopAudioSession();
    } else {
        stopAudioSession();
    }
}

void KwAVSessionUtility::captureTick()
{
    std::lock_guard lock(m_lock);
    if (!m_desktopImageProvider || !m_desktopCaptureSource)
        return;
    KwPixelBufferRef frame = m_desktopImageProvider->getCurrentImage();
    if (!frame)
        return;
    // The source hands out its newest picture at every tick, also when the screen did not
    // change: what goes on is a view of it stamped with this tick, so that the receiver's
    // latency runs from the tick that sent it (the capture time stays with it for its age).
    {
        const KwPixelBufferRef captured = frame;
        frame = KwPixelBuffer::wrap(captured->baseAddress(), captured->width(), captured->height(),
                                    captured->bytesPerRow(), [captured](std::uint8_t *) {});
        if (!frame)
            return;
        frame->setCaptureTime(captured->captureTime());
        frame->setSendTime(KwPixelBuffer::monotonicNanoseconds());
    }
    const std::optional<std::vector<KwAVSessionHead>> heads =
        m_source ? m_source->hydra() : std::nullopt;
    if (heads) {
        for (const KwAVSessionHead &head : *heads) {
            if (head.transmitter && head.compressor && head.compressQueue && head.sendQueue)
                handOff(head.transmitter, head.compressor, frame, head.sendQueue, head.compressQueue);
        }
    } else if (const KwAVSessionReceiverPtr transmitter = m_source ? m_source->transmitter() : nullptr) {
        handOff(transmitter, m_compressor, frame, m_sendQueue, m_compressQueue);
    }
    ++m_ticks;
    freeBuffer(frame);
}

void KwAVSessionUtility::handOff(const KwAVSessionReceiverPtr &transmitter,
                                 const std::shared_ptr<Kwh264ImageCompressor> &compressor,
                                 const KwPixelBufferRef &frame,
                                 const core::DispatchQueuePtr &sendQueue,
                                 const core::DispatchQueuePtr &compressQueue)
{
    if (!compressor)
        return;
    DynamicBitrateTarget target;
    target.transmitter = transmitter->transmitterIdentity();
    target.compressor = compressor;
    if (const KwDevicePtr device = transmitter->connectedDevice())
        target.name = device->displayName();

    // Frames the compressor left out since the last hand-off (the link had no room for them)
    // count as dropped, like those the socket was not ready for.
    for (std::int64_t skipped = compressor->takeSkippedFrames(); skipped > 0 && m_DBH; --skipped)
        m_DBH->getChoked(target);

    const std::optional<bool> ready = transmitter->readyToSendH264();
    const core::Duration now = core::now();
    if (ready && !*ready) {
        if (transmitter->notReadySince() == core::Duration::zero())
            transmitter->notReadySince() = std::max(now, core::Duration(1));
        if (m_DBH)
            m_DBH->getChoked(target);
        return;
    }
    // After a stall the receiver gets the current screen as a key frame, not a picture that
    // builds on what it saw before the stall (it may have thrown that away as too old).
    const bool afterStall = transmitter->notReadySince() != core::Duration::zero()
        && now - transmitter->notReadySince() >= kStallBeforeKeyFrame;
    transmitter->notReadySince() = core::Duration::zero();
    if (m_DBH)
        m_DBH->getSmoothed(target);
    compressQueue->async([transmitter, compressor, frame, sendQueue, afterStall] {
        std::lock_guard transmitterLock(transmitter->transmitterLock());
        if (afterStall || transmitter->wantsKeyFrame())
            compressor->requestKeyFrame();
        std::weak_ptr<KwAVSessionReceiver> weak = transmitter;
        compressor->setCompletionHandler([weak, sendQueue](const QByteArray &data, int w, int h) {
            sendQueue->async([weak, data, w, h] {
                const KwAVSessionReceiverPtr t = weak.lock();
                if (t && t->isWIFIDisplayOn() && !data.isEmpty())
                    t->sendH264Data(data, w, h);
            });
        });
        compressor->compressRawImage(frame, Kwh264ImageCompressor::kInvalidTime,
                                     Kwh264ImageCompressor::kInvalidTime);
    });
}

QSizeF KwAVSessionUtility::restrictFromSize(const QSizeF &from, const QSizeF &to)
{
    if (from.width() <= 0 || from.height() <= 0)
        return to;
    if (from.width() <= to.width() && from.height() <= to.height())
        return from;
    // Fit inside the bound on both sides, keeping the source's aspect.
    if (from.width() / from.height() > to.width() / to.height())
        return QSizeF(to.width(), to.width() / from.width() * from.height());
    return QSizeF(to.height() / from.height() * from.width(), to.height());
}

void KwAVSessionUtility::setCompressorResFittingDongle(
    const std::shared_ptr<Kwh264ImageCompressor> &compressor, const KwAVSessionReceiverPtr &dongle)
{
    if (!compressor)
        return;
    const KwDevicePtr device = dongle ? dongle->connectedDevice() : nullptr;
    QSizeF maximum(1920, 1080);
    if (device && device->getMaxResolution().isValid() && !device->getMaxResolution().isEmpty())
        maximum = QSizeF(device->getMaxResolution());
    const QSizeF cap = DeviceStatusHelper::shared().deviceIsFHD(device.get()) ? QSizeF(1920, 1080)
                                                                               : QSizeF(1280, 720);
    const QSizeF bound = restrictFromSize(maximum, cap);
    QSizeF sourceSize(0, 0);
    {
        std::lock_guard lock(m_lock);
        if (m_desktopImageProvider)
            sourceSize = QSizeF(double(m_desktopImageProvider->width()),
                                double(m_desktopImageProvider->height()));
    }
    const QSizeF target = restrictFromSize(sourceSize, bound);
    const QSizeF current = compressor->resolution();
    if (target.width() != current.width() || target.height() != current.height()) {
        compressor->setResolution(target);
        compressor->setBitrate(compressor->maxBitrate());
        compressor->setup();
    }
}

void KwAVSessionUtility::registerStopCaptureBlock(std::function<void()> block)
{
    std::lock_guard lock(m_lock);
    m_stopCaptureCompletionBlock = std::move(block);
}

std::optional<AbstractCaptureDevice> KwAVSessionUtility::currentCaptureDevice() const
{
    std::lock_guard lock(m_lock);
    return m_desktopImageProvider ? m_desktopImageProvider->activeVideoDevice() : std::nullopt;
}

void KwAVSessionUtility::sendH264Data(const QByteArray &data, qint64 width, qint64 height,
                                      const QList<KwAVSessionReceiverPtr> &transmittersToSend)
{
    core::DispatchQueuePtr queue;
    {
        std::lock_guard lock(m_lock);
        if (!m_h264ConcurrentQueue)
            m_h264ConcurrentQueue = core::DispatchQueue::create(
                QStringLiteral("com.korvane.h264ConcurrentQueue"), core::DispatchQueue::Kind::Concurrent);
        queue = m_h264ConcurrentQueue;
    }
    for (const KwAVSessionReceiverPtr &t : transmittersToSend) {
        if (!t || t->currentState() == kKwMediaStateNoChannel)
            continue;
        queue->async([t, data, width, height] { t->sendH264Data(data, int(width), int(height)); });
    }
}

int KwAVSessionUtility::outputFormat()
{
    const std::shared_ptr<KwAVSessionTransmitterSource> source = sharedInstance().transmitterSource();
    const KwAVSessionReceiverPtr transmitter = source ? source->transmitter() : nullptr;
    const KwDevicePtr device = transmitter ? transmitter->connectedDevice() : nullptr;
    if (device && (dynamic_cast<const KwGenericDevice *>(device.get())
                   || dynamic_cast<const KwScreenDevice *>(device.get())))
        return 2;
    return 1;
}

qint64 KwAVSessionUtility::quality() const { std::lock_guard l(m_lock); return m_quality; }
qint64 KwAVSessionUtility::qualityInEffect() const { std::lock_guard l(m_lock); return m_qualityInEffect; }
std::shared_ptr<Kwh264ImageCompressor> KwAVSessionUtility::compressor() const { std::lock_guard l(m_lock); return m_compressor; }
core::DispatchQueuePtr KwAVSessionUtility::compressQueue() const { std::lock_guard l(m_lock); return m_compressQueue; }
core::DispatchQueuePtr KwAVSessionUtility::sendQueue() const { std::lock_guard l(m_lock); return m_sendQueue; }
core::DispatchQueuePtr KwAVSessionUtility::audioSendQueue() const { std::lock_guard l(m_lock); return m_audioSendQueue; }
core::DispatchTimerPtr KwAVSessionUtility::audioSendTimer() const { std::lock_guard l(m_lock); return m_audioSendTimer; }
void KwAVSessionUtility::setAudioSendTimer(core::DispatchTimerPtr timer) { std::lock_guard l(m_lock); m_audioSendTimer = std::move(timer); }
QList<QByteArray> KwAVSessionUtility::audioDataBuffer() const { std::lock_guard l(m_lock); return m_audioDataBuffer; }
void KwAVSessionUtility::setAudioDataBuffer(const QList<QByteArray> &buffer) { std::lock_guard l(m_lock); m_audioDataBuffer = buffer; }
core::DispatchQueuePtr KwAVSessionUtility::captureQueue() const { std::lock_guard l(m_lock); return m_captureQueue; }
core::DispatchTimerPtr KwAVSessionUtility::desktopCaptureSource() const { std::lock_guard l(m_lock); return m_desktopCaptureSource; }
KwImageDataProviderPtr KwAVSessionUtility::desktopImageProvider() const { std::lock_guard l(m_lock); return m_desktopImageProvider; }
DynamicBitrateHelper *KwAVSessionUtility::DBH() const { std::lock_guard l(m_lock); return m_DBH.get(); }

void KwAVSessionUtility::setTransmitterSource(std::shared_ptr<KwAVSessionTransmitterSource> source)
{
    std::lock_guard lock(m_lock);
    m_source = std::move(source);
}

std::shared_ptr<KwAVSessionTransmitterSource> KwAVSessionUtility::transmitterSource() const
{
    std::lock_guard lock(m_lock);
    return m_source;
}

void KwAVSessionUtility::setProviderFactory(ProviderFactory factory)
{
    std::lock_guard lock(m_lock);
    m_providerFactory = std::move(factory);
}
