#pragma once
// How the capture session reaches the receivers: the connected transmitter, and the heads of a
// multi-receiver transmitter (its "hydra"), each with its own compressor and queues. The
// default source reads the kit's device controller; tests install their own.
#include "Beamwright/KwDevice.h"
#include "Beamwright/Kwh264ImageCompressor.h"
#include "core/Dispatch.h"
#include <QByteArray>
#include <QList>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

// One receiver's transmitter as the session uses it.
class KwAVSessionReceiver
{
public:
    virtual ~KwAVSessionReceiver() = default;
    // The transmitter object (identity for the bitrate helper's table).
    virtual const void *transmitterIdentity() const = 0;
    virtual KwDevicePtr connectedDevice() const = 0;
    // The socket status's `readyToSendH264`; nullopt when the transmitter has no status object.
    virtual std::optional<bool> readyToSendH264() const = 0;
    virtual bool isWIFIDisplayOn() const = 0;
    virtual void sendH264Data(const QByteArray &data, int width, int height) = 0;
    // The socket status's `wantsKeyFrame`: the stream can only go on from a key frame.
    virtual bool wantsKeyFrame() const { return false; }
    // The media state (1: no media channel).
    virtual int currentState() const { return 0; }
    // Audio: whether the receiver takes the kit's low-delay audio packets; the socket status's
    // `readyToSendPCMData` (nullopt without a status object); one packet, or raw PCM.
    virtual bool supportAACELD() const { return false; }
    virtual std::optional<bool> readyToSendPCMData() const { return std::nullopt; }
    virtual void sendAACData(const QByteArray &packet) {}
    virtual void sendPCMData(const QByteArray &pcm) {}

    // Held while a compressor's completion handler is set and a frame submitted, so the output
    // of a submission goes to the handler set with it.
    std::recursive_mutex &transmitterLock() { return m_lock; }

    // Since when (process clock) the receiver was not ready for pictures; zero while it is.
    // Only the capture tick touches it.
    core::Duration &notReadySince() { return m_notReadySince; }

private:
    std::recursive_mutex m_lock;
    core::Duration m_notReadySince {};
};
using KwAVSessionReceiverPtr = std::shared_ptr<KwAVSessionReceiver>;

// The audio parts of a head: its audio send queue, send timer and queued packets.
class KwAVSessionAudioHead
{
public:
    virtual ~KwAVSessionAudioHead() = default;
    virtual core::DispatchQueuePtr audioSendQueue() = 0;
    virtual core::DispatchTimerPtr audioSendTimer() = 0;
    virtual void setAudioSendTimer(core::DispatchTimerPtr timer) = 0;
    // The queued packets, oldest first. Touch only on audioSendQueue.
    virtual QList<QByteArray> &audioDataBuffer() = 0;
};
using KwAVSessionAudioHeadPtr = std::shared_ptr<KwAVSessionAudioHead>;

// One head of a multi-receiver transmitter: its receiver and the parts that serve it alone.
struct KwAVSessionHead
{
    KwAVSessionReceiverPtr transmitter;
    std::shared_ptr<Kwh264ImageCompressor> compressor;
    core::DispatchQueuePtr compressQueue;
    core::DispatchQueuePtr sendQueue;
    KwAVSessionAudioHeadPtr audio; // null: the head takes no audio
};

class KwAVSessionTransmitterSource
{
public:
    virtual ~KwAVSessionTransmitterSource() = default;
    // The connected receiver's transmitter, null when none.
    virtual KwAVSessionReceiverPtr transmitter() = 0;
    // The heads in the hydra's order; nullopt when the transmitter has no hydra.
    virtual std::optional<std::vector<KwAVSessionHead>> hydra() = 0;
    // Observes the connected transmitter's split-screen "screenPosition"; false when it has no
    // split screen. `changed` may be called on any thread.
    virtual bool addScreenPositionObserver(std::function<void()> changed) = 0;
    // Removes the observation; nothing when there is none.
    virtual void removeScreenPositionObserver() = 0;
    // How many screens the connected transmitter's split screen shows (0 without one).
    virtual int splitScreenNumber() { return 0; }
};

// The kit's device controller as the session's source: its connected transmitter, the heads of
// that transmitter's hydra, and its split-screen position.
std::shared_ptr<KwAVSessionTransmitterSource> makeDeviceControllerTransmitterSource();
