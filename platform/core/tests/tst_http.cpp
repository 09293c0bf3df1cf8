/*
 * Drives core::Http end to end against servers on the loopback address and checks what the caller
 * gets back. A typical test sets up a fixture, sends a request whose callback fills a Result, then
 * spins the event loop through wait() until the response is there. The fixture answers on the
 * test's own thread, so blocking that thread would also stop the server; this is why blocking
 * sendSync calls run on a worker. TricklingServer covers the timing cases, where the pace of
 * single bytes matters, and slots ending in _data supply the rows for the slot they are named
 * after.
 */
#include "TestSupport.h"
#include "core/Http.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonObject>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <QThread>
#include <QtTest>

#include <atomic>
#include <optional>
#include <thread>

using core::Http;
using core::HttpRequest;
using core::HttpResponse;
using testsupport::HttpFixture;

namespace {

// Collects one result and where it was delivered.
struct Result
{
    // Empty until a callback has run, which is the state wait() polls for. Read the other fields
    // only after that.
    std::optional<HttpResponse> response;
    QJsonDocument doc;
    bool onGuiThread = false;

    // The returned callback holds a plain pointer to this Result, so the object must stay alive
    // and in place until the response has been delivered.
    Http::Completion completion()
    {
        return [this](const HttpResponse &r) {
            // Records whether the delivery happened on the application's thread, since that is
            // part of what Http promises its callers.
            onGuiThread = QThread::currentThread() == qApp->thread();
            response = r;
        };
    }
    Http::JsonCompletion jsonCompletion()
    {
        return [this](const QJsonDocument &d, const HttpResponse &r) {
            onGuiThread = QThread::currentThread() == qApp->thread();
            doc = d;
            // Set last, so once the response is present the document and the thread flag are
            // filled in too.
            response = r;
        };
    }
    // Returns false when no response came in time. The default of 10 s is longer than the request
    // limits set in these tests, so a request that times out still shows up as a result with an
    // error code.
    bool wait(int timeoutMs = 10000)
    {
        return testsupport::waitFor([this] { return response.has_value(); }, timeoutMs);
    }
    // Gives 0 both for success and for a response that has not arrived, so a zero means success
    // only after wait() has returned true.
    qint64 code() const { return response && response->error ? response->error->code : 0; }
    QString errorText() const
    {
        return response && response->error ? response->error->toString() : QString();
    }
};

// Builds a complete fixture answer in one expression. Fields not listed here, such as delayMs,
// keep the fixture's defaults, and tests that need them change the returned object.
HttpFixture::Answer answer(int status, const QByteArray &body,
                           const QByteArray &contentType = "application/json",
                           QList<QPair<QByteArray, QByteArray>> headers = {})
{
    HttpFixture::Answer a;
    a.status = status;
    a.body = body;
    a.contentType = contentType;
    a.headers = std::move(headers);
    return a;
}

// Answers every request at once with a 200 header, then sends its body one byte every
// `stepMs` (bytes keep moving), or stops after the header when `bytes` is zero.
class TricklingServer : public QTcpServer
{
public:
    TricklingServer(int bytes, int stepMs) : m_bytes(bytes), m_stepMs(stepMs)
    {
        // Port 0 lets the system pick a free port, which url() reads back afterwards.
        listen(QHostAddress::LocalHost, 0);
        connect(this, &QTcpServer::newConnection, this, [this] {
            // One signal may stand for several waiting connections, so the queue is emptied each
            // time.
            while (QTcpSocket *socket = nextPendingConnection()) {
                connect(socket, &QTcpSocket::readyRead, socket, [this, socket] {
                    // The request is drained but not parsed: whatever arrives first triggers the
                    // answer.
                    socket->readAll();
                    // A request can arrive in several reads. The property on the socket makes sure
                    // that only the first one sends a header and starts a timer.
                    if (socket->property("answered").toBool())
                        return;
                    socket->setProperty("answered", true);
                    // The promised length is at least 1. With zero bytes to send, a length of 0
                    // would complete the response at once, whereas 1 leaves the client waiting for
                    // a byte.
                    socket->write("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: "
                                  + QByteArray::number(qMax(m_bytes, 1)) + "\r\n\r\n");
                    if (m_bytes == 0)
                        return; // stalls: the promised byte never comes
                    // The timer is a child of the socket, so it goes away with the connection and
                    // cannot write to a deleted one.
                    auto *timer = new QTimer(socket);
                    // The counter has to outlive this handler, so the timeout lambda shares
                    // ownership of it.
                    auto sent = std::make_shared<int>(0);
                    connect(timer, &QTimer::timeout, socket, [this, socket, timer, sent] {
                        socket->write("x");
                        // Counts the byte just written. With 12 bytes the timer stops after the
                        // twelfth tick, exactly when the promised length has been reached.
                        if (++*sent == m_bytes)
                            timer->stop();
                    });
                    timer->start(m_stepMs);
                });
            }
        });
    }
    QUrl url() const { return QUrl(QStringLiteral("http://127.0.0.1:%1/").arg(serverPort())); }

private:
    int m_bytes;
    int m_stepMs;
};

// Finds a port that refuses connections by letting the system assign one and then releasing it. It
// stays refused only as long as nothing else binds it, so use it straight away.
quint16 closedPort()
{
    QTcpServer server;
    server.listen(QHostAddress::LocalHost, 0);
    // Must be read before close(), because a server that is not listening reports port 0.
    const quint16 port = server.serverPort();
    server.close();
    return port;
}

} // namespace

class TestHttp : public QObject
{
    Q_OBJECT

private slots:
    // The basic path of a JSON request: asynchronous delivery on the application's thread, the
    // parsed document, the response details and what the server saw.
    void getJsonDeliversOnTheMainQueue()
    {
        HttpFixture fixture;
        fixture.setJson(QStringLiteral("/info"), R"({"name":"receiver","n":3})");
        Result result;
        Http::getJSON(fixture.url(QStringLiteral("/info?x=1")), result.jsonCompletion());
        QVERIFY(!result.response); // never synchronously
        QVERIFY(result.wait());
        QVERIFY(result.onGuiThread);
        QVERIFY2(!result.response->error, qPrintable(result.errorText()));
        QCOMPARE(result.response->status, 200);
        QCOMPARE(result.doc.object().value(QStringLiteral("name")).toString(),
                 QStringLiteral("receiver"));
        // The odd spelling checks that header lookup ignores case.
        QCOMPARE(result.response->header("content-TYPE"), QByteArray("application/json"));
        QCOMPARE(result.response->finalUrl, fixture.url(QStringLiteral("/info?x=1")));

        // The fixture files requests under the path alone; the query x=1 is kept in a field of its
        // own.
        const auto requests = fixture.requests(QStringLiteral("/info"));
        QCOMPARE(requests.size(), 1);
        QCOMPARE(requests[0].method, QByteArray("GET"));
        QCOMPARE(requests[0].query, QStringLiteral("x=1"));
        // The test sets no headers itself, so this Accept value has to come from getJSON.
        QVERIFY(requests[0].headers.value("accept").contains("application/json"));
    }

    void postJsonSendsTheBody()
    {
        HttpFixture fixture;
        // The received bytes are pasted unquoted into the reply, giving {"received":{...}}. The
        // reply therefore parses only if the client sent valid JSON.
        fixture.setHandler(QStringLiteral("/echo"), [](const HttpFixture::Request &r) {
            return answer(201, R"({"received":)" + r.body + "}");
        });
        const QJsonDocument body(QJsonObject{{QStringLiteral("token"), QStringLiteral("t")},
                                             {QStringLiteral("list"), QJsonArray{1, 2}}});
        Result result;
        Http::postJSON(fixture.url(QStringLiteral("/echo")), body, result.jsonCompletion());
        QVERIFY(result.wait());
        QVERIFY(!result.response->error);
        QCOMPARE(result.response->status, 201);
        QCOMPARE(result.doc.object().value(QStringLiteral("received")).toObject(), body.object());

        const auto requests = fixture.requests(QStringLiteral("/echo"));
        QCOMPARE(requests.size(), 1);
        QCOMPARE(requests[0].method, QByteArray("POST"));
        QCOMPARE(requests[0].headers.value("content-type"), QByteArray("application/json"));
        // Compares parsed documents rather than bytes, so key order and white space in the sent
        // text do not matter.
        QCOMPARE(QJsonDocument::fromJson(requests[0].body), body);
    }

    // The body decides whether a reply counts as JSON, not the declared content type. An empty
    // body is accepted as success, while a body that is present but cannot be parsed gives
    // kHttpErrorNotJSON.
    void jsonReplies_data()
    {
        QTest::addColumn<QByteArray>("contentType");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<qint64>("code");
        QTest::addColumn<bool>("isObject");
        QTest::newRow("declared as html") << QByteArray("text/html") << QByteArray(R"({"a":1})") << qint64(0) << true;
        // A top-level array is valid JSON too, but it makes isObject() false, so the expected code
        // of 0 is what marks this row as a success.
        QTest::newRow("declared as text") << QByteArray("text/plain") << QByteArray(R"([1,2])") << qint64(0) << false;
        QTest::newRow("not json") << QByteArray("text/html") << QByteArray("<html></html>") << qint64(core::kHttpErrorNotJSON) << false;
        QTest::newRow("empty") << QByteArray("application/json") << QByteArray() << qint64(0) << false;
    }

    void jsonReplies()
    {
        QFETCH(QByteArray, contentType);
        QFETCH(QByteArray, body);
        QFETCH(qint64, code);
        QFETCH(bool, isObject);
        HttpFixture fixture;
        fixture.setAnswer(QStringLiteral("/j"), answer(200, body, contentType));
        Result result;
        Http::getJSON(fixture.url(QStringLiteral("/j")), result.jsonCompletion());
        QVERIFY(result.wait());
        QCOMPARE(result.code(), code);
        QCOMPARE(result.doc.isObject(), isObject);
        // The empty row is left out because it succeeds without any content to parse into a
        // document.
        if (code == 0 && !body.isEmpty())
            QVERIFY(!result.doc.isNull());
        if (code != 0) {
            QCOMPARE(result.response->error->domain, core::HttpErrorDomain);
            // The raw body travels in the error, so a caller can still see what the server sent
            // instead of JSON.
            QCOMPARE(result.response->error->userInfo.value(QStringLiteral("body")).toByteArray(), body);
        }
    }

    void statusErrorsKeepStatusAndBody_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::newRow("not found") << 404 << QByteArray("not here");
        QTest::newRow("server error json") << 500 << QByteArray(R"({"error":{"errorCode":7}})");
        QTest::newRow("unauthorized empty") << 401 << QByteArray();
        // A 304 is reported as a status error as well, so the error range is not limited to 4xx
        // and 5xx.
        QTest::newRow("not modified") << 304 << QByteArray();
    }

    // Fetches the same answer twice, once plainly and once as JSON, and expects the same status
    // error from both.
    void statusErrorsKeepStatusAndBody()
    {
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        HttpFixture fixture;
        fixture.setAnswer(QStringLiteral("/s"), answer(status, body, "text/plain"));
        Result result;
        Http::get(fixture.url(QStringLiteral("/s")), result.completion());
        QVERIFY(result.wait());
        QCOMPARE(result.code(), qint64(core::kHttpErrorStatus));
        QCOMPARE(result.response->status, status);
        QCOMPARE(result.response->body, body);
        // The status and body are available both on the response and in the error's userInfo, so
        // code that is handed only the error loses nothing.
        QCOMPARE(result.response->error->userInfo.value(QStringLiteral("status")).toInt(), status);
        QCOMPARE(result.response->error->userInfo.value(QStringLiteral("body")).toByteArray(), body);
        QVERIFY(result.onGuiThread);

        // The JSON variant reports the status too, with the body parsed when it is JSON.
        Result json;
        Http::getJSON(fixture.url(QStringLiteral("/s")), json.jsonCompletion());
        QVERIFY(json.wait());
        // The status takes precedence over parsing: "not here" is no JSON, yet the code is
        // kHttpErrorStatus and not kHttpErrorNotJSON.
        QCOMPARE(json.code(), qint64(core::kHttpErrorStatus));
        // Of the rows, only the 500 answer has a body starting with a brace, so it is the one
        // expected to yield an object.
        QCOMPARE(json.doc.isObject(), body.startsWith('{'));
    }

    void timeout()
    {
        HttpFixture fixture;
        HttpFixture::Answer slow = answer(200, "{}");
        // Far beyond both the 300 ms limit and the 3000 ms bound below, so a result within that
        // bound cannot have come from the answer itself.
        slow.delayMs = 4000;
        fixture.setAnswer(QStringLiteral("/slow"), slow);
        Result result;
        QElapsedTimer elapsed;
        elapsed.start();
        Http::get(fixture.url(QStringLiteral("/slow")), result.completion(), 300);
        QVERIFY(result.wait());
        QCOMPARE(result.code(), qint64(core::kHttpErrorTimeout));
        QVERIFY(elapsed.elapsed() < 3000);
        QVERIFY(result.onGuiThread);

        // Zero means the default time-out, not an instant one.
        HttpFixture::Answer late = answer(200, "{}");
        // A limit of zero taken literally would expire before this answer is sent, so success here
        // shows that zero is treated differently.
        late.delayMs = 200;
        fixture.setAnswer(QStringLiteral("/late"), late);
        Result unlimited;
        Http::get(fixture.url(QStringLiteral("/late")), unlimited.completion(), 0);
        QVERIFY(unlimited.wait());
        QCOMPARE(unlimited.code(), qint64(0));
    }

    // An idle limit ends a transfer only when no bytes move for that long: an answer that
    // keeps coming for longer than the limit arrives whole, one that stalls is cut off.
    void idleTimeout_data()
    {
        QTest::addColumn<bool>("idle");
        QTest::addColumn<int>("bytes");
        QTest::addColumn<qint64>("code");
        // With a step of 100 ms and a limit of 500 ms, the gaps stay well below the limit although
        // the whole transfer takes about 1200 ms. The same 12 bytes therefore pass under an idle
        // limit and fail in the next row, where the limit covers the whole transfer.
        QTest::newRow("moving, idle limit") << true << 12 << qint64(0);
        QTest::newRow("moving, whole-transfer limit") << false << 12 << qint64(core::kHttpErrorTimeout);
        // The header arrives but no body byte follows, so the idle limit runs out.
        QTest::newRow("stalled, idle limit") << true << 0 << qint64(core::kHttpErrorTimeout);
    }
    void idleTimeout()
    {
        QFETCH(bool, idle);
        QFETCH(int, bytes);
        QFETCH(qint64, code);
        TricklingServer server(bytes, 100); // 12 bytes take 1.2 s
        HttpRequest request;
        request.url = server.url();
        request.timeoutMs = 500;
        request.idleTimeout = idle;
        Result result;
        Http::send(request, result.completion());
        QVERIFY(result.wait());
        QCOMPARE(result.code(), code);
        // Success must bring the whole body. For the stalled row the error text must also say that
        // no data moved, which tells an idle limit apart from a whole-transfer one.
        if (code == 0)
            QCOMPARE(result.response->body, QByteArray(bytes, 'x'));
        else if (idle)
            QVERIFY(result.errorText().contains(QStringLiteral("no data moved")));
    }

    void connectionRefused()
    {
        Result result;
        QUrl url(QStringLiteral("http://127.0.0.1/"));
        url.setPort(closedPort());
        Http::get(url, result.completion(), 5000);
        QVERIFY(result.wait());
        QCOMPARE(result.code(), qint64(core::kHttpErrorNetwork));
        // No HTTP answer was received, so there is no status to report and it stays 0.
        QCOMPARE(result.response->status, 0);
    }

    void onlyHttpIsFetched_data()
    {
        QTest::addColumn<QString>("url");
        QTest::addColumn<bool>("fetchable");
        // Nothing has to listen on port 1: rows marked fetchable only go through isFetchable() and
        // send no request.
        QTest::newRow("http") << "http://127.0.0.1:1/" << true;
        // The scheme is accepted in any case; QUrl lowercases it while parsing.
        QTest::newRow("https") << "HTTPS://example.test/x" << true;
        QTest::newRow("file") << "file:///etc/passwd" << false;
        QTest::newRow("data") << "data:application/json,{}" << false;
        QTest::newRow("qrc") << "qrc:/index.html" << false;
        QTest::newRow("ftp") << "ftp://127.0.0.1/x" << false;
        // The scheme is right but the host is empty, so the scheme alone is not enough to pass.
        QTest::newRow("no host") << "http:///path" << false;
        QTest::newRow("relative") << "/api/info" << false;
        QTest::newRow("empty") << "" << false;
    }

    void onlyHttpIsFetched()
    {
        QFETCH(QString, url);
        QFETCH(bool, fetchable);
        QCOMPARE(Http::isFetchable(QUrl(url)), fetchable);
        if (fetchable)
            return;
        Result result;
        Http::get(QUrl(url), result.completion());
        QVERIFY(!result.response); // still delivered later, on the main queue
        QVERIFY(result.wait());
        QVERIFY(result.onGuiThread);
        QCOMPARE(result.code(), qint64(core::kHttpErrorUnsupportedURL));

        // This runs on the GUI thread, where sendSync answers a fetchable address with
        // kHttpErrorWrongThread. Getting the URL error instead shows which check comes first.
        HttpRequest request;
        request.url = QUrl(url);
        const HttpResponse sync = Http::sendSync(request); // refused before any thread check
        QCOMPARE(sync.error->code, qint64(core::kHttpErrorUnsupportedURL));
    }

    // A redirect target has to meet the same scheme rule as a first address. The final path is
    // left empty in the failing rows, since it is compared only on success.
    void redirects_data()
    {
        QTest::addColumn<QByteArray>("location");
        QTest::addColumn<qint64>("code");
        QTest::addColumn<QString>("finalPath");
        // A relative Location is resolved against the address that sent it, so this ends at
        // /target on the fixture.
        QTest::newRow("same server") << QByteArray("/target") << qint64(0) << "/target";
        QTest::newRow("to file") << QByteArray("file:///etc/passwd") << qint64(core::kHttpErrorUnsupportedURL) << "";
        QTest::newRow("to data") << QByteArray("data:text/plain,secret") << qint64(core::kHttpErrorUnsupportedURL) << "";
        QTest::newRow("to ftp") << QByteArray("ftp://127.0.0.1/x") << qint64(core::kHttpErrorUnsupportedURL) << "";
    }

    // The start address is a valid http one, so an unsupported-URL error can only come from the
    // redirect target.
    void redirects()
    {
        QFETCH(QByteArray, location);
        QFETCH(qint64, code);
        QFETCH(QString, finalPath);
        HttpFixture fixture;
        fixture.setAnswer(QStringLiteral("/start"),
                          answer(302, "", "text/plain", {{"Location", location}}));
        fixture.setJson(QStringLiteral("/target"), R"({"ok":true})");
        Result result;
        Http::get(fixture.url(QStringLiteral("/start")), result.completion());
        QVERIFY(result.wait());
        QCOMPARE(result.code(), code);
        if (code == 0) {
            QCOMPARE(result.response->status, 200);
            QCOMPARE(result.response->finalUrl.path(), finalPath);
            QCOMPARE(result.response->body, QByteArray(R"({"ok":true})"));
        }
    }

    // With following turned off, the 301 itself is the result and is no error, in contrast to the
    // 304 in statusErrorsKeepStatusAndBody. The caller can read the target from the Location
    // header.
    void redirectNotFollowedWhenAsked()
    {
        HttpFixture fixture;
        fixture.setAnswer(QStringLiteral("/start"),
                          answer(301, "", "text/plain", {{"Location", "/target"}}));
        HttpRequest request;
        request.url = fixture.url(QStringLiteral("/start"));
        request.method = "HEAD";
        request.followRedirects = false;
        Result result;
        Http::send(request, result.completion());
        QVERIFY(result.wait());
        QVERIFY(!result.response->error);
        QCOMPARE(result.response->status, 301);
        QCOMPARE(result.response->header("location"), QByteArray("/target"));
        // Proves that the target was not contacted at all, not merely that its answer was dropped.
        QVERIFY(fixture.requests(QStringLiteral("/target")).isEmpty());
    }

    void requestOptionsReachTheServer()
    {
        HttpFixture fixture;
        fixture.setJson(QStringLiteral("/r"), "{}");
        HttpRequest request;
        request.url = fixture.url(QStringLiteral("/r"));
        request.method = "PUT";
        request.body = "payload";
        request.ignoreLocalCache = true;
        request.headers.append(qMakePair(QByteArray("X-Custom"), QByteArray("yes")));
        Result result;
        Http::send(request, result.completion());
        QVERIFY(result.wait());
        QVERIFY(!result.response->error);
        const auto requests = fixture.requests(QStringLiteral("/r"));
        QCOMPARE(requests.size(), 1);
        QCOMPARE(requests[0].method, QByteArray("PUT"));
        QCOMPARE(requests[0].body, QByteArray("payload"));
        // The fixture stores header names in lower case, so X-Custom has to be looked up this way.
        QCOMPARE(requests[0].headers.value("x-custom"), QByteArray("yes"));
    }

    void callableFromAnyThread()
    {
        HttpFixture fixture;
        fixture.setJson(QStringLiteral("/t"), R"({"v":1})");
        Result result;
        // The thread ends as soon as get() returns, so the request must not depend on the calling
        // thread's event loop. The result still has to arrive on the GUI thread.
        std::thread worker([&] { Http::get(fixture.url(QStringLiteral("/t")), result.completion()); });
        worker.join();
        QVERIFY(result.wait());
        QVERIFY(result.onGuiThread);
        QVERIFY(!result.response->error);
    }

    void sendSyncOnWorkerThreads()
    {
        HttpFixture fixture;
        fixture.setJson(QStringLiteral("/sync"), R"({"v":2})");
        HttpFixture::Answer slow = answer(200, "{}");
        slow.delayMs = 4000;
        fixture.setAnswer(QStringLiteral("/slow"), slow);

        std::atomic<bool> done{false};
        // Written by the worker and read here only after join(), so they need no lock.
        HttpResponse ok, timedOut;
        std::thread worker([&] {
            HttpRequest request;
            request.url = fixture.url(QStringLiteral("/sync"));
            ok = Http::sendSync(request);
            request.url = fixture.url(QStringLiteral("/slow"));
            // Only the second request gets the short limit: 300 ms against an answer held back for
            // 4000 ms.
            request.timeoutMs = 300;
            timedOut = Http::sendSync(request);
            // Set after both calls have returned, so the wait below ends only when both responses
            // are complete.
            done = true;
        });
        // The fixture answers on this thread: keep it running while the worker waits.
        const bool finished = testsupport::waitFor([&] { return done.load(); }, 15000);
        // Joined before the check, because a failing QVERIFY returns from the slot and destroying
        // a thread that is still joinable terminates the program.
        worker.join();
        QVERIFY(finished);
        QVERIFY(!ok.error);
        QCOMPARE(ok.status, 200);
        QCOMPARE(ok.body, QByteArray(R"({"v":2})"));
        QCOMPARE(timedOut.error->code, qint64(core::kHttpErrorTimeout));

        // On the GUI thread it is refused rather than blocking the event loop.
        HttpRequest request;
        request.url = fixture.url(QStringLiteral("/sync"));
        const HttpResponse refused = Http::sendSync(request);
        QVERIFY(refused.error);
        QCOMPARE(refused.error->code, qint64(core::kHttpErrorWrongThread));
        // Still the one request the worker made, so the refused call never reached the server.
        QCOMPARE(fixture.requests(QStringLiteral("/sync")).size(), 1);
    }

    void manyRequestsAtOnce()
    {
        HttpFixture fixture;
        // Sends the query back as the body, so /n?7 is answered with "7" and each response can be
        // traced to its request.
        fixture.setHandler(QStringLiteral("/n"), [](const HttpFixture::Request &r) {
            return answer(200, r.query.toUtf8(), "text/plain");
        });
        constexpr int kCount = 40;
        // Sized up front so that callbacks can write to their own index in whatever order they
        // finish.
        QList<QByteArray> bodies(kCount);
        int finished = 0;
        for (int i = 0; i < kCount; ++i) {
            // The index is copied because the loop has moved on by the time a callback runs. The
            // shared list and the plain counter need no lock, as completions arrive on the thread
            // that waits here.
            Http::get(fixture.url(QStringLiteral("/n?%1").arg(i)), [&, i](const HttpResponse &r) {
                bodies[i] = r.body;
                ++finished;
            });
        }
        QVERIFY(testsupport::waitFor([&] { return finished == kCount; }, 15000));
        for (int i = 0; i < kCount; ++i)
            QCOMPARE(bodies[i], QByteArray::number(i));
    }
};

TAVLO_TEST_MAIN(TestHttp)
#include "tst_http.moc"
