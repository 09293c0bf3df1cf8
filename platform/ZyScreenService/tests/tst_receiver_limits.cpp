// The receiver under attack by peers that need no join code: connections that never say hello,
// a HELLO on the media port that trickles in, a peer that sends and never reads. Each must cost
// the receiver a bounded amount and never keep a real sender out.
#include "Beamwright/KwConstants.h"
#include "Beamwright/KwJoinExchange.h"
#include "Beamwright/KwMediaChannel.h"
#include "Beamwright/KwRpcChannel.h"
#include "TestSupport.h"
#include "ZyScreenService/KwMediaStreamEndpoint.h"
#include "ZyScreenService/testing/ReceiverFixture.h"
#include "ZyScreenService/KwZyScreenService.h"
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QMutex>
#include <QNetworkDatagram>
#include <QNetworkProxy>
#include <QTcpSocket>
#include <QUdpSocket>
#include <QtEndian>
#include <QtTest>
#include <arpa/inet.h>
#include <atomic>
#include <fcntl.h>
#include <memory>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {
// Binding to port 0 makes the system pick a free port. The socket closes when s is destroyed on
// return, which leaves the number for the service to bind itself.
quint16 freeUdpPort()
{
    QUdpSocket s;
    s.bind(QHostAddress::LocalHost, 0);
    return s.localPort();
}

QByteArray frame(const QJsonObject &o) { return KwRpcChannel::encodeFrame(o); }
// The id is a parameter so that many hellos can be queued on one connection, each with its own id,
// as peerThatNeverReadsIsHeldBack() does.
QByteArray helloFrame(int id = 1)
{
    return frame({{"jsonrpc", "2.0"}, {"id", id}, {"method", "hello"},
                  {"params", QJsonObject{{"protocol", kKwProtocolVersion}, {"hostName", "Peer"}}}});
}
// It carries no id, so in JSON-RPC terms it is a notification and asks for no answer. The tests
// use it as valid traffic that still is not a hello.
QByteArray pingFrame() { return frame({{"jsonrpc", "2.0"}, {"method", "ping"}, {"params", QJsonObject()}}); }

// A raw connection from a chosen loopback address.
std::unique_ptr<QTcpSocket> rawFrom(const QString &from, quint16 port)
{
    auto s = std::make_unique<QTcpSocket>();
    s->setProxy(QNetworkProxy::NoProxy);
    // Binding before the connect fixes the source address the receiver sees, which is what its
    // per-address caps count by. Port 0 leaves the source port to the system.
    s->bind(QHostAddress(from), 0);
    s->connectToHost(QHostAddress::LocalHost, port);
    // A connection not made within 3 seconds gives null, so callers check the pointer before they
    // use it.
    if (!s->waitForConnected(3000))
        return nullptr;
    return s;
}

// Incoming bytes are thrown away on each poll; only the move to the unconnected state counts.
// Returns false if the connection is still there after timeoutMs.
bool closedByReceiver(QTcpSocket &s, int timeoutMs)
{
    return testsupport::waitFor([&] {
        s.readAll();
        return s.state() == QAbstractSocket::UnconnectedState;
    }, timeoutMs);
}

// A sender that says hello through a real channel; the time its answer took.
struct Sender
{
    // Owned by this object and deleted in the destructor, which ends the connection's use by the
    // test.
    KwRpcChannel *channel = nullptr;
    // Only begins the connect. The channel starts when the socket reports that it is connected,
    // and the tests call hello() straight after construction without waiting for that.
    explicit Sender(quint16 port, const QHostAddress &host = QHostAddress(QHostAddress::LocalHost))
    {
        auto *socket = new QTcpSocket;
        socket->setProxy(QNetworkProxy::NoProxy);
        channel = new KwRpcChannel(socket);
        // The channel is the context object, so Qt drops this connection when the channel is
        // deleted and the lambda cannot run with a stale this.
        QObject::connect(socket, &QTcpSocket::connected, channel, [this] { channel->start(); });
        socket->connectToHost(host, port);
    }
    ~Sender() { delete channel; }
    // The result's session token, empty on error or time-out. The exchange with the empty code
    // follows (not in the time taken), so the channel is sealed and joined afterwards.
    QString hello(qint64 *tookMs = nullptr, int timeoutMs = 5000)
    {
        const QString session =
            call(QStringLiteral("hello"), {{"protocol", kKwProtocolVersion}, {"hostName", "Real"}}, tookMs, timeoutMs)
                .toObject().value("session").toString();
        // An error or a time-out comes back from call() as a null value, which turns into an empty
        // object and then an empty string, so the exchange is not tried without a session.
        if (session.isEmpty())
            return {};
        bool done = false, ok = false;
        KwJoinExchange::run(channel, session, QString(), false,
                            [&](const QByteArray &key, const std::optional<KwRpcError> &e) {
                                // Both the outcome and the key are stored before done is set,
                                // because done is what ends the wait below.
                                ok = !e;
                                sessionKey = key;
                                done = true;
                            });
        testsupport::waitFor([&] { return done; }, timeoutMs);
        // When the exchange fails or does not end in time, ok is still false and the caller gets
        // an empty string even though hello itself was answered.
        return ok ? session : QString();
    }
    // Filled by the key exchange in hello() and needed afterwards to open a media channel for the
    // same session.
    QByteArray sessionKey;
    // Turns the asynchronous request into a blocking one. An error and a time-out both give a null
    // QJsonValue, so chained lookups such as toObject().value("mediaPort").toInt() end in 0
    // instead of failing.
    QJsonValue call(const QString &method, const QJsonObject &params, qint64 *tookMs = nullptr, int timeoutMs = 5000)
    {
        QElapsedTimer t;
        t.start();
        bool done = false;
        QJsonValue out;
        channel->request(method, params, [&](const QJsonValue &r, const std::optional<KwRpcError> &e) {
            out = e ? QJsonValue() : r;
            done = true;
        });
        testsupport::waitFor([&] { return done; }, timeoutMs);
        // The time runs from just before the request to the end of the wait, so a time-out reports
        // roughly timeoutMs.
        if (tookMs)
            *tookMs = t.elapsed();
        return out;
    }
};
} // namespace

// Most tests run the service inside the test process through startService(), with small limits in
// the config, and then play the peer over loopback sockets. The web root and record file tests use
// a ReceiverFixture instead and leave service and endpoint null. Reasons for closed connections
// reach the tests through the event observer and closed().
class TestReceiverLimits : public QObject
{
    Q_OBJECT

    std::unique_ptr<KwZyScreenService> service;
    // Attached to the raw service pointer, so it is released before the service in cleanup().
    std::shared_ptr<KwMediaStreamEndpoint> endpoint;
    // Guards closedReasons, which the event observer appends to while a test polls it through
    // closed().
    QMutex closedMutex;
    QStringList closedReasons;

    // Takes the config by value: the test's limits are kept, while the address, discovery port,
    // device id and codecs are overwritten here. The observer and the media endpoint are in place
    // before start(), so events and streams from the very first connection are covered. False
    // means that the endpoint could not be attached or the service did not come up.
    bool startService(KwZyScreenConfig c)
    {
        service = std::make_unique<KwZyScreenService>();
        c.bindAddress = QStringLiteral("127.0.0.1");
        c.discoveryPort = freeUdpPort();
        c.identity.deviceId = QStringLiteral("limits-1");
        c.identity.audioCodecs = {QStringLiteral("pcm")};
        service->setConfig(c);
        service->setEventObserver([this](const QString &method, const QJsonObject &params, const QString &) {
            if (method == QLatin1String("link.closed")) {
                QMutexLocker l(&closedMutex);
                closedReasons << params.value("reason").toString();
            }
        });
        endpoint = KwMediaStreamEndpoint::attach(service.get(), QHostAddress::LocalHost);
        if (!endpoint)
            return false;
        endpoint->receiver().setPlaysAudio(false);
        service->start();
        return service->waitUntilStarted();
    }
    // Hands out a copy made under the lock, so callers can search it without holding the mutex.
    QStringList closed()
    {
        QMutexLocker l(&closedMutex);
        return closedReasons;
    }

private slots:
    // cleanup() has destroyed the previous service by now, so nothing else touches the list and it
    // is cleared without the mutex.
    void init() { closedReasons.clear(); }
    // Qt Test runs this after each test function and each data row, also after a failed check. The
    // service stops first, then the endpoint goes, then the service it was attached to. The null
    // check covers the tests that never start a service, and mediaHelloDeadlineAndCaps() also
    // calls this between its two halves.
    void cleanup()
    {
        if (service)
            service->stop();
        endpoint.reset();
        service.reset();
    }

    // A connection says hello in time or is closed, whatever else it sends meanwhile.
    void controlHelloDeadline_data()
    {
        QTest::addColumn<QString>("behaviour");
        // "silent" matches neither branch of the sending loop, so that peer only connects and
        // waits.
        QTest::newRow("silent") << "silent";
        QTest::newRow("pings") << "pings";
        QTest::newRow("unfinished frame") << "trickle";
    }
    void controlHelloDeadline()
    {
        QFETCH(QString, behaviour);
        KwZyScreenConfig c;
        c.helloTimeoutMs = 400;
        QVERIFY(startService(c));
        auto raw = rawFrom(QStringLiteral("127.0.0.1"), service->controlPort());
        QVERIFY(raw);
        const QByteArray hello = helloFrame();
        QElapsedTimer t;
        t.start();
        // Up to 15 steps of 100 ms make 1.5 s, far past the 400 ms deadline. The trickling peer
        // sends one byte per step, so at most 15 bytes of the hello go out and the frame is never
        // complete.
        for (int i = 0; i < 15 && raw->state() == QAbstractSocket::ConnectedState; ++i) {
            if (behaviour == QLatin1String("pings"))
                raw->write(pingFrame());
            else if (behaviour == QLatin1String("trickle"))
                raw->write(hello.mid(i, 1));
            raw->flush();
            QTest::qWait(100);
            raw->readAll();
        }
        QVERIFY(closedByReceiver(*raw, 1000));
        // The limit lies between the 400 ms deadline and the 1.5 s of the full loop. A deadline
        // that started again with each ping or byte would let the loop run out and fail here.
        QVERIFY2(t.elapsed() < 1200, qPrintable(QString::number(t.elapsed())));
        QVERIFY(testsupport::waitFor([&] { return closed().contains(QStringLiteral("no hello in time")); }));
    }

    // Connections that never say hello have a cap of their own: they push out the oldest of
    // their kind, at most four stay from one address, and a real sender always gets in.
    void ungreetedConnectionsNeverLockOutSenders()
    {
        KwZyScreenConfig c;
        QVERIFY(startService(c));
        const quint16 port = service->controlPort();
        // Greets before the crowd arrives, so it no longer counts as an ungreeted connection when
        // the cap begins to push others out.
        Sender early(port);
        QVERIFY(!early.hello().isEmpty());

        std::vector<std::unique_ptr<QTcpSocket>> idle;
        for (int a = 0; a < 10; ++a)
            for (int i = 0; i < 4; ++i) {
                auto s = rawFrom(QStringLiteral("127.0.1.%1").arg(10 + a), port);
                QVERIFY(s);
                // A ping is a well-formed frame but no hello, so the connection has spoken and
                // still counts as ungreeted.
                s->write(pingFrame());
                idle.push_back(std::move(s));
            }
        // 40 idle connections: only the newest 16 are still there.
        auto openCount = [&] {
            int open = 0;
            for (auto &s : idle) {
                s->readAll();
                open += s->state() == QAbstractSocket::ConnectedState;
            }
            return open;
        };
        // The result is ignored on purpose: the comparison that follows repeats the count and
        // prints the actual number on failure.
        testsupport::waitFor([&] { return openCount() == 16; }, 3000);
        QCOMPARE(openCount(), 16);
        QVERIFY(idle.back()->state() == QAbstractSocket::ConnectedState);
        // With the newest 16 of 40 left, idle[24] to idle[39] remain, so the first one must be
        // gone and the last one still open.
        QVERIFY(idle.front()->state() == QAbstractSocket::UnconnectedState);

        // A fifth from one address pushes out that address's oldest.
        auto fifth = rawFrom(QStringLiteral("127.0.1.19"), port);
        QVERIFY(fifth);
        // Index 36 is 9 * 4 + 0, the first connection from 127.0.1.19. It has to go although
        // idle[24], from another address, is older, and its neighbour idle[37] has to stay.
        QVERIFY(closedByReceiver(*idle[36], 2000));
        QVERIFY(idle[37]->state() == QAbstractSocket::ConnectedState);

        // A real sender gets in; the one that joined earlier is still served.
        Sender late(port);
        qint64 took = 0;
        QVERIFY(!late.hello(&took).isEmpty());
        QVERIFY(!early.call(QStringLiteral("key.send"), {{"code", 100}}).isUndefined());
        // Only greeted connections are counted: early and late, not the idle ones or the fifth.
        QCOMPARE(service->connectedSenders().size(), 2);
    }

    // The media port: the whole HELLO within the deadline from the accept (a byte now and then
    // does not stretch it), and the same caps as the control port.
    void mediaHelloDeadlineAndCaps()
    {
        KwZyScreenConfig c;
        c.helloTimeoutMs = 600;
        QVERIFY(startService(c));
        const quint16 mediaPort = endpoint->port();
        auto trickle = rawFrom(QStringLiteral("127.0.0.1"), mediaPort);
        QVERIFY(trickle);
        QElapsedTimer t;
        t.start();
        // Twenty steps of 100 ms would take 2 s. The check for less than 1500 ms below therefore
        // fails if each byte were to extend the 600 ms deadline.
        for (int i = 0; i < 20 && trickle->state() == QAbstractSocket::ConnectedState; ++i) {
            trickle->write(QByteArray(1, '\0'));
            trickle->flush();
            QTest::qWait(100);
        }
        QVERIFY(closedByReceiver(*trickle, 1000));
        QVERIFY2(t.elapsed() < 1500, qPrintable(QString::number(t.elapsed())));

        // 40 connections that never finish their HELLO do not keep a real stream out.
        KwZyScreenConfig slow;
        // Ends the first service so that a second can start with the default deadline. Under the
        // 600 ms one, the idle connections would be closed by time and the count might never rest
        // at 16.
        cleanup();
        QVERIFY(startService(slow));
        std::vector<std::unique_ptr<QTcpSocket>> idle;
        for (int a = 0; a < 10; ++a)
            for (int i = 0; i < 4; ++i) {
                // The port is read again because the restarted service has a new endpoint.
                auto s = rawFrom(QStringLiteral("127.0.1.%1").arg(10 + a), endpoint->port());
                QVERIFY(s);
                s->write(QByteArray(1, '\0'));
                idle.push_back(std::move(s));
            }
        // Waits for the cap to take effect before the real stream is tried, so that stream meets a
        // media port that is already full.
        QVERIFY(testsupport::waitFor([&] {
            int open = 0;
            for (auto &s : idle) {
                s->readAll();
                open += s->state() == QAbstractSocket::ConnectedState;
            }
            return open == 16;
        }));
        Sender sender(service->controlPort());
        const QString session = sender.hello();
        QVERIFY(!session.isEmpty());
        QVERIFY(sender.call(QStringLiteral("display.start"), {{"kind", "mirror"}}).toObject().value("mediaPort").toInt() > 0);
        // 0 means no answer yet, 1 opened, 2 failed. Waiting for any value but 0 lets a refusal
        // fail at the comparison at once instead of running into the time-out.
        std::atomic<int> opened{0};
        KwMediaChannel::Options options;
        // The media channel is sealed with the key from the control connection's exchange, so
        // hello() has to succeed first.
        options.sessionKey = sender.sessionKey;
        auto media = KwMediaChannel::open(QHostAddress::LocalHost, endpoint->port(), session, options,
                                          [&](const core::OptionalError &e) { opened = e ? 2 : 1; });
        QVERIFY(testsupport::waitFor([&] { return opened.load() != 0; }));
        QCOMPARE(opened.load(), 1);
        // Checks the receiver's side too: it has taken the stream under this session, beyond the
        // client's own report that the channel opened.
        QVERIFY(endpoint->receiver().hasSession(session));
    }

    // Discovery answers at most 10 probes a second to one address; others are still answered.
    void discoveryAnswersTenProbesASecond()
    {
        KwZyScreenConfig c;
        QVERIFY(startService(c));
        const quint16 port = service->config().discoveryPort;
        const QByteArray probe = R"({"tavlo":1,"type":"probe","sender":"flood"})";
        // Sends all probes in one burst and returns how many answers came back to that socket.
        auto answers = [&](QUdpSocket &u, int probes) {
            for (int i = 0; i < probes; ++i)
                u.writeDatagram(probe, QHostAddress::LocalHost, port);
            int n = 0;
            QElapsedTimer t;
            t.start();
            // Listens for the full 500 ms instead of stopping at the expected number, so that
            // surplus answers are counted as well.
            while (t.elapsed() < 500) {
                QTest::qWait(20);
                while (u.hasPendingDatagrams()) {
                    // Takes the datagram off the queue; without this hasPendingDatagrams() would
                    // stay true and the inner loop would not end.
                    u.receiveDatagram();
                    ++n;
                }
            }
            return n;
        };
        QUdpSocket flood, other;
        // Two sockets on different loopback addresses, since the limit is kept per address and not
        // per port.
        QVERIFY(flood.bind(QHostAddress(QStringLiteral("127.0.1.30")), 0));
        QVERIFY(other.bind(QHostAddress(QStringLiteral("127.0.1.31")), 0));
        QCOMPARE(answers(flood, 50), 10);
        // Comes after the first address has used up its ten answers, which shows that the
        // allowance is not shared.
        QCOMPARE(answers(other, 3), 3);
        // Together with the two listening periods of 500 ms, about 1.6 s have passed since the
        // first burst, so the next five probes fall under a fresh allowance.
        QTest::qWait(600); // a new second
        QCOMPARE(answers(flood, 5), 5);
    }

    // A sender's names reach the receiver's record without bidirectional controls.
    void senderNamesLoseBidiControls()
    {
        QVERIFY(startService(KwZyScreenConfig{}));
        QString recorded;
        service->setEventObserver([&](const QString &method, const QJsonObject &params, const QString &) {
            if (method == QLatin1String("hello"))
                recorded = params.value("hostName").toString();
        });
        Sender s(service->controlPort());
        // Uses call() directly instead of hello(), as the name travels in the hello request itself
        // and no key exchange is needed.
        QVERIFY(!s.call(QStringLiteral("hello"), {{"protocol", kKwProtocolVersion}, {"hostName", QString::fromUtf8("\u202Elive\u202C's laptop")}})
                     .isUndefined());
        QVERIFY(testsupport::waitFor([&] { return !recorded.isEmpty(); }));
        // U+202E (right-to-left override) and U+202C (pop directional formatting) are gone, while
        // the letters, apostrophe and space are kept.
        QCOMPARE(recorded, QStringLiteral("live's laptop"));
    }

    // The receiver tool's web root bounds what one request may send.
    void webRootRequestLimits_data()
    {
        QTest::addColumn<QByteArray>("request");
        QTest::addColumn<int>("bodyBytes"); // sent after the head
        QTest::addColumn<QByteArray>("status");
        QTest::newRow("snapshot") << QByteArray("POST /cgi-bin/get_jpg.cgi HTTP/1.1\r\nContent-Length: 6\r\n\r\n")
                                  << 6 << QByteArray("200");
        // 1048576 is exactly 1024 * 1024 and the whole body is sent, so a body of this size must
        // still be accepted.
        QTest::newRow("body of 1 MiB") << QByteArray("POST /cgi-bin/get_jpg.cgi HTTP/1.1\r\nContent-Length: 1048576\r\n\r\n")
                                       << 1048576 << QByteArray("200");
        // No body follows, so the refusal must come from the declared length alone, without
        // waiting for the data.
        QTest::newRow("body of 1.5 GiB") << QByteArray("POST /cgi-bin/get_jpg.cgi HTTP/1.1\r\nContent-Length: 1610612736\r\n\r\n")
                                         << 0 << QByteArray("413");
        // Twenty nines exceed 18446744073709551615, the largest unsigned 64-bit value. The length
        // cannot be represented, and the expected answer is 400 rather than the 413 for one that
        // is merely too large.
        QTest::newRow("length past 64 bits") << QByteArray("POST /cgi-bin/get_jpg.cgi HTTP/1.1\r\nContent-Length: 99999999999999999999\r\n\r\n")
                                             << 0 << QByteArray("400");
        QTest::newRow("chunked body") << QByteArray("POST /cgi-bin/get_jpg.cgi HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n")
                                      << 0 << QByteArray("411");
        QByteArray huge = "GET /theme/theme.json HTTP/1.1\r\n";
        // Each header line is a little over 1000 bytes, so about 71 of them pass 70 * 1024 = 71680
        // bytes.
        for (int i = 0; huge.size() < 70 * 1024; ++i)
            huge += "X-Filler-" + QByteArray::number(i) + ": " + QByteArray(1000, 'a') + "\r\n";
        // The added blank line completes this head, so it is refused for its size alone.
        QTest::newRow("headers of 70 KiB") << huge + "\r\n" << 0 << QByteArray("431");
        // About 210 KiB with no blank line at the end: the answer has to come while the head is
        // still unfinished.
        QTest::newRow("endless headers") << huge + huge + huge << 0 << QByteArray("431");
        QTest::newRow("page") << QByteArray("GET /pages/support HTTP/1.1\r\nHost: x\r\n\r\n") << 0 << QByteArray("200");
        QTest::newRow("unknown") << QByteArray("GET /etc/passwd HTTP/1.1\r\n\r\n") << 0 << QByteArray("404");
    }
    void webRootRequestLimits()
    {
        QFETCH(QByteArray, request);
        QFETCH(int, bodyBytes);
        QFETCH(QByteArray, status);
        ReceiverFixture rx;
        const int index = rx.start({{"name", "Web"}});
        QVERIFY2(index >= 0, qPrintable(rx.lastError()));
        QTcpSocket s;
        s.setProxy(QNetworkProxy::NoProxy);
        s.connectToHost(QHostAddress(rx.address(index)), rx.webPort(index));
        QVERIFY(s.waitForConnected(3000));
        s.write(request);
        if (bodyBytes > 0)
            s.write(QByteArray(bodyBytes, 'b'));
        QByteArray answer;
        // Needs both a complete response head and the receiver's close, so the connection must end
        // after every answer, the 200 ones included.
        QVERIFY(testsupport::waitFor([&] {
            s.waitForReadyRead(10);
            answer += s.readAll();
            return answer.contains("\r\n\r\n") && s.state() == QAbstractSocket::UnconnectedState;
        }, 10000));
        QVERIFY2(answer.startsWith("HTTP/1.1 " + status), answer.left(200).constData());
    }

    // Idle web connections are closed after the idle time; at most 64 stay open, and the
    // control port is still reachable.
    void webRootConnectionLimits()
    {
        ReceiverFixture rx;
        // Short enough to watch the idle close, yet longer than the 1 s allowed for the count to
        // settle at 64.
        const int index = rx.start({{"name", "Web"}, {"webIdleTimeoutMs", 1500}});
        QVERIFY2(index >= 0, qPrintable(rx.lastError()));
        std::vector<std::unique_ptr<QTcpSocket>> idle;
        for (int i = 0; i < 80; ++i) {
            auto s = std::make_unique<QTcpSocket>();
            s->setProxy(QNetworkProxy::NoProxy);
            s->connectToHost(QHostAddress(rx.address(index)), rx.webPort(index));
            QVERIFY(s->waitForConnected(3000));
            // A request line without the closing blank line leaves the request unfinished, so the
            // receiver has nothing to answer and the connection just sits there.
            s->write("GET / HTTP/1.1\r\n");
            idle.push_back(std::move(s));
        }
        auto open = [&] {
            return int(std::count_if(idle.begin(), idle.end(), [](const std::unique_ptr<QTcpSocket> &s) {
                s->readAll();
                return s->state() == QAbstractSocket::ConnectedState;
            }));
        };
        // 80 connections against a cap of 64 means that 16 must be closed.
        QVERIFY2(testsupport::waitFor([&] { return open() == 64; }, 1000), qPrintable(QString::number(open())));
        // The last connection made is still open, so going over the cap does not turn newcomers
        // away.
        QCOMPARE(idle.back()->state(), QAbstractSocket::ConnectedState);
        Sender sender(rx.controlPort(index), QHostAddress(rx.address(index)));
        QVERIFY(!sender.hello().isEmpty());
        // The remaining 64 are then closed by the idle time-out, with no further action from the
        // test.
        QVERIFY2(testsupport::waitFor([&] { return open() == 0; }, 5000), qPrintable(QString::number(open())));
    }

    // The record file stops growing at its limit and says so.
    void recordFileStopsAtItsLimit()
    {
        ReceiverFixture rx;
        const int index = rx.start({{"name", "Rec"}, {"recordLimitBytes", 4096}});
        QVERIFY2(index >= 0, qPrintable(rx.lastError()));
        Sender sender(rx.controlPort(index), QHostAddress(rx.address(index)));
        QVERIFY(!sender.hello().isEmpty());
        // Notifications expect no answer, so all 100 go out without waiting; their records are
        // what fills the 4096 bytes.
        for (int i = 0; i < 100; ++i)
            sender.channel->notify(QStringLiteral("key.send"), {{"code", 100}});
        QVERIFY(!rx.waitForRecord(index, "record.full").isEmpty());
        // Sent after record.full has been seen. The checks that follow show that this key added no
        // record behind it and no second notice.
        QVERIFY(!sender.call(QStringLiteral("key.send"), {{"code", 101}}).isUndefined());
        const QList<QJsonObject> all = rx.records(index);
        QCOMPARE(all.last().value("kind").toString(), QStringLiteral("record.full"));
        QCOMPARE(rx.records(index, "record.full").size(), 1);
        QVERIFY(rx.diagnostics(index).contains("limit of 4096 bytes"));
        qint64 bytes = 0;
        // Each record is encoded again as compact JSON, plus one byte for its line end, to
        // estimate the size of the file.
        for (const QJsonObject &o : all)
            bytes += QJsonDocument(o).toJson(QJsonDocument::Compact).size() + 1;
        // The extra 512 bytes leave room for the record.full line on top of the limit.
        QVERIFY2(bytes < 4096 + 512, qPrintable(QString::number(bytes)));
    }

    // A peer that pipelines hellos and never reads the answers is held back (nothing more is
    // read from it past the unsent limit) and then dropped; a real sender is answered at once
    // all the while.
    void peerThatNeverReadsIsHeldBack()
    {
        KwZyScreenConfig c;
        c.idleTimeoutMs = 1500;
        c.keepAliveIntervalMs = 500;
        QVERIFY(startService(c));
        // A plain POSIX socket, because a QTcpSocket would read the answers into its own buffer
        // whenever events are processed. Here nothing is ever taken out of the kernel's buffer.
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        QVERIFY(fd >= 0);
        // Set before the connect, so the small receive buffer fills after few answers and the rest
        // pile up on the receiver's side.
        const int small = 4096;
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(service->controlPort());
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        QCOMPARE(::connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa), 0);
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
        QByteArray hellos;
        for (int i = 1; i <= 1000; ++i)
            hellos += helloFrame(i);
        qint64 written = 0;
        QElapsedTimer t;
        t.start();
        QElapsedTimer sinceProgress;
        sinceProgress.start();
        // Keep writing until the receiver stops taking it for a second (or 64 MiB went in).
        while (written < 64LL * 1024 * 1024 && sinceProgress.elapsed() < 1000 && t.elapsed() < 20000) {
            // Continues at the offset where the last partial send stopped and wraps round at the
            // end of the block, so the receiver sees one unbroken run of whole frames.
            // MSG_NOSIGNAL turns a write to a closed connection into an error return instead of a
            // SIGPIPE that would end the test.
            const ssize_t n = ::send(fd, hellos.constData() + (written % hellos.size()),
                                     size_t(hellos.size() - written % hellos.size()), MSG_NOSIGNAL);
            if (n > 0) {
                written += n;
                sinceProgress.restart();
            } else {
                // The send would block or the connection is gone. sinceProgress is not restarted
                // here, so one second of this ends the loop.
                QTest::qWait(20);
            }
        }
        // Half of the loop's own 64 MiB cap: a receiver that kept on reading would get past this
        // mark.
        QVERIFY2(written < 32LL * 1024 * 1024, qPrintable(QString::number(written)));

        Sender real(service->controlPort());
        qint64 took = 0;
        QVERIFY(!real.hello(&took).isEmpty());
        // The time covers only the hello round trip, measured while the stalled connection's
        // descriptor is still open on this side.
        QVERIFY2(took < 1000, qPrintable(QString::number(took)));
        // The descriptor is closed only after this, so the drop is the receiver's doing. Reasons
        // stay in the list, so one recorded during the write loop is found too.
        QVERIFY(testsupport::waitFor([&] { return closed().contains(QStringLiteral("peer does not read")); }, 5000));
        ::close(fd);
        QVERIFY(!real.call(QStringLiteral("key.send"), {{"code", 100}}).isUndefined());
    }
};

TAVLO_TEST_MAIN(TestReceiverLimits)
#include "tst_receiver_limits.moc"
