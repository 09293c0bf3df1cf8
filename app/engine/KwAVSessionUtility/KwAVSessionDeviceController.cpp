// The capture session's receivers from the kit: the device controller's connected transmitter,
// the heads of its hydra, and its split-screen position.
#include "Beamwright/KwDeviceController.h"
#include "Beamwright/KwMediaChannel.h"
#include "Beamwright/KwMediaHydra.h"
#include "engine/KwAVSessionUtility/KwAVSessionTransmitters.h"

#include <QHash>
#include <QObject>
#include <map>
#include <mutex>

namespace {

// A transmitter, or a head standing for its receiver's transmitter.
template <typename Kit>
class KitReceiver : public KwAVSessionReceiver
{
public:
    KitReceiver(const std::shared_ptr<Kit> &kit, const void *identity)
        : m_kit(kit), m_identity(identity)
    {
    }
    bool expired() const { return m_kit.expired(); }
    const void *transmitterIdentity() const override { return m_identity; }
    KwDevicePtr connectedDevice() const override
    {
        const auto kit = m_kit.lock();
        return kit ? kit->connectedDevice() : nullptr;
    }
    // No value, when the kit object or its status is gone, counts as ready in handOff; false makes
    // it report a drop and skip the frame.
    std::optional<bool> readyToSendH264() const override
    {
        const auto kit = m_kit.lock();
        const KwMediaSocketStatusPtr status = kit ? kit->socketStatus() : nullptr;
        if (!status)
            return std::nullopt;
        return status->readyToSendH264();
    }
    bool wantsKeyFrame() const override
    {
        const auto kit = m_kit.lock();
        const KwMediaSocketStatusPtr status = kit ? kit->socketStatus() : nullptr;
        return status && status->wantsKeyFrame();
    }
    // False once the kit object is gone, so the session's send block discards pictures that were
    // encoded in the meantime.
    bool isWIFIDisplayOn() const override
    {
        const auto kit = m_kit.lock();
        return kit && kit->isWIFIDisplayOn();
    }
    void sendH264Data(const QByteArray &data, int width, int height) override
    {
        // The locked pointer keeps the kit object alive until the send returns; once the object is
        // gone the data is dropped silently.
        if (const auto kit = m_kit.lock())
            kit->sendH264Data(data, width, height);
    }
    int currentState() const override
    {
        const auto kit = m_kit.lock();
        // A vanished kit object reads as having no channel, the state that
        // KwAVSessionUtility::sendH264Data skips.
        return kit ? kit->currentState() : kKwMediaStateNoChannel;
    }
    bool supportAACELD() const override
    {
        const auto kit = m_kit.lock();
        return kit && kit->supportAACELD();
    }
    std::optional<bool> readyToSendPCMData() const override
    {
        const auto kit = m_kit.lock();
        const KwMediaSocketStatusPtr status = kit ? kit->socketStatus() : nullptr;
        if (!status)
            return std::nullopt;
        return status->readyToSendPCMData();
    }
    void sendAACData(const QByteArray &packet) override
    {
        if (const auto kit = m_kit.lock())
            kit->sendAACData(packet);
    }
    void sendPCMData(const QByteArray &pcm) override
    {
        if (const auto kit = m_kit.lock())
            kit->sendPCMData(pcm);
    }

private:
    // Weak, so a queued session block that still holds this adapter does not prolong the kit
    // object's life. Each call locks it for its own duration only.
    std::weak_ptr<Kit> m_kit;
    // Not dereferenced here, as the address may outlive its object. For a head it is the address
    // of the head's transmitter, not of the head itself.
    const void *m_identity;
};

// A hydra head's audio parts, from the kit's head.
class KitAudioHead : public KwAVSessionAudioHead
{
public:
    explicit KitAudioHead(const KwDataTransmitter_HydrasHeadPtr &head) : m_head(head)
    {
        // Set only when the head has none: the queued packets may be touched on this queue alone,
        // so replacing one in use would let two queues reach the same list.
        if (!head->audioSendQueue())
            head->setAudioSendQueue(core::DispatchQueue::create(QStringLiteral("kw.hydra.head.audioSend")));
    }
    core::DispatchQueuePtr audioSendQueue() override { return m_head->audioSendQueue(); }
    core::DispatchTimerPtr audioSendTimer() override { return m_head->audioSendTimer(); }
    void setAudioSendTimer(core::DispatchTimerPtr timer) override { m_head->setAudioSendTimer(std::move(timer)); }
    // A reference into the head's own list, which stays valid because m_head keeps the head alive
    // as long as this adapter.
    QList<QByteArray> &audioDataBuffer() override { return m_head->audioDataBuffer(); }

private:
    KwDataTransmitter_HydrasHeadPtr m_head; // a head is small; it goes with the last user
};

// Asks the device controller for the transmitter anew on each call, so a reconnect shows at the
// next call. What it keeps between calls is the adapters, the audio parts and one observation, all
// under m_mutex.
class DeviceControllerSource : public KwAVSessionTransmitterSource
{
public:
    KwAVSessionReceiverPtr transmitter() override
    {
        const KwDataTransmitterPtr t = KwDeviceController::sharedDeviceController().transmitter();
        return t ? receiverFor(t, t.get()) : nullptr;
    }

    std::optional<std::vector<KwAVSessionHead>> hydra() override
    {
        const KwDataTransmitterPtr t = KwDeviceController::sharedDeviceController().transmitter();
        const KwDataTransmitter_HydraPtr hydra = t ? t->hydra() : nullptr;
        if (!hydra) {
            std::lock_guard lock(m_mutex);
            // The kept audio parts own their heads, so leaving them here would keep heads alive
            // after the hydra is gone.
            m_audioHeads.clear();
            return std::nullopt;
        }
        const std::vector<KwDataTransmitter_HydrasHeadPtr> kitHeads = hydra->getTransmitters();
        std::vector<KwAVSessionHead> heads;
        std::map<const void *, KwAVSessionAudioHeadPtr> audioHeads;
        // m_mutex must not be held around this loop: receiverFor and audioHeadFor lock it
        // themselves, and std::mutex is not recursive.
        for (const KwDataTransmitter_HydrasHeadPtr &head : kitHeads) {
            KwAVSessionHead h;
            // The identity is the head's transmitter, so the bitrate helper counts drops under
            // that address.
            h.transmitter = receiverFor(head, head->transmitter().get());
            h.compressor = head->compressor();
            h.compressQueue = head->compressQueue();
            h.sendQueue = head->sendQueue();
            h.audio = audioHeadFor(head, audioHeads);
            heads.push_back(std::move(h));
        }
        {
            // Only the heads in the hydra now keep their audio parts.
            std::lock_guard lock(m_mutex);
            // After the swap the local map holds the previous set; it is destroyed on return, when
            // the mutex is already released.
            m_audioHeads.swap(audioHeads);
        }
        return heads;
    }

    bool addScreenPositionObserver(std::function<void()> changed) override
    {
        const KwDataTransmitterPtr t = KwDeviceController::sharedDeviceController().transmitter();
        if (!t || !t->splitScreenController())
            return false;
        std::lock_guard lock(m_mutex);
        // Ends an earlier observation first, so that one change does not reach two callbacks.
        QObject::disconnect(m_screenPosition);
        // Called on the kit's thread that reports the change.
        m_screenPosition = QObject::connect(t.get(), &KwDataTransmitter::screenPositionChanged,
                                            [changed](int) { changed(); });
        return true;
    }

    void removeScreenPositionObserver() override
    {
        std::lock_guard lock(m_mutex);
        // Disconnecting an empty or already ended connection does nothing, so a call without an
        // observation is harmless.
        QObject::disconnect(m_screenPosition);
        m_screenPosition = {};
    }

    int splitScreenNumber() override
    {
        const KwDataTransmitterPtr t = KwDeviceController::sharedDeviceController().transmitter();
        KwSplitScreenController *split = t ? t->splitScreenController() : nullptr;
        return split ? int(split->screenNumber()) : 0;
    }

private:
    // One adapter per kit object, so that its lock and identity stay the same between ticks.
    template <typename Kit>
    KwAVSessionReceiverPtr receiverFor(const std::shared_ptr<Kit> &kit, const void *identity)
    {
        std::lock_guard lock(m_mutex);
        // The purge must come before the lookup: a new kit object can be allocated at a dead one's
        // address and would otherwise get the old adapter, whose weak pointer can no longer be
        // locked.
        for (auto it = m_receivers.begin(); it != m_receivers.end();) {
            if (it->second.expired())
                it = m_receivers.erase(it);
            else
                ++it;
        }
        const auto key = static_cast<const void *>(kit.get());
        auto it = m_receivers.find(key);
        if (it != m_receivers.end())
            return it->second.receiver;
        auto receiver = std::make_shared<KitReceiver<Kit>>(kit, identity);
        // The entry owns the adapter but not the kit object. Keeping the adapter also preserves
        // notReadySince, without which handOff could not measure a stall across ticks.
        m_receivers[key] = Entry{receiver, kit};
        return receiver;
    }

    // A head's audio parts are the same object for as long as the head is in the hydra: the
    // session's send timer holds them only weakly.
    KwAVSessionAudioHeadPtr audioHeadFor(const KwDataTransmitter_HydrasHeadPtr &head,
                                         std::map<const void *, KwAVSessionAudioHeadPtr> &kept)
    {
        std::lock_guard lock(m_mutex);
        const auto key = static_cast<const void *>(head.get());
        auto it = m_audioHeads.find(key);
        KwAVSessionAudioHeadPtr audio =
            it != m_audioHeads.end() ? it->second : std::make_shared<KitAudioHead>(head);
        // Reused and new parts alike go into kept, so the swap in hydra() drops just those whose
        // head was not listed this time.
        kept[key] = audio;
        return audio;
    }

    struct Entry
    {
        KwAVSessionReceiverPtr receiver;
        // A weak_ptr<void> hides the kit type, so transmitters and heads can share one map and one
        // expiry test.
        std::weak_ptr<void> kit;
        bool expired() const { return kit.expired(); }
    };
    std::mutex m_mutex;
    std::map<const void *, Entry> m_receivers;
    // These adapters own their heads, so a head that left the hydra can live on until the next
    // hydra() call replaces this map.
    std::map<const void *, KwAVSessionAudioHeadPtr> m_audioHeads; // the current hydra's heads
    QMetaObject::Connection m_screenPosition;
};

} // namespace

// Each call makes a source with its own adapters, so two sources would give the same transmitter
// two different transmitterLock mutexes.
std::shared_ptr<KwAVSessionTransmitterSource> makeDeviceControllerTransmitterSource()
{
    return std::make_shared<DeviceControllerSource>();
}
