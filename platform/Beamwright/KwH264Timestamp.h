#pragma once
// The capture stamp that every access unit of our H.264 streams carries: a user-data SEI
// message (payload type 5, "user data unregistered") with our identifier and 64-bit
// big-endian numbers: the send time (nanoseconds of the sender's CLOCK_MONOTONIC: when the
// sender's capture tick handed the picture on, so a picture re-sent unchanged carries the
// tick that re-sent it; latency is measured from it), the encoder's frame number, and, when
// present, when the picture itself was captured (its age is measured from that). Decoders
// that do not know it skip it.
#include <QByteArray>
#include <array>
#include <cstdint>
#include <optional>

namespace kwh264 {

struct CaptureStamp
{
    std::int64_t captureTime = 0; // ns, sender's monotonic clock: when the picture was sent
    std::int64_t frameNumber = 0; // 0 for the first frame after the encoder's setup
    std::int64_t capturedAt = 0;  // ns, sender's monotonic clock: when it was captured; 0: unknown
};

// The 16-byte identifier in front of our payload.
inline constexpr std::array<std::uint8_t, 16> kStampUuid = {
    0x7a, 0x61, 0x76, 0x6c, 0x6f, 0x2d, 0x63, 0x61, 0x70, 0x74, 0x75, 0x72, 0x65, 0x2d, 0x74, 0x73};
inline constexpr int kStampPayloadSize = 16 + 8 + 8;      // the least a reader needs
inline constexpr int kFullStampPayloadSize = kStampPayloadSize + 8; // with the capture time

// The SEI payload bytes (without NAL header, type or size), ready for x264's extra SEI.
inline void writeStampPayload(const CaptureStamp &stamp, std::uint8_t out[kFullStampPayloadSize])
{
    for (int i = 0; i < 16; ++i)
        out[i] = kStampUuid[i];
    for (int i = 0; i < 8; ++i) {
        out[16 + i] = std::uint8_t(std::uint64_t(stamp.captureTime) >> (56 - 8 * i));
        out[24 + i] = std::uint8_t(std::uint64_t(stamp.frameNumber) >> (56 - 8 * i));
        out[32 + i] = std::uint8_t(std::uint64_t(stamp.capturedAt) >> (56 - 8 * i));
    }
}

// NAL unit type of the first byte after a start code.
inline int nalType(std::uint8_t header) { return header & 0x1f; }

// Calls fn(type, pointer, size) for every NAL unit of an Annex-B buffer (payload after the
// start code, header byte included). Stops early when fn returns false.
template<typename Fn>
inline void forEachNal(const std::uint8_t *data, std::size_t size, Fn fn)
{
    std::size_t i = 0;
    auto findStart = [&](std::size_t from) -> std::size_t {
        for (std::size_t k = from; k + 2 < size; ++k) {
            if (data[k] == 0 && data[k + 1] == 0 && data[k + 2] == 1)
                return k;
        }
        return size;
    };
    i = findStart(0);
    while (i < size) {
        const std::size_t begin = i + 3;
        std::size_t next = findStart(begin);
        std::size_t end = next;
        // A four-byte start code of the next unit leaves one zero byte behind.
        while (end > begin && next < size && data[end - 1] == 0)
            --end;
        if (begin < end && !fn(nalType(data[begin]), data + begin, end - begin))
            return;
        i = next;
    }
}

// True when the access unit holds an IDR slice (a key frame a decoder can start from).
inline bool containsKeyFrame(const QByteArray &unit)
{
    bool found = false;
    forEachNal(reinterpret_cast<const std::uint8_t *>(unit.constData()), std::size_t(unit.size()),
               [&](int type, const std::uint8_t *, std::size_t) {
                   if (type == 5)
                       found = true;
                   return !found;
               });
    return found;
}

// True when the access unit holds a sequence parameter set and a picture parameter set.
inline bool containsParameterSets(const QByteArray &unit)
{
    bool sps = false, pps = false;
    forEachNal(reinterpret_cast<const std::uint8_t *>(unit.constData()), std::size_t(unit.size()),
               [&](int type, const std::uint8_t *, std::size_t) {
                   sps = sps || type == 7;
                   pps = pps || type == 8;
                   return true;
               });
    return sps && pps;
}

// The capture stamp of an access unit, when it carries one.
inline std::optional<CaptureStamp> readCaptureStamp(const QByteArray &unit)
{
    std::optional<CaptureStamp> result;
    forEachNal(
        reinterpret_cast<const std::uint8_t *>(unit.constData()), std::size_t(unit.size()),
        [&](int type, const std::uint8_t *p, std::size_t n) {
            if (type != 6)
                return true;
            // Remove emulation prevention bytes (00 00 03 -> 00 00), at most what we read.
            std::uint8_t rbsp[96];
            std::size_t len = 0;
            int zeros = 0;
            for (std::size_t k = 1; k < n && len < sizeof rbsp; ++k) {
                if (zeros >= 2 && p[k] == 3) {
                    zeros = 0;
                    continue;
                }
                zeros = p[k] == 0 ? zeros + 1 : 0;
                rbsp[len++] = p[k];
            }
            std::size_t pos = 0;
            while (pos < len) {
                int payloadType = 0, payloadSize = 0;
                while (pos < len && rbsp[pos] == 0xff) {
                    payloadType += 255;
                    ++pos;
                }
                if (pos >= len)
                    break;
                payloadType += rbsp[pos++];
                while (pos < len && rbsp[pos] == 0xff) {
                    payloadSize += 255;
                    ++pos;
                }
                if (pos >= len)
                    break;
                payloadSize += rbsp[pos++];
                if (payloadType == 5 && payloadSize >= kStampPayloadSize
                    && pos + kStampPayloadSize <= len) {
                    bool ours = true;
                    for (int u = 0; u < 16; ++u)
                        ours = ours && rbsp[pos + u] == kStampUuid[u];
                    if (ours) {
                        std::uint64_t t = 0, f = 0;
                        for (int b = 0; b < 8; ++b) {
                            t = (t << 8) | rbsp[pos + 16 + b];
                            f = (f << 8) | rbsp[pos + 24 + b];
                        }
                        result = CaptureStamp { std::int64_t(t), std::int64_t(f) };
                        if (payloadSize >= kFullStampPayloadSize && pos + kFullStampPayloadSize <= len) {
                            std::uint64_t c = 0;
                            for (int b = 0; b < 8; ++b)
                                c = (c << 8) | rbsp[pos + 32 + b];
                            result->capturedAt = std::int64_t(c);
                        }
                        return false;
                    }
                }
                pos += std::size_t(payloadSize);
                if (pos < len && rbsp[pos] == 0x80) // rbsp trailing bits
                    break;
            }
            return true;
        });
    return result;
}

} // namespace kwh264
