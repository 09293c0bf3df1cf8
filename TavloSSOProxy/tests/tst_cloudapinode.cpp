// The cloud account client against an HTTP server on 127.0.0.1.
#include "TavloSSOProxy/Classes/TavloCloudAPINode.h"
#include "TestSupport.h"
#include "core/Dispatch.h"
#include "core/UserDefaults.h"
#include <QJsonDocument>
#include <QMutex>
#include <QNetworkProxy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QtTest>

namespace {

// The list is a function-local static, so it is built on first use. The accessor takes no lock
// itself: callers hold logMutex for as long as they use the returned reference.
QStringList &logLines()
{
    static QStringList lines;
    return lines;
}
QMutex logMutex;

// Qt may call a message handler from whichever thread logs, hence the lock. Each entry becomes
// "category: message", and a null category is replaced by an empty one before it reaches
// fromLatin1.
void collectLog(QtMsgType, const QMessageLogContext &context, const QString &message)
{
    QMutexLocker lock(&logMutex);
    logLines().append(QString::fromLatin1(context.category ? context.category : "") + ": " + message);
}

// What a completion delivered. The called flag is kept apart from json because an empty json alone
// could mean either that the completion never ran or that it ran without an object.
struct JsonResult
{
    bool called = false;
    bool onMain = false;
    std::optional<QJsonObject> json;
};

} // namespace

// Drives the client through real HTTP exchanges. The production host is read from a user default,
// so init points that default at a fresh fixture, and tests that need another host overwrite it
// before asking for a node.
class TestCloudAPINode : public QObject
{
    Q_OBJECT

    std::unique_ptr<testsupport::HttpFixture> server;

    // Turns the asynchronous profile request into a blocking one: it starts the request, then
    // waits until the completion has filled the local result, which is captured by reference. If
    // the wait gives up first, called stays false and json empty, which the callers' checks turn
    // into a failure.
    JsonResult getProfile(const TavloCloudAPINode &node, const QString &token)
    {
        JsonResult result;
        node.getProfile(token, [&](const std::optional<QJsonObject> &json) {
            result.called = true;
            result.onMain = core::MainQueue::isCurrent();
            result.json = json;
        });
        // Never before the call returned.
        if (result.called)
            qWarning("completion ran before getProfile returned");
        testsupport::waitFor([&] { return result.called; });
        return result;
    }

private slots:
    void initTestCase()
    {
        // Debug messages of this category must be switched on before any request is made, or
        // tokensNeverReachTheLog would search a log without them.
        QLoggingCategory::setFilterRules(QStringLiteral("tavlo.ssoproxy.debug=true"));
        qInstallMessageHandler(collectLog);
    }

    void init()
    {
        // A new fixture for every test and data row starts with no recorded requests, which checks
        // such as "exactly one request" depend on. It must exist before the next step because its
        // URL goes into the host default.
        server = std::make_unique<testsupport::HttpFixture>();
        core::UserDefaults::standard().setString(tavlo::sso::kCloudProductionHostKey,
                                                 server->url("/").toString());
        QMutexLocker lock(&logMutex);
        logLines().clear();
    }

    // Runs after failed tests too. The application proxy is process-wide, and the one
    // alphaNodeRequestsTheAlphaHost installs points at a server that dies with that function, so
    // it has to be removed before the next test.
    void cleanup()
    {
        server.reset();
        QNetworkProxy::setApplicationProxy(QNetworkProxy::NoProxy);
    }

    void loginSendsEncodedTokenAndHandsOverTheReply()
    {
        server->setJson("/ugc/api/auth/login", "{\"status\": true, \"token\": \"ugc-123\"}");
        JsonResult result;
        // The token holds characters with a meaning of their own in a query. Sent raw, the & would
        // start a second parameter and the + could be read as a space.
        const QString ssoToken = "a+b&c=d /e";
        TavloCloudAPINode::productionNode().getUGCToken(ssoToken, [&](const std::optional<QJsonObject> &json) {
            result.called = true;
            result.onMain = core::MainQueue::isCurrent();
            result.json = json;
        });
        // The event loop has not run since the call, so the completion must still be outstanding:
        // callers may rely on it not running inside getUGCToken.
        QVERIFY(!result.called);
        QVERIFY(testsupport::waitFor([&] { return result.called; }));
        QVERIFY(result.onMain);
        QVERIFY(result.json);
        QCOMPARE(result.json->value("token").toString(), QString("ugc-123"));

        const auto requests = server->requests("/ugc/api/auth/login");
        QCOMPARE(requests.size(), 1);
        QCOMPARE(requests.at(0).method, QByteArray("GET"));
        // Each special character is escaped: + as %2B, & as %26, = as %3D, the space as %20 and /
        // as %2F. The whole token therefore stays one value.
        QCOMPARE(requests.at(0).query, QString("token=a%2Bb%26c%3Dd%20%2Fe"));
        QVERIFY(requests.at(0).body.isEmpty());
    }

    // The rule behind the rows: a body that parses to a JSON object is handed over whatever the
    // HTTP status or its own status field says, and everything else gives an empty optional. A 500
    // with an object is thus present, while a 200 with an array is not.
    void replyShapes_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<bool>("present");
        QTest::newRow("status false is handed over") << 200 << QByteArray("{\"status\": false}") << true;
        QTest::newRow("HTTP 500 with an object") << 500 << QByteArray("{\"status\": false, \"msg\": \"x\"}") << true;
        QTest::newRow("array") << 200 << QByteArray("[1, 2]") << false;
        QTest::newRow("string fragment") << 200 << QByteArray("\"text\"") << false;
        QTest::newRow("null") << 200 << QByteArray("null") << false;
        QTest::newRow("empty body") << 200 << QByteArray() << false;
        QTest::newRow("HTML error page") << 502 << QByteArray("<html>bad gateway</html>") << false;
    }
    void replyShapes()
    {
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(bool, present);
        server->setJson("/ugc/api/auth/profile", body, status);
        const JsonResult result = getProfile(TavloCloudAPINode::productionNode(), "t");
        QVERIFY(result.called);
        QCOMPARE(result.json.has_value(), present);
        // The optional may be dereferenced only in the rows that expect an object; the check above
        // has already established that it holds one.
        if (present)
            QCOMPARE(*result.json, QJsonDocument::fromJson(body).object());
    }

    // With no HTTP reply at all the completion must still run, with an empty optional. The fixture
    // keeps a valid "{}" ready, so a request that wrongly went to the old host would produce an
    // object and fail the last check.
    void transportFailureGivesNothing()
    {
        server->setJson("/ugc/api/auth/profile", "{}");
        core::UserDefaults::standard().setString(tavlo::sso::kCloudProductionHostKey, "http://127.0.0.1:1");
        const JsonResult result = getProfile(TavloCloudAPINode::productionNode(), "t");
        QVERIFY(result.called);
        QVERIFY(!result.json);
    }

    // The alpha node talks to the alpha host. The stage host is no loopback name, so the
    // request goes through an HTTP proxy on 127.0.0.1 that records it and answers.
    void alphaNodeRequestsTheAlphaHost()
    {
        // The alpha host is derived from this production value: "alpha-" goes in front of the host
        // name, while scheme and port stay. Here cloud.korvane.test:8080 becomes
        // alpha-cloud.korvane.test:8080.
        core::UserDefaults::standard().setString(tavlo::sso::kCloudProductionHostKey,
                                                 "http://cloud.korvane.test:8080");
        QTcpServer proxy;
        // Port 0 lets the system pick a free port, which serverPort() reports once listening has
        // begun.
        QVERIFY(proxy.listen(QHostAddress::LocalHost, 0));
        QByteArray requestLine;
        connect(&proxy, &QTcpServer::newConnection, this, [&] {
            QTcpSocket *socket = proxy.nextPendingConnection();
            // The socket pointer is captured by value because it is a local of the outer lambda,
            // which has returned by the time data arrives. Using the socket as context object ends
            // the connection together with it.
            connect(socket, &QTcpSocket::readyRead, socket, [&, socket] {
                const QByteArray data = socket->readAll();
                // Only the first line is kept, up to its CRLF, and data arriving later does not
                // overwrite it.
                if (requestLine.isEmpty())
                    requestLine = data.left(data.indexOf("\r\n"));
                const QByteArray body = "{\"status\": true, \"data\": {\"username\": \"A\"}}";
                socket->write("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\n"
                              "Content-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body);
                // Closes only after the pending reply bytes have been written, and matches the
                // "Connection: close" header.
                socket->disconnectFromHost();
            });
        });
        // Plain HTTP through a proxy puts the absolute URL in the request line. That is why the
        // comparison below can see host and port as well as the path, without the name ever being
        // resolved.
        QNetworkProxy::setApplicationProxy(QNetworkProxy(QNetworkProxy::HttpProxy, "127.0.0.1", proxy.serverPort()));
        const JsonResult result = getProfile(TavloCloudAPINode::alphaNode(), "tok");
        QVERIFY(result.json);
        QCOMPARE(requestLine, QByteArray("GET http://alpha-cloud.korvane.test:8080/ugc/api/auth/profile?token=tok HTTP/1.1"));
    }

    // An invalid QVariant stands for "no value". Both helpers look only inside the "data" object
    // and accept only strings, so a number, a "data" that is no object and keys at the top level
    // all give nothing. The status field plays no part.
    void parsingHelpers_data()
    {
        QTest::addColumn<QByteArray>("reply");
        QTest::addColumn<QVariant>("image");
        QTest::addColumn<QVariant>("name");
        QTest::newRow("both") << QByteArray("{\"status\": true, \"data\": {\"username\": \"Ann\", \"last_image\": \"http://x/a.png\"}}")
                              << QVariant("http://x/a.png") << QVariant("Ann");
        QTest::newRow("status false still parsed") << QByteArray("{\"status\": false, \"data\": {\"username\": \"Bo\"}}")
                                                   << QVariant() << QVariant("Bo");
        QTest::newRow("image a number") << QByteArray("{\"data\": {\"last_image\": 5, \"username\": 7}}") << QVariant()
                                        << QVariant();
        QTest::newRow("data a string") << QByteArray("{\"data\": \"x\"}") << QVariant() << QVariant();
        QTest::newRow("keys at the top level") << QByteArray("{\"last_image\": \"http://x/a.png\", \"username\": \"C\"}")
                                               << QVariant() << QVariant();
    }
    void parsingHelpers()
    {
        QFETCH(QByteArray, reply);
        QFETCH(QVariant, image);
        QFETCH(QVariant, name);
        const QJsonObject json = QJsonDocument::fromJson(reply).object();
        const auto url = TavloCloudAPINode::retriveImageURL(json);
        const auto user = TavloCloudAPINode::parseUsername(json);
        // An empty optional becomes an invalid QVariant, so that present and absent values go
        // through the same comparison.
        QCOMPARE(url ? QVariant(*url) : QVariant(), image);
        QCOMPARE(user ? QVariant(*user) : QVariant(), name);
    }

    // Whatever goes wrong, the completion runs once there is an outcome and receives a null image.
    // Only a reply that decodes as an image gives a non-null one.
    void avatarDownload()
    {
        server->setAnswer("/avatar.png", {200, "image/png", testsupport::pngBytes({4, 3})});
        server->setAnswer("/page.html", {200, "text/html", "<html></html>"});
        // Wraps the address in a profile reply and waits for the image. A null address leaves out
        // "last_image" altogether, and calledAtOnce tells whether the completion ran before
        // retriveImage returned.
        auto fetch = [&](const QString &address, bool *calledAtOnce) {
            QJsonObject json{{"data", QJsonObject{{"last_image", address}}}};
            if (address.isNull())
                json = QJsonObject{{"data", QJsonObject{}}};
            bool called = false;
            bool onMain = false;
            QImage image;
            TavloCloudAPINode::retriveImage(json, [&](const QImage &result) {
                called = true;
                onMain = core::MainQueue::isCurrent();
                image = result;
            });
            *calledAtOnce = called;
            testsupport::waitFor([&] { return called; });
            // QVERIFY contains a plain return, which does not compile in a lambda that returns a
            // QImage, so it sits in a void lambda of its own. A failure is recorded there, but
            // fetch itself carries on.
            [&] { QVERIFY(called && onMain); }();
            return image;
        };
        bool atOnce = false;
        QImage image = fetch(server->url("/avatar.png").toString(), &atOnce);
        QVERIFY(!atOnce);
        QCOMPARE(image.size(), QSize(4, 3));
        // Status 200 is not enough: the body has to decode as an image. The next line asks for a
        // path with no registered answer.
        QVERIFY(fetch(server->url("/page.html").toString(), &atOnce).isNull());
        QVERIFY(fetch(server->url("/missing.png").toString(), &atOnce).isNull());
        QVERIFY(fetch(QString(), &atOnce).isNull());
        QVERIFY(atOnce); // no address: completes before returning

        // Only http and https avatars are fetched: a profile cannot make the client read a file.
        const QString file = testsupport::homeDir() + "/secret.png";
        // The file holds a valid PNG and is closed, hence flushed, before the fetch. A null image
        // can then only come from refusing the file URL, not from unreadable content.
        QFile out(file);
        QVERIFY(out.open(QIODevice::WriteOnly));
        out.write(testsupport::pngBytes({4, 3}));
        out.close();
        QVERIFY(fetch(QUrl::fromLocalFile(file).toString(), &atOnce).isNull());
    }

    // Booleans and the numbers 0 and 1 count as a status: true or 1 succeeds, false or 0 fails
    // with 1002. Any other value, or none, is a malformed object and gives 1001. An array fails
    // without an error, and text that is not JSON fails with an error from another domain.
    void bookmark_data()
    {
        QTest::addColumn<QByteArray>("reply");
        QTest::addColumn<bool>("success");
        QTest::addColumn<int>("code"); // 0: no error, -1: some other error
        QTest::newRow("status true") << QByteArray("{\"status\": true}") << true << 0;
        QTest::newRow("status number 1") << QByteArray("{\"status\": 1}") << true << 0;
        QTest::newRow("status false") << QByteArray("{\"status\": false}") << false << 1002;
        QTest::newRow("status number 0") << QByteArray("{\"status\": 0}") << false << 1002;
        QTest::newRow("status text true") << QByteArray("{\"status\": \"true\"}") << false << 1001;
        QTest::newRow("status number 2") << QByteArray("{\"status\": 2}") << false << 1001;
        QTest::newRow("empty object") << QByteArray("{}") << false << 1001;
        QTest::newRow("array") << QByteArray("[]") << false << 0;
        QTest::newRow("not JSON") << QByteArray("nope") << false << -1;
    }
    void bookmark()
    {
        QFETCH(QByteArray, reply);
        QFETCH(bool, success);
        QFETCH(int, code);
        server->setJson("/cloud/api/bookmark/add", reply);
        bool called = false;
        // Starts as the opposite of the expected value, so the comparison can pass only if the
        // completion wrote to it.
        bool ok = !success;
        core::OptionalError error;
        TavloCloudAPINode::productionNode().addBookark(
            QJsonObject{{"url", "https://a.test/x?y=1&z=2"}, {"title", "T"}}, [&](bool s, const core::OptionalError &e) {
                called = true;
                ok = s;
                error = e;
            });
        QVERIFY(testsupport::waitFor([&] { return called; }));
        QCOMPARE(ok, success);
        if (code == 0) {
            QVERIFY(!error);
        } else if (code == -1) {
            QVERIFY(error);
            // The parse error is passed on as it came, not wrapped in the bookmark domain.
            QVERIFY(error->domain != TavloCloudAPINode::kAddBookmarkErrorDomain);
        } else {
            QVERIFY(error);
            QCOMPARE(error->domain, QString("TavloCloudAPINode.AddBookmark"));
            QCOMPARE(error->code, code);
            QCOMPARE(error->description, code == 1001 ? QString("add bookmark server did not return correct data packet")
                                                      : QString("add bookmark server returned status: false"));
            // Both bookmark errors carry the server's object along, so for {"status": 2} the map
            // under this key holds status 2.
            QCOMPARE(error->userInfo.value("original result").toMap(),
                     QJsonDocument::fromJson(reply).object().toVariantMap());
        }
        const auto requests = server->requests("/cloud/api/bookmark/add");
        QCOMPARE(requests.size(), 1);
        QCOMPARE(requests.at(0).method, QByteArray("POST"));
        // The fields come in key order, title before url, although the call lists url first:
        // QJsonObject keeps its keys sorted. The & inside the URL is escaped as %26, otherwise z=2
        // would arrive as a separate field.
        QCOMPARE(requests.at(0).body, QByteArray("title=T&url=https%3A%2F%2Fa.test%2Fx%3Fy%3D1%26z%3D2"));
        QCOMPARE(requests.at(0).headers.value("content-type"), QByteArray("application/x-www-form-urlencoded"));
    }

    void bookmarkWithoutArguments()
    {
        server->setJson("/cloud/api/bookmark/add", "{\"status\": true}");
        TavloCloudAPINode::productionNode().addBookark(std::nullopt);
        // There is no completion to wait for, so the request recorded by the server is the signal.
        QVERIFY(testsupport::waitFor([&] { return server->requests("/cloud/api/bookmark/add").size() == 1; }));
        QCOMPARE(server->requests("/cloud/api/bookmark/add").at(0).method, QByteArray("POST"));
        QVERIFY(server->requests("/cloud/api/bookmark/add").at(0).body.isEmpty());
        QTest::qWait(50); // the absent completion is simply not called
    }

    // Numbers in the form body: whole ones inside qint64 as integers, every other one (also a
    // whole number too large for qint64, such as 1e300) in its shortest exact text.
    void bookmarkFormNumbers_data()
    {
        // The boundary lies at 2^63. The lowest qint64, -2^63, is exact as a double and still
        // prints as an integer, whereas +2^63 is one above the largest qint64 and takes the
        // exponent form. The + of an exponent is escaped as %2B because a bare + means a space in
        // form data.
        QTest::addColumn<double>("number");
        QTest::addColumn<QByteArray>("encoded");
        QTest::newRow("integer") << 42.0 << QByteArray("n=42");
        QTest::newRow("negative integer") << -7.0 << QByteArray("n=-7");
        QTest::newRow("fraction") << 2.5 << QByteArray("n=2.5");
        QTest::newRow("lowest qint64") << -9223372036854775808.0 << QByteArray("n=-9223372036854775808");
        QTest::newRow("2^63") << 9223372036854775808.0 << QByteArray("n=9.2233720368547758e%2B18");
        QTest::newRow("1e300") << 1e300 << QByteArray("n=1.0000000000000001e%2B300");
        QTest::newRow("-1e300") << -1e300 << QByteArray("n=-1.0000000000000001e%2B300");
    }
    void bookmarkFormNumbers()
    {
        QFETCH(double, number);
        QFETCH(QByteArray, encoded);
        server->setJson("/cloud/api/bookmark/add", "{\"status\": true}");
        bool called = false;
        TavloCloudAPINode::productionNode().addBookark(QJsonObject{{"n", number}},
                                                       [&](bool, const core::OptionalError &) { called = true; });
        QVERIFY(testsupport::waitFor([&] { return called; }));
        const auto requests = server->requests("/cloud/api/bookmark/add");
        QCOMPARE(requests.size(), 1);
        QCOMPARE(requests.at(0).body, encoded);
    }

    // The node may be dropped at once; the request still completes.
    void requestOutlivesTheNode()
    {
        server->setJson("/ugc/api/auth/login", "{\"status\": true, \"token\": \"x\"}");
        // Declared outside the inner scope because the completion writes to it after the node is
        // gone. It becomes true only if the reply also arrived as an object.
        bool called = false;
        {
            auto node = std::make_unique<TavloCloudAPINode>(CloudSites::production);
            node->getUGCToken("s", [&](const std::optional<QJsonObject> &json) { called = json.has_value(); });
        }
        QVERIFY(testsupport::waitFor([&] { return called; }));
    }

    // Sends recognisable tokens down four paths, namely a good reply, a reply that is no object, a
    // token with mixed escaping and a refused connection, then searches everything that was
    // logged.
    void tokensNeverReachTheLog()
    {
        server->setJson("/ugc/api/auth/login", "{\"status\": true, \"token\": \"UGC-SECRET-42\"}");
        // An array is valid JSON but not an object, which provokes the "cannot convert" message
        // checked below. Another answer replaces it before the next request.
        server->setJson("/ugc/api/auth/profile", "[1]");
        bool done = false;
        TavloCloudAPINode::productionNode().getUGCToken("SSO+SECRET/7", [&](const std::optional<QJsonObject> &) {
            done = true;
        });
        QVERIFY(testsupport::waitFor([&] { return done; }));
        getProfile(TavloCloudAPINode::productionNode(), "PROFILE-SECRET");
        // A URL shows a query with spaces and letters like these decoded and the rest encoded.
        server->setJson("/ugc/api/auth/profile", R"({"status": true, "data": {"username": "U"}})");
        getProfile(TavloCloudAPINode::productionNode(), QString::fromUtf8("SPACED SECRET/\u00fc+%1"));
        core::UserDefaults::standard().setString(tavlo::sso::kCloudProductionHostKey, "http://127.0.0.1:1");
        getProfile(TavloCloudAPINode::productionNode(), "REFUSED-SECRET");

        // The mutex is not recursive and collectLog takes it as well, so nothing on this thread
        // may log while the lock is held.
        QMutexLocker lock(&logMutex);
        const QString all = logLines().join("\n");
        // These two checks prove that requests and failures really were captured; with an empty
        // log the searches for tokens would pass without meaning anything.
        QVERIFY2(all.contains("request: "), qPrintable(all));
        QVERIFY(all.contains("cannot convert to correct json we need"));
        for (const QString &secret : QStringList{"UGC-SECRET-42", "SSO+SECRET/7", "SSO%2BSECRET%2F7", "PROFILE-SECRET",
                                      "REFUSED-SECRET"})
            QVERIFY2(!all.contains(secret), qPrintable(secret + " in:\n" + all));
        // Letters are not changed by percent-encoding, so the bare word also finds tokens in a
        // partly decoded form that the list above does not spell out, such as the one with spaces.
        QVERIFY2(!all.contains("SECRET"), qPrintable(all));
    }
};

TAVLO_TEST_MAIN(TestCloudAPINode)
#include "tst_cloudapinode.moc"
