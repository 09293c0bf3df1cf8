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

    bool open()
    {
        if (!server.listen(QHostAddress::LocalHost, 0))
            return false;
        auto *socket = new QTcpSocket;
        socket->connectToHost(QHostAddress::LocalHost, server.serverPort());
        if (!socket->waitForConnected(3000) || !server.waitForNewConnection(3000))
            return false;
        peer = server.nextPendingConnection();
        channel = new KwRpcChannel(socket);
        channel->setMessageHandler([this](const QString &method, const QJsonObject &, const std::optional<qint64> &id) {
            messages.append({method, id});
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
