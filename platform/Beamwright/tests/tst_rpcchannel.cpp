// The control channel's thread rule: a link owned by the kit's network thread may be closed
// from any thread, and the close then happens on the channel's own thread.
#include "Beamwright/KwRpcChannel.h"
#include "TestSupport.h"

#include <QRegularExpression>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>
#include <atomic>
#include <thread>

class TestRpcChannel : public QObject
{
    Q_OBJECT

private slots:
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
