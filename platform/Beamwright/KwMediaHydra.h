#pragma once
// Several receivers at once. A transmitter with a hydra sends the same picture to every
// receiver of the hydra through one head per receiver; each head has its own compressor,
// queues and socket status, so a slow receiver loses frames without holding back the others.
//
// A head stands for its receiver's transmitter: the transmitter calls the capture session
// makes on a receiver (socketStatus, isWIFIDisplayOn, sendH264Data, supportAACELD,
// sendAACData, sendPCMData, currentState, connectedDevice) go to that transmitter.
#include "Beamwright/KwDataTransmitter.h"
#include "Beamwright/KwMediaChannel.h"
#include "Beamwright/Kwh264ImageCompressor.h"
#include "core/Dispatch.h"
#include <QByteArray>
#include <QList>
#include <memory>
#include <mutex>
#include <vector>

class KwDataTransmitter_HydrasHead
{
public:
    // A head for the receiver of `transmitter`, with a new compressor (frame rate 30, key frame
    // every 15 frames, maximum 33554432 bit/s, starting at half of it) and new queues.
    explicit KwDataTransmitter_HydrasHead(KwDataTransmitterPtr transmitter);

    KwDataTransmitterPtr transmitter() const { return m_transmitter; }
    KwDevicePtr connectedDevice() const;

    // The receiver's transmitter calls.
    bool isWIFIDisplayOn() const;
    void sendH264Data(const QByteArray &data, int width, int height);
    void sendAACData(const QByteArray &packet);
    void sendPCMData(const QByteArray &pcm);
    KwMediaSocketStatusPtr socketStatus() const;
    bool supportAACELD() const;
    int currentState() const;

    // The head's own parts (plain getters and setters).
    std::shared_ptr<Kwh264ImageCompressor> compressor() const;
    void setCompressor(std::shared_ptr<Kwh264ImageCompressor> compressor);
    core::DispatchQueuePtr compressQueue() const;
    void setCompressQueue(core::DispatchQueuePtr queue);
    core::DispatchQueuePtr sendQueue() const;
    void setSendQueue(core::DispatchQueuePtr queue);
    core::DispatchQueuePtr audioSendQueue() const;
    void setAudioSendQueue(core::DispatchQueuePtr queue);
    core::DispatchTimerPtr audioSendTimer() const;
    void setAudioSendTimer(core::DispatchTimerPtr timer);
    // The queued audio packets, oldest first. Touch only on audioSendQueue.
    QList<QByteArray> &audioDataBuffer() { return m_audioDataBuffer; }

private:
    KwDataTransmitterPtr m_transmitter;
    mutable std::mutex m_mutex;
    std::shared_ptr<Kwh264ImageCompressor> m_compressor;
    core::DispatchQueuePtr m_compressQueue, m_sendQueue, m_audioSendQueue;
    core::DispatchTimerPtr m_audioSendTimer;
    QList<QByteArray> m_audioDataBuffer;
};
using KwDataTransmitter_HydrasHeadPtr = std::shared_ptr<KwDataTransmitter_HydrasHead>;

class KwDataTransmitter_Hydra : public std::enable_shared_from_this<KwDataTransmitter_Hydra>
{
public:
    // The heads, in the order their receivers were added.
    std::vector<KwDataTransmitter_HydrasHeadPtr> getTransmitters() const;
    // Adds a receiver (its transmitter) and answers its new head; an already present one
    // answers its existing head.
    KwDataTransmitter_HydrasHeadPtr addTransmitter(const KwDataTransmitterPtr &transmitter);
    void removeTransmitter(const KwDataTransmitterPtr &transmitter);

    // Connects one more receiver for this hydra (a control session and a transmitter of its
    // own, beside the device controller's connection), turns its wireless display on with the
    // join-code prompt and adds its head. `done` runs once, on the kit's thread: the new head,
    // or null and the error.
    using ConnectBlock = std::function<void(KwDataTransmitter_HydrasHeadPtr, const core::OptionalError &)>;
    void connectReceiver(const KwDevicePtr &device, std::shared_ptr<PasscodeProtocol> prompt, ConnectBlock done);

private:
    mutable std::mutex m_mutex;
    std::vector<KwDataTransmitter_HydrasHeadPtr> m_heads;
    std::vector<KwDataTransmitterPtr> m_connecting;
};
using KwDataTransmitter_HydraPtr = std::shared_ptr<KwDataTransmitter_Hydra>;
