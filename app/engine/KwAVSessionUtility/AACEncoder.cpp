/*
 * Turns captured PCM chunks into encoded packets by way of a byte ring and a repeating timer, both
 * worked from one encode queue. The first chunk makes the converter and starts the timer; later
 * chunks only top up the ring, and each timer pass drains it through the converter and posts the
 * bytes or an error to the callback queue. Converter, ring and result block are touched in
 * encode-queue tasks, while the timer and the stopped flag sit behind a mutex because callers
 * reach them directly. Stopping is final: once clean() has run, later chunks are ignored.
 */
#include "engine/KwAVSessionUtility/AACEncoder.h"
#include "core/Log.h"

#include <cstring>

// ---------------------------------------------------------------------------------------------

AudioByteRing::AudioByteRing(quint32 length) : m_buffer(qsizetype(length), '\0'), m_length(length) {}

bool AudioByteRing::produceBytes(const char *data, quint32 bytes)
{
    // Head and tail are equal both when the ring is empty and when it is full, so the fill count
    // decides. This check also keeps unread bytes from being overwritten.
    if (bytes > freeSpace())
        return false;
    for (quint32 done = 0; done < bytes;) {
        // A run ends at the buffer's edge, so a wrapping write takes two copies. With length 4096,
        // head 3840 and 1000 bytes, the first run is 256 and moves head to 0; the second copies
        // 744.
        const quint32 run = std::min(bytes - done, m_length - m_head);
        std::memcpy(m_buffer.data() + m_head, data + done, run);
        m_head = (m_head + run) % m_length;
        done += run;
    }
    // Raised only after the copy, so a reader never counts bytes that have not been written yet.
    m_fillCount.fetch_add(bytes);
    return true;
}

quint32 AudioByteRing::consumeBytes(char *out, quint32 bytes)
{
    // Asking for more than is stored is allowed: the caller gets what there is, and 0 from an
    // empty ring.
    const quint32 count = std::min(bytes, fillCount());
    for (quint32 done = 0; done < count;) {
        const quint32 run = std::min(count - done, m_length - m_tail);
        std::memcpy(out + done, m_buffer.constData() + m_tail, run);
        m_tail = (m_tail + run) % m_length;
        done += run;
    }
    // Lowered after the copy, so the writer cannot reuse the space while it is still being read.
    m_fillCount.fetch_sub(count);
    return count;
}

void AudioByteRing::clear()
{
    m_head = m_tail = 0;
    m_fillCount = 0;
}

// ---------------------------------------------------------------------------------------------

namespace {
std::mutex g_factoryMutex;
AudioPacketConverter::Factory g_factory;

AudioPacketConverter::Factory converterFactory()
{
    std::lock_guard lock(g_factoryMutex);
    // Returns a copy, so the factory itself runs after the lock is released.
    return g_factory ? g_factory : AudioPacketConverter::Factory(&AudioPacketConverter::makeOpus);
}
} // namespace

std::shared_ptr<AACEncoder> AACEncoder::create()
{
    return std::shared_ptr<AACEncoder>(new AACEncoder);
}

AACEncoder::AACEncoder()
    : m_encoderQueue(core::DispatchQueue::create(QStringLiteral("aac-encoder.encode.queue")))
    , m_callbackQueue(core::DispatchQueue::create(QStringLiteral("aac-encoder.callback.queue")))
    , m_pcmBuffer(std::make_unique<AudioByteRing>(kRingLength))
{
}

AACEncoder::~AACEncoder() = default;

void AACEncoder::setConverterFactory(AudioPacketConverter::Factory factory)
{
    // The factory is looked up when an encoder receives its first sample, not when it is
    // constructed.
    std::lock_guard lock(g_factoryMutex);
    g_factory = std::move(factory);
}

// Both bounds matter: 44100 gives 102000, 22050 and exactly 22000 give 64000, and 16000 gives
// 32000.
quint32 AACEncoder::bitrateForSampleRate(double sampleRate)
{
    if (sampleRate >= 44100)
        return 102000;
    if (sampleRate < 22000)
        return 32000;
    return 64000;
}

// Keeps the input's sample rate but fixes stereo and 480 frames a packet, which is 10 ms at 48000
// Hz. The byte sizes are zero because compressed packets have no fixed size.
AudioPacketFormat AACEncoder::outputFormatFor(const SonquillAudioFormat &input)
{
    AudioPacketFormat out;
    out.sampleRate = input.sampleRate;
    out.formatFlags = 0;
    out.bytesPerPacket = 0;
    out.framesPerPacket = 480;
    out.bytesPerFrame = 0;
    out.channelsPerFrame = 2;
    out.bitsPerChannel = 0;
    return out;
}

void AACEncoder::encodeSampleBuffer(const SonquillSampleBufferRef &sample)
{
    encodeSampleBuffer(sample, nullptr);
}

void AACEncoder::encodeSampleBuffer(const SonquillSampleBufferRef &sample, ResultBlock completionBlock)
{
    if (!sample)
        return;
    std::weak_ptr<AACEncoder> weak = weak_from_this();
    // The task holds a weak pointer, so queued chunks do not keep an abandoned encoder alive.
    m_encoderQueue->async([weak, sample, block = std::move(completionBlock)]() mutable {
        const std::shared_ptr<AACEncoder> self = weak.lock();
        if (!self)
            return;
        {
            std::lock_guard lock(self->m_mutex);
            if (self->m_cleaned)
                return;
        }
        if (!self->m_converterMade) {
            self->setupEncoderFromSampleBuffer(sample);
            self->runEncodeLoop();
        }
        // The first buffer goes in whole, or the chunk is skipped (and counted).
        const QByteArray &bytes = sample->data;
        if (!bytes.isEmpty() && self->m_pcmBuffer) {
            // A chunk larger than 4096 bytes never fits, even into an empty ring.
            if (quint32(bytes.size()) <= self->m_pcmBuffer->freeSpace())
                self->m_pcmBuffer->produceBytes(bytes.constData(), quint32(bytes.size()));
            else
                self->m_ringOverflows.count(bytes.size());
        }
        // A null block, as the one-argument overload passes, leaves the current one in place. A
        // block given here serves all later passes, not just this sample.
        if (block)
            self->m_encodeResultBlock = std::move(block);
    });
}

void AACEncoder::setEncodeResultBlock(ResultBlock block)
{
    // Unlike encodeSampleBuffer(), an empty block is stored here too, and passes then deliver
    // nothing.
    std::weak_ptr<AACEncoder> weak = weak_from_this();
    m_encoderQueue->async([weak, block = std::move(block)]() mutable {
        if (const std::shared_ptr<AACEncoder> self = weak.lock())
            self->m_encodeResultBlock = std::move(block);
    });
}

void AACEncoder::setupEncoderFromSampleBuffer(const SonquillSampleBufferRef &sample)
{
    // Set before the attempt, so a failed setup is not retried with the next sample; passes then
    // report kParamError.
    m_converterMade = true;
    const SonquillAudioFormat &input = sample->format;
    int status = 0;
    m_audioConverter = converterFactory()(input, outputFormatFor(input), &status);
    if (!m_audioConverter) {
        core::consoleLine(QStringLiteral("SETUP CONVERTER: %1").arg(status ? status : AudioPacketConverter::kParamError));
        return;
    }
    quint32 maxPacketSize = 0;
    status = m_audioConverter->maximumOutputPacketSize(&maxPacketSize);
    if (status != 0)
        core::consoleLine(QStringLiteral("GET PACKETSIZE ERROR: %1").arg(status));
    else if (maxPacketSize != 0) {
        // If the query fails or answers 0, the defaults of 1024 and 2048 stay in force.
        m_aacPacketSize = maxPacketSize;
        m_aacPredictBufferSize = maxPacketSize;
    }
    status = m_audioConverter->setBitrate(bitrateForSampleRate(input.sampleRate));
    if (status != 0)
        core::consoleLine(QStringLiteral("SET BITRATE ERROR: %1").arg(status));
}

void AACEncoder::runEncodeLoop()
{
    core::DispatchTimerPtr timer = core::DispatchTimer::create(m_encoderQueue);
    // The loop holds the encoder until clean() cancels it.
    std::shared_ptr<AACEncoder> self = shared_from_this();
    timer->setEventHandler([self] { self->encodePass(); });
    timer->schedule(core::Duration::zero(), std::chrono::milliseconds(1), core::Duration::zero());
    // Checking m_cleaned and storing m_timer under one lock leaves no gap: either clean() finds
    // the timer and cancels it, or this method sees the flag.
    std::lock_guard lock(m_mutex);
    // clean() came while the first sample was being set up: the loop never starts, so that
    // nothing holds the encoder or fires after the stop.
    if (m_cleaned) {
        timer->cancel();
        return;
    }
    if (m_timer)
        m_timer->cancel();
    m_timer = timer;
    timer->resume();
}

void AACEncoder::encodePass()
{
    // Handles one pass per tick. A full ring holds two passes (3840 bytes) with 256 bytes left
    // over.
    if (!m_pcmBuffer || m_pcmBuffer->fillCount() < kPassThreshold)
        return;
    const quint32 capacity = m_aacPredictBufferSize.load();
    // At least 1, since it is the divisor below.
    const quint32 packetSize = std::max<quint32>(1, m_aacPacketSize.load());
    QByteArray scratch(qsizetype(capacity), '\0');
    // The defaults give 2048 / 1024 = 2 packets; once the converter has reported its size both
    // values are equal, giving 1.
    quint32 packets = std::max<quint32>(1, capacity / packetSize);
    quint32 written = 0;
    int status = AudioPacketConverter::kParamError;
    if (m_audioConverter) {
        QByteArray supplied; // valid until the fill returns
        AudioByteRing *ring = m_pcmBuffer.get();
        const AudioPacketConverter::InputProc input = [ring, &supplied](quint32 frames, const char **data, quint32 *bytes) {
            // A frame is 4 bytes (two 16-bit channels), so 480 frames ask for 1920 bytes, capped
            // at what the ring holds.
            const quint32 want = std::min(frames * 4, ring->fillCount());
            supplied.resize(qsizetype(want));
            *bytes = ring->consumeBytes(supplied.data(), want);
            *data = supplied.constData();
            return 0;
        };
        status = m_audioConverter->fillComplexBuffer(input, &packets, scratch.data(), capacity, &written);
    }
    QByteArray data;
    core::OptionalError error;
    if (status == 0)
        data = scratch.left(qsizetype(written));
    else
        error = core::Error(kOSStatusErrorDomain, status);
    // Failures are delivered too, with empty data and the status as the error code. The task owns
    // copies, so replacing or clearing the block later does not affect a result already queued.
    if (const ResultBlock block = m_encodeResultBlock) {
        m_callbackQueue->async([block, data, error] { block(data, error); });
    }
}

// Needs a live shared_ptr owner because of shared_from_this(), so it cannot be called from the
// destructor. A second call finds no timer and resets what is already empty.
void AACEncoder::clean()
{
    core::DispatchTimerPtr timer;
    {
        std::lock_guard lock(m_mutex);
        // Set before the disposal is queued, so chunk tasks that start from now on return early
        // instead of making a new converter.
        m_cleaned = true;
        timer = std::move(m_timer);
    }
    if (timer)
        timer->cancel();
    // The converter and the ring belong to the encode queue: dispose of them there, once.
    std::shared_ptr<AACEncoder> self = shared_from_this();
    m_encoderQueue->async([self] {
        self->m_audioConverter.reset();
        self->m_pcmBuffer.reset();
        self->m_encodeResultBlock = nullptr;
    });
}

// Reads an atomic total, so it needs no trip through the encode queue, unlike the two getters
// below.
quint64 AACEncoder::ringOverflows() const
{
    return m_ringOverflows.total();
}

quint32 AACEncoder::ringFillCount() const
{
    quint32 count = 0;
    m_encoderQueue->sync([&] { count = m_pcmBuffer ? m_pcmBuffer->fillCount() : 0; });
    return count;
}

bool AACEncoder::hasConverter() const
{
    bool has = false;
    m_encoderQueue->sync([&] { has = m_audioConverter != nullptr; });
    return has;
}

core::DispatchTimerPtr AACEncoder::timer() const
{
    std::lock_guard lock(m_mutex);
    return m_timer;
}

std::optional<AudioClassDescription> AACEncoder::getAudioClassDescriptionWithType(const QString &type,
                                                                                   const QString &manufacturer)
{
    // The encoders installed here: the Opus packet converter.
    static const AudioClassDescription installed[] = {
        {QStringLiteral("aenc"), QStringLiteral("opus"), QStringLiteral("xiph")},
    };
    for (const AudioClassDescription &d : installed) {
        // `type` is compared with the entry's subType, not its type field: "opus" with "xiph"
        // matches, "aenc" does not.
        if (d.subType == type && d.manufacturer == manufacturer)
            return d;
    }
    return std::nullopt;
}

QByteArray AACEncoder::adtsDataForPacketLength(quint64 packetLength)
{
    // The length field counts the 7 header bytes as well. It has 13 bits, so packetLength must not
    // exceed 8184.
    const quint64 length = packetLength + 7;
    QByteArray header(7, '\0');
    header[0] = char(0xFF);
    header[1] = char(0xF9);
    header[2] = char(0x50);
    // The length is split over three bytes: top 2 bits here, the middle 8 next, the low 3 at the
    // top of byte 5. A 100-byte packet gives 107, so these bytes become 0x40, 0x0D and 0x7F.
    header[3] = char(0x40 + (length >> 11));
    header[4] = char((length >> 3) & 0xFF);
    header[5] = char(((length & 7) << 5) + 0x1F);
    header[6] = char(0xFC);
    return header;
}
