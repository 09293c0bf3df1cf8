/*
 * Turns 16-bit PCM into Opus packets on demand. makeOpus() checks the formats and creates the
 * encoder, and the converter it returns then owns it. fillComplexBuffer() pulls input through the
 * caller's callback until one packet's worth is pending, encodes it and repeats up to the number
 * of packets asked for. Input that falls short of a packet stays in the converter for the next
 * call.
 */
#include "Sonquill/codec/AudioPacketConverter.h"

#include <opus.h>
#include <vector>

namespace {

class OpusPacketConverter : public AudioPacketConverter
{
public:
    OpusPacketConverter(OpusEncoder *encoder, quint32 channels, quint32 framesPerPacket)
        : m_encoder(encoder), m_channels(channels), m_framesPerPacket(framesPerPacket)
    {
    }
    ~OpusPacketConverter() override { opus_encoder_destroy(m_encoder); }

    int maximumOutputPacketSize(quint32 *size) override
    {
        if (!size)
            return kParamError;
        *size = 1276; // one frame: the table-of-contents byte and at most 1275 bytes
        return 0;
    }

    int setBitrate(quint32 bitsPerSecond) override
    {
        if (opus_encoder_ctl(m_encoder, OPUS_SET_BITRATE(opus_int32(bitsPerSecond))) != OPUS_OK)
            return kPropertyNotSupported;
        // Stored only after the encoder accepted it, so bitrate() gives the last accepted value,
        // or 0 before the first.
        m_bitrate = bitsPerSecond;
        return 0;
    }
    quint32 bitrate() const override { return m_bitrate; }

    int fillComplexBuffer(const InputProc &input, quint32 *ioPackets, char *output, quint32 capacity,
                          quint32 *outBytes) override
    {
        if (!ioPackets || !output || !outBytes || !input)
            return kParamError;
        const quint32 wanted = *ioPackets;
        const quint32 frameBytes = m_channels * 2;
        const quint32 packetBytes = m_framesPerPacket * frameBytes;
        quint32 made = 0, written = 0;
        while (made < wanted) {
            // Pull until one packet's worth of input is there (short input waits here).
            while (quint32(m_pending.size()) < packetBytes) {
                // Asks only for what is missing. With 480 stereo frames per packet, 1920 bytes are
                // needed; if 1000 are pending, the request is (1920 - 1000) / 4 = 230 frames.
                const quint32 frames = (packetBytes - quint32(m_pending.size())) / frameBytes;
                const char *data = nullptr;
                quint32 bytes = 0;
                // A non-zero status ends the call and is handed back unchanged, together with the
                // packets already made; pending input is kept.
                const int status = input(frames, &data, &bytes);
                if (status != 0) {
                    *ioPackets = made;
                    *outBytes = written;
                    return status;
                }
                if (bytes == 0 || !data)
                    break;
                // Bytes beyond the request are cut off and lost, so the callback should not count
                // on a surplus being stored.
                m_pending.append(data, qsizetype(std::min(bytes, packetBytes - quint32(m_pending.size()))));
            }
            // Input ran dry, which is not an error: the call returns 0 with fewer packets than
            // wanted, possibly none.
            if (quint32(m_pending.size()) < packetBytes)
                break;
            const opus_int32 n = opus_encode(m_encoder, reinterpret_cast<const opus_int16 *>(m_pending.constData()),
                                             int(m_framesPerPacket),
                                             reinterpret_cast<unsigned char *>(output + written),
                                             opus_int32(capacity - written));
            // Cleared before the result is checked, so a packet that fails to encode is dropped
            // and not tried again.
            m_pending.clear();
            if (n < 0) {
                *ioPackets = made;
                *outBytes = written;
                return kUnspecifiedError;
            }
            // Packets are written back to back and only their total size is reported, so a caller
            // that needs the boundaries should ask for one packet at a time.
            written += quint32(n);
            ++made;
        }
        *ioPackets = made;
        *outBytes = written;
        return 0;
    }

private:
    OpusEncoder *m_encoder;
    quint32 m_channels;
    quint32 m_framesPerPacket;
    quint32 m_bitrate = 0;
    QByteArray m_pending;
};

} // namespace

std::unique_ptr<AudioPacketConverter> AudioPacketConverter::makeOpus(const SonquillAudioFormat &input,
                                                                      const AudioPacketFormat &output,
                                                                      int *status)
{
    auto fail = [status](int code) {
        if (status)
            *status = code;
        return std::unique_ptr<AudioPacketConverter>();
    };
    const int rate = int(input.sampleRate);
    const bool rateOk = rate == 8000 || rate == 12000 || rate == 16000 || rate == 24000 || rate == 48000;
    // Comparing the truncated rate with the original rejects fractional rates. Rate and channel
    // count must match on both sides because nothing here resamples or mixes.
    if (!rateOk || double(rate) != input.sampleRate || output.sampleRate != input.sampleRate
        || input.bitsPerChannel != 16 || input.isFloat || !input.interleaved
        || input.channelsPerFrame < 1 || input.channelsPerFrame > 2
        || input.channelsPerFrame != output.channelsPerFrame
        || output.formatID != QLatin1String("opus"))
        return fail(kFormatNotSupported);
    // Opus frames are 2.5, 5, 10, 20, 40 or 60 ms.
    const quint32 fpp = output.framesPerPacket;
    // Multiplying avoids fractions: at 48000 Hz, 480 * 100 = 48000 is 10 ms, and 2880 * 50 =
    // 144000 = 3 * 48000 is 60 ms. 500 frames match no term and are refused.
    const bool durationOk = fpp * 400 == quint32(rate) || fpp * 200 == quint32(rate) || fpp * 100 == quint32(rate)
        || fpp * 50 == quint32(rate) || fpp * 25 == quint32(rate) || fpp * 50 == quint32(rate) * 3;
    if (!durationOk)
        return fail(kFormatNotSupported);
    int error = OPUS_OK;
    OpusEncoder *encoder = opus_encoder_create(rate, int(input.channelsPerFrame),
                                               OPUS_APPLICATION_RESTRICTED_LOWDELAY, &error);
    if (!encoder || error != OPUS_OK)
        return fail(kUnspecifiedError);
    if (status)
        *status = 0;
    return std::make_unique<OpusPacketConverter>(encoder, input.channelsPerFrame, fpp);
}
