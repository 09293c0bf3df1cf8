/*
 * Collects drop reports per receiver in a table and turns them into new encoder bitrates.
 * getChoked and getSmoothed only post blocks to the helper's queue, where the timer's pass runs
 * too, so the queue takes the place of a mutex. The pass in timerFired empties the table, so a
 * receiver must be reported again in the next window to be adapted again. A separate process-wide
 * packet limit for audio, held in an atomic, follows at the end.
 */
#include "engine/KwAVSessionUtility/DynamicBitrateHelper.h"
#include "ImageDataProvider/EngineLog.h"
#include "core/Log.h"

#include <algorithm>

DynamicBitrateHelper::DynamicBitrateHelper(qint64 dropRate, qint64 framePerSec)
    : m_dropLimit(3 * dropRate),
      // The step is maxBitrate / fps: a rate below 1 would divide by zero.
      m_fps(std::max<qint64>(1, framePerSec)),
      m_queue(core::DispatchQueue::create(QStringLiteral("kw.hydra.DynamicBitrateHelper.queue"))),
      m_self(std::make_shared<DynamicBitrateHelper *>(this))
{
    initTimer();
}

DynamicBitrateHelper::~DynamicBitrateHelper()
{
    clean();
    // A pass or report already queued must not reach this object any more.
    m_queue->sync([this] { m_self.reset(); });
}

void DynamicBitrateHelper::initTimer()
{
    clean();
    m_timer = core::DispatchTimer::create(m_queue);
    // The handler holds a weak handle instead of this, so a fire after the destructor dropped
    // m_self does nothing.
    std::weak_ptr<DynamicBitrateHelper *> weak = m_self;
    m_timer->setEventHandler([weak] {
        if (auto self = weak.lock())
            (*self)->timerFired();
    });
    // The first fire finds an empty table unless a report came before it. The 3 second spacing is
    // also the 3 in m_dropLimit and in the logged n / 3, so they must change together.
    m_timer->schedule(core::Duration::zero(), std::chrono::seconds(3), std::chrono::seconds(1));
    m_timer->resume();
}

// A repeated call finds m_timer null and does nothing. Only the timer stops: later reports still
// reach the table.
void DynamicBitrateHelper::clean()
{
    if (m_timer) {
        m_timer->cancel();
        m_timer.reset();
    }
}

DynamicBitrateHelper::Entry &DynamicBitrateHelper::entryFor(const DynamicBitrateTarget &target)
{
    for (Entry &e : m_droppedFrames) {
        if (e.target.transmitter == target.transmitter) {
            e.target = target; // the newest compressor and name of that receiver
            return e;
        }
    }
    // The returned reference lasts only until another push_back moves the entries, so callers use
    // it within the same block.
    m_droppedFrames.push_back(Entry{target, 0});
    return m_droppedFrames.back();
}

void DynamicBitrateHelper::getChoked(const DynamicBitrateTarget &target)
{
    std::weak_ptr<DynamicBitrateHelper *> weak = m_self;
    m_queue->async([weak, target] {
        if (auto self = weak.lock())
            ++(*self)->entryFor(target).count;
    });
}

void DynamicBitrateHelper::getSmoothed(const DynamicBitrateTarget &target)
{
    std::weak_ptr<DynamicBitrateHelper *> weak = m_self;
    m_queue->async([weak, target] {
        if (auto self = weak.lock())
            (*self)->entryFor(target);
    });
}

// Because a pass empties the table, -1 comes back after it until the receiver is reported again.
qint64 DynamicBitrateHelper::droppedFramesFor(const void *transmitter) const
{
    for (const Entry &e : m_droppedFrames) {
        if (e.target.transmitter == transmitter)
            return e.count;
    }
    return -1;
}

void DynamicBitrateHelper::timerFired()
{
    for (const Entry &entry : m_droppedFrames) {
        const std::shared_ptr<Kwh264ImageCompressor> compressor = entry.target.compressor.lock();
        // The head went (removed during capture) and its compressor with it: its entry goes
        // with the rest of the table, and the others are still adapted on this window alone.
        if (!compressor)
            continue;
        const qint64 maxBitrate = compressor->maxBitrate();
        const qint64 step = maxBitrate / m_fps;
        const qint64 oldBitrate = compressor->bitrate();
        const qint64 n = entry.count;
        const QString name = entry.target.name.isEmpty() ? QStringLiteral("Huh?Host?")
                                                         : entry.target.name;
        qint64 newBitrate;
        QString line;
        if (n > m_dropLimit) {
            // With a maximum of 3000000 at 30 fps the step is 100000; 10 drops against a limit of
            // 9 take off 500000, so 3000000 becomes 2500000.
            newBitrate = oldBitrate - (step * n) / 2;
            // The min covers a maximum below kMinimumBitrate, say 300000: std::clamp is undefined
            // when its lower bound exceeds the upper.
            newBitrate = std::clamp(newBitrate, std::min(kMinimumBitrate, maxBitrate), maxBitrate);
            line = QStringLiteral("Bitrate DOWN \t %1 \t %2->%3 \t Drop/s:%4")
                       .arg(name).arg(oldBitrate).arg(newBitrate).arg(n / 3);
        } else {
            // One step per window: at 100000 a step, the way back from 2500000 to 3000000 takes
            // five windows.
            newBitrate = oldBitrate + step;
            newBitrate = std::clamp(newBitrate, std::min(kMinimumBitrate, maxBitrate), maxBitrate);
            line = QStringLiteral("Bitrate UP \t %1 \t %2->%3").arg(name).arg(oldBitrate).arg(newBitrate);
        }
        core::consoleLine(line);
        compressor->setCompressSessionBitrate(newBitrate);
    }
    m_droppedFrames.clear();
}

DynamicAudioBufferHelper &DynamicAudioBufferHelper::shared()
{
    static DynamicAudioBufferHelper instance;
    return instance;
}

quint64 DynamicAudioBufferHelper::bufferLength() const { return bLength; }
void DynamicAudioBufferHelper::setShortBufferLength() { bLength = 3; }
void DynamicAudioBufferHelper::setLongBufferLength() { bLength = 10; }
// Compares with the literal that setLongBufferLength stores, which is also the initial value, so
// all three must change together.
bool DynamicAudioBufferHelper::isLongBuffer() const { return bLength == 10; }
