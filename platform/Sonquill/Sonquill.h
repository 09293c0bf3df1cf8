#pragma once
// Audio capture from a named audio device, one result block call per captured chunk.
//
// The device name is looked up on the PulseAudio server: a source of that name, else the
// monitor of a sink of that name. The application's own device "com_korvane_Tavlo" is the
// monitor of its output sink "ZySound" (the sink the system output is switched to while
// casting, see SolvaneOSXUtility's CoreAudioUtility), so recording it captures what the
// system plays.
//
// Capture format: interleaved signed 16-bit little-endian stereo at 48 kHz, in chunks of 480
// frames (10 ms, 1920 bytes). Each chunk comes as a sample buffer (format and bytes) and, for
// receivers that take raw audio, as the same bytes of PCM.
//
// Threads: the result block runs on the capture object's own thread (PulseAudio's mainloop
// thread). start() and stop() may be called from any other thread; stop() waits until no
// result block runs any more. A result block must not call stop() on its own capture object.
#include <QByteArray>
#include <QLoggingCategory>
#include <QString>
#include <functional>
#include <memory>

Q_DECLARE_LOGGING_CATEGORY(lcSonquill)

// The stream description of a sample buffer.
struct SonquillAudioFormat
{
    double sampleRate = 48000;
    quint32 channelsPerFrame = 2;
    quint32 bitsPerChannel = 16;
    quint32 bytesPerFrame = 4;
    bool interleaved = true;
    bool isFloat = false;
};

// One captured chunk.
struct SonquillSampleBuffer
{
    SonquillAudioFormat format;
    QByteArray data;                 // the first (and only) buffer: interleaved frames
    qint64 presentationTimeUs = 0;   // frames captured before this chunk, as microseconds
    quint32 numberOfFrames() const
    {
        return format.bytesPerFrame ? quint32(data.size()) / format.bytesPerFrame : 0;
    }
};
using SonquillSampleBufferRef = std::shared_ptr<const SonquillSampleBuffer>;

class Sonquill
{
public:
    // The application's captured device and the output sink whose monitor it names.
    static inline const QString kApplicationDevice = QStringLiteral("com_korvane_Tavlo");
    static inline const QString kApplicationOutputSink = QStringLiteral("ZySound");
    static constexpr int kSampleRate = 48000;
    static constexpr int kChannels = 2;
    static constexpr int kFramesPerChunk = 480;
    static constexpr int kBytesPerChunk = kFramesPerChunk * kChannels * 2;

    // error is 0 for a captured chunk; otherwise a PulseAudio error code, the sample is null
    // and the PCM empty (connection or stream failure).
    using ResultBlock =
        std::function<void(const SonquillSampleBufferRef &sample, const QByteArray &pcm, int error)>;

    Sonquill();
    ~Sonquill();
    Sonquill(const Sonquill &) = delete;
    Sonquill &operator=(const Sonquill &) = delete;

    void setCaptureDevice(const QString &device);
    QString captureDevice() const;
    // Replaces the block; takes effect from the next chunk.
    void setResultBlock(ResultBlock block);

    // Connects to the server and starts recording the device. True when recording runs
    // (also when it ran already); false when the server or the device is missing (the
    // result block then gets the error once).
    bool start();
    // Stops recording; nothing when not running.
    void stop();
    bool isRunning() const;

    // The PulseAudio source a device name records: the application's device gives the
    // monitor of its output sink, any other name is used as it stands (a source name, or a
    // sink name whose monitor is taken when no source has that name).
    static QString sourceNameForDevice(const QString &device);

private:
    struct Impl;
    std::shared_ptr<Impl> d;
};
