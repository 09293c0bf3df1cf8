// The transmitter's media calls: H.264, audio and PCM over the session's media channel, its
// socket status and state, the low-delay audio switch, and the hydra of several receivers.
#include "Beamwright/KwDataTransmitter.h"
#include "Beamwright/KwControlSession.h"
#include "Beamwright/KwMediaHydra.h"
#include "Beamwright/KwMediaStreamAttachment.h"

#include <QMutex>
#include <map>

namespace {

// Null covers both a missing session and a session without a channel; callers need not tell them
// apart.
KwMediaChannelPtr channelOf(const KwDataTransmitter *t)
{
    auto session = t->session();
    return session ? KwMediaStreamAttachment::channelFor(session.get()) : nullptr;
}

// Hydras by transmitter; an entry goes with its transmitter.
QMutex g_hydraMutex;
std::map<const KwDataTransmitter *, KwDataTransmitter_HydraPtr> g_hydras;

} // namespace

void KwDataTransmitter::sendH264Data(const QByteArray &data, int width, int height)
{
    // Data sent while the display is off is dropped without a sign to the caller, even if a
    // channel exists.
    if (!isWIFIDisplayOn())
        return;
    if (auto channel = channelOf(this))
        channel->sendVideo(data, width, height);
}

void KwDataTransmitter::sendAACData(const QByteArray &packet)
{
    if (!isWIFIDisplayOn())
        return;
    if (auto channel = channelOf(this))
        channel->sendAudioPacket(packet);
}

void KwDataTransmitter::sendPCMData(const QByteArray &pcm)
{
    if (!isWIFIDisplayOn())
        return;
    if (auto channel = channelOf(this))
        channel->sendPCM(pcm);
}

KwMediaSocketStatusPtr KwDataTransmitter::socketStatus() const
{
    auto channel = channelOf(this);
    return channel ? channel->status() : nullptr;
}

bool KwDataTransmitter::supportAACELD() const
{
    auto session = this->session();
    // The session test comes first because audioCodec() is read through it.
    return session && KwGenericDeviceDataTransmitter::isAACELDEnabled()
        && session->audioCodec() == QLatin1String("opus") && channelOf(this) != nullptr;
}

int KwDataTransmitter::currentState() const
{
    auto channel = channelOf(this);
    // A closed channel counts as none; for an open one, video readiness alone picks ready or
    // congested, and audio has no say.
    if (!channel || !channel->isOpen())
        return kKwMediaStateNoChannel;
    return channel->status()->readyToSendH264() ? kKwMediaStateReady : kKwMediaStateCongested;
}

KwDataTransmitter_HydraPtr KwDataTransmitter::hydra() const
{
    QMutexLocker lock(&g_hydraMutex);
    auto it = g_hydras.find(this);
    return it == g_hydras.end() ? nullptr : it->second;
}

void KwDataTransmitter::setHydra(KwDataTransmitter_HydraPtr hydra)
{
    QMutexLocker lock(&g_hydraMutex);
    if (!hydra) {
        g_hydras.erase(this);
        return;
    }
    // Read before the assignment, as operator[] creates the entry: tested afterwards it would be
    // true each time and the cleanup below would never be connected.
    const bool known = g_hydras.count(this) > 0;
    g_hydras[this] = std::move(hydra);
    if (!known) {
        // The pointer serves only as a map key, since destroyed is emitted when the derived parts
        // are already gone. Without this erase, a new transmitter at the same address would find
        // the old hydra.
        QObject::connect(this, &QObject::destroyed, [key = static_cast<const KwDataTransmitter *>(this)] {
            QMutexLocker lock(&g_hydraMutex);
            g_hydras.erase(key);
        });
    }
}
