#include "ZyScreenService/KwAudioOutput.h"
#include "core/Dispatch.h"
#include "core/ThreadName.h"

#include <QLoggingCategory>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <pulse/error.h>
#include <pulse/simple.h>
#include <thread>

Q_LOGGING_CATEGORY(lcAudioOut, "tavlo.zyscreen.audio", QtWarningMsg)

namespace {
constexpr qint64 kBytesPerMs = 48 * 4;
constexpr qint64 kPacketBytes = 10 * kBytesPerMs;

// Arrivals are timed on the process clock (tests drive it).
std::int64_t nowMs() { return std::chrono::duration_cast<std::chrono::milliseconds>(core::now()).count(); }
} // namespace

struct KwAudioOutput::Impl
{
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<QByteArray> queue;
    qint64 queuedBytes = 0;
    qint64 maxBytes = 0;
    bool stopping = false;
    bool hasServer = false;
    std::atomic<bool> playing { false };
    std::atomic<qint64> dropped { 0 };
    std::thread thread;
    // Jitter buffer (under `mutex`): the target covers what waits here and in the server.
    qint64 targetBytes = KwAudioOutput::kMinTargetMs * kBytesPerMs;
    std::int64_t lastArrivalMs = 0, lastLateMs = 0, lastShrinkMs = 0;
    std::atomic<qint64> late { 0 };

    // What waits here before the server gets it: the target less the server's part.
    qint64 holdBytes() const
    {
        return std::max<qint64>(targetBytes - KwAudioOutput::kServerMs * kBytesPerMs, 0);
    }

    void run()
    {
        pa_sample_spec spec {};
        spec.format = PA_SAMPLE_S16LE;
        spec.rate = 48000;
        spec.channels = 2;
        pa_buffer_attr attr {};
        attr.maxlength = std::uint32_t(-1);
        attr.tlength = std::uint32_t(KwAudioOutput::kServerMs * kBytesPerMs);
        attr.prebuf = std::uint32_t(-1);
        attr.minreq = std::uint32_t(-1);
        attr.fragsize = std::uint32_t(-1);
        int error = 0;
        pa_simple *pa = pa_simple_new(nullptr, "Tavlo Summit receiver", PA_STREAM_PLAYBACK, nullptr,
                                      "screen audio", &spec, nullptr, &attr, &error);
        if (!pa)
            qCInfo(lcAudioOut) << "no audio output:" << pa_strerror(error);
        {
            std::lock_guard lock(mutex);
            hasServer = pa != nullptr;
        }
        playing.store(pa != nullptr);
        for (;;) {
            QByteArray chunk;
            {
                std::unique_lock lock(mutex);
                // With a server, what the jitter buffer holds back waits here.
                wake.wait(lock, [&] {
                    return stopping || (!queue.empty() && (!pa || queuedBytes > holdBytes()));
                });
                if (stopping)
                    break;
                chunk = std::move(queue.front());
                queue.pop_front();
                queuedBytes -= chunk.size();
            }
            if (pa && pa_simple_write(pa, chunk.constData(), std::size_t(chunk.size()), &error) < 0) {
                qCWarning(lcAudioOut) << "audio output failed:" << pa_strerror(error);
                pa_simple_free(pa);
                pa = nullptr;
                playing.store(false);
                std::lock_guard lock(mutex);
                hasServer = false;
            }
        }
        if (pa)
            pa_simple_free(pa);
        playing.store(false);
    }

    // Called with `mutex` held for every chunk that arrives.
    void arrived(qint64 bytes)
    {
        const std::int64_t now = nowMs();
        // A chunk that comes later than the buffer could cover grows the target; a calm
        // stretch shrinks it back.
        if (lastArrivalMs && now - lastArrivalMs > targetBytes / kBytesPerMs) {
            late.fetch_add(1);
            targetBytes = std::min<qint64>(targetBytes + KwAudioOutput::kStepMs * kBytesPerMs,
                                           KwAudioOutput::kMaxTargetMs * kBytesPerMs);
            lastLateMs = lastShrinkMs = now;
        } else if (now - lastLateMs >= KwAudioOutput::kCalmMs && now - lastShrinkMs >= KwAudioOutput::kCalmMs
                   && targetBytes > KwAudioOutput::kMinTargetMs * kBytesPerMs) {
            targetBytes -= KwAudioOutput::kStepMs * kBytesPerMs;
            lastShrinkMs = now;
        }
        lastArrivalMs = now;
        Q_UNUSED(bytes);
        // More than a packet above what should wait here: the oldest goes.
        if (hasServer) {
            while (queue.size() > 1 && queuedBytes > holdBytes() + kPacketBytes) {
                queuedBytes -= queue.front().size();
                dropped.fetch_add(queue.front().size());
                queue.pop_front();
            }
        }
    }
};

KwAudioOutput::KwAudioOutput(int maxQueuedMs) : d(std::make_shared<Impl>())
{
    d->maxBytes = kBytesPerMs * std::max(maxQueuedMs, 20);
    d->thread = std::thread([d = d] {
        core::setCurrentThreadName(QStringLiteral("rx-audio-out"));
        d->run();
    });
}

KwAudioOutput::~KwAudioOutput()
{
    {
        std::lock_guard lock(d->mutex);
        d->stopping = true;
        d->wake.notify_all();
    }
    if (d->thread.joinable())
        d->thread.join();
}

void KwAudioOutput::write(const QByteArray &pcm)
{
    if (pcm.isEmpty())
        return;
    std::lock_guard lock(d->mutex);
    // One chunk longer than the whole queue (a sender may put 16 MiB, a minute and a half, in
    // one frame) keeps only its newest part: older audio is dropped, as for a full queue, and
    // the output thread never spends minutes in one write that stopping has to wait for.
    const qint64 excess = (pcm.size() - d->maxBytes + 3) & ~qint64(3);
    if (excess > 0) {
        d->queue.push_back(pcm.mid(excess));
        d->dropped.fetch_add(excess);
    } else {
        d->queue.push_back(pcm);
    }
    d->queuedBytes += d->queue.back().size();
    while (d->queuedBytes > d->maxBytes && d->queue.size() > 1) {
        d->queuedBytes -= d->queue.front().size();
        d->dropped.fetch_add(d->queue.front().size());
        d->queue.pop_front();
    }
    d->arrived(d->queue.back().size());
    d->wake.notify_one();
}

bool KwAudioOutput::isPlaying() const { return d->playing.load(); }

qint64 KwAudioOutput::droppedBytes() const { return d->dropped.load(); }

int KwAudioOutput::targetMs() const
{
    std::lock_guard lock(d->mutex);
    return int(d->targetBytes / kBytesPerMs);
}

qint64 KwAudioOutput::lateArrivals() const { return d->late.load(); }
