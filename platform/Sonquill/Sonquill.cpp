/*
 * Records one PulseAudio source on a threaded mainloop and cuts the byte stream into fixed chunks
 * for the result block. start() has open() build the loop, the context, the source lookup and the
 * stream in that order, sleeping until callbacks signal progress. From then on streamRead() runs
 * on the loop thread, collects bytes in carry and lets deliverChunks() pass on whole chunks.
 * stop() and a failed start() both end in teardown(). One lock serialises start and stop, a second
 * guards the settings that callbacks read, and the PulseAudio objects rely on the mainloop lock.
 */
#include "Sonquill/Sonquill.h"
#include "core/ThreadName.h"

#include <QMutex>
#include <mutex>
#include <thread>
#include <pulse/error.h>
#include <pulse/pulseaudio.h>
#include <pulse/thread-mainloop.h>

// Only warnings and worse are shown by default, so the "recording" line in open() appears only
// when this category is enabled for info.
Q_LOGGING_CATEGORY(lcSonquill, "tavlo.sonquill", QtWarningMsg)

struct Sonquill::Impl
{
    mutable QMutex mutex; // device, block, running
    QString device = Sonquill::kApplicationDevice;
    ResultBlock block;
    bool running = false;
    std::mutex lifecycle; // start and stop, one at a time

    // PulseAudio objects; touched under the mainloop lock once the loop runs.
    pa_threaded_mainloop *loop = nullptr;
    pa_context *context = nullptr;
    pa_stream *stream = nullptr;
    QByteArray carry;     // bytes short of a whole chunk
    // Counts frames, not bytes, and is the clock for the timestamps. start() resets it, so each
    // recording begins at 0.
    qint64 framesDelivered = 0;
    bool failedReported = false;

    bool isRunning() const
    {
        QMutexLocker lock(&mutex);
        return running;
    }

    ResultBlock currentBlock() const
    {
        // A copy is returned so that the block is called without the lock held. Otherwise a block
        // that calls setResultBlock() or isRunning() would lock the same mutex twice and hang.
        QMutexLocker lock(&mutex);
        return block;
    }

    void report(int error)
    {
        if (const ResultBlock b = currentBlock())
            b(nullptr, QByteArray(), error);
    }

    static void contextState(pa_context *, void *userdata)
    {
        auto *self = static_cast<Impl *>(userdata);
        // The same signal wakes the context wait, the stream wait and the lookups, which is why
        // each waiter checks its own condition again in a loop.
        pa_threaded_mainloop_signal(self->loop, 0);
    }

    static void streamState(pa_stream *s, void *userdata)
    {
        auto *self = static_cast<Impl *>(userdata);
        // running is still false while open() waits for the stream, so a failure at that stage is
        // returned by open() and not also reported here.
        if (pa_stream_get_state(s) == PA_STREAM_FAILED && self->isRunning() && !self->failedReported) {
            // The source went away while recording (DONT_MOVE): say so once.
            self->failedReported = true;
            const int error = pa_context_errno(self->context);
            qCWarning(lcSonquill) << "capture stream failed:" << pa_strerror(error);
            self->report(error ? error : PA_ERR_UNKNOWN);
        }
        pa_threaded_mainloop_signal(self->loop, 0);
    }

    static void streamRead(pa_stream *s, size_t, void *userdata)
    {
        auto *self = static_cast<Impl *>(userdata);
        while (pa_stream_readable_size(s) > 0) {
            const void *data = nullptr;
            size_t bytes = 0;
            // Size without data means a hole in the recording, which still has to be dropped.
            // Neither data nor size means the buffer is empty and there is nothing to drop.
            if (pa_stream_peek(s, &data, &bytes) < 0)
                return;
            if (bytes == 0)
                break;
            if (data)
                self->carry.append(static_cast<const char *>(data), qsizetype(bytes));
            else
                self->carry.append(qsizetype(bytes), '\0'); // a hole: keep the timing with silence
            pa_stream_drop(s);
        }
        self->deliverChunks();
    }

    void deliverChunks()
    {
        const ResultBlock b = currentBlock();
        qsizetype offset = 0;
        // PulseAudio fragments need not match the chunk size. With 2500 bytes in carry, one chunk
        // of 1920 goes out and 580 stay at the front for the next read.
        while (carry.size() - offset >= Sonquill::kBytesPerChunk) {
            auto sample = std::make_shared<SonquillSampleBuffer>();
            sample->data = carry.mid(offset, Sonquill::kBytesPerChunk);
            // Computed from the running total rather than by adding rounded steps, so no error
            // builds up. The first chunk gets 0, the second 480 * 1000000 / 48000 = 10000.
            sample->presentationTimeUs = framesDelivered * 1000000 / Sonquill::kSampleRate;
            // The count advances even when no block is set, so a block installed later sees the
            // true position in the recording.
            framesDelivered += Sonquill::kFramesPerChunk;
            offset += Sonquill::kBytesPerChunk;
            if (b)
                b(sample, sample->data, 0);
        }
        carry.remove(0, offset);
    }

    struct Lookup
    {
        Impl *self;
        QString source;
        bool done = false;
    };

    static void sourceInfo(pa_context *, const pa_source_info *info, int eol, void *userdata)
    {
        auto *lookup = static_cast<Lookup *>(userdata);
        if (info && eol == 0)
            lookup->source = QString::fromUtf8(info->name);
        // PulseAudio ends the answer with a call whose eol is not zero, positive at the end of the
        // list and negative on an error such as an unknown name. Both must finish the wait; an
        // error leaves source empty.
        if (eol != 0) {
            lookup->done = true;
            pa_threaded_mainloop_signal(lookup->self->loop, 0);
        }
    }

    static void sinkInfo(pa_context *, const pa_sink_info *info, int eol, void *userdata)
    {
        auto *lookup = static_cast<Lookup *>(userdata);
        if (info && eol == 0 && info->monitor_source_name)
            lookup->source = QString::fromUtf8(info->monitor_source_name);
        if (eol != 0) {
            lookup->done = true;
            pa_threaded_mainloop_signal(lookup->self->loop, 0);
        }
    }

    // Under the mainloop lock: the source a name records, empty when none.
    QString resolve(const QString &name)
    {
        const QByteArray utf8 = name.toUtf8();
        Lookup lookup{this, {}, false};
        if (pa_operation *op = pa_context_get_source_info_by_name(context, utf8.constData(), sourceInfo, &lookup)) {
            // The wait releases the mainloop lock so the callback can run. lookup lives on this
            // stack frame, so the function must not return before the final callback has used it.
            while (!lookup.done)
                pa_threaded_mainloop_wait(loop);
            pa_operation_unref(op);
        }
        if (!lookup.source.isEmpty())
            return lookup.source;
        // The flag is still set from the source lookup; without the reset the next loop would not
        // wait for the sink's answer.
        lookup.done = false;
        if (pa_operation *op = pa_context_get_sink_info_by_name(context, utf8.constData(), sinkInfo, &lookup)) {
            while (!lookup.done)
                pa_threaded_mainloop_wait(loop);
            pa_operation_unref(op);
        }
        return lookup.source;
    }

    // Tears everything down; the loop must not be the calling thread.
    void teardown()
    {
        if (!loop)
            return;
        pa_threaded_mainloop_lock(loop);
        if (stream) {
            // Callbacks are detached before the disconnect, so the state changes it causes no
            // longer reach this object.
            pa_stream_set_state_callback(stream, nullptr, nullptr);
            pa_stream_set_read_callback(stream, nullptr, nullptr);
            pa_stream_disconnect(stream);
            pa_stream_unref(stream);
            stream = nullptr;
        }
        if (context) {
            pa_context_set_state_callback(context, nullptr, nullptr);
            pa_context_disconnect(context);
            pa_context_unref(context);
            context = nullptr;
        }
        pa_threaded_mainloop_unlock(loop);
        // Stopping joins the loop thread, so the lock must be released first or a callback waiting
        // for it would never finish. Once this returns, no result block is running.
        pa_threaded_mainloop_stop(loop);
        pa_threaded_mainloop_free(loop);
        loop = nullptr;
        carry.clear();
    }

    // Returns 0 or a PulseAudio error code.
    int open(const QString &deviceName)
    {
        // The early returns below leave half-built objects in place; start() calls teardown(),
        // which copes with each of them being null.
        loop = pa_threaded_mainloop_new();
        if (!loop)
            return PA_ERR_INTERNAL;
        pa_threaded_mainloop_set_name(loop, "sonquill-pulse");
        pa_mainloop_api *api = pa_threaded_mainloop_get_api(loop);
        context = pa_context_new(api, "Tavlo Summit");
        if (!context)
            return PA_ERR_INTERNAL;
        pa_context_set_state_callback(context, contextState, this);
        // NOAUTOSPAWN makes a missing server an error instead of launching a new one.
        if (pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
            return pa_context_errno(context);
        // Held from before the loop starts, so no state change can slip in between reading a state
        // and waiting for the next.
        pa_threaded_mainloop_lock(loop);
        // Leaves the loop's lock with the context's error, or `fallback` when it has none.
        const auto fail = [this](int fallback) {
            const int error = pa_context_errno(context);
            pa_threaded_mainloop_unlock(loop);
            return error ? error : fallback;
        };
        if (pa_threaded_mainloop_start(loop) < 0) {
            pa_threaded_mainloop_unlock(loop);
            return PA_ERR_INTERNAL;
        }
        for (;;) {
            const pa_context_state_t state = pa_context_get_state(context);
            if (state == PA_CONTEXT_READY)
                break;
            if (!PA_CONTEXT_IS_GOOD(state))
                return fail(PA_ERR_CONNECTIONREFUSED);
            pa_threaded_mainloop_wait(loop);
        }
        const QString source = resolve(Sonquill::sourceNameForDevice(deviceName));
        if (source.isEmpty()) {
            pa_threaded_mainloop_unlock(loop);
            return PA_ERR_NOENTITY;
        }
        pa_sample_spec spec {};
        spec.format = PA_SAMPLE_S16LE;
        spec.rate = Sonquill::kSampleRate;
        spec.channels = Sonquill::kChannels;
        stream = pa_stream_new(context, "Tavlo Summit audio capture", &spec, nullptr);
        if (!stream)
            return fail(PA_ERR_INTERNAL);
        pa_stream_set_state_callback(stream, streamState, this);
        pa_stream_set_read_callback(stream, streamRead, this);
        pa_buffer_attr attr {};
        attr.maxlength = std::uint32_t(-1);
        // Asks for fragments of one chunk, 1920 bytes or 10 ms. With ADJUST_LATENCY the server
        // tunes the source towards that, but streamRead() does not depend on getting it.
        attr.fragsize = std::uint32_t(Sonquill::kBytesPerChunk);
        const QByteArray sourceName = source.toUtf8();
        const auto flags = pa_stream_flags_t(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE);
        if (pa_stream_connect_record(stream, sourceName.constData(), &attr, flags) < 0)
            return fail(PA_ERR_INTERNAL);
        for (;;) {
            const pa_stream_state_t state = pa_stream_get_state(stream);
            if (state == PA_STREAM_READY)
                break;
            if (!PA_STREAM_IS_GOOD(state))
                return fail(PA_ERR_NOENTITY);
            pa_threaded_mainloop_wait(loop);
        }
        qCInfo(lcSonquill) << "recording" << source;
        pa_threaded_mainloop_unlock(loop);
        return 0;
    }
};

Sonquill::Sonquill() : d(std::make_shared<Impl>()) {}

Sonquill::~Sonquill()
{
    stop();
}

void Sonquill::setCaptureDevice(const QString &device)
{
    QMutexLocker lock(&d->mutex);
    d->device = device;
}

QString Sonquill::captureDevice() const
{
    QMutexLocker lock(&d->mutex);
    return d->device;
}

void Sonquill::setResultBlock(ResultBlock block)
{
    QMutexLocker lock(&d->mutex);
    d->block = std::move(block);
}

bool Sonquill::start()
{
    std::lock_guard lifecycle(d->lifecycle);
    QString device;
    {
        QMutexLocker lock(&d->mutex);
        if (d->running)
            return true;
        device = d->device;
    }
    // Reset before open() because the loop thread, which uses both fields, does not exist yet.
    d->framesDelivered = 0;
    d->failedReported = false;
    const int error = d->open(device);
    if (error != 0) {
        qCWarning(lcSonquill) << "cannot record" << device << ":" << pa_strerror(error);
        d->teardown();
        // Here the block runs on the thread that called start(), with the lifecycle lock held, so
        // it must not call start() or stop() on this object when it gets this error.
        d->report(error);
        return false;
    }
    QMutexLocker lock(&d->mutex);
    d->running = true;
    return true;
}

void Sonquill::stop()
{
    std::lock_guard lifecycle(d->lifecycle);
    {
        QMutexLocker lock(&d->mutex);
        if (!d->running)
            return;
        d->running = false;
    }
    if (d->loop && pa_threaded_mainloop_in_thread(d->loop)) {
        qCWarning(lcSonquill) << "stop() called from the capture thread; stopping later";
        // The loop thread cannot join itself, so another thread does it. The copied d keeps the
        // Impl alive even if the Sonquill object is destroyed first.
        std::thread([d = d] {
            core::setCurrentThreadName(QStringLiteral("sonquill-close"));
            d->teardown();
        }).detach();
        return;
    }
    d->teardown();
}

bool Sonquill::isRunning() const
{
    return d->isRunning();
}

QString Sonquill::sourceNameForDevice(const QString &device)
{
    // "com_korvane_Tavlo" becomes "ZySound.monitor"; any other name goes unchanged to resolve(),
    // which tries it as a source and then as a sink.
    if (device == kApplicationDevice)
        return kApplicationOutputSink + QStringLiteral(".monitor");
    return device;
}
