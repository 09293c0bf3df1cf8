#pragma once
// A reference-counted BGRA picture: what the screen sources produce and the H.264 compressor
// takes, passed along by reference so that no stage copies the pixels.
//
// - 32 bits a pixel, bytes B, G, R, A in memory (little-endian ARGB words), rows top to
//   bottom, each row `bytesPerRow()` bytes apart (at least width * 4).
// - create() allocates and owns the memory (rows aligned to 64 bytes).
// - wrap() takes memory owned elsewhere (an MIT-SHM segment, a pool slot); the release
//   callback runs once, with the data pointer, when the last reference goes away, on the
//   thread that drops it. Whoever wraps memory must keep it unchanged until then.
// - captureTime() is when the picture was taken, in nanoseconds of CLOCK_MONOTONIC (zero when
//   unknown); sendTime() when the sender's capture tick handed it on (zero: the capture time
//   stands for it). The kit carries both with the encoded frame: the receiver measures latency
//   from the send time, so a picture re-sent because the screen did not change does not count
//   how long the screen stood still, and the picture's age from the capture time.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <memory>
#include <utility>

class KwPixelBuffer;
using KwPixelBufferRef = std::shared_ptr<KwPixelBuffer>;

class KwPixelBuffer
{
public:
    using ReleaseCallback = std::function<void(std::uint8_t *data)>;

    // A new buffer of the given size, zero-filled; null for sizes that are not positive or
    // too large.
    static KwPixelBufferRef create(int width, int height)
    {
        if (width <= 0 || height <= 0 || width > 16384 || height > 16384)
            return nullptr;
        const int stride = (width * 4 + 63) & ~63;
        const std::size_t size = std::size_t(stride) * std::size_t(height);
        void *mem = std::aligned_alloc(64, size);
        if (!mem)
            return nullptr;
        std::fill_n(static_cast<std::uint8_t *>(mem), size, std::uint8_t(0));
        return KwPixelBufferRef(new KwPixelBuffer(static_cast<std::uint8_t *>(mem), width,
                                                  height, stride,
                                                  [](std::uint8_t *p) { std::free(p); }));
    }

    // Wraps memory owned elsewhere. `release` (may be empty) runs once when the last reference
    // is dropped. Null (and `release` is not called) for a null pointer or a bad geometry.
    static KwPixelBufferRef wrap(std::uint8_t *data, int width, int height, int bytesPerRow,
                                 ReleaseCallback release)
    {
        if (!data || width <= 0 || height <= 0 || width > 16384 || height > 16384
            || bytesPerRow < width * 4)
            return nullptr;
        return KwPixelBufferRef(
            new KwPixelBuffer(data, width, height, bytesPerRow, std::move(release)));
    }

    // The current CLOCK_MONOTONIC time in nanoseconds, the scale of captureTime().
    static std::int64_t monotonicNanoseconds()
    {
        timespec ts {};
        clock_gettime(CLOCK_MONOTONIC, &ts);
        return std::int64_t(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
    }

    ~KwPixelBuffer()
    {
        if (m_release)
            m_release(m_data);
    }
    KwPixelBuffer(const KwPixelBuffer &) = delete;
    KwPixelBuffer &operator=(const KwPixelBuffer &) = delete;

    int width() const { return m_width; }
    int height() const { return m_height; }
    int bytesPerRow() const { return m_bytesPerRow; }
    std::size_t dataSize() const { return std::size_t(m_bytesPerRow) * std::size_t(m_height); }
    std::uint8_t *baseAddress() { return m_data; }
    const std::uint8_t *baseAddress() const { return m_data; }
    std::uint8_t *row(int y) { return m_data + std::size_t(m_bytesPerRow) * std::size_t(y); }
    const std::uint8_t *row(int y) const
    {
        return m_data + std::size_t(m_bytesPerRow) * std::size_t(y);
    }

    std::int64_t captureTime() const { return m_captureTime; }
    void setCaptureTime(std::int64_t nanoseconds) { m_captureTime = nanoseconds; }
    std::int64_t sendTime() const { return m_sendTime; }
    void setSendTime(std::int64_t nanoseconds) { m_sendTime = nanoseconds; }

private:
    KwPixelBuffer(std::uint8_t *data, int width, int height, int bytesPerRow,
                  ReleaseCallback release)
        : m_data(data), m_width(width), m_height(height), m_bytesPerRow(bytesPerRow),
          m_release(std::move(release))
    {
    }

    std::uint8_t *m_data;
    int m_width;
    int m_height;
    int m_bytesPerRow;
    ReleaseCallback m_release;
    std::int64_t m_captureTime = 0;
    std::int64_t m_sendTime = 0;
};
