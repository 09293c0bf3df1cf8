#pragma once
// Plays interleaved 16-bit stereo PCM at 48 kHz through PulseAudio, on a thread of its own.
// Writes never block the caller: at most `maxQueuedMs` of audio wait, older audio is dropped
// when more arrives. Without a PulseAudio server the output stays silent and says so.
//
// Sound stays close behind its capture: the server holds at most kServerMs, and a small
// jitter buffer keeps what waits (here and there together) near a target that starts at
// kMinTargetMs, grows by kStepMs each time a chunk comes later than the target could cover
// (up to kMaxTargetMs), and shrinks back a step after each kCalmMs without that. Whatever
// lies more than a packet above the target (a burst, the server starting late) is dropped,
// oldest first.
#include <QByteArray>
#include <memory>

class KwAudioOutput
{
public:
    static constexpr int kServerMs = 20;
    static constexpr int kMinTargetMs = 20;
    static constexpr int kMaxTargetMs = 120;
    static constexpr int kStepMs = 10;
    static constexpr int kCalmMs = 5000;

    explicit KwAudioOutput(int maxQueuedMs = 200);
    ~KwAudioOutput();
    KwAudioOutput(const KwAudioOutput &) = delete;
    KwAudioOutput &operator=(const KwAudioOutput &) = delete;

    void write(const QByteArray &pcm);
    // False until a connection to the server was made (or after it failed).
    bool isPlaying() const;
    // Bytes dropped because the queue was full or above the jitter target.
    qint64 droppedBytes() const;
    // The jitter buffer's target (ms), and how many chunks came later than it could cover.
    int targetMs() const;
    qint64 lateArrivals() const;

private:
    struct Impl;
    std::shared_ptr<Impl> d;
};
