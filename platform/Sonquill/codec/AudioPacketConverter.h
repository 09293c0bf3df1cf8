#pragma once
// A packet audio converter in the manner of the system's audio converters: PCM in, through an
// input procedure that the converter calls for as many frames as it needs, and compressed
// packets out. The application's encoder works through this seam; the codec behind it is
// Opus (48 kHz, 480 frames a packet, 10 ms), which the transmitter kit and the receiver name
// in their handshake.
//
// Status codes follow the audio converter's convention: 0 is success, anything else an error.
#include "Sonquill/Sonquill.h"
#include <QString>
#include <functional>
#include <memory>

// The description of a converter's output.
struct AudioPacketFormat
{
    double sampleRate = 48000;
    QString formatID = QStringLiteral("opus");
    quint32 formatFlags = 0;
    quint32 bytesPerPacket = 0; // variable
    quint32 framesPerPacket = 480;
    quint32 bytesPerFrame = 0;
    quint32 channelsPerFrame = 2;
    quint32 bitsPerChannel = 0;
};

class AudioPacketConverter
{
public:
    // Status codes of this seam.
    static constexpr int kParamError = -50;             // bad argument, no converter
    static constexpr int kFormatNotSupported = 0x666d743f; // 'fmt?'
    static constexpr int kPropertyNotSupported = 0x70726f70; // 'prop'
    static constexpr int kUnspecifiedError = 0x77686174; // 'what'

    // Asked for `frames` frames: sets `data` and `bytes` to what it supplies (possibly fewer
    // frames, 0 when it has nothing now) and answers a status. The bytes stay valid until
    // fillComplexBuffer returns.
    using InputProc = std::function<int(quint32 frames, const char **data, quint32 *bytes)>;

    virtual ~AudioPacketConverter() = default;
    // The largest packet the converter makes, in bytes.
    virtual int maximumOutputPacketSize(quint32 *size) = 0;
    virtual int setBitrate(quint32 bitsPerSecond) = 0;
    virtual quint32 bitrate() const = 0;
    // Makes up to *ioPackets packets into `output` (capacity bytes), pulling input through
    // `input`. On return *ioPackets holds the packets made and *outBytes the bytes written.
    virtual int fillComplexBuffer(const InputProc &input, quint32 *ioPackets, char *output,
                                  quint32 capacity, quint32 *outBytes) = 0;

    // Makes a converter between the formats; null with a status when the pair is not offered.
    using Factory = std::function<std::unique_ptr<AudioPacketConverter>(
        const SonquillAudioFormat &input, const AudioPacketFormat &output, int *status)>;
    // The Opus converter (interleaved 16-bit input at 8, 12, 16, 24 or 48 kHz, 1 or 2 channels).
    static std::unique_ptr<AudioPacketConverter> makeOpus(const SonquillAudioFormat &input,
                                                          const AudioPacketFormat &output, int *status);
};
