/*
 * Turns PulseAudio's asynchronous client API into blocking calls. connect() starts a threaded main
 * loop with a context and waits until the context is ready or has failed. Each later request takes
 * the loop lock, starts an operation and sleeps in Impl::wait() until it has ended. The callbacks
 * run on the loop's thread, write the answer into a struct on the waiting caller's stack and
 * signal the loop to wake it.
 */
#include "SolvaneOSXUtility/linux/PulseControl.h"

#include <QtGlobal>
#include <pulse/error.h>
#include <pulse/pulseaudio.h>
#include <type_traits>

namespace solvane {

struct PulseControl::Impl
{
    pa_threaded_mainloop *loop = nullptr;
    pa_context *context = nullptr;

    // Also clears up after a connect() that gave up halfway, so either pointer may still be null.
    ~Impl()
    {
        if (!loop)
            return;
        if (context) {
            pa_threaded_mainloop_lock(loop);
            // Disconnecting changes the context's state, which would otherwise call signal()
            // during the teardown.
            pa_context_set_state_callback(context, nullptr, nullptr);
            pa_context_disconnect(context);
            pa_context_unref(context);
            pa_threaded_mainloop_unlock(loop);
        }
        // The lock must be released by now: stopping waits for the loop's thread to end, and that
        // thread needs the lock to get there.
        pa_threaded_mainloop_stop(loop);
        pa_threaded_mainloop_free(loop);
    }

    static void signal(pa_context *, void *userdata)
    {
        pa_threaded_mainloop_signal(static_cast<Impl *>(userdata)->loop, 0);
    }

    // Waits for an operation under the loop lock.
    void wait(pa_operation *op)
    {
        // A null operation means the request could not be sent. Returning at once leaves the
        // caller's preset failure value as the answer.
        if (!op)
            return;
        // Checked in a loop because a signal may stand for a state change or a single list entry,
        // not the end of the operation. Waiting gives up the lock while asleep, which lets the
        // callbacks run. If the connection is lost, its operations are cancelled and the state
        // callback wakes this loop.
        while (pa_operation_get_state(op) == PA_OPERATION_RUNNING)
            pa_threaded_mainloop_wait(loop);
        pa_operation_unref(op);
    }

    // Runs one of the server's list queries (pa_context_get_*_info_list) and answers its
    // entries, each converted by `convert`.
    template<typename Item, typename Info>
    QList<Item> list(pa_operation *(*query)(pa_context *, void (*)(pa_context *, const Info *, int, void *), void *),
                     std::type_identity_t<Item (*)(const Info &)> convert)
    {
        struct R
        {
            Impl *impl;
            Item (*convert)(const Info &);
            QList<Item> list;
        } r{this, convert, {}};
        pa_threaded_mainloop_lock(loop);
        wait(query(context, [](pa_context *, const Info *info, int eol, void *u) {
            auto *r = static_cast<R *>(u);
            // The callback comes once per entry with eol 0, then once more without an entry to
            // mark the end (positive) or an error (negative). A failed query therefore looks like
            // an empty or shortened list; lastError() has the reason.
            if (info && eol == 0)
                r->list.append(r->convert(*info));
            pa_threaded_mainloop_signal(r->impl->loop, 0);
        }, &r));
        pa_threaded_mainloop_unlock(loop);
        return r.list;
    }
};

PulseControl::PulseControl() : d(std::make_unique<Impl>()) {}
PulseControl::~PulseControl() = default;

std::unique_ptr<PulseControl> PulseControl::connect()
{
    std::unique_ptr<PulseControl> control(new PulseControl);
    Impl *d = control->d.get();
    d->loop = pa_threaded_mainloop_new();
    if (!d->loop)
        return nullptr;
    pa_threaded_mainloop_set_name(d->loop, "pulse-control");
    d->context = pa_context_new(pa_threaded_mainloop_get_api(d->loop), "Tavlo Summit output switch");
    if (!d->context)
        return nullptr;
    // Set before connecting so that no state change goes unsignalled.
    pa_context_set_state_callback(d->context, Impl::signal, d);
    // PA_CONTEXT_NOAUTOSPAWN: a missing server is reported as a failure instead of being started.
    if (pa_context_connect(d->context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
        return nullptr;
    // Taken before the loop starts, so the state cannot change between the check below and the
    // wait, which would lose the wake-up.
    pa_threaded_mainloop_lock(d->loop);
    if (pa_threaded_mainloop_start(d->loop) < 0) {
        pa_threaded_mainloop_unlock(d->loop);
        return nullptr;
    }
    bool ready = false;
    for (;;) {
        const pa_context_state_t state = pa_context_get_state(d->context);
        if (state == PA_CONTEXT_READY) {
            ready = true;
            break;
        }
        // Good states are the steps on the way to ready; failed and terminated ones end the wait.
        if (!PA_CONTEXT_IS_GOOD(state))
            break;
        pa_threaded_mainloop_wait(d->loop);
    }
    // Released before returning because on failure `control` is destroyed here, and its destructor
    // stops the loop.
    pa_threaded_mainloop_unlock(d->loop);
    return ready ? std::move(control) : nullptr;
}

QString PulseControl::defaultSink()
{
    struct R { Impl *impl; QString name; } r{d.get(), {}};
    pa_threaded_mainloop_lock(d->loop);
    d->wait(pa_context_get_server_info(d->context, [](pa_context *, const pa_server_info *info, void *u) {
        auto *r = static_cast<R *>(u);
        // The name stays empty when the request fails or the server has no default sink.
        if (info && info->default_sink_name)
            r->name = QString::fromUtf8(info->default_sink_name);
        pa_threaded_mainloop_signal(r->impl->loop, 0);
    }, &r));
    pa_threaded_mainloop_unlock(d->loop);
    return r.name;
}

QList<PulseSink> PulseControl::sinks()
{
    // Only the item type is spelled out: the info type follows from the query function, and the
    // lambda, having no captures, converts to the plain function pointer that list() takes.
    return d->list<PulseSink>(pa_context_get_sink_info_list, [](const pa_sink_info &info) {
        PulseSink sink;
        sink.index = info.index;
        sink.name = QString::fromUtf8(info.name);
        sink.description = QString::fromUtf8(info.description ? info.description : "");
        sink.ownerModule = info.owner_module;
        // Channels at 32768 and 65536 give 49152, that is 75 %.
        sink.volume = pa_cvolume_avg(&info.volume);
        sink.channels = info.volume.channels;
        sink.muted = info.mute != 0;
        return sink;
    });
}

QList<PulseSinkInput> PulseControl::sinkInputs()
{
    return d->list<PulseSinkInput>(pa_context_get_sink_input_info_list, [](const pa_sink_input_info &info) {
        PulseSinkInput input;
        input.index = info.index;
        input.sink = info.sink;
        input.name = QString::fromUtf8(info.name ? info.name : "");
        return input;
    });
}

QList<PulseModule> PulseControl::modules()
{
    return d->list<PulseModule>(pa_context_get_module_info_list, [](const pa_module_info &info) {
        PulseModule module;
        module.index = info.index;
        module.name = QString::fromUtf8(info.name ? info.name : "");
        module.argument = QString::fromUtf8(info.argument ? info.argument : "");
        return module;
    });
}

std::uint32_t PulseControl::loadModule(const QString &name, const QString &argument)
{
    // Preset to the failure value, which stands if the callback never runs; the server's own
    // refusal arrives as the same value.
    struct R { Impl *impl; std::uint32_t index; } r{d.get(), PA_INVALID_INDEX};
    const QByteArray n = name.toUtf8(), a = argument.toUtf8();
    pa_threaded_mainloop_lock(d->loop);
    d->wait(pa_context_load_module(d->context, n.constData(), a.constData(), [](pa_context *, std::uint32_t index, void *u) {
        auto *r = static_cast<R *>(u);
        r->index = index;
        pa_threaded_mainloop_signal(r->impl->loop, 0);
    }, &r));
    pa_threaded_mainloop_unlock(d->loop);
    return r.index;
}

namespace {
// The answer to a request that only succeeds or fails. `ok` starts false, so a request that was
// never sent or was cancelled counts as failed.
struct SuccessRequest
{
    pa_threaded_mainloop *loop;
    bool ok = false;
};
void successCallback(pa_context *, int success, void *u)
{
    auto *r = static_cast<SuccessRequest *>(u);
    r->ok = success != 0;
    pa_threaded_mainloop_signal(r->loop, 0);
}
} // namespace

bool PulseControl::unloadModule(std::uint32_t index)
{
    SuccessRequest r{d->loop};
    pa_threaded_mainloop_lock(d->loop);
    d->wait(pa_context_unload_module(d->context, index, successCallback, &r));
    pa_threaded_mainloop_unlock(d->loop);
    return r.ok;
}

bool PulseControl::setDefaultSink(const QString &name)
{
    SuccessRequest r{d->loop};
    const QByteArray n = name.toUtf8();
    pa_threaded_mainloop_lock(d->loop);
    d->wait(pa_context_set_default_sink(d->context, n.constData(), successCallback, &r));
    pa_threaded_mainloop_unlock(d->loop);
    return r.ok;
}

bool PulseControl::moveSinkInput(std::uint32_t input, const QString &sink)
{
    SuccessRequest r{d->loop};
    const QByteArray n = sink.toUtf8();
    pa_threaded_mainloop_lock(d->loop);
    d->wait(pa_context_move_sink_input_by_name(d->context, input, n.constData(), successCallback, &r));
    pa_threaded_mainloop_unlock(d->loop);
    return r.ok;
}

bool PulseControl::setSinkVolume(const PulseSink &sink, std::uint32_t volume)
{
    // A volume needs at least one channel; a default-constructed PulseSink has none.
    if (sink.channels == 0)
        return false;
    pa_cvolume levels;
    // Every channel gets the same level, so a balance between left and right is lost. Larger
    // values are cut to PA_VOLUME_MAX, the highest valid volume.
    pa_cvolume_set(&levels, sink.channels, pa_volume_t(qMin<std::uint32_t>(volume, PA_VOLUME_MAX)));
    SuccessRequest r{d->loop};
    pa_threaded_mainloop_lock(d->loop);
    d->wait(pa_context_set_sink_volume_by_index(d->context, sink.index, &levels, successCallback, &r));
    pa_threaded_mainloop_unlock(d->loop);
    return r.ok;
}

bool PulseControl::setSinkMute(std::uint32_t sink, bool muted)
{
    SuccessRequest r{d->loop};
    pa_threaded_mainloop_lock(d->loop);
    d->wait(pa_context_set_sink_mute_by_index(d->context, sink, muted ? 1 : 0, successCallback, &r));
    pa_threaded_mainloop_unlock(d->loop);
    return r.ok;
}

QString PulseControl::lastError() const
{
    pa_threaded_mainloop_lock(d->loop);
    // The number is that of the context's latest failure, so ask right after the call that failed.
    // The lock keeps the loop's thread from changing it meanwhile.
    const QString text = QString::fromUtf8(pa_strerror(pa_context_errno(d->context)));
    pa_threaded_mainloop_unlock(d->loop);
    return text;
}

} // namespace solvane
