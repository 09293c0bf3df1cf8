// Google sign-in end to end against a fake issuer on 127.0.0.1; the browser is an HTTP client
// that follows the authorisation redirect to the loopback listener.
#include "TavloSSOProxy/Classes/GoogleAuth.h"
#include "TavloSSOProxy/Classes/TavloOIDClient.h"
#include "TestSupport.h"
#include "core/Dispatch.h"
#include "core/Http.h"
#include "core/Log.h"
#include "core/UserDefaults.h"
#include <QCryptographicHash>
#include <QJsonDocument>
#include <QJsonObject>
#include <QScopeGuard>
#include <QTcpSocket>
#include <QUrlQuery>
#include <QtTest>

using testsupport::HttpFixture;

// Control runs in a loop through this class. launchAuth fetches the discovery document from the
// fixture, then hands the authorisation URL to the agent set in init. The agent requests /auth,
// whose handler redirects to the loopback listener. The client then posts the code to /token and
// calls back. The members below steer the handlers and record what passed through them.
class TestGoogleAuth : public QObject
{
    Q_OBJECT

    std::unique_ptr<HttpFixture> issuer;
    QList<QUrl> opened;             // what the "browser" was asked to open
    QList<core::HttpResponse> landed; // where the browser ended
    // The PKCE challenge seen by /auth, kept so that signInEndToEnd can compare it with the
    // verifier sent to /token later.
    QString challenge;
    QString stateOverride;          // the authorisation server sends this state when set
    QString authError;              // ... or this error
    // Body and status of the /token answer. The handler reads them when a request arrives, so a
    // test may change them after init but before launching.
    QByteArray tokenReply;
    int tokenStatus = 200;

    // Counts the calls instead of just noting one, so that a second callback or an unwanted one
    // shows up.
    struct Result
    {
        int calls = 0;
        bool onMain = false;
        std::optional<QVariantMap> value;
    };

    // The callback keeps a reference, so the Result has to stay alive until the last possible
    // call.
    GoogleAuth::Callback recorder(Result &result)
    {
        return [&result](const std::optional<QVariantMap> &value) {
            ++result.calls;
            result.onMain = core::MainQueue::isCurrent();
            result.value = value;
        };
    }

private slots:
    // The fixture comes first because its port is part of every URL set up here. All steering
    // members go back to a successful sign-in, so a test only changes what it is about.
    void init()
    {
        issuer = std::make_unique<HttpFixture>();
        opened.clear();
        landed.clear();
        challenge.clear();
        stateOverride.clear();
        authError.clear();
        tokenReply = R"({"access_token": "AT-1", "refresh_token": "RT-1", "token_type": "Bearer"})";
        tokenStatus = 200;
        const QString base = issuer->url("/").toString();
        core::UserDefaults::standard().setString(GoogleAuth::kIssuerKey, base);
        core::UserDefaults::standard().setString(GoogleAuth::kSuccessPageKey, issuer->url("/done").toString());
        // The issuer is given without the trailing slash that the configured URL has, and sign-in
        // still has to succeed. Other tests name it with the slash, so both spellings count as the
        // same issuer.
        issuer->setJson("/.well-known/openid-configuration",
                        QJsonDocument(QJsonObject{{"issuer", base.chopped(1)},
                                                  {"authorization_endpoint", issuer->url("/auth").toString()},
                                                  {"token_endpoint", issuer->url("/token").toString()}})
                            .toJson());
        issuer->setAnswer("/done", {200, "text/html", "<html>signed in</html>"});
        // Plays the authorisation server: it sends the browser back to the client's own
        // redirect_uri with either a code or an error.
        issuer->setHandler("/auth", [this](const HttpFixture::Request &request) {
            const QUrlQuery query(request.query);
            challenge = query.queryItemValue("code_challenge", QUrl::FullyDecoded);
            // The redirect address is itself percent-encoded inside the query and must be fully
            // decoded before it can be used as a URL.
            QUrl back(query.queryItemValue("redirect_uri", QUrl::FullyDecoded));
            QUrlQuery reply;
            if (!authError.isEmpty()) {
                reply.addQueryItem("error", authError);
                reply.addQueryItem("error_description", "The user said no");
            } else {
                reply.addQueryItem("code", "CODE-77");
            }
            // The state is echoed on errors too, as the client checks it in both cases. An
            // override replaces it to imitate a reply that does not belong to this sign-in.
            reply.addQueryItem("state", stateOverride.isEmpty()
                                            ? query.queryItemValue("state", QUrl::FullyDecoded)
                                            : stateOverride);
            back.setQuery(reply);
            HttpFixture::Answer answer;
            answer.status = 302;
            answer.contentType = "";
            answer.headers.append({"Location", back.toEncoded()});
            return answer;
        });
        issuer->setHandler("/token", [this](const HttpFixture::Request &) {
            HttpFixture::Answer answer;
            answer.status = tokenStatus;
            answer.body = tokenReply;
            return answer;
        });
        // Stands in for the browser. It returns true at once, as if a window had opened, while the
        // request runs on; landed receives the response at the end of the redirects.
        tavlo::oidc::setExternalUserAgent([this](const QUrl &url) {
            opened.append(url);
            core::Http::get(url, [this](const core::HttpResponse &response) { landed.append(response); });
            return true;
        });
    }

    // Also runs after a failed test, when a flow may still be pending. The flow is cancelled and
    // the agent, which captures this object, is removed before the issuer goes away.
    void cleanup()
    {
        GoogleAuth::cancelExistingAuth();
        tavlo::oidc::setExternalUserAgent({});
        issuer.reset();
    }

    void signInEndToEnd()
    {
        core::ConsoleCapture console;
        Result result;
        GoogleAuth::launchAuth("client-1.apps", "shh-secret", recorder(result));
        QVERIFY(testsupport::waitFor([&] { return result.calls == 1; }));
        QVERIFY(result.onMain);
        // Only the two tokens are passed on, under their own key names; token_type from the reply
        // does not appear.
        QCOMPARE(*result.value, QVariantMap({{"accessToken", "AT-1"}, {"refreshToken", "RT-1"}}));

        // The request: code flow with PKCE and state, back to the loopback listener.
        QCOMPARE(opened.size(), 1);
        const QUrlQuery query(opened.at(0));
        QCOMPARE(query.queryItemValue("response_type"), QString("code"));
        QCOMPARE(query.queryItemValue("client_id"), QString("client-1.apps"));
        QCOMPARE(query.queryItemValue("scope", QUrl::FullyDecoded), QString("openid profile email"));
        QCOMPARE(query.queryItemValue("code_challenge_method"), QString("S256"));
        QVERIFY(query.queryItemValue("state").size() >= 32);
        // The browser's URL must not carry the client secret, which belongs in the direct request
        // to /token alone.
        QVERIFY(!opened.at(0).toString().contains("shh-secret"));
        const QUrl redirect(query.queryItemValue("redirect_uri", QUrl::FullyDecoded));
        QCOMPARE(redirect.scheme(), QString("http"));
        QCOMPARE(redirect.host(), QString("127.0.0.1"));
        // The port is chosen at run time, so the logged address is compared with the one found in
        // the request.
        QVERIFY(console.contains("listening on " + redirect.toString()));

        // The code exchange carries the verifier that matches the challenge.
        const auto tokenRequests = issuer->requests("/token");
        QVERIFY(!tokenRequests.isEmpty());
        const QUrlQuery form(QString::fromLatin1(tokenRequests.at(0).body));
        QCOMPARE(form.queryItemValue("grant_type"), QString("authorization_code"));
        QCOMPARE(form.queryItemValue("code"), QString("CODE-77"));
        QCOMPARE(form.queryItemValue("client_id"), QString("client-1.apps"));
        QCOMPARE(form.queryItemValue("client_secret"), QString("shh-secret"));
        // The exchange has to repeat the redirect address of the authorisation request, port
        // included.
        QCOMPARE(QUrl(form.queryItemValue("redirect_uri", QUrl::FullyDecoded)), redirect);
        // With S256 the challenge is the SHA-256 of the verifier in URL-safe base64 without
        // padding. Recomputing it here shows that both requests belong to the same verifier.
        const QByteArray verifier = form.queryItemValue("code_verifier").toLatin1();
        QCOMPARE(QCryptographicHash::hash(verifier, QCryptographicHash::Sha256)
                     .toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals),
                 challenge.toLatin1());

        // The browser ended on the success page, and the listener stopped after one redirect.
        QVERIFY(testsupport::waitFor([&] { return landed.size() == 1; }));
        QVERIFY(testsupport::waitFor([&] { return !issuer->requests("/done").isEmpty(); }));
        // The port is known from the redirect, so a failed connection shows that nothing listens
        // there any more.
        QTcpSocket probe;
        probe.connectToHost(QHostAddress::LocalHost, redirect.port());
        QVERIFY(!probe.waitForConnected(1000));
        QCOMPARE(result.calls, 1);
    }

    // A missing refresh token leaves its key out of the result instead of giving an empty value.
    // Likewise an empty client secret is left out of the form altogether.
    void accessTokenOnly()
    {
        tokenReply = R"({"access_token": "AT-only"})";
        Result result;
        GoogleAuth::launchAuth("client", "", recorder(result));
        QVERIFY(testsupport::waitFor([&] { return result.calls == 1; }));
        QCOMPARE(*result.value, QVariantMap({{"accessToken", "AT-only"}}));
        QVERIFY(!QUrlQuery(QString::fromLatin1(issuer->requests("/token").at(0).body)).hasQueryItem("client_secret"));
    }

    // The last column tells whether /token was reached. An error or a wrong state in the redirect
    // must end the flow before the code is exchanged, whereas the last two rows fail in the
    // exchange itself.
    void failures_data()
    {
        QTest::addColumn<QString>("authErrorText");
        QTest::addColumn<QString>("state");
        QTest::addColumn<QByteArray>("token");
        QTest::addColumn<int>("tokenHttpStatus");
        QTest::addColumn<qint64>("code");
        QTest::addColumn<bool>("exchanged");
        QTest::newRow("access denied") << "access_denied" << "" << QByteArray() << 200 << qint64(-4) << false;
        QTest::newRow("state mismatch") << "" << "forged-state" << QByteArray() << 200 << qint64(-17) << false;
        // The state is judged before the error: a forged state with access_denied gives -17, not
        // the -4 of a genuine refusal.
        QTest::newRow("forged state with error") << "access_denied" << "forged" << QByteArray() << 200 << qint64(-17)
                                                 << false;
        QTest::newRow("invalid grant") << "" << "" << QByteArray(R"({"error": "invalid_grant"})") << 400
                                       << qint64(-10) << true;
        QTest::newRow("token endpoint down") << "" << "" << QByteArray("<html>") << 503 << qint64(-6) << true;
    }
    void failures()
    {
        QFETCH(QString, authErrorText);
        QFETCH(QString, state);
        QFETCH(QByteArray, token);
        QFETCH(int, tokenHttpStatus);
        QFETCH(qint64, code);
        QFETCH(bool, exchanged);
        authError = authErrorText;
        stateOverride = state;
        // An empty column keeps the good reply from init, so if a row that should stop earlier did
        // reach the exchange, it would receive tokens and fail the checks.
        if (!token.isEmpty())
            tokenReply = token;
        tokenStatus = tokenHttpStatus;
        Result result;
        GoogleAuth::launchAuth("client", "secret", recorder(result));
        QVERIFY(testsupport::waitFor([&] { return result.calls == 1; }));
        // A failed sign-in still delivers a map, with errorCode and errorDescription in place of
        // the tokens.
        QVERIFY(result.value);
        const QVariant errorCode = result.value->value("errorCode");
        // The code has to be stored as an integer; toLongLong() alone would also accept a numeric
        // string.
        QVERIFY(errorCode.typeId() == QMetaType::LongLong || errorCode.typeId() == QMetaType::Int);
        QCOMPARE(errorCode.toLongLong(), code);
        QVERIFY(!result.value->value("errorDescription").toString().isEmpty());
        QVERIFY(!result.value->contains("accessToken"));
        QCOMPARE(!issuer->requests("/token").isEmpty(), exchanged);
    }

    // A failed discovery is reported on the console only: no callback and no browser. Code that
    // waits for the callback therefore gets no signal in this case.
    void failedDiscoveryNeverCallsBack()
    {
        issuer->setJson("/.well-known/openid-configuration", "{}", 404);
        core::ConsoleCapture console;
        Result result;
        GoogleAuth::launchAuth("client", "secret", recorder(result));
        QVERIFY(testsupport::waitFor([&] {
            for (const QString &line : console.lines())
                if (line.startsWith("Error retrieving discovery document: "))
                    return true;
            return false;
        }));
        // Gives a late callback time to arrive, since its absence cannot be waited for directly.
        QTest::qWait(100);
        QCOMPARE(result.calls, 0);
        QVERIFY(opened.isEmpty());
    }

    void discoveryNamingAnotherIssuerIsRefused()
    {
        // Both endpoints are valid here, so the foreign issuer name is the only reason left for
        // refusing the document.
        issuer->setJson("/.well-known/openid-configuration",
                        QJsonDocument(QJsonObject{{"issuer", "https://accounts.evil.test"},
                                                  {"authorization_endpoint", issuer->url("/auth").toString()},
                                                  {"token_endpoint", issuer->url("/token").toString()}})
                            .toJson());
        core::ConsoleCapture console;
        Result result;
        GoogleAuth::launchAuth("client", "secret", recorder(result));
        QVERIFY(testsupport::waitFor([&] { return !console.lines().filter("Error retrieving discovery document").isEmpty(); }));
        QVERIFY(opened.isEmpty());
        QCOMPARE(result.calls, 0);
    }

    void cancelBeforeDiscoveryEnds()
    {
        HttpFixture::Answer slow;
        slow.body = QJsonDocument(QJsonObject{{"issuer", issuer->url("/").toString()},
                                              {"authorization_endpoint", issuer->url("/auth").toString()},
                                              {"token_endpoint", issuer->url("/token").toString()}})
                        .toJson();
        // The delay keeps the discovery reply outstanding while the test cancels.
        slow.delayMs = 200;
        issuer->setAnswer("/.well-known/openid-configuration", slow);
        Result result;
        GoogleAuth::launchAuth("client", "secret", recorder(result));
        // The listener handler exists as soon as launchAuth returns, before discovery has ended,
        // and cancelling has to release it at that stage too.
        QVERIFY(GoogleAuthDataKeeper::sharedInstance().redirectHTTPHandler);
        GoogleAuth::cancelExistingAuth();
        QVERIFY(!GoogleAuthDataKeeper::sharedInstance().redirectHTTPHandler);
        QVERIFY(testsupport::waitFor([&] { return issuer->requests("/.well-known/openid-configuration").size() == 1; }));
        // Twice the 200 ms delay, so the discovery reply would have arrived by now and a flow that
        // was still alive would have opened the browser.
        QTest::qWait(400);
        QVERIFY(opened.isEmpty());
        QCOMPARE(result.calls, 0);
    }

    // A newer sign-in replaces the older one; the older one's late discovery opens nothing.
    void newerSignInReplacesOlder()
    {
        HttpFixture::Answer slow;
        slow.body = QJsonDocument(QJsonObject{{"issuer", issuer->url("/").toString()},
                                              {"authorization_endpoint", issuer->url("/auth").toString()},
                                              {"token_endpoint", issuer->url("/token").toString()}})
                        .toJson();
        // Long enough for both sign-ins to have their discovery under way when the second replaces
        // the first.
        slow.delayMs = 150;
        issuer->setAnswer("/.well-known/openid-configuration", slow);
        Result first, second;
        GoogleAuth::launchAuth("client", "secret", recorder(first));
        GoogleAuth::launchAuth("client", "secret", recorder(second));
        QVERIFY(testsupport::waitFor([&] { return second.calls == 1; }));
        QTest::qWait(100);
        // One opened URL for two launches: only the second sign-in reached the browser, and the
        // first callback is dropped without a call.
        QCOMPARE(opened.size(), 1);
        QCOMPARE(first.calls, 0);
    }

    // Cancelling needs no flow in progress and may be repeated.
    void cancelWithNothingPending()
    {
        GoogleAuth::cancelExistingAuth();
        GoogleAuth::cancelExistingAuth();
        QVERIFY(!GoogleAuthDataKeeper::sharedInstance().redirectHTTPHandler);
    }

    // An empty client ID fails before any request is sent. The callback still comes later rather
    // than from inside launchAuth, as the zero count right after the call shows.
    void notConfigured()
    {
        Result result;
        GoogleAuth::launchAuth("", "", recorder(result));
        QCOMPARE(result.calls, 0);
        QVERIFY(testsupport::waitFor([&] { return result.calls == 1; }));
        QCOMPARE(result.value->value("errorDescription").toString(), QString("Google sign-in is not configured"));
        QVERIFY(issuer->requests().isEmpty());
        QCOMPARE(GoogleAuth::configuredClientID(), QString());
        QCOMPARE(GoogleAuth::configuredClientSecret(), QString());
    }

    // False means the URL was not taken by any flow; an ordinary redirect and an empty URL are
    // treated alike.
    void resumeWithoutFlow()
    {
        QVERIFY(!GoogleAuth::resumeAuthorizationFlow(QUrl("http://127.0.0.1:1/?code=x&state=y")));
        QVERIFY(!GoogleAuth::resumeAuthorizationFlow(QUrl()));
    }

    // Other requests to the listener get 404 and leave it waiting for the real redirect.
    void strayRequestsDoNotEndTheFlow()
    {
        // Replaces the agent from init with one that only records the URL. No redirect follows by
        // itself, so the listener keeps waiting and the test can send the requests.
        tavlo::oidc::setExternalUserAgent([this](const QUrl &url) {
            opened.append(url);
            return true;
        });
        Result result;
        GoogleAuth::launchAuth("client", "secret", recorder(result));
        QVERIFY(testsupport::waitFor([&] { return opened.size() == 1; }));
        const QUrl redirect(QUrlQuery(opened.at(0)).queryItemValue("redirect_uri", QUrl::FullyDecoded));
        std::optional<core::HttpResponse> stray;
        core::Http::get(QUrl(redirect.toString() + "favicon.ico"), [&](const core::HttpResponse &r) { stray = r; });
        QVERIFY(testsupport::waitFor([&] { return stray.has_value(); }));
        QCOMPARE(stray->status, 404);
        std::optional<core::HttpResponse> noState;
        // This one does count as the redirect, because it carries a code. Without a state it ends
        // the flow with the same -17 as a wrong state.
        core::Http::get(QUrl(redirect.toString() + "?code=x"), [&](const core::HttpResponse &r) { noState = r; });
        QVERIFY(testsupport::waitFor([&] { return noState.has_value(); }));
        QVERIFY(testsupport::waitFor([&] { return result.calls == 1; }));
        QCOMPARE(result.value->value("errorCode").toLongLong(), qint64(-17));
    }

    // The loopback listener holds at most 16 connections (a newcomer pushes out the oldest)
    // and closes one that has been silent for 15 s.
    void listenerBoundsItsConnections()
    {
        // A manual clock lets the 15 s limit pass without waiting. The scope guard puts the normal
        // clock back even when a failed check leaves the function early.
        auto clock = std::make_shared<core::ManualClock>(core::now());
        core::setClock(clock);
        auto restore = qScopeGuard([] { core::setClock(nullptr); });
        tavlo::oidc::RedirectHTTPHandler listener(QUrl("http://127.0.0.1:1/done"));
        const QUrl base = listener.startHTTPListener();
        QVERIFY(base.isValid());
        std::vector<std::unique_ptr<QTcpSocket>> idle;
        for (int i = 0; i < 20; ++i) {
            auto s = std::make_unique<QTcpSocket>();
            s->connectToHost(QHostAddress::LocalHost, quint16(base.port()));
            QVERIFY(s->waitForConnected(3000));
            // An unfinished request line keeps the server waiting for more, so these connections
            // stay open until a limit closes them. Of the 20, the four oldest have to go to leave
            // 16.
            s->write("GET / HT");
            s->flush();
            idle.push_back(std::move(s));
        }
        // Counts from the client side. A socket notices that it was closed only when events are
        // processed, so the count is polled through waitFor.
        auto open = [&] {
            return int(std::count_if(idle.begin(), idle.end(), [](const std::unique_ptr<QTcpSocket> &s) {
                return s->state() == QAbstractSocket::ConnectedState;
            }));
        };
        QVERIFY2(testsupport::waitFor([&] { return open() == 16; }), qPrintable(QString::number(open())));
        QCOMPARE(idle.back()->state(), QAbstractSocket::ConnectedState);
        QCOMPARE(idle.front()->state(), QAbstractSocket::UnconnectedState);

        // Speaking restarts the limit; 15 s of silence ends the connection.
        clock->advance(std::chrono::seconds(10));
        // Completes the request line but not the headers, so the connection counts as active
        // without being answered and closed.
        idle.back()->write("TP/1.1\r\n");
        idle.back()->flush();
        // Real time for the listener to read the bytes while the clock still stands at 10 s;
        // otherwise the activity would be noted too late.
        QTest::qWait(100);
        // The clock is now at 16 s. The other 15 connections have been silent for all of it and
        // are closed, but the last one spoke at 10 s and has only 6 s of silence.
        clock->advance(std::chrono::seconds(6));
        QVERIFY(testsupport::waitFor([&] { return open() == 1; }));
        QCOMPARE(idle.back()->state(), QAbstractSocket::ConnectedState);
        // At 26 s the last connection has been silent for 16 s as well and is closed like the
        // others.
        clock->advance(std::chrono::seconds(10));
        QVERIFY(testsupport::waitFor([&] { return open() == 0; }));
    }
};

TAVLO_TEST_MAIN(TestGoogleAuth)
#include "tst_googleauth.moc"
