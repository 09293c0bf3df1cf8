#pragma once
// One control connection: length-prefixed frames (4-byte big-endian length, then one JSON-RPC
// 2.0 object in UTF-8), with a size cap, keep-alive pings and an idle time-out. Used by both
// ends of the protocol (see PROTOCOL.md).
//
// A channel lives on the thread that created it (the kit's network thread on the sender side);
// every method must be called there, except post(), which runs a block on that thread from
// anywhere, and close(), which moves itself there. Handlers run on that thread. onClosed runs
// exactly once.
#include <QByteArray>
#include <QHash>
#include <QHostAddress>
#include <QJsonObject>
#include <QJsonValue>
#include <QObject>
#include <QPointer>
#include <QString>
#include <functional>
#include <memory>
#include <optional>

class QTcpSocket;
class QTimer;
class KwFrameSealer;
class KwFrameOpener;

struct KwRpcError
{
    int code = 0;
    QString message;
    QJsonValue data;
};

struct KwRpcOptions
{
    qint64 maxFrame = 8 * 1024 * 1024;
    int pingIntervalMs = 2000;
    int idleTimeoutMs = 6000;
    int requestTimeoutMs = 10000;
    // Back-pressure: while more than this waits unsent for a peer, nothing more is read from
    // it; when the peer takes nothing of it for idleTimeoutMs, the link is dropped.
    qint64 maxUnsent = 1024 * 1024;
    // Frames handled per wake-up before the other connections of the thread get their turn.
    int framesPerWake = 32;
};

class KwRpcChannel : public QObject
{
    Q_OBJECT
public:
    using ResultHandler = std::function<void(const QJsonValue &result, const std::optional<KwRpcError> &error)>;
    // id is empty for a notification; answer requests with respond()/respondError().
    using MessageHandler = std::function<void(const QString &method, const QJsonObject &params,
                                              const std::optional<qint64> &id)>;
    using ClosedHandler = std::function<void(const QString &reason, bool byPeer)>;

    // Takes the socket (connected or connecting) and owns it.
    explicit KwRpcChannel(QTcpSocket *socket, KwRpcOptions options = {}, QObject *parent = nullptr);
    ~KwRpcChannel() override;

    static KwRpcOptions defaultOptions(); // honours the kit's settings for time-outs
    static void setDefaultOptions(const KwRpcOptions &options);

    void setMessageHandler(MessageHandler h) { m_onMessage = std::move(h); }
    void setClosedHandler(ClosedHandler h) { m_onClosed = std::move(h); }

    void request(const QString &method, const QJsonObject &params, ResultHandler handler,
                 int timeoutMs = -1);
    void notify(const QString &method, const QJsonObject &params = {});
    void respond(qint64 id, const QJsonValue &result);
    void respondError(qint64 id, int code, const QString &message, const QJsonValue &data = {});

    // Starts the keep-alive (call once the socket is connected).
    void start();
    // Closes locally: sends `bye` when possible; onClosed runs with byPeer false. From another
    // thread the close is queued to the channel's thread.
    void close(const QString &reason = QStringLiteral("closed"));
    bool isOpen() const { return !m_closed; }
    // Stops reading from the socket (test hook of the receiver: a peer that hangs).
    void setReadingPaused(bool paused);

    QHostAddress peerAddress() const;
    QHostAddress localAddress() const;

    // Runs the block on the channel's thread (at once when already there).
    void post(std::function<void()> block);

    // Test hook: every byte read or written by any channel of the process.
    static void setWireTap(std::function<void(const QByteArray &bytes, bool outgoing)> tap);

    // Frame helpers (exposed for tests and other peers).
    static QByteArray encodeFrame(const QJsonObject &message);

    // The join-code exchange (KwJoinExchange). From here on every frame either way is sealed
    // with the control keys of `sessionKey` (PROTOCOL.md section 2.10); a frame that fails to
    // open closes the link. Set on the channel's thread, between two frames.
    void setSessionKey(const QByteArray &sessionKey, bool isSender);
    // The binding value of the current session key (empty before the first exchange).
    QByteArray keyBinding() const { return m_binding; }
    bool isSealed() const;
    // While held, outgoing frames wait (a key change is under way); releasing sends them with
    // the keys then in force.
    void holdOutgoing();
    void releaseOutgoing();

private:
    void onReadyRead();
    void scheduleRead();
    void checkBackPressure();
    void sendObject(const QJsonObject &object);
    void writePayload(const QByteArray &payload);
    void handleFrame(const QByteArray &payload);
    void finish(const QString &reason, bool byPeer);

    QTcpSocket *m_socket;
    KwRpcOptions m_options;
    QByteArray m_buffer;
    MessageHandler m_onMessage;
    ClosedHandler m_onClosed;
    QTimer *m_pingTimer = nullptr;
    QTimer *m_idleTimer = nullptr;
    QTimer *m_stallTimer = nullptr; // runs while the peer does not take what we send
    qint64 m_nextId = 1;
    struct Pending
    {
        ResultHandler handler;
        QTimer *timer = nullptr;
    };
    QHash<qint64, Pending> m_pending;
    bool m_closed = false;
    bool m_readingPaused = false;
    bool m_backPressured = false;
    bool m_readQueued = false;
    std::unique_ptr<KwFrameSealer> m_sealer;
    std::unique_ptr<KwFrameOpener> m_opener;
    QByteArray m_binding;
    bool m_holding = false;
    QList<QByteArray> m_held;
};

// The kit's network thread ("kw-network"): the sender's control connections, discovery socket
// and local file server live there. The media channels are the exception: each has its own
// reader and writer threads (KwMediaChannel). doc/develop.md has the whole table.
namespace KwKitThread {
QObject *context();                      // an object living on the thread
void post(std::function<void()> block);  // runs the block there (queued)
bool isCurrent();
}
