#pragma once
// H.264 decoding for the receiver, on libavcodec: Annex-B access units in, pictures out.
//
// Tuned for latency: low-delay mode, slice threads (our senders encode four slices), one
// picture out per unit for streams without reordering. The last picture is kept as decoded
// (I420) and converted to BGRA only when asked for (currentImage), into a small pool of
// reference-counted buffers, so a receiver that shows nothing pays no conversion.
//
// Not thread-safe: one decoder per stream, used from one thread at a time.
#include "Beamwright/KwPixelBuffer.h"
#include <QByteArray>
#include <QSize>
#include <cstdint>
#include <memory>

class H264Decoder
{
public:
    H264Decoder();
    ~H264Decoder();
    H264Decoder(const H264Decoder &) = delete;
    H264Decoder &operator=(const H264Decoder &) = delete;

    // False when libavcodec has no H.264 decoder (nothing will decode).
    bool isValid() const;

    // Feeds one access unit. True when it produced a picture (the new current picture).
    // Units that fail to decode are counted and skipped; the decoder recovers at the next key
    // frame.
    bool decode(const QByteArray &unit);
    bool decode(const std::uint8_t *data, std::size_t size);

    // Size of the current picture; empty before the first one.
    QSize frameSize() const;
    // The current picture as BGRA (a new buffer from the pool each call); null when none.
    KwPixelBufferRef currentImage();
    // Copies the current picture as BGRA into `target` (any size: scaled to it); false when
    // there is no picture.
    bool renderInto(KwPixelBuffer &target);

    std::int64_t decodedFrames() const;
    std::int64_t failedUnits() const;

    // Drops the decoder state (the next unit must start with a key frame).
    void reset();

private:
    struct Impl;
    std::unique_ptr<Impl> d;
};
