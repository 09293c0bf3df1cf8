#pragma once
// The sender's end of the media channel (PROTOCOL.md, section 4): one TCP connection per
// receiver carrying H.264 access units, audio packets and JPEG images, acknowledged by the
// receiver.
//
// Flow: every frame queued counts as in flight until the receiver acknowledges it as taken
// and processed. The socket status answers "ready" while the bytes in flight are below the
// window, so a sender that asks before each frame skips frames for a slow receiver instead of
// building a backlog. A caller that sends regardless is still bounded: past the hard limit
// frames are dropped, and after a dropped video unit the following units are dropped too
// until a key frame (so the receiver's picture is never built on a missing reference).
//
// Age: no more than the wire window of written bytes waits unacknowledged in the network;
// the rest waits here, where sound and pictures that could not leave within their bound
// (`maxAudioAgeNs`, `maxVideoAgeNs`) of being handed over are dropped (counted, logged at
// most once a second) instead of reaching the receiver late. A dropped picture, or the receiver's key-frame request, makes the status
// want a key frame: the caller's encoder should make its next frame one.
//
// Threads: a writer thread and a reader thread per channel; every method may be called from
// any thread and never blocks on the network. Callbacks come on the reader thread.
#include "core/Error.h"
#include <QByteArray>
#include <QHostAddress>
#include <QString>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

// Frame types of the media channel.
namespace kwmedia {
enum FrameType : std::uint8_t {
    Hello = 0x01,
    Video = 0x02,
    Audio = 0x03,
    Image = 0x04,
    TimeReply = 0x05,
    HelloAck = 0x81,
    Ack = 0x82,
    TimeRequest = 0x83,
    Latency = 0x84,
    KeyFrameRequest = 0x85,
};
enum AudioCodec : std::uint8_t { Opus = 1, PCM = 2 };
constexpr std::uint32_t kMaxFrameLength = 16777216;
constexpr int kOpusSampleRate = 48000;
constexpr int kOpusFramesPerPacket = 480;

// Big-endian helpers.
inline void putU16(std::uint8_t *p, std::uint16_t v)
{
    p[0] = std::uint8_t(v >> 8);
    p[1] = std::uint8_t(v);
}
inline void putU32(std::uint8_t *p, std::uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = std::uint8_t(v >> (24 - 8 * i));
}
inline void putU64(std::uint8_t *p, std::uint64_t v)
{
    for (int i = 0; i < 8; ++i)
        p[i] = std::uint8_t(v >> (56 - 8 * i));
}
inline std::uint16_t getU16(const std::uint8_t *p) { return std::uint16_t((p[0] << 8) | p[1]); }
inline std::uint32_t getU32(const std::uint8_t *p)
{
    return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
}
inline std::uint64_t getU64(const std::uint8_t *p)
{
    return (std::uint64_t(getU32(p)) << 32) | getU32(p + 4);
}
} // namespace kwmedia

// A transmitter's media state (`currentState`).
enum KwMediaState : int {
    kKwMediaStateReady = 0,     // the media channel is open and takes video
    kKwMediaStateNoChannel = 1, // no media channel (display off, closed or failed)
    kKwMediaStateCongested = 2, // open, but the receiver is behind (not ready for video)
};

// What the receiver reported for one decoded frame.
struct KwMediaLatencySample
{
    std::int64_t frameNumber = 0;  // the encoder's frame number (capture stamp)
    std::int64_t captureTime = 0;  // sender's monotonic ns
    std::int64_t latencyNs = 0;    // sent to decoded, on the sender's clock
    std::int64_t captureAgeNs = -1; // captured to decoded; -1 when the receiver did not say
};

// Readiness of one receiver's media channel (the transmitter's `socketStatus`).
class KwMediaSocketStatus
{
public:
    bool readyToSendH264() const;
    bool readyToSendPCMData() const;
    bool isOpen() const { return m_open.load(); }
    std::int64_t bytesInFlight() const { return m_queued.load() - m_consumed.load(); }
    std::int64_t bytesQueued() const { return m_queued.load(); }
    std::int64_t bytesConsumed() const { return m_consumed.load(); }
    std::int64_t videoWindow() const { return m_videoWindow; }
    std::int64_t audioWindow() const { return m_audioWindow; }
    // Frames dropped by the hard limit (not those the caller skipped).
    std::int64_t droppedFrames() const { return m_dropped.load(); }
    // Audio packets and video units dropped because they could not leave in time.
    std::int64_t staleAudioDropped() const { return m_staleAudio.load(); }
    std::int64_t staleVideoDropped() const { return m_staleVideo.load(); }
    // The stream can only go on from a key frame (a unit was dropped, or the receiver asked):
    // the next unit sent should be one. Units that are not key frames are dropped meanwhile.
    bool wantsKeyFrame() const { return m_keyFrameWanted.load(); }

    // Latency reports of the receiver.
    std::int64_t latencyReports() const;
    KwMediaLatencySample lastLatency() const;
    // The last `count` samples, oldest first (at most 1024 are kept).
    std::vector<KwMediaLatencySample> recentLatencies(std::size_t count = 1024) const;

private:
    friend class KwMediaChannel;
    std::atomic<bool> m_open { false };
    std::atomic<std::int64_t> m_queued { 0 };
    std::atomic<std::int64_t> m_consumed { 0 };
    std::atomic<std::int64_t> m_dropped { 0 };
    std::atomic<std::int64_t> m_written { 0 }; // counted bytes handed to the socket
    std::atomic<std::int64_t> m_staleAudio { 0 };
    std::atomic<std::int64_t> m_staleVideo { 0 };
    std::atomic<bool> m_keyFrameWanted { false };
    std::int64_t m_videoWindow = 1 << 20;
    std::int64_t m_audioWindow = 4 << 20;
    struct Latencies;
    std::shared_ptr<Latencies> m_latencies;
};
using KwMediaSocketStatusPtr = std::shared_ptr<KwMediaSocketStatus>;

class KwMediaChannel : public std::enable_shared_from_this<KwMediaChannel>
{
public:
    struct Options
    {
        std::int64_t videoWindow = 1 << 20;  // ready for video below this many bytes in flight
        std::int64_t audioWindow = 4 << 20;  // ready for audio below this
        std::int64_t hardLimit = 16 << 20;   // frames beyond this are dropped
        // Written bytes that may wait unacknowledged in the network; 0: the video window.
        std::int64_t wireWindow = 0;
        // Audio and video that cannot leave within this long of being sent are dropped.
        std::int64_t maxAudioAgeNs = 200'000'000;
        std::int64_t maxVideoAgeNs = 200'000'000;
        int connectTimeoutMs = 5000;
        QString audioCodec = QStringLiteral("opus");
        // The control session's key (KwControlSession::sessionKey): every frame after
        // HELLO-ACK is sealed with keys from it. Empty: unsealed (tests of the bare framing).
        QByteArray sessionKey;
    };
    using ReadyBlock = std::function<void(const core::OptionalError &)>;

    // Connects, says HELLO with the control session's token and calls `ready` once (on the
    // channel's thread) when the receiver accepted, or with the error.
    static std::shared_ptr<KwMediaChannel> open(const QHostAddress &address, quint16 port,
                                                const QString &sessionToken, const Options &options,
                                                ReadyBlock ready);
    ~KwMediaChannel();

    // One Annex-B access unit. Empty units are ignored.
    void sendVideo(const QByteArray &unit, int width, int height);
    // One encoded audio packet (Opus, 10 ms at 48 kHz).
    void sendAudioPacket(const QByteArray &packet);
    // Interleaved 16-bit stereo PCM at 48 kHz.
    void sendPCM(const QByteArray &pcm);
    // One JPEG image.
    void sendImage(const QByteArray &jpeg, int width, int height);

    KwMediaSocketStatusPtr status() const;
    bool isOpen() const;
    // Closes the connection; pending frames are dropped. Safe to call more than once.
    void close();

    // Called on the reader thread for every latency report.
    void setLatencyHandler(std::function<void(const KwMediaLatencySample &)> handler);
    // Called once when the connection ends (closed by either side or failed).
    void setClosedHandler(std::function<void()> handler);

private:
    KwMediaChannel() = default;
    struct Impl;
    std::shared_ptr<Impl> d;
};
using KwMediaChannelPtr = std::shared_ptr<KwMediaChannel>;
