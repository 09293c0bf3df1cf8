#include "ZyScreenService/KwAudioOutput.h"
#include "core/ThreadName.h"

#include <QLoggingCategory>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <pulse/error.h>
#include <pulse/simple.h>
#include <thread>

Q_LOGGING_CATEGORY(lcAudioOut, "tavlo.zyscreen.audio", QtWarningMsg)

struct KwAudioOutput::Impl
{
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<QByteArray> queue;
    qint64 queuedBytes = 0;
    qint64 maxBytes = 0;
    bool stopping = false;
    std::atomic<bool> playing { false };
    std::atomic<qint64> dropped { 0 };
    std::thread thread;

    void run()
    {
        pa_sample_spec spec {};
        spec.format = PA_SAMPLE_S16LE;
        spec.rate = 48000;
        spec.channels = 2;
        pa_buffer_attr attr {};
        attr.maxlength = std::uint32_t(-1);
        attr.tlength = std::uint32_t(48000 * 4 * 40 / 1000); // 40 ms target latency
        attr.prebuf = std::uint32_t(-1);
        attr.minreq = std::uint32_t(-1);
        attr.fragsize = std::uint32_t(-1);
        int error = 0;
        pa_simple *pa = pa_simple_new(nullptr, "Tavlo Summit receiver", PA_STREAM_PLAYBACK, nullptr,
                                      "screen audio", &spec, nullptr, &attr, &error);
        if (!pa)
            qCInfo(lcAudioOut) << "no audio output:" << pa_strerror(error);
        playing.store(pa != nullptr);
        for (;;) {
            QByteArray chunk;
            {
                std::unique_lock lock(mutex);
                wake.wait(lock, [&] { return stopping || !queue.empty(); });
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
            }
        }
        if (pa)
            pa_simple_free(pa);
        playing.store(false);
    }
};

KwAudioOutput::KwAudioOutput(int maxQueuedMs) : d(std::make_shared<Impl>())
{
    d->maxBytes = qint64(48000) * 4 * std::max(maxQueuedMs, 20) / 1000;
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
    d->wake.notify_one();
}

bool KwAudioOutput::isPlaying() const { return d->playing.load(); }

qint64 KwAudioOutput::droppedBytes() const { return d->dropped.load(); }
