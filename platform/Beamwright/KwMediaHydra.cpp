/*
 * Fans one picture out to several receivers by giving each its own head, and connects further
 * receivers on request. A head forwards the media calls to its transmitter and keeps its own
 * compressor and queues, which callers fetch or swap through locked accessors. The hydra holds the
 * list of heads behind a mutex. A new receiver passes through two asynchronous steps, opening a
 * control session and then starting the display; its transmitter waits in a second list during the
 * latter and becomes a head on success. The callbacks hold the hydra weakly, so dropping it
 * abandons a pending connection with an error.
 */
#include "Beamwright/KwMediaHydra.h"
#include "Beamwright/KwControlSession.h"
#include "Beamwright/KwDeviceController.h"
#include "Beamwright/KwRpcChannel.h"

#include <algorithm>
#include <atomic>

KwDataTransmitter_HydrasHead::KwDataTransmitter_HydrasHead(KwDataTransmitterPtr transmitter)
    : m_transmitter(std::move(transmitter))
{
    m_compressor = std::make_shared<Kwh264ImageCompressor>();
    // At 30 frames a second, a key frame every 15 frames means one each half second. The starting
    // bitrate is 33554432 / 2 = 16777216, which leaves room to double before the maximum.
    m_compressor->setFps(30);
    m_compressor->setKeyFrameInterval(15);
    m_compressor->setMaxBitrate(33554432);
    m_compressor->setBitrate(33554432 / 2);
    const QString name = m_transmitter && m_transmitter->connectedDevice()
        ? m_transmitter->connectedDevice()->displayName()
        : QStringLiteral("receiver");
    m_compressQueue = core::DispatchQueue::create(QStringLiteral("kw.hydra.head.compress.") + name);
    m_sendQueue = core::DispatchQueue::create(QStringLiteral("kw.hydra.head.send.") + name);
    m_audioSendQueue = core::DispatchQueue::create(QStringLiteral("kw.hydra.head.audioSend.") + name);
}

KwDevicePtr KwDataTransmitter_HydrasHead::connectedDevice() const
{
    // The transmitter pointer is read without the mutex here and in the calls below: it is set in
    // the constructor and has no setter.
    return m_transmitter ? m_transmitter->connectedDevice() : nullptr;
}

bool KwDataTransmitter_HydrasHead::isWIFIDisplayOn() const
{
    return m_transmitter && m_transmitter->isWIFIDisplayOn();
}

void KwDataTransmitter_HydrasHead::sendH264Data(const QByteArray &data, int width, int height)
{
    // Without a transmitter the data is dropped and the caller is not told.
    if (m_transmitter)
        m_transmitter->sendH264Data(data, width, height);
}

void KwDataTransmitter_HydrasHead::sendAACData(const QByteArray &packet)
{
    if (m_transmitter)
        m_transmitter->sendAACData(packet);
}

void KwDataTransmitter_HydrasHead::sendPCMData(const QByteArray &pcm)
{
    if (m_transmitter)
        m_transmitter->sendPCMData(pcm);
}

KwMediaSocketStatusPtr KwDataTransmitter_HydrasHead::socketStatus() const
{
    // Null when the head has no transmitter, so check the result before asking whether it is
    // ready.
    return m_transmitter ? m_transmitter->socketStatus() : nullptr;
}

bool KwDataTransmitter_HydrasHead::supportAACELD() const
{
    return m_transmitter && m_transmitter->supportAACELD();
}

int KwDataTransmitter_HydrasHead::currentState() const
{
    return m_transmitter ? m_transmitter->currentState() : kKwMediaStateNoChannel;
}

// The getter returns a copy made under the lock, so a caller's shared pointer stays valid even if
// another thread replaces the member right afterwards.
#define KW_HEAD_PROPERTY(Type, getter, setter, member)                                             \
    Type KwDataTransmitter_HydrasHead::getter() const                                              \
    {                                                                                              \
        std::lock_guard lock(m_mutex);                                                             \
        return member;                                                                             \
    }                                                                                              \
    void KwDataTransmitter_HydrasHead::setter(Type value)                                          \
    {                                                                                              \
        std::lock_guard lock(m_mutex);                                                             \
        member = std::move(value);                                                                 \
    }

KW_HEAD_PROPERTY(std::shared_ptr<Kwh264ImageCompressor>, compressor, setCompressor, m_compressor)
KW_HEAD_PROPERTY(core::DispatchQueuePtr, compressQueue, setCompressQueue, m_compressQueue)
KW_HEAD_PROPERTY(core::DispatchQueuePtr, sendQueue, setSendQueue, m_sendQueue)
KW_HEAD_PROPERTY(core::DispatchQueuePtr, audioSendQueue, setAudioSendQueue, m_audioSendQueue)
KW_HEAD_PROPERTY(core::DispatchTimerPtr, audioSendTimer, setAudioSendTimer, m_audioSendTimer)

#undef KW_HEAD_PROPERTY

std::vector<KwDataTransmitter_HydrasHeadPtr> KwDataTransmitter_Hydra::getTransmitters() const
{
    std::lock_guard lock(m_mutex);
    // A copy, so callers can walk the heads without the lock while others add or remove. A head
    // removed meanwhile lives on until the copy is gone.
    return m_heads;
}

KwDataTransmitter_HydrasHeadPtr KwDataTransmitter_Hydra::addTransmitter(const KwDataTransmitterPtr &transmitter)
{
    if (!transmitter)
        return nullptr;
    // Search and insertion share one lock, so two threads adding the same transmitter get the same
    // head. The match is by pointer: two transmitters for one device give two heads.
    std::lock_guard lock(m_mutex);
    for (const auto &head : m_heads)
        if (head->transmitter() == transmitter)
            return head;
    auto head = std::make_shared<KwDataTransmitter_HydrasHead>(transmitter);
    m_heads.push_back(head);
    return head;
}

void KwDataTransmitter_Hydra::removeTransmitter(const KwDataTransmitterPtr &transmitter)
{
    std::lock_guard lock(m_mutex);
    // A transmitter that has no head leaves the list unchanged.
    m_heads.erase(std::remove_if(m_heads.begin(), m_heads.end(),
                                 [&](const auto &h) { return h->transmitter() == transmitter; }),
                  m_heads.end());
}

void KwDataTransmitter_Hydra::connectReceiver(const KwDevicePtr &device, std::shared_ptr<PasscodeProtocol> prompt,
                                              ConnectBlock done)
{
    // The flag is shared by all copies of `answer`. `exchange` returns the previous value, so the
    // first call sees false and runs `done`; later ones see true and do nothing.
    auto once = std::make_shared<std::atomic<bool>>(false);
    auto answer = [done, once](KwDataTransmitter_HydrasHeadPtr head, const core::OptionalError &e) {
        if (!once->exchange(true) && done)
            done(std::move(head), e);
    };
    if (!device || device->isDemoDevice()) {
        // Posted instead of answered directly, because `done` is promised on the kit's thread and
        // the caller may be on another.
        KwKitThread::post([answer] {
            answer(nullptr, core::Error(kKwDeviceControllerErrorDomain, kKwErrorRefused,
                                        QStringLiteral("Not a receiver")));
        });
        return;
    }
    // `shared_from_this` requires that the hydra is already owned by a shared pointer.
    std::weak_ptr<KwDataTransmitter_Hydra> weakSelf = shared_from_this();
    KwControlSession::open(device, KwDeviceController::senderHostName(),
                           [weakSelf, device, prompt, answer](std::shared_ptr<KwControlSession> session,
                                                              const core::OptionalError &err) {
        if (err) {
            answer(nullptr, err);
            return;
        }
        auto self = weakSelf.lock();
        if (!self) {
            // The session opened after its hydra was destroyed, so it is closed here instead of
            // being handed to a transmitter.
            session->close(QStringLiteral("gone"));
            answer(nullptr, core::Error(kKwDeviceControllerErrorDomain, kKwErrorUserCancelled,
                                        QStringLiteral("The hydra went away")));
            return;
        }
        KwDataTransmitterPtr t = dynamic_cast<KwScreenDevice *>(device.get())
            ? KwDataTransmitterPtr(std::make_shared<KwScreenDataTransmitter>(device))
            : KwDataTransmitterPtr(std::make_shared<KwGenericDeviceDataTransmitter>(device));
        // The transmitter belongs to the thread that created it, and Qt lets an object be moved
        // only from its current thread, so this is done right here, before the session is
        // attached.
        t->moveToThread(KwKitThread::context()->thread());
        t->attachSession(session);
        {
            // The list owns the transmitter while the display starts, since the callback below
            // refers to it weakly. It is filled before the start in case the answer comes at once,
            // and the lock is released first because that callback takes the same mutex.
            std::lock_guard lock(self->m_mutex);
            self->m_connecting.push_back(t);
        }
        std::weak_ptr<KwDataTransmitter> weakT = t;
        t->startWifiDisplay(prompt, [weakSelf, weakT, answer](const core::OptionalError &e) {
            auto self = weakSelf.lock();
            auto t = weakT.lock();
            // The local `t` keeps the transmitter alive after it leaves the waiting list, until it
            // is closed or given a head below.
            if (self && t) {
                std::lock_guard lock(self->m_mutex);
                self->m_connecting.erase(std::remove(self->m_connecting.begin(), self->m_connecting.end(), t),
                                         self->m_connecting.end());
            }
            if (e || !self || !t) {
                if (t && t->session())
                    t->session()->close(QStringLiteral("display refused"));
                // An error from the display start takes precedence; the cancelled error is used
                // when the start succeeded but the hydra or the transmitter is gone.
                answer(nullptr, e ? e : core::Error(kKwDeviceControllerErrorDomain, kKwErrorUserCancelled,
                                                    QStringLiteral("The hydra went away")));
                return;
            }
            // `addTransmitter` locks the mutex itself, so the lock taken above has to end with its
            // block.
            answer(self->addTransmitter(t), std::nullopt);
        }, {});
    });
}
