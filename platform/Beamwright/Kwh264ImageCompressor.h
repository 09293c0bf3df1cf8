#pragma once
// H.264 compressor of one receiver's stream, on x264.
//
// Configure (resolution, bitrate, maxBitrate, keyFrameInterval, fps), call setup(), then
// submit frames with compressRawImage(). Every submitted frame gives exactly one call of the
// completion handler current at submission, on the submitting thread, before
// compressRawImage() returns: an Annex-B access unit (sequence and picture parameter sets in
// front of every key frame and of the first frame of each refresh sweep), or empty data when
// the frame could not be encoded or was skipped because the link has no room for it (see
// takeSkippedFrames()).
//
// Only the first frame and requested ones are key frames; in between, the picture is coded
// afresh a column at a time, one sweep every key-frame interval (x264's periodic intra
// refresh, with a recovery point at the start of each sweep), so that frames stay about the
// same size and the picture does not go soft every interval. An interval of 1 makes every
// frame a key frame.
//
// The encoder is tuned for latency: no B-frames, no look-ahead, one output per input,
// four slice threads; the bitrate is kept by a frame-level rate control of our own
// (KwH264RateControl.h) that gives x264 each frame's quantiser. Each frame's share of the
// bitrate comes from the time between the frames' capture stamps (KwPixelBuffer::captureTime,
// else the time of submission), so the output keeps to the bitrate at any rate frames come
// at; fps() only sizes the rate control's bucket and the first frame's share. Pixels go from BGRA to I420 at the configured resolution with libyuv
// (scaled when the buffer's size differs), a large frame in four bands side by side. Each access unit carries the frame's capture time
// in a user-data SEI message (see KwH264Timestamp.h) so that the receiver can measure latency.
//
// Thread safety: every method may be called from any thread; encoding is serialised.
#include "Beamwright/KwPixelBuffer.h"
#include <QByteArray>
#include <QSizeF>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>

class Kwh264ImageCompressor
{
public:
    using CompletionHandler = std::function<void(const QByteArray &data, int width, int height)>;
    // A presentation time or duration that carries no value.
    static constexpr std::int64_t kInvalidTime = std::numeric_limits<std::int64_t>::min();
    // The bitrate never goes below this, whatever is asked (bit/s).
    static constexpr std::int64_t kMinimumBitrate = 100000;

    Kwh264ImageCompressor();
    ~Kwh264ImageCompressor();
    Kwh264ImageCompressor(const Kwh264ImageCompressor &) = delete;
    Kwh264ImageCompressor &operator=(const Kwh264ImageCompressor &) = delete;

    // Output size in pixels; fractional values are allowed and rounded down to even sizes when
    // the encoder is set up. 0 x 0 (the default) takes the size of the first submitted frame.
    QSizeF resolution() const;
    void setResolution(const QSizeF &resolution);
    // The size the encoder produces (even, at least 2 x 2), 0 x 0 before setup.
    QSize encodedSize() const;

    // Target bitrate in bit/s. Before setup it is the starting rate; while running use
    // setCompressSessionBitrate() to change the live encoder.
    std::int64_t bitrate() const;
    void setBitrate(std::int64_t bitsPerSecond);
    // The ceiling of every bitrate change (bit/s); default 33554432.
    std::int64_t maxBitrate() const;
    void setMaxBitrate(std::int64_t bitsPerSecond);
    // Frames over which the whole picture is refreshed (at least 1; 1: every frame is a key
    // frame); default 15. Read when the encoder is set up.
    int keyFrameInterval() const;
    void setKeyFrameInterval(int frames);
    // Nominal frame rate for rate control (the size of its bucket); default 30.
    int fps() const;
    void setFps(int framesPerSecond);

    // (Re)creates the encoder from the current settings; false when x264 refuses them. A
    // running encoder is replaced; the next frame is a key frame.
    bool setup();
    bool isSetUp() const;

    // The handler the next submitted frame reports to. Each submission may set a new one first.
    void setCompletionHandler(CompletionHandler handler);

    // Encodes one frame (held only for the call). `pts` and `duration` in microseconds, or
    // kInvalidTime. Sets up the encoder first when setup() was not called.
    void compressRawImage(const KwPixelBufferRef &image, std::int64_t pts = kInvalidTime,
                          std::int64_t duration = kInvalidTime);

    // Changes the live encoder's bitrate (bit/s), kept within kMinimumBitrate..maxBitrate;
    // takes effect from the next frame. bitrate() reports the value in use.
    void setCompressSessionBitrate(std::int64_t bitsPerSecond);

    // The next frame becomes a key frame (with parameter sets).
    void requestKeyFrame();

    // Frames encoded since setup, and of those key frames (IDR pictures).
    std::int64_t encodedFrameCount() const;
    std::int64_t keyFrameCount() const;
    // Frames skipped (completed with empty data because the link had no room for even the
    // coarsest picture) since the last call; the count starts again at 0.
    std::int64_t takeSkippedFrames();

private:
    struct Impl;
    std::unique_ptr<Impl> d;
};
