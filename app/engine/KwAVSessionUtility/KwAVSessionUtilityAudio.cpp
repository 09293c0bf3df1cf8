// The audio path of the capture session: the system output goes to the application's own
// device, which is captured, encoded and queued per receiver; a 5 ms send timer per receiver
// sends the oldest queued packet when the receiver can take it. A receiver without the kit's
// low-delay audio gets the raw PCM instead.
#include "engine/KwAVSessionUtility/KwAVSessionUtility.h"
#include "ImageDataProvider/EngineLog.h"
#include "SolvaneOSXUtility/CoreAudioUtility.h"
#include "core/UserDefaults.h"
#include "engine/KwAVSessionUtility/AudioDropLog.h"
#include "engine/KwAVSessionUtility/DynamicBitrateHelper.h"

namespace {

const QString kAudioSwitchKey = QStringLiteral("kAudioSwitch");
const QString kAudioSwitchOnValue = QStringLiteral("kAudioSwitchOn");
constexpr qsizetype kPCMDropThreshold = 22050;
constexpr auto kAudioSendInterval = std::chrono::milliseconds(5);

// The session as the single receiver's head: its audio send queue, timer and packets.
class SessionAudioHead : public KwAVSessionAudioHead
{
public:
    SessionAudioHead(KwAVSessionUtility *session, QList<QByteArray> *buffer)
        : m_session(session), m_buffer(buffer)
    {
    }
    core::DispatchQueuePtr audioSendQueue() override { return m_session->audioSendQueue(); }
    core::DispatchTimerPtr audioSendTimer() override { return m_session->audioSendTimer(); }
    void setAudioSendTimer(core::DispatchTimerPtr timer) override { m_session->setAudioSendTimer(std::move(timer)); }
    QList<QByteArray> &audioDataBuffer() override { return *m_buffer; }

private:
    KwAVSessionUtility *m_session;
    QList<QByteArray> *m_buffer; // the session's audioDataBuffer
};

} // namespace

struct KwAVSessionUtility::AudioState
{
    std::unique_ptr<Sonquill> sonquill;
    bool isAudioCaptureRunning = false;
    std::shared_ptr<AACEncoder> aacEncoder;
    KwAVSessionAudioHeadPtr sessionHead;
    // Starts and stops run one at a time: a stop that came while a start was between marking
    // the audio running and starting the capture would otherwise leave the capture recording.
    // Never held with the session lock taken first.
    std::mutex lifecycle;
    AudioDropLog droppedPCM {QStringLiteral("PCM buffers dropped, the receiver was behind")};
};

void KwAVSessionUtility::setupAudio()
{
    m_audio = new AudioState;
    m_audio->sonquill = std::make_unique<Sonquill>();
    m_audio->sonquill->setCaptureDevice(Sonquill::kApplicationDevice);
    m_audio->sessionHead = std::make_shared<SessionAudioHead>(this, &m_audioDataBuffer);
}

bool KwAVSessionUtility::shouldTurnOnAudio()
{
    const std::shared_ptr<KwAVSessionTransmitterSource> source = transmitterSource();
    if (source && source->splitScreenNumber() > 1)
        return false;
    const QVariant value = core::UserDefaults::standard().objectForKey(kAudioSwitchKey);
    return value.typeId() == QMetaType::QString && value.toString() == kAudioSwitchOnValue;
}

namespace {

// Queues a packet for a head, trimming the queue to the helper's length first.
void queuePacket(const KwAVSessionAudioHeadPtr &head, const QByteArray &packet)
{
    const core::DispatchQueuePtr queue = head ? head->audioSendQueue() : nullptr;
    if (!queue)
        return;
    queue->async([head, packet] {
        QList<QByteArray> &buffer = head->audioDataBuffer();
        const qsizetype limit = qsizetype(DynamicAudioBufferHelper::shared().bufferLength());
        if (buffer.size() > limit)
            buffer.remove(0, limit / 2);
        buffer.append(packet);
    });
}

// The 5 ms send timer of a head for its receiver.
void startSendTimer(const KwAVSessionAudioHeadPtr &head, const KwAVSessionReceiverPtr &transmitter)
{
    if (!head || !transmitter || !head->audioSendQueue())
        return;
    if (const core::DispatchTimerPtr previous = head->audioSendTimer())
        previous->cancel();
    core::DispatchTimerPtr timer = core::DispatchTimer::create(head->audioSendQueue());
    std::weak_ptr<KwAVSessionAudioHead> weakHead = head;
    std::weak_ptr<KwAVSessionReceiver> weakTransmitter = transmitter;
    std::weak_ptr<core::DispatchTimer> weakTimer = timer;
    timer->setEventHandler([weakHead, weakTransmitter, weakTimer] {
        const KwAVSessionAudioHeadPtr h = weakHead.lock();
        const KwAVSessionReceiverPtr t = weakTransmitter.lock();
        if (!h || !t) {
            // The head left the hydra (or its receiver went): its timer ends with it.
            if (const core::DispatchTimerPtr self = weakTimer.lock())
                self->cancel();
            return;
        }
        const std::optional<bool> ready = t->readyToSendPCMData();
        if ((ready && !*ready) || !t->isWIFIDisplayOn())
            return;
        QList<QByteArray> &buffer = h->audioDataBuffer();
        if (buffer.isEmpty())
            return;
        // Only the packet sent leaves the queue: equal packets (silence) are real audio too.
        t->sendAACData(buffer.takeFirst());
    });
    timer->schedule(core::Duration::zero(), kAudioSendInterval, kAudioSendInterval);
    head->setAudioSendTimer(timer);
    timer->resume();
}

} // namespace

void KwAVSessionUtility::startAudioSession()
{
    std::lock_guard lifecycle(m_audio->lifecycle);
    CoreAudioUtility::setAudioComponentsTo(CoreAudioUtility::kVirtualOutputDevice);
    {
        std::lock_guard lock(m_lock);
        m_pcmBufferData.clear();
        if (m_audio->isAudioCaptureRunning)
            return;
        m_audio->isAudioCaptureRunning = true;
    }
    // Every captured chunk: a weak hold is enough, the session lives for the process.
    m_audio->sonquill->setResultBlock([this](const SonquillSampleBufferRef &sample, const QByteArray &pcm, int error) {
        captureResult(sample, pcm, error);
    });
    m_audio->sonquill->start();

    std::lock_guard lock(m_lock);
    if (!m_audio->isAudioCaptureRunning)
        return; // stopped while the capture started
    if (!m_audio->aacEncoder) {
        m_audio->aacEncoder = AACEncoder::create();
        // Each packet goes to every receiver that takes it; a failed pass queues nothing.
        m_audio->aacEncoder->setEncodeResultBlock([this](const QByteArray &data, const core::OptionalError &error) {
            if (error || data.isEmpty())
                return;
            std::optional<std::vector<KwAVSessionHead>> heads;
            KwAVSessionReceiverPtr transmitter;
            KwAVSessionAudioHeadPtr sessionHead;
            {
                std::lock_guard lock(m_lock);
                heads = m_source ? m_source->hydra() : std::nullopt;
                transmitter = m_source && !heads ? m_source->transmitter() : nullptr;
                sessionHead = m_audio->sessionHead;
            }
            if (heads) {
                for (const KwAVSessionHead &head : *heads) {
                    if (!head.transmitter || !head.transmitter->supportAACELD())
                        break;
                    queuePacket(head.audio, data);
                }
            } else if (transmitter && transmitter->supportAACELD()) {
                queuePacket(sessionHead, data);
            }
        });
    }
    if (!m_audioSendQueue)
        m_audioSendQueue = core::DispatchQueue::create(QStringLiteral("com.korvane.audioSendQueue"));

    const std::shared_ptr<KwAVSessionTransmitterSource> source = m_source;
    const std::optional<std::vector<KwAVSessionHead>> heads = source ? source->hydra() : std::nullopt;
    if (heads) {
        for (const KwAVSessionHead &head : *heads) {
            if (!head.transmitter || !head.transmitter->supportAACELD())
                break;
            startSendTimer(head.audio, head.transmitter);
        }
    } else if (const KwAVSessionReceiverPtr transmitter = source ? source->transmitter() : nullptr) {
        if (transmitter->supportAACELD())
            startSendTimer(m_audio->sessionHead, transmitter);
    }
}

void KwAVSessionUtility::stopAudioSession()
{
    std::lock_guard lifecycle(m_audio->lifecycle);
    CoreAudioUtility::restoreAudioComponents();
    bool wasRunning = false;
    {
        std::lock_guard lock(m_lock);
        m_pcmBufferData.clear();
        wasRunning = m_audio->isAudioCaptureRunning;
    }
    // Outside the session lock: stopping waits for a chunk being handled, which takes it.
    if (wasRunning)
        m_audio->sonquill->stop();

    std::shared_ptr<AACEncoder> encoder;
    {
        std::lock_guard lock(m_lock);
        m_audio->isAudioCaptureRunning = false;
        const std::optional<std::vector<KwAVSessionHead>> heads = m_source ? m_source->hydra() : std::nullopt;
        if (heads) {
            for (const KwAVSessionHead &head : *heads) {
                if (head.audio) {
                    if (const core::DispatchTimerPtr timer = head.audio->audioSendTimer())
                        timer->cancel();
                }
            }
        }
        if (m_audioSendTimer)
            m_audioSendTimer->cancel();
        encoder = std::move(m_audio->aacEncoder);
    }
    if (encoder)
        encoder->clean();
}

void KwAVSessionUtility::defaultInputDeviceDidChange()
{
    const std::shared_ptr<KwAVSessionTransmitterSource> source = transmitterSource();
    if (source && source->transmitter() && shouldTurnOnAudio()) {
        stopAudioSession();
        startAudioSession();
    }
}

void KwAVSessionUtility::captureResult(const SonquillSampleBufferRef &sample, const QByteArray &pcm, int error)
{
    if (error != 0)
        return;
    std::shared_ptr<AACEncoder> encoder;
    KwAVSessionReceiverPtr transmitter;
    {
        std::lock_guard lock(m_lock);
        encoder = m_audio->aacEncoder;
        transmitter = m_source ? m_source->transmitter() : nullptr;
    }
    if (encoder)
        encoder->encodeSampleBuffer(sample);
    if (transmitter && transmitter->supportAACELD())
        return;
    // Raw PCM for a receiver without the low-delay audio.
    std::lock_guard lock(m_lock);
    m_pcmBufferData.append(pcm);
    const std::optional<bool> ready = transmitter ? transmitter->readyToSendPCMData() : std::nullopt;
    if (!ready || *ready) {
        if (transmitter)
            transmitter->sendPCMData(m_pcmBufferData);
        m_pcmBufferData.clear();
    } else if (m_pcmBufferData.size() >= kPCMDropThreshold) {
        m_audio->droppedPCM.count(m_pcmBufferData.size()); // the receiver is behind: drop
        m_pcmBufferData.clear();
    }
}

bool KwAVSessionUtility::isAudioCaptureRunning() const
{
    std::lock_guard lock(m_lock);
    return m_audio->isAudioCaptureRunning;
}

std::shared_ptr<AACEncoder> KwAVSessionUtility::aacEncoder() const
{
    std::lock_guard lock(m_lock);
    return m_audio->aacEncoder;
}

QByteArray KwAVSessionUtility::pcmBufferData() const
{
    std::lock_guard lock(m_lock);
    return m_pcmBufferData;
}

quint64 KwAVSessionUtility::droppedPCMBuffers() const
{
    return m_audio->droppedPCM.total();
}

Sonquill *KwAVSessionUtility::sonquill() const
{
    return m_audio->sonquill.get();
}
