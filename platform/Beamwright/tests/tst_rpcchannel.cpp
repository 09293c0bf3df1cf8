// The control channel: its thread rule (a link owned by the kit's network thread may be closed
// from any thread, and the close then happens on the channel's own thread) and what it makes of
// the bytes a peer sends.
#include "Beamwright/KwRpcChannel.h"
#include "TestSupport.h"

#include <QJsonDocument>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>
#include <QtEndian>
#include <atomic>
#include <thread>

// A channel on this thread over a loopback pair, and the peer's end of it.
struct ChannelPair
{
    QTcpServer server;
    KwRpcChannel *channel = nullptr;
    QTcpSocket *peer = nullptr;
    struct Message
    {
        QString method;
        std::optional<qint64> id;
    };
    QList<Message> messages;
    QString closedReason;
    std::function<void(const QString &, const std::optional<qint64> &)> onMessage;

    bool open(const KwRpcOptions &options = {})
    {
        if (!server.listen(QHostAddress::LocalHost, 0))
            return false;
        auto *socket = new QTcpSocket;
        socket->connectToHost(QHostAddress::LocalHost, server.serverPort());
        if (!socket->waitForConnected(3000) || !server.waitForNewConnection(3000))
            return false;
        peer = server.nextPendingConnection();
        channel = new KwRpcChannel(socket, options);
        channel->setMessageHandler([this](const QString &method, const QJsonObject &, const std::optional<qint64> &id) {
            messages.append({method, id});
            if (onMessage)
                onMessage(method, id);
        });
        channel->setClosedHandler([this](const QString &reason, bool) { closedReason = reason; });
        return true;
    }
    ~ChannelPair() { delete channel; }
    void send(const QByteArray &payload)
    {
        QByteArray frame(4, '\0');
        qToBigEndian<quint32>(quint32(payload.size()), frame.data());
        peer->write(frame + payload);
        peer->flush();
    }
};

class TestRpcChannel : public QObject
{
    Q_OBJECT

private slots:
    void requestIdsAreWholeNumbers_data()
    {
        QTest::addColumn<QByteArray>("id"); // as written on the wire
        QTest::addColumn<bool>("answerable");
        QTest::addColumn<qint64>("expected");
        QTest::newRow("small") << QByteArray("7") << true << qint64(7);
        QTest::newRow("large") << QByteArray("4294967296") << true << qint64(4294967296);
        QTest::newRow("text") << QByteArray("\"7\"") << false << qint64(0);
        // Beyond what a 64-bit integer holds: casting such a double is undefined.
        QTest::newRow("1e300") << QByteArray("1e300") << false << qint64(0);
        QTest::newRow("-1e300") << QByteArray("-1e300") << false << qint64(0);
        QTest::newRow("2^63") << QByteArray("9223372036854775808") << false << qint64(0);
        QTest::newRow("1.9e19") << QByteArray("19223372036854775808") << false << qint64(0);
    }

    void requestIdsAreWholeNumbers()
    {
        QFETCH(QByteArray, id);
        QFETCH(bool, answerable);
        QFETCH(qint64, expected);
        ChannelPair pair;
        QVERIFY(pair.open());
        bool answered = false;
        pair.channel->request(QStringLiteral("hello"), {}, [&](const QJsonValue &, const std::optional<KwRpcError> &e) {
            answered = !e;
        });
        // A response with that id (ours is 1, so it never matches) and a request with it.
        pair.send(R"({"jsonrpc":"2.0","id":)" + id + R"(,"result":{}})");
        pair.send(R"({"jsonrpc":"2.0","id":)" + id + R"(,"method":"conference.ask","params":{}})");
        QVERIFY(testsupport::waitFor([&] { return !pair.messages.isEmpty(); }));
        QCOMPARE(pair.messages.size(), 1);
        QCOMPARE(pair.messages[0].method, QStringLiteral("conference.ask"));
        QCOMPARE(bool(pair.messages[0].id), answerable);
        if (answerable)
            QCOMPARE(*pair.messages[0].id, expected);
        QVERIFY(!answered);
        QVERIFY(pair.channel->isOpen());
    }

    // A batch of frames that takes longer to handle than the idle time-out is not a silent
    // peer: the keep-alive restarts after each frame handled, not when the batch began.
    void longBatchKeepsTheLinkAlive()
    {
        KwRpcOptions options;
        options.idleTimeoutMs = 400;
        options.pingIntervalMs = 60000;
        ChannelPair pair;
        QVERIFY(pair.open(options));
        pair.onMessage = [](const QString &, const std::optional<qint64> &) { QThread::msleep(120); };
        pair.channel->start();
        for (int i = 0; i < 8; ++i) // about a second of work, arriving at once
            pair.send(R"({"jsonrpc":"2.0","method":"work","params":{}})");
        QVERIFY(testsupport::waitFor([&] { return pair.messages.size() == 8 || !pair.closedReason.isEmpty(); }));
        pair.onMessage = nullptr;
        QTest::qWait(150); // the peer's next ping comes a little after the batch
        for (int i = 0; i < 6; ++i) {
            pair.send(R"({"jsonrpc":"2.0","method":"ping","params":{}})");
            QTest::qWait(100);
        }
        QCOMPARE(pair.closedReason, QString());
        QCOMPARE(pair.messages.size(), 8);
    }

    // One peer's pile of frames does not hold up the others on the same thread: each gets a
    // bounded number of frames handled per turn.
    void busyPeerDoesNotStarveOthers()
    {
        ChannelPair busy, quiet;
        QVERIFY(busy.open());
        QVERIFY(quiet.open());
        QStringList order;
        busy.onMessage = [&](const QString &m, const std::optional<qint64> &) {
            order << m;
            if (order.size() == 1) // the quiet peer speaks while the busy one is being served
                quiet.send(R"({"jsonrpc":"2.0","method":"quiet","params":{}})");
        };
        quiet.onMessage = [&](const QString &m, const std::optional<qint64> &) { order << m; };
        QByteArray pile;
        const QByteArray frame = R"({"jsonrpc":"2.0","method":"busy","params":{}})";
        for (int i = 0; i < 2000; ++i) {
            QByteArray len(4, '\0');
            qToBigEndian<quint32>(quint32(frame.size()), len.data());
            pile += len + frame;
        }
        busy.peer->write(pile);
        busy.peer->flush();
        QVERIFY(testsupport::waitFor([&] { return order.size() == 2001; }));
        QVERIFY2(order.indexOf(QStringLiteral("quiet")) < 1000, qPrintable(QString::number(order.indexOf(QStringLiteral("quiet")))));
    }

    // A peer that sends requests and never reads the answers: past the unsent limit nothing
    // more is read from it, and when it stays there the link is dropped.
    void peerThatDoesNotReadIsHeldBackThenDropped()
    {
        KwRpcOptions options;
        options.idleTimeoutMs = 500;
        options.pingIntervalMs = 60000;
        options.maxUnsent = 64 * 1024;
        ChannelPair pair;
        QVERIFY(pair.open(options));
        pair.peer->setReadBufferSize(1); // the peer's side keeps almost nothing
        pair.peer->setSocketOption(QAbstractSocket::ReceiveBufferSizeSocketOption, 4096);
        const QString big(16 * 1024, QLatin1Char('x'));
        pair.onMessage = [&](const QString &, const std::optional<qint64> &id) {
            if (id)
                pair.channel->respond(*id, QJsonObject{{"data", big}});
        };
        pair.channel->start();
        QByteArray requests;
        for (int i = 1; i <= 2000; ++i) { // 32 MiB of answers if every one were taken
            const QByteArray f = R"({"jsonrpc":"2.0","id":)" + QByteArray::number(i) + R"(,"method":"get","params":{}})";
            QByteArray len(4, '\0');
            qToBigEndian<quint32>(quint32(f.size()), len.data());
            requests += len + f;
        }
        pair.peer->write(requests);
        QVERIFY(testsupport::waitFor([&] { return !pair.closedReason.isEmpty(); }, 10000));
        QCOMPARE(pair.closedReason, QStringLiteral("peer does not read"));
        QVERIFY2(pair.messages.size() < 1000, qPrintable(QString::number(pair.messages.size())));
    }

    void closeFromAnotherThreadRunsOnTheChannelsThread()
    {
        QTest::failOnWarning(QRegularExpression(QStringLiteral("thread"),
                                                QRegularExpression::CaseInsensitiveOption));
        QTcpServer server;
        QVERIFY(server.listen(QHostAddress::LocalHost, 0));

        QThread network;
        network.start();
        QObject anchor;
        anchor.moveToThread(&network);

        KwRpcChannel *channel = nullptr;
        std::atomic<int> closedCalls{0};
        std::atomic<bool> closedOnNetworkThread{false};
        QString closedReason;
        QMetaObject::invokeMethod(&anchor, [&] {
            auto *socket = new QTcpSocket;
            socket->connectToHost(QHostAddress::LocalHost, server.serverPort());
            channel = new KwRpcChannel(socket);
            channel->setClosedHandler([&](const QString &reason, bool byPeer) {
                closedReason = reason;
                closedOnNetworkThread = QThread::currentThread() == &network && !byPeer;
                ++closedCalls;
            });
        }, Qt::BlockingQueuedConnection);
        QVERIFY(server.waitForNewConnection(3000));
        QTcpSocket *peer = server.nextPendingConnection();
        QVERIFY(testsupport::waitFor([&] {
            bool connected = false;
            QMetaObject::invokeMethod(&anchor, [&] {
                connected = channel->peerAddress() == QHostAddress(QHostAddress::LocalHost);
            }, Qt::BlockingQueuedConnection);
            return connected;
        }));

        // Two owners letting go at once, from threads that are not the channel's.
        std::thread a([&] { channel->close(QStringLiteral("reset")); });
        std::thread b([&] { channel->close(QStringLiteral("superseded")); });
        a.join();
        b.join();
        QVERIFY(testsupport::waitFor([&] { return closedCalls.load() > 0; }));
        QTest::qWait(50);
        QCOMPARE(closedCalls.load(), 1);
        QVERIFY(closedOnNetworkThread.load());
        QVERIFY(closedReason == QStringLiteral("reset") || closedReason == QStringLiteral("superseded"));
        // The peer sees the link end.
        QVERIFY(testsupport::waitFor([&] {
            return peer->state() == QAbstractSocket::UnconnectedState || peer->waitForReadyRead(10)
                   ? peer->state() == QAbstractSocket::UnconnectedState || !peer->readAll().isEmpty()
                   : false;
        }));

        QMetaObject::invokeMethod(&anchor, [&] { delete channel; }, Qt::BlockingQueuedConnection);
        network.quit();
        network.wait();
    }
};

TAVLO_TEST_MAIN(TestRpcChannel)
#include "tst_rpcchannel.moc"
