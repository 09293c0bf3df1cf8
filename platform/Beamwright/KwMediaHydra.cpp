#include "Beamwright/KwMediaHydra.h"

#include <algorithm>

KwDataTransmitter_HydrasHead::KwDataTransmitter_HydrasHead(KwDataTransmitterPtr transmitter)
    : m_transmitter(std::move(transmitter))
{
    m_compressor = std::make_shared<Kwh264ImageCompressor>();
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
    return m_transmitter ? m_transmitter->connectedDevice() : nullptr;
}

bool KwDataTransmitter_HydrasHead::isWIFIDisplayOn() const
{
    return m_transmitter && m_transmitter->isWIFIDisplayOn();
}

void KwDataTransmitter_HydrasHead::sendH264Data(const QByteArray &data, int width, int height)
{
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
    return m_heads;
}

KwDataTransmitter_HydrasHeadPtr KwDataTransmitter_Hydra::addTransmitter(const KwDataTransmitterPtr &transmitter)
{
    if (!transmitter)
        return nullptr;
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
    m_heads.erase(std::remove_if(m_heads.begin(), m_heads.end(),
                                 [&](const auto &h) { return h->transmitter() == transmitter; }),
                  m_heads.end());
}
