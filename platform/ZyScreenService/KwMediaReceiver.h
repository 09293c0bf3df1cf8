#pragma once
// The receiver's end of the media channel (PROTOCOL.md, section 4): listens for the senders'
// media connections, checks each HELLO against the control side, decodes what arrives and
// acknowledges it once it is processed.
//
// - Video: every access unit is decoded (H264Decoder); a new picture size is reported as a
//   format change; each picture is handed on as a sample buffer (as BGRA when pictures are
//   wanted). The capture stamp in the unit gives the capture-to-decoded latency, which is
//   recorded and reported back to the sender.
// - Audio: Opus packets are decoded and, with PCM, played through the audio output.
// - Age: once the sender's clock is known, audio older than kMaxAudioAgeNs and pictures sent
//   longer than kMaxVideoAgeNs ago are thrown away unplayed (a receiver that stopped reading
//   for a while finds its socket full of them); after a thrown-away picture the stream waits
//   for a key frame and asks the sender for one.
// - Images: JPEG stills are handed on as they are.
//
// Threads: one accepting thread and one thread per connection; the delegate's functions are
// called on the connection's thread. Everything a sender sends is untrusted: lengths are
// capped, malformed frames close the connection.
#include "Beamwright/KwPixelBuffer.h"
#include <QByteArray>
#include <QHostAddress>
#include <QJsonObject>
#include <QSize>
#include <QString>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

// One decoded picture handed to the display.
struct KwMediaSampleBuffer
{
    KwPixelBufferRef image;        // BGRA; null when pictures are not wanted
    QSize size;                    // the stream's picture size
    std::int64_t pts = 0;          // sender's presentation time (µs)
    std::int64_t frameNumber = -1; // encoder frame number, -1 without a capture stamp
    std::int64_t latencyNs = -1;   // sent to decoded, -1 without a capture stamp
    std::int64_t captureAgeNs = -1; // captured to decoded (a picture re-sent unchanged is older
                                    // than its latency), -1 when unknown
};

// What a media receiver has taken in, for records and tests.
struct KwMediaRecord
{
    struct Frame
    {
        std::int64_t frameNumber = -1;
        int width = 0;
        int height = 0;
        std::int64_t latencyUs = -1;
        std::int64_t decodeUs = 0; // time spent decoding the unit
        std::int64_t captureAgeUs = -1;
    };
    std::int64_t videoUnits = 0;      // access units received
    std::int64_t framesDecoded = 0;
    std::int64_t decodeFailures = 0;
    std::int64_t framesOutOfOrder = 0; // decoded with a frame number not above the previous
    std::vector<Frame> frames;         // the last 10000 decoded frames, oldest first
    std::int64_t audioPackets = 0;     // Opus and PCM frames received
    std::int64_t audioDecoded = 0;     // of those, decoded to PCM
    std::int64_t audioOutOfOrder = 0;  // with a timestamp below the previous one
    std::int64_t audioSamples = 0;     // PCM frames (per channel) produced
    std::int64_t audioLate = 0;        // thrown away as too old
    std::int64_t audioAgeMaxUs = -1;   // the oldest packet taken (on the sender's clock)
    std::int64_t videoLate = 0;        // units thrown away as too old, or waiting for a key frame
    std::int64_t keyFrameRequests = 0;
    std::int64_t images = 0;
    QSize lastImageSize;
    std::int64_t connections = 0;
    std::int64_t refusedConnections = 0;
    std::int64_t openConnections = 0; // sockets held right now

    QJsonObject toJson() const;
};

class KwMediaReceiver
{
public:
    static constexpr std::int64_t kMaxAudioAgeNs = 200'000'000;
    static constexpr std::int64_t kMaxVideoAgeNs = 500'000'000;

    struct Delegate
    {
        // Whether a HELLO with this session token from this address is accepted. Absent: no.
        std::function<bool(const QString &session, const QHostAddress &peer)> acceptSession;
        // The session key of an accepted session (PROTOCOL.md section 4.2): every frame after
        // HELLO-ACK is sealed with keys from it. Present but answering empty: refused. Absent:
        // frames travel unsealed (a bare receiver in tests of the framing).
        std::function<QByteArray(const QString &session, const QHostAddress &peer)> sessionKey;
        std::function<void(const QString &session)> connected;
        std::function<void(const QString &session, const QSize &size)> formatChanged;
        std::function<void(const QString &session, const KwMediaSampleBuffer &buffer)> sampleBuffer;
        std::function<void(const QString &session, const QByteArray &jpeg, const QSize &size)> image;
        std::function<void(const QString &session)> disconnected;
    };

    KwMediaReceiver();
    ~KwMediaReceiver();
    KwMediaReceiver(const KwMediaReceiver &) = delete;
    KwMediaReceiver &operator=(const KwMediaReceiver &) = delete;

    // Connection limits (PROTOCOL.md, section 4.1): the whole HELLO within helloTimeoutMs of
    // the accept; connections without a HELLO yet have a cap of their own (the oldest is dropped
    // for a new one, also past the cap for one address) and never take a session's place.
    struct Limits
    {
        int helloTimeoutMs = 5000;
        int maxSessions = 32;
        int maxUngreeted = 16;
        int maxUngreetedPerAddress = 4;
    };
    void setLimits(const Limits &limits); // before listen()

    void setDelegate(Delegate delegate);
    // Listens on the address (port 0: any free port). False when the port cannot be bound.
    bool listen(const QHostAddress &address, quint16 port = 0);
    quint16 port() const;
    // Stops listening and closes every connection.
    void stop();

    // Closes the media connection of a session (display stopped, control link gone).
    void closeSession(const QString &session);
    bool hasSession(const QString &session) const;

    // Pictures as BGRA in the sample buffers (on for a receiver that shows them).
    void setWantsPictures(bool on);
    // Plays decoded audio through the audio output (default on).
    void setPlaysAudio(bool on);
    // Test hook: while off, no connection reads (and so acknowledges) anything.
    void setReading(bool on);
    bool isReading() const;

    KwMediaRecord record() const;
    void clearRecord();
    // The last decoded picture as BGRA (any session), null before the first.
    KwPixelBufferRef latestPicture() const;

private:
    struct Impl;
    std::shared_ptr<Impl> d;
};
