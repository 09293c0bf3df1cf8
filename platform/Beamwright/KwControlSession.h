#pragma once
// One control connection to a receiver and what its handshake told us. This is where the
// session's state lives: the session token that binds the media channel, the receiver's
// address, the media port that `display.start` returned and the codecs both ends agreed on.
// Created and driven on the kit's network thread; the getters may be read from any thread.
#include "Beamwright/KwDevice.h"
#include "Beamwright/KwRpcChannel.h"
#include "core/Error.h"
#include <QByteArray>
#include <QHostAddress>
#include <QJsonObject>
#include <QMutex>
#include <QStringList>
#include <functional>
#include <memory>

class KwControlSession : public std::enable_shared_from_this<KwControlSession>
{
public:
    using OpenBlock = std::function<void(std::shared_ptr<KwControlSession>, const core::OptionalError &)>;

    // Connects to the receiver, says hello and calls `done` once on the network thread.
    static void open(KwDevicePtr device, const QString &hostName, OpenBlock done, int timeoutMs = 5000);
    ~KwControlSession();

    KwDevicePtr device() const { return m_device; }
    QHostAddress receiverAddress() const;
    QHostAddress localAddress() const;
    QString sessionToken() const;
    bool passcodeRequired() const;
    bool passcodeVerified() const;
    quint16 mediaPort() const;          // 0 until the display is on
    QStringList audioCodecs() const;    // the receiver's list from hello
    QString audioCodec() const;         // agreed at display start
    QJsonObject helloResult() const;
    bool isOpen() const;
    // The key of the last join-code exchange (the media channel's keys come from it).
    QByteArray sessionKey() const;

    // Network thread only.
    KwRpcChannel *channel() const { return m_channel; }
    void setPasscodeVerified(bool v);
    void setSessionKey(const QByteArray &key);
    void setDisplayInfo(quint16 mediaPort, const QString &audioCodec);
    void close(const QString &reason);

    // Runs a block on the session's thread.
    void post(std::function<void()> block);

private:
    KwControlSession() = default;
    KwDevicePtr m_device;
    KwRpcChannel *m_channel = nullptr;
    mutable QMutex m_mutex;
    QJsonObject m_hello;
    QHostAddress m_peer, m_local;
    bool m_verified = false;
    QByteArray m_sessionKey;
    quint16 m_mediaPort = 0;
    QString m_audioCodec;
};
