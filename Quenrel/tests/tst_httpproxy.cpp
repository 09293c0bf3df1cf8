// The HTTP proxy handlers against an HTTP server on 127.0.0.1.
#include "QuenrelTestSupport.h"
#include "TestSupport.h"
#include "core/DiskCache.h"
#include "core/NotificationCenter.h"
#include "core/UserDefaults.h"

// Drives the page-facing HTTP handlers end to end: a test sends a handler message from a fake
// page, the Abathur bound to that page makes the request, and the reply map is compared with what
// the local server was told to answer and what it recorded. initTestCase registers the canned
// answers once; init then builds a new page and Abathur and empties m_http's request log before
// each test, so request counts start at zero. Other tests skip the page and call
// AbathurRequestManager or the script update functions of Abathur directly. User defaults, the
// script cache and the permission to update over http outlive a test, so tests that change them
// restore them.
class TestHttpProxy : public QObject
{
    Q_OBJECT

    testsupport::HttpFixture m_http;
    testsupport::HttpFixture m_private; // a loopback-only service the pages must not reach
    std::shared_ptr<webview::ScriptBridgeFake> m_page;
    std::shared_ptr<Abathur> m_abathur;

    // Sends one message and spins until its first reply or the time limit. On a time-out the map
    // holds only noReply, so a comparison in the caller fails instead of first() being called on
    // an empty list. Replies after the first are not looked at.
    QVariantMap call(const QString &handler, const QVariant &data, int timeoutMs = 8000)
    {
        const int message = m_page->sendFromPage(handler, data);
        testsupport::waitFor([&] { return !m_page->replies(message).isEmpty(); }, timeoutMs);
        const QList<QVariant> replies = m_page->replies(message);
        return replies.isEmpty() ? QVariantMap{{"noReply", true}} : replies.first().toMap();
    }

    // Builds the complete failure reply, so comparing a whole reply with it also catches extra
    // keys beside the error.
    static QVariantMap error(int code, const QString &description)
    {
        return {{"error", QVariantMap{{"errorCode", code}, {"description", description}}}};
    }

private slots:
    // Qt Test runs this once, before the first test. The answers registered here stay in place for
    // all tests; init clears recorded requests, not answers.
    void initTestCase()
    {
        // The fixture stands for a public site; m_private stays what loopback is.
        AbathurRequestManager::setLoopbackPortsReachableForTesting({m_http.port()});
        testsupport::HttpFixture::Answer secret;
        secret.contentType = "text/plain";
        secret.body = "loopback only";
        m_private.setAnswer("/secret", secret);
        testsupport::HttpFixture::Answer toPrivate;
        toPrivate.status = 302;
        toPrivate.contentType = "text/plain";
        QUrl viaName = m_private.url("/secret");
        viaName.setHost("localhost");
        toPrivate.headers = {{"Location", viaName.toString().toUtf8()}};
        m_http.setAnswer("/toprivate", toPrivate);
        testsupport::HttpFixture::Answer latin;
        latin.contentType = "text/plain";
        // Not valid UTF-8: 0xE9 opens a multi-byte sequence but a space follows, and 0xFF and 0xFE
        // never occur in UTF-8. In ISO-8859-1 each of these bytes is a character, so the same body
        // is readable once /latin1 declares that charset.
        latin.body = "caf\xe9 \xff\xfe";
        m_http.setAnswer("/notutf8", latin);
        testsupport::HttpFixture::Answer declared = latin;
        declared.contentType = "text/plain; charset=iso-8859-1";
        m_http.setAnswer("/latin1", declared);
        // One path per request lets requestsInFlightAreBounded count each request separately. The
        // delay keeps the first ones unanswered while that test reads the counters.
        for (int i = 0; i < 20; ++i) {
            testsupport::HttpFixture::Answer held;
            held.contentType = "text/plain";
            held.body = "held";
            held.delayMs = 1500;
            m_http.setAnswer("/held" + QString::number(i), held);
        }
        testsupport::HttpFixture::Answer text;
        text.contentType = "text/plain; charset=utf-8";
        text.body = "hello \xc3\xa9";
        text.headers = {{"X-Thing", "1"}};
        m_http.setAnswer("/text", text);
        testsupport::HttpFixture::Answer missing;
        missing.status = 404;
        missing.contentType = "text/plain";
        missing.body = "not here";
        m_http.setAnswer("/missing", missing);
        testsupport::HttpFixture::Answer redirect;
        redirect.status = 302;
        redirect.contentType = "text/plain";
        redirect.headers = {{"Location", m_http.url("/text").toString().toUtf8()}};
        m_http.setAnswer("/moved", redirect);
        // Copies the 302 status from the redirect above and replaces its whole header list, so
        // only the new Location is sent.
        testsupport::HttpFixture::Answer toFile = redirect;
        toFile.headers = {{"Location", "file:///etc/passwd"}};
        m_http.setAnswer("/tofile", toFile);
        testsupport::HttpFixture::Answer big;
        big.contentType = "text/plain";
        // Larger than the limit of 1000 that bodyCap sets, so the same answer serves for both the
        // refused and the complete read.
        big.body = QByteArray(4096, 'x');
        m_http.setAnswer("/big", big);
        testsupport::HttpFixture::Answer slow;
        slow.contentType = "text/plain";
        slow.body = "late";
        // Long enough for both requests of timeOuts to be still unanswered when that test starts
        // to move the clock.
        slow.delayMs = 3000;
        m_http.setAnswer("/slow", slow);
        // Declared gzip, but not gzip: the body cannot be read.
        testsupport::HttpFixture::Answer notGzip;
        notGzip.contentType = "text/plain";
        notGzip.headers = {{"Content-Encoding", "gzip"}};
        notGzip.body = "0123456789";
        m_http.setAnswer("/notgzip", notGzip);
        // Reports what reached the server as method|body|content-type|x-page. Header names are
        // looked up in lower case, and an absent header leaves its field empty, so a bare POST
        // reads "POST|||".
        m_http.setHandler("/echo", [](const testsupport::HttpFixture::Request &request) {
            testsupport::HttpFixture::Answer a;
            a.contentType = "text/plain";
            a.body = request.method + "|" + request.body + "|" + request.headers.value("content-type") + "|"
                     + request.headers.value("x-page");
            return a;
        });
    }

    // Runs before each test function and before each row of a data-driven one. Only m_http's log
    // is cleared; privateAddressesRefused has to clear m_private's log itself.
    void init()
    {
        m_page = servedPage();
        m_abathur = Abathur::create(m_page, m_page, Quillo_Sites::production);
        m_http.clearRequests();
    }

    void getAndPost()
    {
        // Both names of a pair reach the same handler.
        for (const QString name : {"vure.httpGet", "zychannel.httpGet"}) {
            const QVariantMap reply = call(name, QVariantMap{{"url", m_http.url("/text").toString()}});
            const QVariantMap info = reply.value("webInfoObject").toMap();
            QCOMPARE(info.value("webpage").toString(), QString::fromUtf8("hello \xc3\xa9"));
            QCOMPARE(info.value("headers").toMap().value("X-Thing").toString(), QStringLiteral("1"));
        }
        // Any status is a response.
        const QVariantMap missing = call("zychannel.httpGet", QVariantMap{{"url", m_http.url("/missing").toString()}});
        QCOMPARE(missing.value("webInfoObject").toMap().value("webpage").toString(), QStringLiteral("not here"));

        // Non-ASCII text must survive the trip to the server and back as UTF-8. The empty third
        // field shows that the server received no content type with this post.
        QVariantMap post = call("vure.httpPost", QVariantMap{{"url", m_http.url("/echo").toString()},
                                                             {"body", QString::fromUtf8("d\xc3\xa9j\xc3\xa0")},
                                                             {"headers", QVariantMap{{"X-Page", "p"}}}});
        QCOMPARE(post.value("webInfoObject").toMap().value("webpage").toString(), QString::fromUtf8("POST|d\xc3\xa9j\xc3\xa0||p"));
        // A numeric body is sent as its text, 12. X-Number is not a string, and the expected echo
        // lacks X-Page too: one such value discards the whole headers map, not just its own entry.
        post = call("zychannel.httpPost", QVariantMap{{"url", m_http.url("/echo").toString()}, {"body", 12},
                                                     {"headers", QVariantMap{{"X-Page", "p"}, {"X-Number", 3}}}});
        QCOMPARE(post.value("webInfoObject").toMap().value("webpage").toString(), QStringLiteral("POST|12||"));
        // A missing body is not an error: the post goes out with an empty one.
        post = call("vure.httpPost", QVariantMap{{"url", m_http.url("/echo").toString()}});
        QCOMPARE(post.value("webInfoObject").toMap().value("webpage").toString(), QStringLiteral("POST|||"));
    }

    // A page's header cannot add header lines (or a second request) of its own.
    void headerLines_data()
    {
        QTest::addColumn<QVariantMap>("headers");
        QTest::addColumn<QString>("echoed"); // what the server saw of X-Page
        // The offending entry is dropped whole, not cut at the line break: the server sees no
        // X-Page at all, not "p".
        QTest::newRow("CRLF in a value") << QVariantMap{{"X-Page", "p\r\nX-Evil: 1"}} << "";
        QTest::newRow("LF in a value") << QVariantMap{{"X-Page", "p\nX-Evil: 1"}} << "";
        QTest::newRow("CRLF in a name") << QVariantMap{{"X-Evil: 1\r\nX-Page", "p"}} << "";
        // The value holds the end of the header block and a complete second request. If it were
        // written out as it stands, the server would record a GET of /text as well.
        QTest::newRow("request in a value")
            << QVariantMap{{"X-Page", "p\r\n\r\nGET /text HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Evil: 1\r\n"}} << "";
        // Dropping works per entry here: the entry with the broken name goes, while the
        // well-formed X-Page beside it is still sent.
        QTest::newRow("good one kept") << QVariantMap{{"X-Page", "p"}, {"X-Evil\r\nX-More", "1"}} << "p";
    }
    // The page still gets a normal answer when a header is dropped; the request itself is neither
    // refused nor reported as an error.
    void headerLines()
    {
        QFETCH(QVariantMap, headers);
        QFETCH(QString, echoed);
        const QVariantMap reply = call("vure.httpPost", QVariantMap{{"url", m_http.url("/echo").toString()}, {"body", "b"},
                                                                    {"headers", headers}});
        QCOMPARE(reply.value("webInfoObject").toMap().value("webpage").toString(), "POST|b||" + echoed);
        // Gives a second request hidden in a header time to reach the server's log; without the
        // wait the count of 1 could be read too early.
        QTest::qWait(50);
        const auto requests = m_http.requests();
        QCOMPARE(requests.size(), 1);
        QVERIFY(!requests.first().headers.contains("x-evil"));
    }

    void headerDictionary_data()
    {
        QTest::addColumn<QList<QByteArray>>("lines"); // name, value, name, value...
        QTest::addColumn<QVariantMap>("expected");
        QTest::newRow("none") << QList<QByteArray>{} << QVariantMap{};
        QTest::newRow("one") << QList<QByteArray>{"X-A", "1"} << QVariantMap{{"X-A", "1"}};
        // Values of one name are joined with ", " in order of arrival, even around another header.
        // The last X-A is empty but still gets its separator: "1", "2" and "" give "1, 2, ".
        QTest::newRow("repeats in order") << QList<QByteArray>{"X-A", "1", "X-B", "b", "X-A", "2", "X-A", ""}
                                          << QVariantMap{{"X-A", "1, 2, "}, {"X-B", "b"}};
        // Keys are compared by case, so x-a and X-A stay two entries and neither value is lost.
        QTest::newRow("case kept apart") << QList<QByteArray>{"x-a", "1", "X-A", "2"} << QVariantMap{{"x-a", "1"}, {"X-A", "2"}};
        // Header bytes are read as Latin-1: the single byte 0xE9 becomes é, which the expected
        // text spells as the two UTF-8 bytes C3 A9.
        QTest::newRow("Latin-1") << QList<QByteArray>{"X-A", "caf\xe9"} << QVariantMap{{"X-A", QString::fromUtf8("caf\xc3\xa9")}};
    }
    // Fills a Response by hand, so no network is involved. The flat list is read in pairs, and the
    // loop bound i + 1 keeps a name without a value from reading past the end.
    void headerDictionary()
    {
        QFETCH(QList<QByteArray>, lines);
        QFETCH(QVariantMap, expected);
        AbathurRequestManager::Response response;
        for (int i = 0; i + 1 < lines.size(); i += 2)
            response.headers.append({lines.at(i), lines.at(i + 1)});
        QCOMPARE(response.headerDictionary(), expected);
    }

    // A server repeating one header 300000 times (about 3 MB of header) is read in linear time:
    // it took minutes on the GUI thread when each repeat copied the joined text.
    void manyRepeatedHeaders()
    {
        AbathurRequestManager::Response response;
        for (int i = 0; i < 300000; ++i)
            response.headers.append(qMakePair(QByteArray("X-A"), QByteArray("123456")));
        QElapsedTimer timer;
        timer.start();
        const QVariantMap map = response.headerDictionary();
        // The bound is loose so that a slow machine passes. Copying the joined text at each repeat
        // would move about 300000 times 1.2 million characters on average, some 3.6e11 in all.
        QVERIFY2(timer.elapsed() < 10000, "repeated headers joined in quadratic time");
        // 300000 values of 6 characters and 299999 separators of 2 make 2399998 characters, so a
        // lost value or separator is noticed too.
        QCOMPARE(map.value("X-A").toString().size(), 300000 * 6 + 299999 * 2);
    }

    // Code -3 means that no usable url could be taken from the data; code -1 means that there was
    // a url but no readable answer came of it. A url starting with REDIRECT: is a path on the
    // fixture, completed by badRequests; /notgzip uses the prefix too although it does not
    // redirect.
    void badRequests_data()
    {
        QTest::addColumn<QString>("handler");
        QTest::addColumn<QVariant>("data");
        QTest::addColumn<int>("code");
        QTest::newRow("numeric url") << "zychannel.httpGet" << QVariant(QVariantMap{{"url", 5}}) << -3;
        QTest::newRow("no url") << "vure.httpPost" << QVariant(QVariantMap{}) << -3;
        QTest::newRow("null data") << "vure.httpHead" << QVariant(nullValue()) << -3;
        QTest::newRow("file scheme") << "zychannel.httpGet" << QVariant(QVariantMap{{"url", "file:///etc/passwd"}}) << -1;
        QTest::newRow("data scheme") << "vure.httpGet" << QVariant(QVariantMap{{"url", "data:text/plain,hi"}}) << -1;
        QTest::newRow("ftp scheme") << "vure.httpHead" << QVariant(QVariantMap{{"url", "ftp://127.0.0.1/x"}}) << -1;
        QTest::newRow("redirect to a file") << "vure.httpGet" << QVariant(QVariantMap{{"url", "REDIRECT:/tofile"}}) << -1;
        QTest::newRow("undecodable body") << "vure.httpGet" << QVariant(QVariantMap{{"url", "REDIRECT:/notgzip"}}) << -1;
        // Relies on nothing listening on port 1 of this machine, so that the connection fails at
        // once.
        QTest::newRow("refused connection") << "vure.httpGet" << QVariant(QVariantMap{{"url", "http://127.0.0.1:1/"}}) << -1;
    }

    void badRequests()
    {
        QFETCH(QString, handler);
        QFETCH(QVariant, data);
        QFETCH(int, code);
        QVariantMap map = data.toMap();
        // Cuts off the nine characters of "REDIRECT:", so "REDIRECT:/tofile" becomes the fixture's
        // URL for /tofile. The numeric url 5 does not match the prefix and stays a number, which
        // its row depends on.
        if (map.value("url").toString().startsWith("REDIRECT:"))
            map.insert("url", m_http.url(map.value("url").toString().mid(9)).toString());
        // Data that is not a map is sent untouched. toMap() turns null into an empty map, so
        // sending the map in every case would make the null row a repeat of the one without a url.
        const QVariantMap reply = call(handler, data.typeId() == QMetaType::QVariantMap ? QVariant(map) : data);
        QCOMPARE(reply.value("error").toMap().value("errorCode").toInt(), code);
        // The text for bad arguments is fixed, so the entire reply is compared. For -1 the text
        // depends on the failure, and only its presence is checked.
        if (code == -3)
            QCOMPARE(reply, error(-3, "Bad argument(s)"));
        else
            QVERIFY(!reply.value("error").toMap().value("description").toString().isEmpty());
    }

    // Sending no data at all differs from sending null: null is answered with -3, while here there
    // is neither a reply nor a request. Silence can only be observed by waiting, hence the fixed
    // pause.
    void noDataNoRequest()
    {
        const int message = m_page->sendFromPage("vure.httpGet");
        QTest::qWait(100);
        QVERIFY(m_page->replies(message).isEmpty());
        QVERIFY(m_http.requests().isEmpty());
    }

    // Without a reply callback the request is still made; its result is dropped.
    void noReplyStillRequests()
    {
        m_page->sendFromPage("zychannel.httpPost", QVariantMap{{"url", m_http.url("/echo").toString()}, {"body", "b"}}, false);
        m_page->sendFromPage("zychannel.httpHead", QVariantMap{{"url", m_http.url("/moved").toString()}, {"isRedirect", false}}, false);
        // With no reply to wait for, the server's log is the only sign that the requests were
        // made. The worker count going back to 0 then shows that the head request has also ended.
        QVERIFY(testsupport::waitFor([&] { return m_http.requests().size() == 2; }));
        QVERIFY(testsupport::waitFor([&] { return m_abathur->httpHeadWorkers() == 0; }));
    }

    void head()
    {
        // With isRedirect false the page gets the headers of the 302 itself, including Location,
        // and the target is not contacted. The body of a head reply is an empty string.
        QVariantMap reply = call("vure.httpHead", QVariantMap{{"url", m_http.url("/moved").toString()}, {"isRedirect", false}});
        QVariantMap info = reply.value("webInfoObject").toMap();
        QCOMPARE(info.value("webpage").toString(), QString());
        QCOMPARE(info.value("headers").toMap().value("Location").toString(), m_http.url("/text").toString());
        QCOMPARE(m_http.requests("/text").size(), 0);

        // Without isRedirect the redirect is followed: X-Thing comes from /text, not from /moved.
        // The second hop must remain a HEAD, not turn into a GET.
        reply = call("zychannel.httpHead", QVariantMap{{"url", m_http.url("/moved").toString()}});
        info = reply.value("webInfoObject").toMap();
        QCOMPARE(info.value("headers").toMap().value("X-Thing").toString(), QStringLiteral("1"));
        QCOMPARE(m_http.requests("/text").size(), 1);
        QCOMPARE(m_http.requests("/text").first().method, QByteArray("HEAD"));

        // Not redirected with redirects off: still answered.
        reply = call("vure.httpHead", QVariantMap{{"url", m_http.url("/text").toString()}, {"isRedirect", false}});
        QCOMPARE(reply.value("webInfoObject").toMap().value("headers").toMap().value("X-Thing").toString(), QStringLiteral("1"));
        QVERIFY(testsupport::waitFor([&] { return m_abathur->httpHeadWorkers() == 0; }));
    }

    // Pages reach public addresses only: loopback, private and link-local hosts are refused by
    // their resolved address, before the request and on every redirect, like a bad scheme.
    void privateAddressesRefused()
    {
        // init leaves this log alone, and the test ends by requiring that /secret was not
        // requested even once.
        m_private.clearRequests();
        QUrl byName = m_private.url("/secret");
        byName.setHost("localhost");
        for (const char *handler : {"vure.httpGet", "vure.httpPost", "vure.httpHead", "zychannel.httpGet"}) {
            // Three ways to the same service: by literal address, by a name that resolves to
            // loopback, and by a redirect from an allowed host. Each must fail for each of the
            // handlers.
            for (const QUrl &url : {m_private.url("/secret"), byName, m_http.url("/toprivate")}) {
                const QVariantMap reply = call(handler, QVariantMap{{"url", url.toString()}});
                QVERIFY2(reply.value("error").toMap().value("errorCode").toInt() == -1,
                         qPrintable(QString(handler) + " " + url.toString() + " " + QString::number(reply.size())));
                QVERIFY(!reply.contains("webInfoObject"));
            }
        }
        QCOMPARE(m_private.requests("/secret").size(), 0);
        // Four handlers ask for /toprivate once each, so at least four requests show that the
        // refusal came at the redirect and not before the first hop.
        QVERIFY(m_http.requests("/toprivate").size() >= 4); // the public hop was made, the next not
        QVERIFY(testsupport::waitFor([&] { return m_abathur->httpHeadWorkers() == 0; }));
    }

    void publicAddresses_data()
    {
        QTest::addColumn<QString>("address");
        QTest::addColumn<bool>("isPublic");
        for (const char *a : {"127.0.0.1", "127.255.0.9", "10.1.2.3", "172.16.0.1", "172.31.255.255", "192.168.1.1",
                              "169.254.169.254", "0.0.0.0", "::1", "::", "fc00::1", "fd12:3456::1", "fe80::1",
                              "febf::1", "::ffff:127.0.0.1", "::ffff:192.168.0.1"})
            QTest::newRow(a) << QString(a) << false;
        for (const char *a : {"8.8.8.8", "172.15.255.255", "172.32.0.1", "192.169.0.1", "169.253.0.1", "2001:db8::1",
                              "fec0::1", "::ffff:8.8.4.4"})
            QTest::newRow(a) << QString(a) << true;
    }
    void publicAddresses()
    {
        QFETCH(QString, address);
        QFETCH(bool, isPublic);
        QCOMPARE(AbathurRequestManager::isPublicAddress(QHostAddress(address)), isPublic);
    }

    // A body that is not text in its encoding is an error, not text with replacement marks.
    void bodyMustBeText()
    {
        // Both paths serve the same bytes; only the declared charset differs. With none declared,
        // bytes that are not valid UTF-8 make the request fail as a whole.
        QCOMPARE(call("vure.httpGet", QVariantMap{{"url", m_http.url("/notutf8").toString()}}).value("error").toMap().value("errorCode").toInt(),
                 -1);
        const QVariantMap latin = call("vure.httpGet", QVariantMap{{"url", m_http.url("/latin1").toString()}});
        QCOMPARE(latin.value("webInfoObject").toMap().value("webpage").toString(), QString::fromLatin1("caf\xe9 \xff\xfe"));
    }

    // At most 16 requests of a manager (a page's) run at once; the others wait their turn, in
    // order, and all complete.
    void requestsInFlightAreBounded()
    {
        auto manager = AbathurRequestManager::newRequestManager(20);
        QList<int> order;
        for (int i = 0; i < 20; ++i) {
            AbathurRequestManager::Request request;
            // Methods alternate to show that GET and HEAD share one limit: the first 16 requests
            // are eight of each.
            request.method = i % 2 ? "HEAD" : "GET";
            request.urlText = m_http.url("/held" + QString::number(i)).toString();
            // The fixture is on loopback, but its port was allowed in initTestCase, so the address
            // check is in force and still lets these through.
            request.publicAddressesOnly = true;
            manager->send(request, [&order, i](const AbathurRequestManager::Response &response) {
                // Only answered requests are counted, so a failed one keeps the list short of 20
                // and the wait below runs out.
                if (response.received)
                    order << i;
            });
        }
        // Read straight after the loop, before any events are processed: send itself decides
        // whether a request starts or waits.
        QCOMPARE(manager->runningRequests(), 16);
        QCOMPARE(manager->waitingRequests(), 4);
        // Sixteen answers held for 1500 ms and then four more take about 3 seconds, well inside
        // the limit.
        QVERIFY(testsupport::waitFor([&] { return order.size() == 20; }, 15000));
        QCOMPARE(manager->runningRequests(), 0);
        QCOMPARE(manager->waitingRequests(), 0);
        // Requests 16 to 19 are the ones that had to wait; each must reach the server exactly
        // once, neither lost nor sent again.
        for (int i = 16; i < 20; ++i)
            QCOMPARE(m_http.requests("/held" + QString::number(i)).size(), 1);
    }

    void timeOuts()
    {
        testsupport::ClockDriver clock;
        const int head = m_page->sendFromPage("vure.httpHead", QVariantMap{{"url", m_http.url("/slow").toString()}});
        const int get = m_page->sendFromPage("vure.httpGet", QVariantMap{{"url", m_http.url("/slow").toString()}});
        // Both requests have to be at the server before the clock moves; otherwise the test would
        // not show a time-out while waiting for an answer.
        QVERIFY(testsupport::waitFor([&] { return m_http.requests("/slow").size() == 2; }));
        // Two requests are open but only one worker is counted, because the count covers httpHead
        // and not httpGet.
        QCOMPARE(m_abathur->httpHeadWorkers(), 1);
        // HEAD gives up sooner than GET. After 4.1 seconds on the clock only the head has failed;
        // 16 more, 20.1 in total, take the get past its limit too.
        clock.advance(std::chrono::milliseconds(4100), std::chrono::milliseconds(100));
        QVERIFY(testsupport::waitFor([&] { return !m_page->replies(head).isEmpty(); }, 1000));
        QCOMPARE(m_page->replies(head).first().toMap().value("error").toMap().value("errorCode").toInt(), -1);
        QVERIFY(m_page->replies(get).isEmpty());
        QCOMPARE(m_abathur->httpHeadWorkers(), 0);
        clock.advance(std::chrono::seconds(16), std::chrono::seconds(1));
        QVERIFY(testsupport::waitFor([&] { return !m_page->replies(get).isEmpty(); }, 1000));
        QCOMPARE(m_page->replies(get).first().toMap().value("error").toMap().value("errorCode").toInt(), -1);
    }

    void bodyCap()
    {
        // Set after init has created the Abathur, so the limit must take effect on an existing
        // one. A body over it is an error, not a shortened text, and removing the key lets the
        // same 4096 bytes through.
        core::UserDefaults::standard().setInteger(AbathurRequestManager::kMaximumBodySizeKey, 1000);
        const QVariantMap reply = call("vure.httpGet", QVariantMap{{"url", m_http.url("/big").toString()}});
        QCOMPARE(reply.value("error").toMap().value("errorCode").toInt(), -1);
        core::UserDefaults::standard().removeObject(AbathurRequestManager::kMaximumBodySizeKey);
        const QVariantMap whole = call("vure.httpGet", QVariantMap{{"url", m_http.url("/big").toString()}});
        QCOMPARE(whole.value("webInfoObject").toMap().value("webpage").toString().size(), 4096);
    }

    // The debug copy goes only to a configured address, and only while debug logging is on.
    void debugEcho()
    {
        m_abathur->enableDebugLog();
        call("vure.httpGet", QVariantMap{{"url", m_http.url("/text").toString()}});
        QTest::qWait(100);
        // Logging is on but no address is set, so the page's own request is the only one.
        QCOMPARE(m_http.requests().size(), 1);
        // chopped(1) removes the final slash, since the copy's path, such as /post, brings its
        // own.
        core::UserDefaults::standard().setString(Abathur::kDebugEchoHostKey, m_http.url("/").toString().chopped(1));
        call("vure.httpPost", QVariantMap{{"url", m_http.url("/text").toString()}, {"body", "b"}});
        QVERIFY(testsupport::waitFor([&] { return m_http.requests("/post").size() == 1; }));
        QCOMPARE(m_http.requests("/post").first().body, QByteArray("b"));
        m_abathur->disableDebugLog();
        // The address is still configured here, so the missing copy is due to the logging switch
        // alone.
        call("vure.httpGet", QVariantMap{{"url", m_http.url("/text").toString()}});
        QTest::qWait(100);
        QCOMPARE(m_http.requests("/get").size(), 0);
        core::UserDefaults::standard().removeObject(Abathur::kDebugEchoHostKey);
    }

    // The script update from the maker's host (here the fixture, as the production web host):
    // only a 200 answer whose script carries a newer version marker is cached and announced.
    void update_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body"); // NEWER / SAME: a script with that version
        QTest::addColumn<bool>("taken");
        QTest::newRow("newer") << 200 << QByteArray("NEWER") << true;
        QTest::newRow("same version") << 200 << QByteArray("SAME") << false;
        // Versions are compared as text: in the third part "1" sorts before "9", so 0.0.10 counts
        // as older than 0.0.9 although it is numerically larger.
        QTest::newRow("textually older: 0.0.10 before 0.0.9") << 200 << QByteArray("// KW_JAVASCRIPT_VERSION: 0.0.10;") << false;
        QTest::newRow("no marker") << 200 << QByteArray("var x = 1;") << false;
        QTest::newRow("empty body") << 200 << QByteArray() << false;
        QTest::newRow("error status with a newer script") << 500 << QByteArray("NEWER") << false;
        // The script behind the redirect would be accepted if it were fetched, so this row fails
        // as soon as redirects are followed.
        QTest::newRow("redirect to a newer script") << 302 << QByteArray() << false;
        // 0 is not an HTTP status; update() reads it as a sign to use an address where nobody
        // listens.
        QTest::newRow("no server") << 0 << QByteArray() << false;
    }

    void update()
    {
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(bool, taken);
        // A script cached earlier would change what vureJS returns, and with it the version that
        // the rows are measured against.
        Abathur::removeCacheVureJavascript();
        const QString current = quenrel::vureVersion(Abathur::vureJS());
        QVERIFY(!current.isEmpty());
        const QByteArray newer = "// KW_JAVASCRIPT_VERSION: " + current.toUtf8() + ".1;\nwindow.newer = true;";
        if (body == "NEWER")
            body = newer;
        else if (body == "SAME")
            body = "// KW_JAVASCRIPT_VERSION: " + current.toUtf8() + ";\nwindow.same = true;";
        testsupport::HttpFixture::Answer script;
        script.status = status;
        script.contentType = "application/javascript";
        script.body = body;
        if (status == 302)
            script.headers = {{"Location", m_http.url("/newer.js").toString().toUtf8()}};
        m_http.setAnswer("/view/updatejs.php", script);
        testsupport::HttpFixture::Answer elsewhere;
        elsewhere.contentType = "application/javascript";
        elsewhere.body = newer;
        m_http.setAnswer("/newer.js", elsewhere);
        const QString host = status == 0 ? QStringLiteral("http://127.0.0.1:1") : m_http.url("/").toString().chopped(1);
        core::UserDefaults::standard().setString(Abathur::kProductionWebHostKey, host);
        Abathur::setUpdateOverHttpAllowedForTesting(true);

        QStringList events;
        const auto observer = core::NotificationCenter::defaultCenter().addObserver(
            Abathur::VureJavascriptUpdateNotification, Abathur::classObject(), nullptr, [&](const core::Notification &) {
                // Notes whether the script was already in the cache at the moment of posting.
                // Observers may load the new script at once, so it must be stored before it is
                // announced, and completion comes last.
                events << (core::DiskCache::defaultCache().contains(Abathur::JavascriptCacheKey) ? "posted after store" : "posted");
            });
        std::optional<bool> success;
        std::optional<QString> version, url;
        Abathur::refreshJavascriptWithHost(host, [&](bool ok, const std::optional<QString> &v, const std::optional<QString> &u) {
            events << "completed";
            success = ok;
            version = v;
            url = u;
        });
        QVERIFY(testsupport::waitFor([&] { return success.has_value(); }, 8000));
        // All of this is undone before the comparisons, because a failing QCOMPARE leaves the
        // function at once. The observer would then stay registered with references to dead local
        // variables, and the settings would leak into later rows.
        core::NotificationCenter::defaultCenter().removeObserver(observer);
        Abathur::setUpdateOverHttpAllowedForTesting(false);
        core::UserDefaults::standard().removeObject(Abathur::kProductionWebHostKey);

        // The address asked is reported to the caller in every row, including those where nothing
        // was taken or no server answered.
        QCOMPARE(*url, host + "/view/updatejs.php?app_id=ios&version=0.0.0.4");
        QCOMPARE(*success, taken);
        QCOMPARE(m_http.requests("/newer.js").size(), 0); // redirects are not followed
        if (taken) {
            QCOMPARE(events, (QStringList{"posted after store", "completed"}));
            QCOMPARE(*version, current + ".1");
            QCOMPARE(core::DiskCache::defaultCache().string(Abathur::JavascriptCacheKey), std::optional<QString>(QString::fromUtf8(newer)));
            // Compares only the beginning, so vureJS may return more text after the cached script.
            QVERIFY(Abathur::vureJS().startsWith(QString::fromUtf8(newer)));
        } else {
            QCOMPARE(events, QStringList{"completed"});
            QCOMPARE(*version, current);
            QVERIFY(!core::DiskCache::defaultCache().contains(Abathur::JavascriptCacheKey));
        }
        if (status != 0) {
            QCOMPARE(m_http.requests("/view/updatejs.php").size(), 1);
            QCOMPARE(m_http.requests("/view/updatejs.php").first().query, QStringLiteral("app_id=ios&version=0.0.0.4"));
        }
        // Later tests must not find the script that the "newer" row has stored.
        Abathur::removeCacheVureJavascript();
    }

    // The site form asks the site's host: the test host for the test site, the production host
    // for every other value.
    void updateBySite()
    {
        testsupport::HttpFixture::Answer script;
        script.contentType = "application/javascript";
        // Without a version marker the script is refused, so the loop can ask repeatedly without
        // changing the cache.
        script.body = "no marker";
        m_http.setAnswer("/test/view/updatejs.php", script);
        m_http.setAnswer("/production/view/updatejs.php", script);
        core::UserDefaults &defaults = core::UserDefaults::standard();
        // One host is set without a final slash and the other with one; both must give a path with
        // a single slash before "view".
        defaults.setString(Abathur::kTestWebHostKey, m_http.url("/test").toString());
        defaults.setString(Abathur::kProductionWebHostKey, m_http.url("/production/").toString());
        Abathur::setUpdateOverHttpAllowedForTesting(true);
        QStringList asked;
        // 7 is cast to the type to stand for an unexpected site value, which must fall back to the
        // production host.
        for (const Quillo_Sites site : {Quillo_Sites::test, Quillo_Sites::production, static_cast<Quillo_Sites>(7)}) {
            m_http.clearRequests();
            std::optional<bool> success;
            Abathur::refreshJavascript(site, [&](bool ok) { success = ok; });
            QVERIFY(testsupport::waitFor([&] { return success.has_value(); }, 8000));
            QVERIFY(!*success);
            QCOMPARE(m_http.requests().size(), 1);
            asked << m_http.requests().first().path;
        }
        Abathur::setUpdateOverHttpAllowedForTesting(false);
        defaults.removeObject(Abathur::kTestWebHostKey);
        defaults.removeObject(Abathur::kProductionWebHostKey);
        QCOMPARE(asked, (QStringList{"/test/view/updatejs.php", "/production/view/updatejs.php", "/production/view/updatejs.php"}));
    }

    // The script update takes scripts only over https from the maker's hosts.
    void updateRefusesOtherHosts()
    {
        std::optional<bool> success;
        std::optional<QString> url;
        // Neither update over http nor this host has been allowed here, so the call must fail
        // without a request. The address is still reported to the caller.
        Abathur::refreshJavascriptWithHost(m_http.url("/").toString().chopped(1),
                                           [&](bool ok, const std::optional<QString> &, const std::optional<QString> &u) {
                                               success = ok;
                                               url = u;
                                           });
        QVERIFY(testsupport::waitFor([&] { return success.has_value(); }));
        QVERIFY(!*success);
        QVERIFY(url->contains("/view/updatejs.php?app_id=ios&version=0.0.0.4"));
        QVERIFY(m_http.requests().isEmpty());
        // Without the reset the next wait would end at once on the result of the first call.
        success.reset();
        Abathur::refreshJavascriptWithUrlString(":: not a url", [&](bool ok, const std::optional<QString> &v, const std::optional<QString> &u) {
            success = ok;
            url = u;
            QVERIFY(v.has_value() && !v->isEmpty());
        });
        QVERIFY(testsupport::waitFor([&] { return success.has_value(); }));
        // url still held the first call's address, so finding it empty shows that the second call
        // reported none for text that is not a URL. A version is reported even then.
        QVERIFY(!*success && !url);
    }
};

TAVLO_TEST_MAIN(TestHttpProxy)
#include "tst_httpproxy.moc"
