/*
 * Keeps at most one media channel per control session in a process-wide registry: a display start
 * opens the channel, a display stop removes it, and channelFor() finds it by session pointer in
 * between. One mutex guards both the map and the options for new channels, and it is let go before
 * a channel is opened or closed. Static initialisation hands an instance to
 * KwStreamAttachment::install. Entries whose session is gone are cleared out at the next start or
 * stop.
 */
#include "Beamwright/KwMediaStreamAttachment.h"
#include "Beamwright/KwControlSession.h"

#include <map>
#include <mutex>
#include <vector>


namespace {

struct Registry
{
    std::mutex mutex;
    KwMediaChannel::Options options;
    // The weak reference lets a session die while its entry remains. The raw pointer used as the
    // map key cannot show that, so channelFor() tests `session` before it hands out the channel.
    struct Entry
    {
        std::weak_ptr<KwControlSession> session;
        KwMediaChannelPtr channel;
    };
    std::map<const KwControlSession *, Entry> channels;

    // Drops entries whose session is gone (called with the mutex held) and hands back their
    // channels, for the caller to close once it has let go of the mutex: closing joins the
    // channel's threads, whose callbacks may come back here.
    [[nodiscard]] std::vector<KwMediaChannelPtr> prune()
    {
        std::vector<KwMediaChannelPtr> gone;
        for (auto it = channels.begin(); it != channels.end();) {
            if (it->second.session.expired()) {
                if (it->second.channel)
                    gone.push_back(std::move(it->second.channel));
                it = channels.erase(it);
            } else {
                ++it;
            }
        }
        return gone;
    }
};

void closeAll(const std::vector<KwMediaChannelPtr> &channels)
{
    for (const KwMediaChannelPtr &channel : channels)
        channel->close();
}

Registry &registry()
{
    static Registry r;
    return r;
}

// The kit streams through the media channel as soon as it is loaded.
const bool g_installed = [] {
    KwStreamAttachment::install(std::make_shared<KwMediaStreamAttachment>());
    return true;
}();

} // namespace

void KwMediaStreamAttachment::setChannelOptions(const KwMediaChannel::Options &options)
{
    std::lock_guard lock(registry().mutex);
    registry().options = options;
}

KwMediaChannel::Options KwMediaStreamAttachment::channelOptions()
{
    std::lock_guard lock(registry().mutex);
    return registry().options;
}

KwMediaChannelPtr KwMediaStreamAttachment::channelFor(const KwControlSession *session)
{
    if (!session)
        return nullptr;
    std::lock_guard lock(registry().mutex);
    auto it = registry().channels.find(session);
    if (it == registry().channels.end() || it->second.session.expired())
        return nullptr;
    return it->second.channel;
}

void KwMediaStreamAttachment::displayDidStart(const std::shared_ptr<KwControlSession> &session,
                                              std::function<void(const core::OptionalError &)> ready)
{
    if (!session || session->mediaPort() == 0) {
        if (ready)
            ready(core::Error(QStringLiteral("KwMediaChannel"), 2,
                              QStringLiteral("The receiver named no media port")));
        return;
    }
    // The options are copied under a short lock of their own: the mutex is not recursive, so
    // channelOptions() must not be called inside the locked block below.
    KwMediaChannel::Options options = channelOptions();
    options.audioCodec = session->audioCodec().isEmpty() ? QStringLiteral("pcm") : session->audioCodec();
    options.sessionKey = session->sessionKey();
    KwMediaChannelPtr old;
    std::vector<KwMediaChannelPtr> gone;
    {
        std::lock_guard lock(registry().mutex);
        // Pruning comes before the lookup because a new session may sit at the address of a dead
        // one. The dead one's channel then leaves through `gone`, and `old` is set only when a
        // live session is started again.
        gone = registry().prune();
        auto it = registry().channels.find(session.get());
        if (it != registry().channels.end())
            old = std::move(it->second.channel);
        registry().channels.erase(session.get());
    }
    if (old)
        old->close();
    closeAll(gone);
    auto channel = KwMediaChannel::open(session->receiverAddress(), session->mediaPort(),
                                        session->sessionToken(), options, std::move(ready));
    std::lock_guard lock(registry().mutex);
    registry().channels[session.get()] = { session, channel };
}

void KwMediaStreamAttachment::displayDidStop(const std::shared_ptr<KwControlSession> &session)
{
    KwMediaChannelPtr channel;
    std::vector<KwMediaChannelPtr> gone;
    {
        // A null session matches no entry, since displayDidStart() never stores one, but expired
        // entries are still pruned.
        std::lock_guard lock(registry().mutex);
        auto it = registry().channels.find(session.get());
        if (it != registry().channels.end()) {
            channel = std::move(it->second.channel);
            registry().channels.erase(it);
        }
        gone = registry().prune();
    }
    if (channel)
        channel->close();
    closeAll(gone);
}
