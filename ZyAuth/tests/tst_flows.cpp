// The account flows: auth page addresses and their encodings, redirect handling and the
// reports of login, logout and service connect, with a browser opener that records instead of
// opening, and once the whole way through the coordinator's loopback route.
#include "TestSupport.h"
#include "ZyAuth/Classes/ZyAuth.h"
#include "ZyAuth/Classes/ZyAuthBrowserCoordinator.h"
#include "ZyAuth/Classes/ZyAuthFlows.h"
#include "ZyAuth/linux/Classes/ZyAuthWorkspace.h"
#include "core/Log.h"
#include <QTcpSocket>
#include <QThread>
#include <QtTest>

namespace {

// One call of the callback as recorder() saw it. The state is held by shared pointer, so a report
// shows what the flow changes in it later, and two reports can be compared for being the same
// object.
struct Report
{
    std::shared_ptr<ZyAuthState> state;
    QVariant context;
    std::optional<ZyAuthError> error;
    // Thread the callback ran on; the loopback test checks that it is the test's own.
    QThread *thread = nullptr;
};

// Written out instead of taken from rawValue(), so that environments() checks the library against
// an independent value and the expected pages do not follow a change by accident.
const QString kProduction = "https://auth.korvane.com";

} // namespace

// Qt Test calls init() and cleanup() around each data row as well as each plain test, so a row
// starts with empty records and its own coordinator. The opener is installed once in
// initTestCase() and writes into the members that init() clears.
class TestFlows : public QObject
{
    Q_OBJECT

    QList<QUrl> m_opened;
    // What the recording opener answers; false plays a browser that refuses the page.
    bool m_openAnswer = true;
    QList<Report> m_reports;
    // Flows get this as a raw pointer, while ownership stays here. Tests reset it in the middle of
    // a run to see how flows behave once it is gone.
    std::unique_ptr<ZyAuthBrowserCoordinator> m_coordinator;

    // The returned callback captures this object and appends to m_reports, so a test reads results
    // from there in the order the flows reported them.
    ZyAuthCallback recorder()
    {
        return [this](const std::shared_ptr<ZyAuthState> &state, const QVariant &context,
                      const std::optional<ZyAuthError> &error) {
            // The thread is read inside the callback, which gives the calling thread and not the
            // one that made the recorder.
            m_reports.append({state, context, error, QThread::currentThread()});
        };
    }

    // The context "ctx" is a marker: a test that finds it in a report knows the request's context
    // was carried through the flow.
    std::shared_ptr<ZyAuthRequest> schemeRequest(const QString &scheme = "myscheme")
    {
        return std::make_shared<ZyAuthRequest>(ZyAuthSiteEnvironment::production, scheme, QVariant("ctx"));
    }

private slots:
    void initTestCase()
    {
        // An empty activator keeps the tests from touching any real window.
        ZyAuthWorkspace::setApplicationActivator([] {});
        // m_openAnswer is read at the time of the call, so a test can change the answer without
        // installing a new opener.
        ZyAuthWorkspace::setURLOpener([this](const QUrl &url) {
            m_opened.append(url);
            return m_openAnswer;
        });
    }
    void init()
    {
        m_opened.clear();
        m_openAnswer = true;
        m_reports.clear();
        // A new coordinator for each row means that its port and path must be asked for within the
        // test and cannot be written into the data tables.
        m_coordinator = std::make_unique<ZyAuthBrowserCoordinator>();
    }
    // After a test that has already reset the pointer this does nothing.
    void cleanup() { m_coordinator.reset(); }

    void environments()
    {
        QCOMPARE(rawValue(ZyAuthSiteEnvironment::production), kProduction);
        QCOMPARE(rawValue(ZyAuthSiteEnvironment::alpha), QString("https://alpha-auth.korvane.com"));
        QCOMPARE(rawValue(ZyAuthSiteEnvironment::dev), QString("https://dev-auth.korvane.com"));
        QCOMPARE(ZyAuthSiteEnvironmentFromRawValue("https://alpha-auth.korvane.com"),
                 std::optional(ZyAuthSiteEnvironment::alpha));
        // Raw values must match character for character: a trailing slash or a host in capitals
        // gives no environment, although as web addresses they would mean the same place.
        QCOMPARE(ZyAuthSiteEnvironmentFromRawValue(kProduction + "/"), std::nullopt);
        QCOMPARE(ZyAuthSiteEnvironmentFromRawValue("https://AUTH.korvane.com"), std::nullopt);
        // Pins the numeric value, so reordering the enumerators shows up here.
        QCOMPARE(int(ZyAuthSiteEnvironment::production), 2);

        QCOMPARE(rawValue(ZyAuthServiceConnectType::YouTube), QString("youtube"));
        QCOMPARE(rawValue(ZyAuthServiceConnectType::Facebook), QString("facebook"));
        QCOMPARE(ZyAuthServiceConnectTypeFromRawValue("facebook"), std::optional(ZyAuthServiceConnectType::Facebook));
        // The raw value is the lower-case word, not the enumerator's name.
        QCOMPARE(ZyAuthServiceConnectTypeFromRawValue("YouTube"), std::nullopt);
        QCOMPARE(ZyAuthVersionNumber, 1.0);
        QVERIFY(QByteArray(ZyAuthVersionString).contains("ZyAuth"));
    }

    void errorsAndState()
    {
        // The general error carries just domain and case number. The action code 7 is lost in the
        // conversion, as the empty userInfo shows, and can be read from the ZyAuthError alone.
        const core::Error error = ZyAuthError::serviceConnectFailed(7).toError();
        QCOMPARE(error.domain, QString("ZyAuth.ZyAuthError"));
        QCOMPARE(error.code, 0);
        QVERIFY(error.userInfo.isEmpty());
        QCOMPARE(ZyAuthError::userCancel().toError().code, 1);
        QCOMPARE(ZyAuthError::unknownError().toError().code, 2);
        QCOMPARE(ZyAuthError::serviceConnectFailed(7).oauthActionCode(), 7);

        // The flow is built directly and not through ZyAuth::login(), so no page is opened. It
        // takes the redirect all the same: having a coordinator is enough, having been presented
        // is not required.
        auto flow = std::make_shared<ZyAuthLoginFlow>(schemeRequest(), m_coordinator.get(), recorder());
        QCOMPARE(flow->authState()->debugDescription(),
                 QString("<ZyAuthState: isAuthorized = false, token = nil>"));
        QVERIFY(flow->resumeAuthorizationFlowWithURL(QUrl("myscheme://login?token=S3cr3tT0k")));
        const QString text = flow->authState()->debugDescription();
        QVERIFY(text.contains("isAuthorized = true"));
        // The description may tell that there is a token but must not contain it, because such
        // text easily ends up in logs.
        QVERIFY(!text.contains("S3cr3tT0k"));
        QVERIFY(text.contains("<masked>"));
    }

    // Letters, digits and - . _ ~ / ? stay as they are; the other characters in these rows become
    // percent escapes with upper-case digits. The rows pin the exact set, since the expected page
    // addresses below depend on it.
    void encodeQueryString_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("encoded");
        QTest::newRow("kept") << "AZaz09-._~/?" << "AZaz09-._~/?";
        // Left bare, & would start a new query item and # would end the query, cutting the value
        // short.
        QTest::newRow("query and scheme marks") << "a:b=c&d#e" << "a%3Ab%3Dc%26d%23e";
        QTest::newRow("sub-delimiters") << "!$'()*+,;@[]" << "%21%24%27%28%29%2A%2B%2C%3B%40%5B%5D";
        QTest::newRow("blank and percent") << "a b%" << "a%20b%25";
        // Escapes are made per UTF-8 byte: ü is two bytes and gives %C3%BC, € is three and gives
        // %E2%82%AC.
        QTest::newRow("UTF-8") << QString::fromUtf8("ü€") << "%C3%BC%E2%82%AC";
    }
    void encodeQueryString()
    {
        QFETCH(QString, text);
        QFETCH(QString, encoded);
        QCOMPARE(ZyAuthFlowBase::encodeQueryString(text), encoded);
    }

    void loginAndLogoutPages_data()
    {
        QTest::addColumn<bool>("login");
        QTest::addColumn<QString>("target"); // "scheme:NAME" or a URL; "LOOPBACK": serverURL
        QTest::addColumn<QString>("page");   // PORT and ROUTE stand for the coordinator's
        QTest::newRow("login, custom scheme") << true << "scheme:myscheme"
                                              << kProduction + "/sso_login?redirect_url=myscheme%3A//login";
        QTest::newRow("logout, custom scheme") << false << "scheme:myscheme"
                                               << kProduction + "/sso_logout?redirect_url=myscheme%3A//logout";
        // The loopback address has a query of its own. Its ? may stay, but its = turns into %3D so
        // that the whole address remains one value of redirect_url.
        QTest::newRow("login, loopback") << true << "LOOPBACK"
                                         << kProduction + "/sso_login?redirect_url=http%3A//127.0.0.1%3APORT/ROUTE?x%3Dkorvane.com";
        // The blank is escaped twice: the URL writes it as %20, then encoding the value turns that
        // % into %25, which gives a%2520b. The & becomes %26, so r stays part of the redirect
        // address.
        QTest::newRow("logout, URL with blanks") << false << "https://host.example/a b?q=1&r"
                                                 << kProduction + "/sso_logout?redirect_url=https%3A//host.example/a%2520b?q%3D1%26r";
        // An empty target does not stop the page from opening; the parameter is just left without
        // a value.
        QTest::newRow("login, empty URL") << true << "" << kProduction + "/sso_login?redirect_url=";
    }
    void loginAndLogoutPages()
    {
        QFETCH(bool, login);
        QFETCH(QString, target);
        QFETCH(QString, page);
        std::shared_ptr<ZyAuthRequest> request;
        // The marker "scheme:" is 7 characters long, so mid(7) leaves the bare scheme name.
        if (target.startsWith("scheme:"))
            request = schemeRequest(target.mid(7));
        else if (target == "LOOPBACK")
            request = std::make_shared<ZyAuthRequest>(ZyAuthSiteEnvironment::production, m_coordinator->serverURL());
        else
            request = std::make_shared<ZyAuthRequest>(ZyAuthSiteEnvironment::production, QUrl(target));
        // The path goes in last, so a path that happened to contain the letters PORT would not be
        // altered by the first replacement.
        page.replace("PORT", QString::number(m_coordinator->baseURL().port()))
            .replace("ROUTE", m_coordinator->path());

        const auto flow = login ? ZyAuth::login(request, m_coordinator.get(), recorder())
                                : ZyAuth::logout(request, m_coordinator.get(), recorder());
        QVERIFY(flow);
        QCOMPARE(m_opened.size(), 1);
        // The encoded form is compared because toString() may decode some escapes and would hide a
        // difference in what the browser receives.
        QCOMPARE(QString::fromLatin1(m_opened.first().toEncoded()), page);
        // Opening the page is no result yet; a report is due when the redirect arrives.
        QVERIFY(m_reports.isEmpty());
        QVERIFY(!m_coordinator->currentAuthorizationFlow()); // the host sets it, not the entry point
    }

    void otherEnvironments()
    {
        ZyAuth::login(std::make_shared<ZyAuthRequest>(ZyAuthSiteEnvironment::dev, QString("app")),
                      m_coordinator.get(), recorder());
        QCOMPARE(m_opened.last().toEncoded(),
                 QByteArray("https://dev-auth.korvane.com/sso_login?redirect_url=app%3A//login"));
    }

    // The state column holds the value before it goes into the page, and page holds it encoded
    // once more. A token is therefore escaped twice: tok&en=1 is tok%26en%3D1 in the state and
    // tok%2526en%253D1 in the page.
    void serviceConnectPages_data()
    {
        QTest::addColumn<QString>("serviceURL");
        QTest::addColumn<int>("type");
        QTest::addColumn<QString>("token");
        QTest::addColumn<QString>("state");
        QTest::addColumn<QString>("page");
        // The service address already has a query, so the new items are joined with & and its own
        // x%20y stays untouched.
        QTest::newRow("YouTube, page with a query")
            << "https://accounts.example/o/oauth2/auth?client_id=abc&scope=x%20y" << 0 << "tok&en=1"
            << "callback_url=myscheme://connect&app=zychannel&user_token=tok%26en%3D1&response_type=get"
            << "https://accounts.example/o/oauth2/auth?client_id=abc&scope=x%20y"
               "&redirect_uri=https://auth.korvane.com/oauth/connect_channel_google"
               "&state=callback_url%3Dmyscheme://connect%26app%3Dzychannel%26user_token%3Dtok%2526en%253D1%26response_type%3Dget";
        // Without a query the first item is joined with ?. An empty token still leaves its
        // user_token item in the state.
        QTest::newRow("Facebook, no query, empty token")
            << "https://facebook.example/dialog/oauth" << 1 << ""
            << "callback_url=myscheme://connect&app=zychannel&user_token=&response_type=get"
            << "https://facebook.example/dialog/oauth"
               "?redirect_uri=https://auth.korvane.com/oauth/connect_channel_facebook"
               "&state=callback_url%3Dmyscheme://connect%26app%3Dzychannel%26user_token%3D%26response_type%3Dget";
        // The address ends in a bare ?, so neither another ? nor an & is put in front of
        // redirect_uri. The plus is written as %2B and so cannot be mistaken for a blank.
        QTest::newRow("token with plus and blank")
            << "https://accounts.example/auth?" << 0 << "a+b c"
            << "callback_url=myscheme://connect&app=zychannel&user_token=a%2Bb%20c&response_type=get"
            << "https://accounts.example/auth?redirect_uri=https://auth.korvane.com/oauth/connect_channel_google"
               "&state=callback_url%3Dmyscheme://connect%26app%3Dzychannel%26user_token%3Da%252Bb%2520c%26response_type%3Dget";
    }
    void serviceConnectPages()
    {
        QFETCH(QString, serviceURL);
        QFETCH(int, type);
        QFETCH(QString, token);
        QFETCH(QString, state);
        QFETCH(QString, page);
        auto request = std::make_shared<ZyAuthServiceConnectRequest>(
            ZyAuthSiteEnvironment::production, QString("myscheme"), QUrl(serviceURL, QUrl::StrictMode), token,
            ZyAuthServiceConnectType(type));
        // This flow serves to read the parts of the address and opens nothing; the entry point
        // below makes the page that is counted.
        const auto flow = std::make_shared<ZyAuthServiceConnectFlow>(request, m_coordinator.get(), recorder());
        QCOMPARE(flow->redirectURL(), QString("myscheme://connect"));
        QCOMPARE(flow->stateValue(), state);
        QCOMPARE(flow->zyAuthConnectURL().toString(),
                 kProduction + (type == 0 ? "/oauth/connect_channel_google" : "/oauth/connect_channel_facebook"));
        ZyAuth::connectToService(request, m_coordinator.get(), recorder());
        QCOMPARE(m_opened.size(), 1);
        QCOMPARE(QString::fromLatin1(m_opened.first().toEncoded()), page);
        // The state reads back to the four items.
        const QMap<QString, QString> items = ZyAuthFlowBase::queryMap(m_opened.first());
        QCOMPARE(items.value("state"), state);
        // Undoes the second layer. The first queryMap() returned the state with the token still
        // escaped; putting it behind "x:?" makes it a query again, so another pass gives the token
        // as it went in, such as tok&en=1.
        QCOMPARE(ZyAuthFlowBase::queryMap(QUrl("x:?" + items.value("state"))).value("user_token"), token);
    }

    // Host, path and port decide whether a redirect belongs to the flow. After that a token with a
    // value means success, otherwise action=cancel is a cancel (1), and anything else is an
    // unknown error (2).
    void loginRedirects_data()
    {
        QTest::addColumn<QString>("url");
        QTest::addColumn<bool>("handled");
        QTest::addColumn<int>("error"); // -1 none, else the case
        QTest::addColumn<bool>("authorized");
        QTest::addColumn<QString>("token"); // "<none>": no token
        QTest::newRow("token") << "myscheme://login?token=abc" << true << -1 << true << "abc";
        QTest::newRow("scheme is not compared") << "other://login?token=abc" << true << -1 << true << "abc";
        QTest::newRow("token wins over cancel") << "myscheme://login?action=cancel&token=t" << true << -1 << true << "t";
        // An empty value still counts as a token and authorises, unlike the bare name in the next
        // row, which has no value at all.
        QTest::newRow("empty token") << "myscheme://login?token=" << true << -1 << true << "";
        QTest::newRow("token without =") << "myscheme://login?token" << true << 2 << false << "<none>";
        QTest::newRow("later token wins") << "myscheme://login?token=a&token=b" << true << -1 << true << "b";
        // The last item of a name decides even when it has no value: the bare token takes back the
        // earlier "a", which leaves an unknown error.
        QTest::newRow("later bare token removes") << "myscheme://login?token=a&token" << true << 2 << false << "<none>";
        // Percent escapes are decoded but + is not read as a blank, so a%2Fb+c%20d gives "a/b+c
        // d".
        QTest::newRow("decoded, plus kept") << "myscheme://login?token=a%2Fb+c%20d" << true << -1 << true << "a/b+c d";
        QTest::newRow("cancel") << "myscheme://login?action=cancel" << true << 1 << false << "<none>";
        // The action is compared with case, so "Cancel" is not a cancel and falls through to the
        // unknown error.
        QTest::newRow("other action") << "myscheme://login?action=Cancel" << true << 2 << false << "<none>";
        QTest::newRow("no query") << "myscheme://login" << true << 2 << false << "<none>";
        QTest::newRow("other host") << "myscheme://logout?token=abc" << false << -1 << false << "<none>";
        QTest::newRow("other path") << "myscheme://login/x?token=abc" << false << -1 << false << "<none>";
        QTest::newRow("a port") << "myscheme://login:80?token=abc" << false << -1 << false << "<none>";
    }
    void loginRedirects()
    {
        QFETCH(QString, url);
        QFETCH(bool, handled);
        QFETCH(int, error);
        QFETCH(bool, authorized);
        QFETCH(QString, token);
        const auto flow = ZyAuth::login(schemeRequest(), m_coordinator.get(), recorder());
        // Capturing starts after login(), so the first line caught is the one from the redirect.
        core::ConsoleCapture console;
        QCOMPARE(flow->resumeAuthorizationFlowWithURL(QUrl(url)), handled);
        // The line is logged for refused URLs too, and without the query, which is where the token
        // is.
        QCOMPARE(console.lines().first(),
                 "resumeAuthorizationFlowWithURL: " + QUrl(url).toString(QUrl::RemoveQuery));
        if (!handled) {
            QVERIFY(m_reports.isEmpty());
            return;
        }
        QCOMPARE(m_reports.size(), 1);
        const Report &report = m_reports.first();
        QCOMPARE(report.context, QVariant("ctx"));
        QCOMPARE(report.error.has_value(), error >= 0);
        if (report.error)
            QCOMPARE(int(report.error->errorCase()), error);
        QCOMPARE(report.state->isAuthorized, authorized);
        QCOMPARE(report.state->token, token == "<none>" ? std::optional<QString>() : std::optional(token));
    }

    // Logout looks at the address and not at the query: neither the token nor action=cancel
    // changes the outcome, which is a report without error and a state that is not authorised.
    void logoutRedirects()
    {
        const auto flow = ZyAuth::logout(schemeRequest(), m_coordinator.get(), recorder());
        QVERIFY(!flow->resumeAuthorizationFlowWithURL(QUrl("myscheme://login?x=1")));
        QVERIFY(flow->resumeAuthorizationFlowWithURL(QUrl("myscheme://logout?token=abc&action=cancel")));
        QVERIFY(flow->resumeAuthorizationFlowWithURL(QUrl("myscheme://logout")));
        QCOMPARE(m_reports.size(), 2);
        for (const Report &report : m_reports) {
            QVERIFY(!report.error);
            QCOMPARE(report.context, QVariant("ctx"));
            QVERIFY(!report.state->isAuthorized);
            QVERIFY(!report.state->token);
        }
    }

    // The code is read as a number, and zero in any of these spellings means success. Another
    // number is passed on in the error, and -1 stands for a code that is missing or cannot be read
    // as a 64-bit integer.
    void serviceConnectRedirects_data()
    {
        QTest::addColumn<QString>("query");
        QTest::addColumn<bool>("success");
        QTest::addColumn<qint64>("code");
        QTest::newRow("0") << "oauth_action_code=0" << true << qint64(0);
        // %2B decodes to +, so the text that gets parsed is "+0".
        QTest::newRow("+0") << "oauth_action_code=%2B0" << true << qint64(0);
        QTest::newRow("-0") << "oauth_action_code=-0" << true << qint64(0);
        QTest::newRow("00") << "oauth_action_code=00" << true << qint64(0);
        QTest::newRow("7") << "oauth_action_code=7" << false << qint64(7);
        QTest::newRow("-12") << "oauth_action_code=-12" << false << qint64(-12);
        QTest::newRow("later wins") << "oauth_action_code=0&oauth_action_code=3" << false << qint64(3);
        QTest::newRow("missing") << "token=x" << false << qint64(-1);
        QTest::newRow("bare name") << "oauth_action_code" << false << qint64(-1);
        QTest::newRow("empty") << "oauth_action_code=" << false << qint64(-1);
        QTest::newRow("not a number") << "oauth_action_code=abc" << false << qint64(-1);
        QTest::newRow("fraction") << "oauth_action_code=1.5" << false << qint64(-1);
        QTest::newRow("blank inside") << "oauth_action_code=1%200" << false << qint64(-1);
        // The value is above the largest qint64, 9223372036854775807, so it counts as unreadable
        // and is not cut down to fit.
        QTest::newRow("too large") << "oauth_action_code=99999999999999999999" << false << qint64(-1);
    }
    void serviceConnectRedirects()
    {
        QFETCH(QString, query);
        QFETCH(bool, success);
        QFETCH(qint64, code);
        auto request = std::make_shared<ZyAuthServiceConnectRequest>(
            ZyAuthSiteEnvironment::alpha, QString("myscheme"), QVariant(42), QUrl("https://accounts.example/auth"),
            "tok", ZyAuthServiceConnectType::YouTube);
        const auto flow = ZyAuth::connectToService(request, m_coordinator.get(), recorder());
        // The same query on the wrong host must be refused without a report; the single report
        // counted below then comes from the connect address.
        QVERIFY(!flow->resumeAuthorizationFlowWithURL(QUrl("myscheme://login?" + query)));
        QVERIFY(flow->resumeAuthorizationFlowWithURL(QUrl("myscheme://connect?" + query)));
        QCOMPARE(m_reports.size(), 1);
        const Report &report = m_reports.first();
        QCOMPARE(report.context, QVariant(42));
        QCOMPARE(report.state->isAuthorized, success);
        QCOMPARE(report.error.has_value(), !success);
        if (!success) {
            QCOMPARE(report.error->errorCase(), ZyAuthError::Case::serviceConnectFailed);
            QCOMPARE(report.error->oauthActionCode(), code);
        }
    }

    // Every handled redirect reports again, with the same state; success is never undone.
    void resumedTwice()
    {
        const auto flow = ZyAuth::login(schemeRequest(), m_coordinator.get(), recorder());
        QVERIFY(flow->resumeAuthorizationFlowWithURL(QUrl("myscheme://login?token=a")));
        QVERIFY(flow->resumeAuthorizationFlowWithURL(QUrl("myscheme://login?action=cancel")));
        QCOMPARE(m_reports.size(), 2);
        // Compares the pointers: both reports share one state object, so the first report also
        // shows whatever the second redirect did to it.
        QCOMPARE(m_reports.at(0).state, m_reports.at(1).state);
        QVERIFY(!m_reports.at(0).error);
        // Error and state are independent here: the second report says cancelled while its state
        // still holds the token "a" from the first.
        QCOMPARE(m_reports.at(1).error, std::optional(ZyAuthError::userCancel()));
        QVERIFY(m_reports.at(1).state->isAuthorized);
        QCOMPARE(m_reports.at(1).state->token, std::optional<QString>("a"));
        // A logout flow has its own state.
        const auto logout = ZyAuth::logout(schemeRequest(), m_coordinator.get(), recorder());
        QVERIFY(logout->resumeAuthorizationFlowWithURL(QUrl("myscheme://logout")));
        QVERIFY(m_reports.last().state != m_reports.first().state);
        QVERIFY(m_reports.first().state->isAuthorized);
    }

    void withoutCoordinator()
    {
        // Absent when presenting: nothing opens, nothing is reported.
        const auto flow = ZyAuth::login(schemeRequest(), nullptr, recorder());
        QVERIFY(flow);
        QVERIFY(m_opened.isEmpty());
        QVERIFY(!flow->resumeAuthorizationFlowWithURL(QUrl("myscheme://login?token=a")));
        QVERIFY(m_reports.isEmpty());

        // Gone afterwards: redirects are no longer taken.
        const auto later = ZyAuth::login(schemeRequest(), m_coordinator.get(), recorder());
        // The flow itself lives on through the local pointer; what it has lost is the coordinator,
        // and it has to notice that instead of using the old address.
        m_coordinator.reset();
        QVERIFY(!later->resumeAuthorizationFlowWithURL(QUrl("myscheme://login?token=a")));
        QVERIFY(m_reports.isEmpty());
    }

    // A request whose redirect target is empty takes no URL at all.
    void emptyRedirectTarget()
    {
        const auto flow = ZyAuth::login(std::make_shared<ZyAuthRequest>(ZyAuthSiteEnvironment::production, QUrl()),
                                        m_coordinator.get(), recorder());
        // The empty string is the telling case: an empty URL equals the empty target, so a plain
        // comparison would accept it.
        for (const QString url : {"myscheme://login?token=a", "", "http://127.0.0.1/?token=a"})
            QVERIFY(!flow->resumeAuthorizationFlowWithURL(QUrl(url)));
        QVERIFY(m_reports.isEmpty());
    }

    void browserRefuses()
    {
        m_openAnswer = false;
        const auto flow = ZyAuth::login(schemeRequest(), m_coordinator.get(), recorder());
        // The refusal is reported before login() returns, with no redirect and no waiting.
        QCOMPARE(m_reports.size(), 1);
        QCOMPARE(m_reports.first().error, std::optional(ZyAuthError::userCancel()));
        // A refusal comes without the request's context, unlike the reports of redirects, so a
        // callback cannot count on finding "ctx" here.
        QVERIFY(!m_reports.first().context.isValid());
        QVERIFY(!m_reports.first().state->isAuthorized);
        // The stored completion reports the same way; once authorised it reports success.
        QVERIFY(m_coordinator->completion());
        QVERIFY(flow->resumeAuthorizationFlowWithURL(QUrl("myscheme://login?token=z")));
        // The first pair of parentheses fetches the stored function, the second calls it. It looks
        // at the state at that moment, so after the redirect with token z it reports success. The
        // three reports are the refusal, the redirect and this call.
        m_coordinator->completion()();
        QCOMPARE(m_reports.size(), 3);
        QVERIFY(!m_reports.last().error);
        QCOMPARE(m_reports.last().context, QVariant("ctx"));

        // A service page that forms no URL is not opened and reads as a refusal.
        m_openAnswer = true;
        m_opened.clear();
        m_reports.clear();
        // The opener would agree this time, so the cancel comes from the empty service address
        // alone.
        ZyAuth::connectToService(std::make_shared<ZyAuthServiceConnectRequest>(
                                     ZyAuthSiteEnvironment::production, QString("s"), QUrl(), "t",
                                     ZyAuthServiceConnectType::Facebook),
                                 m_coordinator.get(), recorder());
        QVERIFY(m_opened.isEmpty());
        QCOMPARE(m_reports.size(), 1);
        QCOMPARE(m_reports.first().error, std::optional(ZyAuthError::userCancel()));
    }

    // The coordinator keeps the last presented flow through its completion.
    void coordinatorKeepsTheLastFlow()
    {
        // A weak pointer adds no owner, and the returned shared pointer is gone at the end of the
        // statement. If the flow is still alive afterwards, the coordinator is what holds it.
        std::weak_ptr<ZyAuthFlow> first = ZyAuth::login(schemeRequest(), m_coordinator.get(), recorder());
        QVERIFY(!first.expired());
        // Presenting the second flow replaces the stored completion, and with it goes the last
        // owner of the first flow.
        std::weak_ptr<ZyAuthFlow> second = ZyAuth::logout(schemeRequest(), m_coordinator.get(), recorder());
        QVERIFY(first.expired());
        QVERIFY(!second.expired());
        m_coordinator.reset();
        QVERIFY(second.expired());
    }

    // The whole way: the browser comes back to the coordinator's route.
    void loginThroughTheLoopbackRoute()
    {
        auto request = std::make_shared<ZyAuthRequest>(ZyAuthSiteEnvironment::production,
                                                       m_coordinator->serverURL(), QVariant("ctx"));
        const auto flow = ZyAuth::login(request, m_coordinator.get(), recorder());
        // This is the host's step: login() does not register the flow, and the route needs a
        // current flow to hand the incoming redirect to.
        m_coordinator->setCurrentAuthorizationFlow(flow);
        QCOMPARE(m_opened.size(), 1);

        // What the auth server sends the browser back to.
        const QString target = "/" + m_coordinator->path() + "?x=korvane.com&token=T%2B1";
        QTcpSocket socket;
        socket.connectToHost(QHostAddress::LocalHost, quint16(m_coordinator->baseURL().port()));
        QVERIFY(testsupport::waitFor([&] { return socket.state() == QAbstractSocket::ConnectedState; }));
        // Started before the request is sent, so that lines logged while it is handled are caught.
        core::ConsoleCapture console;
        socket.write("GET " + target.toLatin1() + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
        QByteArray response;
        // The answer may arrive in pieces, so each check collects what is there and the wait ends
        // when the server closes the connection. Reading comes before the state check, so the last
        // piece is not missed.
        QVERIFY(testsupport::waitFor([&] {
            response += socket.readAll();
            return socket.state() == QAbstractSocket::UnconnectedState;
        }));
        QVERIFY(response.startsWith("HTTP/1.1 301"));
        QCOMPARE(m_reports.size(), 1);
        QVERIFY(!m_reports.first().error);
        QCOMPARE(m_reports.first().context, QVariant("ctx"));
        QCOMPARE(m_reports.first().state->token, std::optional<QString>("T+1"));
        QCOMPARE(m_reports.first().thread, QThread::currentThread());
        // The token must appear in no captured line, neither as sent nor decoded; a failure prints
        // the line concerned.
        for (const QString &line : console.lines())
            QVERIFY2(!line.contains("T%2B1") && !line.contains("T+1"), qPrintable(line));

        // Another coordinator's route is not this flow's redirect.
        ZyAuthBrowserCoordinator other;
        // Registering the flow with a second coordinator does not change its redirect address,
        // which was fixed by the request. The URL below has the right form and a token, but
        // belongs to the other coordinator's route, so it is refused.
        other.setCurrentAuthorizationFlow(flow);
        QVERIFY(!flow->resumeAuthorizationFlowWithURL(QUrl(other.serverURL().toString() + "&token=x")));
        m_coordinator->setCurrentAuthorizationFlow(nullptr);
    }
};

// The Q_OBJECT class is declared in a source file and not in a header, so its moc output has to be
// included after it.
TAVLO_TEST_MAIN(TestFlows)
#include "tst_flows.moc"
