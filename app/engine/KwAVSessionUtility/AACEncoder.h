#pragma once
// The audio encoder of the capture session: captured PCM goes into a 4096-byte ring on the
// encode queue "aac-encoder.encode.queue"; a 1 ms loop on that queue encodes one pass whenever
// the ring holds at least 480 frames of 16-bit stereo (1920 bytes), and delivers each pass's
// result on "aac-encoder.callback.queue". The converter behind it is a packet codec (Opus,
// 480 frames a packet); it is made from the first sample's format.
#include "Sonquill/Sonquill.h"
#include "engine/KwAVSessionUtility/AudioDropLog.h"
#include "Sonquill/codec/AudioPacketConverter.h"
#include "core/Dispatch.h"
#include "core/Error.h"
#include <QByteArray>
#include <QString>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

// A lock-free byte ring with one writer and one reader (here both on the encode queue).
class AudioByteRing
{
public:
    explicit AudioByteRing(quint32 length);
    quint32 length() const { return m_length; }
    quint32 fillCount() const { return m_fillCount.load(); }
    quint32 freeSpace() const { return m_length - fillCount(); }
    // Appends all bytes, or nothing when they do not fit.
    bool produceBytes(const char *data, quint32 bytes);
    // Copies up to `bytes` bytes from the tail into `out` and removes them; answers the count.
    quint32 consumeBytes(char *out, quint32 bytes);
    void clear();

private:
    QByteArray m_buffer;
    quint32 m_length;
    quint32 m_head = 0;
    quint32 m_tail = 0;
    std::atomic<quint32> m_fillCount {0};
};

// The platform's description of an installed encoder.
struct AudioClassDescription
{
    QString type;
    QString subType;
    QString manufacturer;
};

class AACEncoder : public std::enable_shared_from_this<AACEncoder>
{
public:
    using ResultBlock = std::function<void(const QByteArray &data, const core::OptionalError &error)>;
    // Error domain of converter failures.
    static inline const QString kOSStatusErrorDomain = QStringLiteral("NSOSStatusErrorDomain");
    static constexpr quint32 kRingLength = 4096;
    static constexpr quint32 kPassThreshold = 1920; // 480 frames of 16-bit stereo

    static std::shared_ptr<AACEncoder> create();
    ~AACEncoder();
    AACEncoder(const AACEncoder &) = delete;
    AACEncoder &operator=(const AACEncoder &) = delete;

    void encodeSampleBuffer(const SonquillSampleBufferRef &sample);
    void encodeSampleBuffer(const SonquillSampleBufferRef &sample, ResultBlock completionBlock);
    // The block that gets every pass's result (on the callback queue).
    void setEncodeResultBlock(ResultBlock block);
    // Stops the encode loop, disposes of the converter and frees the ring. Run it before the
    // encoder is let go (the loop holds it until then).
    void clean();

    static std::optional<AudioClassDescription> getAudioClassDescriptionWithType(const QString &type,
                                                                                  const QString &manufacturer);
    // A 7-byte ADTS header for a packet of `packetLength` bytes (AAC LC, 44.1 kHz, one channel).
    static QByteArray adtsDataForPacketLength(quint64 packetLength);
    // The bitrate the encoder sets for an input sample rate.
    static quint32 bitrateForSampleRate(double sampleRate);
    // The converter's output format for an input format.
    static AudioPacketFormat outputFormatFor(const SonquillAudioFormat &input);

    // The converter used by every encoder made afterwards (tests); null: the Opus converter.
    static void setConverterFactory(AudioPacketConverter::Factory factory);

    // Read on the encode queue (tests wait for it).
    quint32 aacPacketSize() const { return m_aacPacketSize.load(); }
    quint32 aacPredictBufferSize() const { return m_aacPredictBufferSize.load(); }
    quint32 ringFillCount() const;
    // Captured chunks skipped because they did not fit the ring (each is logged, at most one
    // line a second).
    quint64 ringOverflows() const;
    bool hasConverter() const;
    core::DispatchQueuePtr encoderQueue() const { return m_encoderQueue; }
    core::DispatchQueuePtr callbackQueue() const { return m_callbackQueue; }
    core::DispatchTimerPtr timer() const;

private:
    AACEncoder();
    void setupEncoderFromSampleBuffer(const SonquillSampleBufferRef &sample);
    void runEncodeLoop();
    void encodePass();

    std::atomic<quint32> m_aacPacketSize {1024};
    std::atomic<quint32> m_aacPredictBufferSize {2048};
    ResultBlock m_encodeResultBlock; // on the encode queue
    core::DispatchQueuePtr m_encoderQueue;
    core::DispatchQueuePtr m_callbackQueue;
    std::unique_ptr<AudioPacketConverter> m_audioConverter; // on the encode queue
    bool m_converterMade = false;                            // set up once, from the first sample
    core::DispatchTimerPtr m_timer;
    std::unique_ptr<AudioByteRing> m_pcmBuffer;              // on the encode queue
    mutable std::mutex m_mutex;                              // m_timer, m_cleaned
    bool m_cleaned = false;
    AudioDropLog m_ringOverflows {QStringLiteral("captured chunks did not fit the encoder's ring")};
};
