/*
 * Joins the media receiver to the control service. attach() builds the endpoint, wires the
 * receiver's callbacks, copies the connection limits, listens and then registers the endpoint with
 * the service. From then on media threads ask the service whether a session may stream and pass
 * stream events to its delegate, while the service ends a stream through sessionEnded(). The
 * display surface is shared between threads under m_mutex.
 */
#include "ZyScreenService/KwMediaStreamEndpoint.h"
#include "Beamwright/KwPixelBuffer.h"

std::shared_ptr<KwMediaStreamEndpoint> KwMediaStreamEndpoint::attach(KwZyScreenService *service,
                                                                     const QHostAddress &address)
{
    if (!service)
        return nullptr;
    std::shared_ptr<KwMediaStreamEndpoint> ep(new KwMediaStreamEndpoint);
    ep->m_service = service;
    // The service keeps the endpoint, and the endpoint's receiver keeps these callbacks, so a
    // shared pointer captured here would keep the endpoint alive for good.
    std::weak_ptr<KwMediaStreamEndpoint> weak = ep;
    KwMediaReceiver::Delegate del;
    del.acceptSession = [weak](const QString &session, const QHostAddress &peer) {
        auto self = weak.lock();
        return self && self->m_service && self->m_service->validateStreamSession(session, peer);
    };
    del.sessionKey = [weak](const QString &session, const QHostAddress &peer) {
        auto self = weak.lock();
        QByteArray key;
        // An empty key makes the receiver refuse the connection, so a session that ended after
        // acceptSession said yes is still turned away here.
        if (!self || !self->m_service || !self->m_service->validateStreamSession(session, peer, &key))
            return QByteArray();
        return key;
    };
    del.connected = [weak](const QString &) {
        auto self = weak.lock();
        if (!self || !self->m_service)
            return;
        if (auto *g = self->m_service->delegate())
            g->screenServiceDidStreamHandShaked(self->m_service, std::nullopt,
                                                double(KwPixelBuffer::monotonicNanoseconds()) / 1e9);
    };
    del.formatChanged = [weak](const QString &, const QSize &size) {
        auto self = weak.lock();
        if (!self || !self->m_service)
            return;
        if (auto *g = self->m_service->delegate())
            g->screenServiceDidUpdateVideoFormatDescription(self->m_service, size);
    };
    del.sampleBuffer = [weak](const QString &, const KwMediaSampleBuffer &buffer) {
        auto self = weak.lock();
        if (!self)
            return;
        if (auto surface = self->displaySurface()) {
            // A surface that is not ready misses this picture; the delegate below still gets it.
            if (surface->isReadyForMoreMediaData())
                surface->enqueue(buffer);
        }
        if (self->m_service)
            if (auto *g = self->m_service->delegate())
                g->screenServiceDidReceiveStreamSampleBuffer(self->m_service, buffer, 0,
                                                             double(buffer.pts) / 1e6);
    };
    del.disconnected = [weak](const QString &) {
        auto self = weak.lock();
        if (!self || !self->m_service)
            return;
        if (auto *g = self->m_service->delegate())
            g->screenServiceDidStreamSocketDisconnect(self->m_service, std::nullopt);
    };
    ep->m_receiver.setDelegate(del);
    const KwZyScreenConfig config = service->config();
    KwMediaReceiver::Limits limits;
    limits.helloTimeoutMs = config.helloTimeoutMs;
    limits.maxSessions = config.maxSenders;
    limits.maxUngreeted = config.maxUngreeted;
    limits.maxUngreetedPerAddress = config.maxUngreetedPerAddress;
    ep->m_receiver.setLimits(limits);
    // Delegate and limits are set by now, since connections can arrive as soon as this succeeds.
    // On failure the service keeps the endpoint it had.
    if (!ep->m_receiver.listen(address))
        return nullptr;
    service->setStreamEndpoint(ep);
    return ep;
}

// By now the weak pointers no longer lock, so callbacks that arrive during the stop do nothing.
KwMediaStreamEndpoint::~KwMediaStreamEndpoint() { m_receiver.stop(); }

quint16 KwMediaStreamEndpoint::port() const { return m_receiver.port(); }

void KwMediaStreamEndpoint::sessionEnded(const QString &sessionToken)
{
    m_receiver.closeSession(sessionToken);
}

void KwMediaStreamEndpoint::setDisplaySurface(std::shared_ptr<KwMediaDisplaySurface> surface)
{
    {
        // The lock ends with this block because displaySurface() takes the same non-recursive
        // mutex.
        std::lock_guard lock(m_mutex);
        m_surface = std::move(surface);
    }
    m_receiver.setWantsPictures(displaySurface() != nullptr);
}

std::shared_ptr<KwMediaDisplaySurface> KwMediaStreamEndpoint::displaySurface() const
{
    std::lock_guard lock(m_mutex);
    return m_surface;
}
