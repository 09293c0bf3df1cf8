/*
 * Checks the test helpers themselves: the private home directory, the path of built programs and,
 * above all, HttpFixture, the small HTTP server other tests rely on. Most tests register an answer
 * for a path, send a request with Qt's own network client and compare both the reply and what the
 * fixture recorded. fetch() bridges the asynchronous client and these straight-line tests by
 * running the event loop until the reply is finished. Where the split of bytes into packets
 * matters, a raw socket takes the client's place.
 */
#include "TestSupport.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QStandardPaths>
#include <QTcpSocket>
#include <QtTest>

using testsupport::HttpFixture;
using testsupport::waitFor;

namespace {

// A plain copy of a reply's outcome, so tests can compare values after the QNetworkReply itself
// has been released.
struct Reply
{
    // Stays 0 when no HTTP status line was received.
    int status = 0;
    QByteArray body;
    QByteArray contentType;
    QNetworkReply::NetworkError error = QNetworkReply::NoError;
    QHash<QByteArray, QByteArray> headers;
};

// Waits for the reply, copies it and schedules its deletion, so the caller must not use the
// pointer afterwards. Pass in a reply straight from the request call: one that had already
// finished would never set the flag, and the wait would run to its limit.
Reply fetch(QNetworkAccessManager &nam, QNetworkReply *reply, int timeoutMs = 5000)
{
    Reply r;
    bool done = false;
    QObject::connect(reply, &QNetworkReply::finished, [&] { done = true; });
    if (!waitFor([&] { return done; }, timeoutMs)) {
        // Aborting ends the transfer and would by itself leave a cancelled error; the next line
        // records it as a time-out instead.
        reply->abort();
        r.error = QNetworkReply::TimeoutError;
    } else {
        r.error = reply->error();
    }
    r.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    // An aborted reply is closed, and reading from a closed device only produces a warning, so the
    // body then stays empty.
    if (reply->isOpen())
        r.body = reply->readAll();
    r.contentType = reply->header(QNetworkRequest::ContentTypeHeader).toByteArray();
    // Names are lowercased here because a QHash lookup is exact; tests then ask for "x-reason"
    // however the server spelled it.
    for (const auto &pair : reply->rawHeaderPairs())
        r.headers.insert(pair.first.toLower(), pair.second);
    reply->deleteLater();
    return r;
}

} // namespace

class TestHttpFixture : public QObject
{
    Q_OBJECT

private slots:
    void privateEnvironment();
    void cannedJsonAnswer();
    void unknownPathAnswers404();
    void recordsMethodPathQueryHeadersAndBody();
    void handlerComputesTheAnswer();
    void customStatusAndHeaders();
    void delayedAnswer();
    void clearRequests();
    void listensOnLoopbackOnly();
    void builtProgramPath();
    void requestArrivingInPiecesIsHandledOnce_data();
    void requestArrivingInPiecesIsHandledOnce();
    void largeBodyRecordedWhole();

private:
    // Shared by the tests that go through fetch(); the raw socket tests do not use it.
    QNetworkAccessManager m_nam;
};

// The test process must see a throwaway home directory. This checks the environment variables as
// well as the paths Qt derives from them, so that code under test using either one stays out of
// the real user's files.
void TestHttpFixture::privateEnvironment()
{
    const QString home = testsupport::homeDir();
    QVERIFY(home.contains(QStringLiteral("tavlo-test-")));
    QCOMPARE(QDir::homePath(), home);
    QCOMPARE(qEnvironmentVariable("XDG_CONFIG_HOME"), home + QStringLiteral("/.config"));
    QCOMPARE(qEnvironmentVariable("XDG_CACHE_HOME"), home + QStringLiteral("/.cache"));
    QCOMPARE(qEnvironmentVariable("XDG_DATA_HOME"), home + QStringLiteral("/.local/share"));
    QCOMPARE(QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation),
             home + QStringLiteral("/.config"));
    QCOMPARE(QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation),
             home + QStringLiteral("/.cache"));
    QCOMPARE(QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation),
             home + QStringLiteral("/Documents"));
    QCOMPARE(QStandardPaths::writableLocation(QStandardPaths::DownloadLocation),
             home + QStringLiteral("/Downloads"));
    QVERIFY(QFileInfo(home + QStringLiteral("/Documents")).isDir());
    // Masks out the read bits for group and others and expects none of them to be set: a mode of
    // 0700 passes, 0750 fails.
    QCOMPARE(QFileInfo(home).permissions() & (QFile::ReadOther | QFile::ReadGroup),
             QFileDevice::Permissions());
}

void TestHttpFixture::cannedJsonAnswer()
{
    HttpFixture http;
    http.setJson(QStringLiteral("/api/v1/info"), R"({"ok":true})");
    // The answer is registered without a query but requested with one, so matching goes by the
    // path alone.
    const Reply r = fetch(m_nam, m_nam.get(QNetworkRequest(http.url(QStringLiteral("/api/v1/info?x=1")))));
    QCOMPARE(r.error, QNetworkReply::NoError);
    QCOMPARE(r.status, 200);
    QCOMPARE(r.body, QByteArray(R"({"ok":true})"));
    QCOMPARE(r.contentType, QByteArray("application/json"));
    QCOMPARE(http.requests().size(), 1);
}

// A path without an answer gets a 404, which Qt reports as ContentNotFoundError. The request is
// recorded all the same, so a test can see that a wrong address was called.
void TestHttpFixture::unknownPathAnswers404()
{
    HttpFixture http;
    http.setJson(QStringLiteral("/known"), "{}");
    const Reply r = fetch(m_nam, m_nam.get(QNetworkRequest(http.url(QStringLiteral("/unknown")))));
    QCOMPARE(r.status, 404);
    QCOMPARE(r.error, QNetworkReply::ContentNotFoundError);
    QCOMPARE(http.requests(QStringLiteral("/unknown")).size(), 1);
}

void TestHttpFixture::recordsMethodPathQueryHeadersAndBody()
{
    HttpFixture http;
    http.setJson(QStringLiteral("/post"), "{}");
    QNetworkRequest request(http.url(QStringLiteral("/post?a=1&b=two%20words")));
    request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArray("application/json"));
    request.setRawHeader("X-Custom-Header", "Value");
    const Reply r = fetch(m_nam, m_nam.post(request, QByteArray(R"({"k":"v"})")));
    QCOMPARE(r.status, 200);
    const QList<HttpFixture::Request> recorded = http.requests(QStringLiteral("/post"));
    QCOMPARE(recorded.size(), 1);
    const HttpFixture::Request &req = recorded.first();
    QCOMPARE(req.method, QByteArray("POST"));
    QCOMPARE(req.path, QStringLiteral("/post"));
    // The query is recorded as sent, with %20 still encoded.
    QCOMPARE(req.query, QStringLiteral("a=1&b=two%20words"));
    QCOMPARE(req.headers.value("x-custom-header"), QByteArray("Value"));
    QCOMPARE(req.headers.value("content-type"), QByteArray("application/json"));
    // The Host header carries the port too, as the fixture does not listen on the default one.
    QCOMPARE(req.headers.value("host"), http.hostAndPort().toLatin1());
    QCOMPARE(req.body, QByteArray(R"({"k":"v"})"));

    // The replies are ignored here because only the records matter. Each fetch() waits for its
    // reply, so the order of the recorded requests is fixed: POST, PUT, DELETE.
    fetch(m_nam, m_nam.put(QNetworkRequest(http.url(QStringLiteral("/post"))), QByteArray("x")));
    fetch(m_nam, m_nam.deleteResource(QNetworkRequest(http.url(QStringLiteral("/post")))));
    const QList<HttpFixture::Request> all = http.requests();
    QCOMPARE(all.size(), 3);
    QCOMPARE(all[1].method, QByteArray("PUT"));
    QCOMPARE(all[2].method, QByteArray("DELETE"));
}

void TestHttpFixture::handlerComputesTheAnswer()
{
    HttpFixture http;
    int calls = 0;
    // The handler runs once per request while fetch() is spinning the event loop, so it may safely
    // count in a local variable of this test.
    http.setHandler(QStringLiteral("/echo"), [&](const HttpFixture::Request &req) {
        ++calls;
        HttpFixture::Answer a;
        a.contentType = "text/plain";
        // Joins parts from three places in the request, here into "POST q=1 hello", so a missing
        // one would show in the reply.
        a.body = req.method + ' ' + req.query.toUtf8() + ' ' + req.body;
        return a;
    });
    QNetworkRequest request(http.url(QStringLiteral("/echo?q=1")));
    request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArray("text/plain"));
    Reply r = fetch(m_nam, m_nam.post(request, QByteArray("hello")));
    QCOMPARE(r.body, QByteArray("POST q=1 hello"));
    QCOMPARE(calls, 1);
    // setJson replaces the handler.
    http.setJson(QStringLiteral("/echo"), "[]");
    r = fetch(m_nam, m_nam.get(QNetworkRequest(http.url(QStringLiteral("/echo")))));
    QCOMPARE(r.body, QByteArray("[]"));
    // The count has not moved, so the old handler was really dropped and not merely overruled.
    QCOMPARE(calls, 1);
}

void TestHttpFixture::customStatusAndHeaders()
{
    HttpFixture http;
    HttpFixture::Answer a;
    a.status = 503;
    a.contentType = "text/html";
    a.body = "<b>busy</b>";
    a.headers = {{"X-Reason", "maintenance"}, {"Retry-After", "5"}};
    http.setAnswer(QStringLiteral("/busy"), a);
    const Reply r = fetch(m_nam, m_nam.get(QNetworkRequest(http.url(QStringLiteral("/busy")))));
    QCOMPARE(r.status, 503);
    QCOMPARE(r.body, QByteArray("<b>busy</b>"));
    QCOMPARE(r.contentType, QByteArray("text/html"));
    QCOMPARE(r.headers.value("x-reason"), QByteArray("maintenance"));
    QCOMPARE(r.headers.value("retry-after"), QByteArray("5"));

    HttpFixture::Answer empty;
    empty.status = 204;
    // A 204 reply has no content, so the content type is cleared along with the empty body.
    empty.contentType.clear();
    http.setAnswer(QStringLiteral("/empty"), empty);
    const Reply e = fetch(m_nam, m_nam.get(QNetworkRequest(http.url(QStringLiteral("/empty")))));
    QCOMPARE(e.status, 204);
    QVERIFY(e.body.isEmpty());
}

void TestHttpFixture::delayedAnswer()
{
    HttpFixture http;
    HttpFixture::Answer a;
    a.body = "{\"late\":1}";
    a.delayMs = 300;
    http.setAnswer(QStringLiteral("/slow"), a);
    QElapsedTimer t;
    t.start();
    const Reply r = fetch(m_nam, m_nam.get(QNetworkRequest(http.url(QStringLiteral("/slow")))));
    QCOMPARE(r.status, 200);
    QCOMPARE(r.body, QByteArray("{\"late\":1}"));
    // Allows 20 ms less than the 300 ms delay, so a timer firing slightly early does not fail the
    // test.
    QVERIFY2(t.elapsed() >= 280, QByteArray::number(t.elapsed()).constData());

    // A client that gives up before the answer: the fixture survives it.
    QNetworkRequest request(http.url(QStringLiteral("/slow")));
    // The client gives up after 50 ms while the answer is due only after 300 ms.
    request.setTransferTimeout(50);
    const Reply timedOut = fetch(m_nam, m_nam.get(request));
    QVERIFY(timedOut.error != QNetworkReply::NoError);
    // Long enough for the abandoned answer to come due while its client is gone. Only then does
    // the next request show whether the fixture still works.
    QTest::qWait(400);
    const Reply again = fetch(m_nam, m_nam.get(QNetworkRequest(http.url(QStringLiteral("/slow")))));
    QCOMPARE(again.status, 200);
}

void TestHttpFixture::clearRequests()
{
    HttpFixture http;
    // No answer is registered for this path, but the resulting 404 is recorded and gives
    // clearRequests() something to remove.
    fetch(m_nam, m_nam.get(QNetworkRequest(http.url(QStringLiteral("/a")))));
    QCOMPARE(http.requests().size(), 1);
    http.clearRequests();
    QVERIFY(http.requests().isEmpty());
}

void TestHttpFixture::listensOnLoopbackOnly()
{
    HttpFixture http;
    QVERIFY(http.port() != 0);
    QCOMPARE(http.url().toString(), QStringLiteral("http://127.0.0.1:%1/").arg(http.port()));
    QCOMPARE(http.url(QStringLiteral("/x?y=1")).toString(),
             QStringLiteral("http://127.0.0.1:%1/x?y=1").arg(http.port()));
    QCOMPARE(http.hostAndPort(), QStringLiteral("127.0.0.1:%1").arg(http.port()));
    // 127.0.0.2 is loopback too but not the bound address.
    QTcpSocket other;
    other.connectToHost(QHostAddress(QStringLiteral("127.0.0.2")), http.port());
    // False means refused or not connected within a second; a server bound to every address would
    // have accepted.
    QVERIFY(!other.waitForConnected(1000));
    // Created while the first fixture is still listening, so the two must end up on different
    // ports and can be used side by side.
    HttpFixture second;
    QVERIFY(second.port() != http.port());
}

void TestHttpFixture::builtProgramPath()
{
    const QString dir = qEnvironmentVariable("TAVLO_BIN_DIR");
    // The variable decides where programs are looked up: its directory when set, otherwise the one
    // holding the test itself. Only the branch that fits the current environment is checked.
    if (dir.isEmpty())
        QCOMPARE(testsupport::builtProgram(QStringLiteral("x")),
                 QCoreApplication::applicationDirPath() + QStringLiteral("/x"));
    else
        QCOMPARE(testsupport::builtProgram(QStringLiteral("tavlo-receiver")),
                 dir + QStringLiteral("/tavlo-receiver"));
}

TAVLO_TEST_MAIN(TestHttpFixture)
// A client may send a request in several writes (headers first, the body later, or a few
// bytes at a time) and several requests on one connection; each request is handled and
// recorded exactly once, with its headers and body whole.
void TestHttpFixture::requestArrivingInPiecesIsHandledOnce_data()
{
    // Zero and negative values are markers, not sizes: 0 sends everything in one write, -1 splits
    // at the end of the headers, and a positive number is the size of each piece.
    QTest::addColumn<int>("chunk");
    QTest::newRow("whole") << 0;
    QTest::newRow("headers then body") << -1;
    QTest::newRow("7 bytes at a time") << 7;
}

void TestHttpFixture::requestArrivingInPiecesIsHandledOnce()
{
    QFETCH(int, chunk);
    HttpFixture http;
    http.setJson(QStringLiteral("/p"), "{\"ok\":true}");
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, http.port());
    QVERIFY(socket.waitForConnected(3000));
    const QByteArray body = "field=value&other=2";
    // The length is computed from the body, here 19 bytes. It is the only thing that tells the
    // fixture where the first request ends and the next begins.
    const QByteArray head = "POST /p?x=1 HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/plain\r\n"
                            "Content-Length: " + QByteArray::number(body.size()) + "\r\n\r\n";
    const QByteArray one = head + body;
    const QByteArray both = one + one; // two requests on one connection
    // Flushing and then running the event loop gives the fixture a chance to read each piece by
    // itself; without the pause, several writes could arrive as one.
    auto send = [&](const QByteArray &bytes) {
        socket.write(bytes);
        socket.flush();
        QTest::qWait(20);
    };
    if (chunk == 0) {
        send(both);
    } else if (chunk < 0) {
        send(head);
        // This write finishes the first request and starts the second, so the fixture has to keep
        // the surplus bytes for the next one.
        send(body + head);
        send(body);
    } else {
        // Pieces of 7 bytes cut through header lines and the blank line between headers and body.
        // The last piece may be shorter, as mid() stops at the end.
        for (qsizetype i = 0; i < both.size(); i += chunk)
            send(both.mid(i, chunk));
    }
    QByteArray answers;
    // Answers can arrive in parts, so they are collected and the count is made over everything
    // received so far.
    QVERIFY(waitFor([&] {
        answers += socket.readAll();
        return answers.count("HTTP/1.1 200") >= 2;
    }));
    // Leaves time for a request handled twice to show up as an extra record before the records are
    // counted.
    QTest::qWait(50);
    const auto recorded = http.requests();
    QCOMPARE(recorded.size(), 2);
    for (const auto &r : recorded) {
        QCOMPARE(r.body, body);
        QCOMPARE(r.headers.value("content-type"), QByteArray("text/plain"));
        QCOMPARE(r.query, QStringLiteral("x=1"));
    }
}

void TestHttpFixture::largeBodyRecordedWhole()
{
    HttpFixture http;
    http.setJson(QStringLiteral("/upload"), "{}");
    // Allocates 3 MiB without clearing it, since the loop below writes each byte. A body this
    // large cannot be expected to arrive in a single read.
    QByteArray big(3 * 1024 * 1024, Qt::Uninitialized);
    // Repeats the alphabet, so a lost, repeated or swapped piece generally changes the content and
    // not just the length.
    for (qsizetype i = 0; i < big.size(); ++i)
        big[i] = char('a' + i % 26);
    QNetworkRequest request(http.url(QStringLiteral("/upload")));
    request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArray("application/octet-stream"));
    const Reply r = fetch(m_nam, m_nam.post(request, big), 15000);
    QCOMPARE(r.status, 200);
    const auto recorded = http.requests();
    QCOMPARE(recorded.size(), 1);
    // The sizes are compared first, so a truncated body is reported with both numbers before the
    // plain yes-or-no check of the content.
    QCOMPARE(recorded.first().body.size(), big.size());
    QVERIFY(recorded.first().body == big);
}

#include "tst_httpfixture.moc"
