#pragma once
// The receiver side of the protocol (PROTOCOL.md): announces this machine to senders, accepts
// their control connections, checks their join code (the key exchange of KwJoinExchange, with
// limits on wrong codes per address and per receiver: KwJoinLimiter), and reports what they ask for through two delegates: the connection
// delegates (connect, disconnect, time-out; any number, added with addConnectionListener) and
// the service delegate (display, stream, media playback). Everything a sender sends is
// untrusted: texts are capped, numbers bounded, URLs limited to http and https.
//
// Threads: the service runs its sockets on a thread of its own; delegates, listeners and the
// event observer are called there, never on the GUI thread. Methods may be called from any
// thread. Delegates and listeners are not owned: remove them (or stop the service) first.
#include "Beamwright/KwDevice.h"
#include "core/Error.h"
#include <QByteArray>
#include <QHostAddress>
#include <QJsonObject>
#include <QObject>
#include <QSize>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <functional>
#include <memory>

class KwZyScreenService;
struct KwMediaSampleBuffer;

class KwZyScreenServiceConnectionDelegate
{
public:
    virtual ~KwZyScreenServiceConnectionDelegate() = default;
    virtual void screenServiceDidReceiveConnect(KwZyScreenService *) {}
    virtual void screenServiceDidReceiveDisconnect(KwZyScreenService *) {}
    virtual void screenServiceDidTimeout(KwZyScreenService *) {}
};

class KwZyScreenServiceDelegate
{
public:
    virtual ~KwZyScreenServiceDelegate() = default;
    virtual void screenServiceDidStart(KwZyScreenService *) {}
    virtual void screenServiceDidReceiveDisplay(KwZyScreenService *, const QString &url) {}
    virtual void screenServiceDidReceiveStopDisplay(KwZyScreenService *) {}
    virtual void screenServiceDidReceiveStream(KwZyScreenService *) {}
    virtual void screenServiceDidStreamHandShaked(KwZyScreenService *, const core::OptionalError &error, double timestamp) {}
    virtual void screenServiceDidStreamSocketDisconnect(KwZyScreenService *, const core::OptionalError &error) {}
    // The media stream (KwMediaStreamEndpoint), on the media thread: every decoded picture
    // (status 0; timestamp in seconds) and every change of the stream's picture size.
    virtual void screenServiceDidReceiveStreamSampleBuffer(KwZyScreenService *, const KwMediaSampleBuffer &buffer,
                                                           int status, double timestamp) {}
    virtual void screenServiceDidUpdateVideoFormatDescription(KwZyScreenService *, const QSize &size) {}
    virtual void screenServiceDidReceiveMediaPlay(KwZyScreenService *, const QString &mediaURL, const QString &callback) {}
    virtual void screenServiceDidReceiveMediaPause(KwZyScreenService *) {}
    virtual void screenServiceDidReceiveMediaResume(KwZyScreenService *) {}
    virtual void screenServiceDidReceiveMediaStop(KwZyScreenService *) {}
    virtual void screenServiceDidReceiveMediaSeek(KwZyScreenService *, double seconds) {}
    virtual void screenServiceDidReceiveMediaIncreaseVolume(KwZyScreenService *) {}
    virtual void screenServiceDidReceiveMediaDecreaseVolume(KwZyScreenService *) {}
};

// How this receiver presents itself and what it asks of senders.
struct KwZyScreenConfig
{
    KwDeviceRecord identity;          // name, class, lines, services, ... (ipAddress unused)
    QString bindAddress = QStringLiteral("0.0.0.0");
    quint16 discoveryPort = 48690;
    quint16 controlPort = 0;          // 0: any free port
    QString passcode;                 // empty: no join code
    int maxWrongAttempts = 5;         // per sender address in lockSeconds
    int lockSeconds = 60;
    int maxLockSeconds = 900;         // cap of the receiver-wide back-off (KwJoinLimiter)
    QStringList goodbyeTargets;       // extra unicast addresses told when the service stops
    QJsonObject otaContent;           // the firmware configuration; empty: none
    qint64 otaTotalBytes = 4096;      // size of a simulated firmware transfer (-1: unknown)
    int keepAliveIntervalMs = 2000;
    int idleTimeoutMs = 6000;
    // Connection limits (PROTOCOL.md, section 2.3): a connection says hello within
    // helloTimeoutMs of being accepted or is closed. Connections that have not said hello yet
    // have a cap of their own (the oldest is dropped for a new one, also past the cap for one
    // address) and never take the place of a joined sender.
    int helloTimeoutMs = 5000;
    int maxSenders = 32;              // joined (greeted) senders
    int maxUngreeted = 16;
    int maxUngreetedPerAddress = 4;
};

// The media channel's receiving end registers here (one per service).
class KwZyStreamEndpoint
{
public:
    virtual ~KwZyStreamEndpoint() = default;
    virtual quint16 port() const = 0;
    // The session's display stopped or its control link went: close its stream.
    virtual void sessionEnded(const QString &sessionToken) = 0;
};

class KwZyScreenService : public QObject
{
    Q_OBJECT
public:
    explicit KwZyScreenService(QObject *parent = nullptr);
    ~KwZyScreenService() override;

    void setConfig(const KwZyScreenConfig &config); // before start
    KwZyScreenConfig config() const;

    void start();
    void stop();
    bool isRunning() const;
    // Waits (up to timeoutMs) until the sockets listen; false on failure or time-out.
    bool waitUntilStarted(int timeoutMs = 5000);
    quint16 controlPort() const;

    QString screenDisplayName() const;
    static QUrl webPageURL();
    void setIsStandaloneApp(bool standalone);
    bool isStandaloneApp() const;

    void setDelegate(KwZyScreenServiceDelegate *delegate);
    void addConnectionListener(KwZyScreenServiceConnectionDelegate *listener);
    void removeConnectionListener(KwZyScreenServiceConnectionDelegate *listener);

    // The stream side.
    void setStreamEndpoint(std::shared_ptr<KwZyStreamEndpoint> endpoint);
    // True when `token` names a live session whose display is on, reached from `address`.
    // With `sessionKey`, also the key of that session's last join-code exchange.
    bool validateStreamSession(const QString &token, const QHostAddress &address,
                               QByteArray *sessionKey = nullptr) const;
    KwZyScreenServiceDelegate *delegate() const;

    // Every request or notification a sender makes, after it was checked: (method, params,
    // sender address). Used by the receiver tool to keep its record.
    void setEventObserver(std::function<void(const QString &method, const QJsonObject &params, const QString &sender)> observer);

    // Scripted events towards senders (all connected senders, or the one at `sender`).
    void notifySenders(const QString &method, const QJsonObject &params, const QString &sender = {});
    // Asks a sender (request); the answer (or an error object) goes to `done` on the service thread.
    void askSender(const QString &method, const QJsonObject &params, const QString &sender,
                   std::function<void(const QJsonObject &answer)> done, int timeoutMs = 60000);
    void dropSenders();                 // closes every control link at once (no goodbye)
    void setReadingPaused(bool paused); // stops reading (and pinging) every sender
    QStringList connectedSenders() const;

private:
    struct Impl;
    std::unique_ptr<Impl> d;
};
