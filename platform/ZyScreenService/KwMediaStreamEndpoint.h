#pragma once
// Ties the media channel's receiving end to a KwZyScreenService: listens beside the service,
// accepts only sessions the service vouches for (live, display on, same address), closes a
// session's stream when the service says it ended, and reports to the service's delegate:
// the stream handshake, format changes, sample buffers (on the media thread) and the end of
// the stream socket. Pictures also go to an optional display surface.
#include "ZyScreenService/KwMediaDisplaySurface.h"
#include "ZyScreenService/KwMediaReceiver.h"
#include "ZyScreenService/KwZyScreenService.h"
#include <QPointer>
#include <memory>
#include <mutex>

class KwMediaStreamEndpoint : public KwZyStreamEndpoint
{
public:
    // Creates the endpoint, listens on `address` (any free port) and installs it on the
    // service. Null when the port cannot be bound.
    static std::shared_ptr<KwMediaStreamEndpoint> attach(KwZyScreenService *service,
                                                         const QHostAddress &address);
    ~KwMediaStreamEndpoint() override;

    quint16 port() const override;
    void sessionEnded(const QString &sessionToken) override;

    KwMediaReceiver &receiver() { return m_receiver; }
    // Pictures go here too (and are converted to BGRA) while a surface is set.
    void setDisplaySurface(std::shared_ptr<KwMediaDisplaySurface> surface);
    std::shared_ptr<KwMediaDisplaySurface> displaySurface() const;

private:
    KwMediaStreamEndpoint() = default;
    QPointer<KwZyScreenService> m_service;
    KwMediaReceiver m_receiver;
    mutable std::mutex m_mutex;
    std::shared_ptr<KwMediaDisplaySurface> m_surface;
};
