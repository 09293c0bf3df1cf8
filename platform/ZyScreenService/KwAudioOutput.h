#pragma once
// Plays interleaved 16-bit stereo PCM at 48 kHz through PulseAudio, on a thread of its own.
// Writes never block the caller: at most `maxQueuedMs` of audio wait, older audio is dropped
// when more arrives. Without a PulseAudio server the output stays silent and says so.
#include <QByteArray>
#include <memory>

class KwAudioOutput
{
public:
    explicit KwAudioOutput(int maxQueuedMs = 200);
    ~KwAudioOutput();
    KwAudioOutput(const KwAudioOutput &) = delete;
    KwAudioOutput &operator=(const KwAudioOutput &) = delete;

    void write(const QByteArray &pcm);
    // False until a connection to the server was made (or after it failed).
    bool isPlaying() const;
    // Bytes dropped because the queue was full.
    qint64 droppedBytes() const;

private:
    struct Impl;
    std::shared_ptr<Impl> d;
};
