#pragma once
// Adaptive bitrate: frames that could not be handed to a receiver (its socket was not ready)
// count as dropped. Every 3 seconds each receiver that dropped more than the limit gets a lower
// H.264 bitrate, every other one a higher one, and the counts start again.
//
// The audio side's helper, DynamicAudioBufferHelper, tells how many packets a receiver's audio
// queue may hold.
#include "Beamwright/Kwh264ImageCompressor.h"
#include "core/Dispatch.h"
#include <QString>
#include <atomic>
#include <memory>
#include <vector>

// One receiver as the helper sees it: the transmitter (its identity), the compressor that
// encodes its stream, and the name its log lines carry.
struct DynamicBitrateTarget
{
    const void *transmitter = nullptr;
    std::weak_ptr<Kwh264ImageCompressor> compressor; // none: the receiver is not adapted
    QString name;                                    // empty: "Huh?Host?"
};

class DynamicBitrateHelper
{
public:
    // The lowest bitrate the helper sets (bit/s); the highest is the compressor's maxBitrate.
    static constexpr qint64 kMinimumBitrate = 500000;

    // dropLimit = 3 x dropRate; the window timer starts at once.
    explicit DynamicBitrateHelper(qint64 dropRate = 10, qint64 framePerSec = 24);
    ~DynamicBitrateHelper();
    DynamicBitrateHelper(const DynamicBitrateHelper &) = delete;
    DynamicBitrateHelper &operator=(const DynamicBitrateHelper &) = delete;

    qint64 dropLimit() const { return m_dropLimit; }
    qint64 fps() const { return m_fps; }
    qint64 duration() const { return 3; }
    core::DispatchQueuePtr queue() const { return m_queue; }

    // One dropped frame for the receiver.
    void getChoked(const DynamicBitrateTarget &target);
    // The receiver gets an entry of 0 when it has none.
    void getSmoothed(const DynamicBitrateTarget &target);

    // The window pass (runs on the helper's queue).
    void timerFired();
    void initTimer();
    // Stops the window timer.
    void clean();

    // The current count of a receiver (read on the helper's queue; -1 without an entry).
    qint64 droppedFramesFor(const void *transmitter) const;

private:
    struct Entry
    {
        DynamicBitrateTarget target;
        qint64 count = 0;
    };
    Entry &entryFor(const DynamicBitrateTarget &target);

    std::vector<Entry> m_droppedFrames; // only touched on m_queue
    qint64 m_dropLimit;
    qint64 m_fps;
    core::DispatchTimerPtr m_timer;
    core::DispatchQueuePtr m_queue;
    std::shared_ptr<DynamicBitrateHelper *> m_self; // weak handle for the timer
};

class DynamicAudioBufferHelper
{
public:
    static DynamicAudioBufferHelper &shared();
    quint64 bufferLength() const;
    void setShortBufferLength(); // 3
    void setLongBufferLength();  // 10
    bool isLongBuffer() const;

private:
    DynamicAudioBufferHelper() = default;
    std::atomic<quint64> bLength {10};
};
