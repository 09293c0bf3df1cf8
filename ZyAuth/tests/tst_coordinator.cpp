// The browser coordinator's loopback route: real HTTP requests over 127.0.0.1 to its listener,
// the flow it resumes, its answers, and what happens when it goes away.
#include "TestSupport.h"
#include "ZyAuth/Classes/ZyAuth.h"
#include "ZyAuth/Classes/ZyAuthBrowserCoordinator.h"
#include "ZyAuth/linux/Classes/ZyAuthWorkspace.h"
#include "core/Log.h"
#include "core/UserDefaults.h"
#include <QDir>
#include <QFile>
#include <sys/resource.h>
#include <unistd.h>
#include <QRegularExpression>
#include <QTcpSocket>
#include <QThread>
#include <QtTest>

namespace {

// A flow that records what it is given.
class RecordingFlow : public ZyAuthFlow
{
public:
    // The answer is what resumeAuthorizationFlowWithURL returns, so a test can play a flow that
    // accepts or one that refuses.
    explicit RecordingFlow(bool answer = true) : m_answer(answer) {}
    bool resumeAuthorizationFlowWithURL(const QUrl &url) override
    {
        urls.append(url);
        threads.append(QThread::currentThread());
        // The URL and thread are recorded first, so they stay readable even when onResume deletes
        // the coordinator.
        if (onResume)
            onResume();
        return m_answer;
    }
    QList<QUrl> urls;
    QList<QThread *> threads;
    std::function<void()> onResume;

private:
    bool m_answer;
};

// Holds the raw answer of one connection. A refused connection leaves connected false and the
// response empty, for which status() gives 0.
struct Exchange
{
    QByteArray response;
    bool connected = false;
    int status() const
    {
        // The status is the second word: "HTTP/1.1 301 Moved Permanently" gives 301.
        const QList<QByteArray> words = response.split(' ');
        return words.size() > 1 ? words.at(1).toInt() : 0;
    }
    QByteArray location() const
    {
        for (const QByteArray &line : response.split('\n')) {
            // The name is compared in lower case, since header names ignore case; mid(9) skips
            // "location:" and trimmed drops the "\r" left by splitting at "\n".
            if (line.toLower().startsWith("location:"))
                return line.mid(9).trimmed();
        }
        return {};
    }
};

// Sends `request` to 127.0.0.1:port and collects the answer until the server closes.
Exchange exchange(quint16 port, const QByteArray &request, const QString &address = "127.0.0.1")
{
    Exchange result;
    QTcpSocket socket;
    socket.connectToHost(QHostAddress(address), port);
    // Unconnected ends the wait as well, so a refused connection does not use up the three
    // seconds.
    result.connected = testsupport::waitFor([&] {
        return socket.state() == QAbstractSocket::ConnectedState
               || socket.state() == QAbstractSocket::UnconnectedState;
    }, 3000) && socket.state() == QAbstractSocket::ConnectedState;
    if (!result.connected)
        return result;
    socket.write(request);
    // Client and listener share this thread, so a blocking read here would keep the listener from
    // ever answering. The server closing the connection marks the end of the answer, so no length
    // has to be parsed.
    testsupport::waitFor([&] {
        result.response += socket.readAll();
        return socket.state() == QAbstractSocket::UnconnectedState;
    }, 5000);
    // Picks up bytes that came in between the last read and the disconnect.
    result.response += socket.readAll();
    return result;
}

// The target goes out exactly as given, which lets tests send malformed ones that QUrl would
// change or reject.
QByteArray get(const QString &target)
{
    return "GET " + target.toLatin1() + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
}

quint16 portOf(const ZyAuthBrowserCoordinator &coordinator)
{
    return quint16(coordinator.baseURL().port());
}

} // namespace

// Tests make their own coordinators and talk to them over real sockets, while the browser and
// window activation are replaced by recorders. init resets the recorders and settings before each
// test, so the tests do not depend on their order.
class TestCoordinator : public QObject
{
    Q_OBJECT

    int m_activations = 0;
    QList<QUrl> m_opened;
    // What the recorded opener returns; false plays a browser that cannot be opened.
    bool m_openAnswer = true;

private slots:
    // The replacements are process-wide, so setting them once serves the whole run; both capture
    // this and must not be called after the fixture is gone.
    void initTestCase()
    {
        ZyAuthWorkspace::setApplicationActivator([this] { ++m_activations; });
        ZyAuthWorkspace::setURLOpener([this](const QUrl &url) {
            m_opened.append(url);
            return m_openAnswer;
        });
    }
    void init()
    {
        m_activations = 0;
        m_opened.clear();
        m_openAnswer = true;
        // A coordinator reads both settings when it is made, so they are removed before the test
        // constructs one.
        core::UserDefaults::standard().removeObject(ZyAuthBrowserCoordinator::DomainMarkerKey);
        core::UserDefaults::standard().removeObject(ZyAuthBrowserCoordinator::SuccessPageKey);
    }

    void addresses()
    {
        // The capture has to start before the coordinator, whose constructor prints the line
        // checked below.
        core::ConsoleCapture console;
        ZyAuthBrowserCoordinator coordinator;
        QVERIFY(QRegularExpression("^[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}$")
                    .match(coordinator.path()).hasMatch());
        QCOMPARE(coordinator.host(), QString("127.0.0.1"));
        QVERIFY(portOf(coordinator) > 0);
        QCOMPARE(coordinator.baseURL().toString(), QString("http://127.0.0.1:%1").arg(portOf(coordinator)));
        const QString expected = QString("http://127.0.0.1:%1/%2?x=korvane.com")
                                     .arg(portOf(coordinator)).arg(coordinator.path());
        QCOMPARE(coordinator.serverURL().toString(), expected);
        QCOMPARE(coordinator.serverURL(), coordinator.serverURL());
        QCOMPARE(console.lines(), QStringList("server running on " + expected));
        QCOMPARE(coordinator.successPage(), QUrl("https://www.korvane.com/"));
        QCOMPARE(coordinator.property("path").toString(), coordinator.path());
        QCOMPARE(coordinator.property("serverURL").toUrl(), coordinator.serverURL());
    }

    void settings()
    {
        core::UserDefaults::standard().setString(ZyAuthBrowserCoordinator::DomainMarkerKey, "example.org");
        core::UserDefaults::standard().setString(ZyAuthBrowserCoordinator::SuccessPageKey, "https://done.example.org/ok");
        ZyAuthBrowserCoordinator coordinator;
        QVERIFY(coordinator.serverURL().toString().endsWith("?x=example.org"));
        // Without a waiting flow the request would get 400 and no Location to check.
        coordinator.setCurrentAuthorizationFlow(std::make_shared<RecordingFlow>());
        const Exchange e = exchange(portOf(coordinator), get("/" + coordinator.path()));
        QCOMPARE(e.status(), 301);
        QCOMPARE(e.location(), QByteArray("https://done.example.org/ok"));
    }

    void routeResumesTheFlow_data()
    {
        // The route answers each of these methods alike, with or without a body.
        QTest::addColumn<QByteArray>("method");
        QTest::addColumn<QByteArray>("body");
        QTest::newRow("GET") << QByteArray("GET") << QByteArray();
        QTest::newRow("POST with a body") << QByteArray("POST") << QByteArray("a=1&b=2");
        QTest::newRow("HEAD") << QByteArray("HEAD") << QByteArray();
        QTest::newRow("PUT") << QByteArray("PUT") << QByteArray("{}");
    }
    void routeResumesTheFlow()
    {
        QFETCH(QByteArray, method);
        QFETCH(QByteArray, body);
        ZyAuthBrowserCoordinator coordinator;
        auto flow = std::make_shared<RecordingFlow>();
        coordinator.setCurrentAuthorizationFlow(flow);
        // The escaped "%2B" and the bare "action" must reach the flow unchanged; a URL decoded on
        // the way would carry "+" instead.
        const QByteArray target = "/" + coordinator.path().toLatin1() + "?x=korvane.com&token=a%2Bb&action";
        QByteArray request = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
        if (!body.isEmpty())
            request += "Content-Length: " + QByteArray::number(body.size()) + "\r\n";
        request += "\r\n" + body;

        const Exchange e = exchange(portOf(coordinator), request);
        QVERIFY(e.response.startsWith("HTTP/1.1 301 Moved Permanently\r\n"));
        QCOMPARE(e.location(), QByteArray("https://www.korvane.com/"));
        QCOMPARE(flow->urls.size(), 1);
        // Compared in encoded form, byte for byte, because decoded text could hide a changed
        // escape.
        QCOMPARE(flow->urls.first().toEncoded(), coordinator.baseURL().toEncoded() + target);
        QCOMPARE(flow->threads.first(), QThread::currentThread());
        QCOMPARE(m_activations, 1);

        QVERIFY(e.response.contains("\r\nCache-Control: no-store\r\n"));
        QVERIFY(!coordinator.currentAuthorizationFlow());

        // The flow took its one redirect: a later one (another token) reaches nothing.
        const Exchange again = exchange(portOf(coordinator), get("/" + coordinator.path() + "?token=EVIL"));
        QCOMPARE(again.status(), 400);
        QVERIFY(again.location().isEmpty());
        QVERIFY(again.response.contains("\r\nCache-Control: no-store\r\n"));
        QCOMPARE(flow->urls.size(), 1);
        QCOMPARE(m_activations, 1);
    }

    // A body that arrives in pieces is waited for before the answer.
    void bodyInPieces()
    {
        ZyAuthBrowserCoordinator coordinator;
        auto flow = std::make_shared<RecordingFlow>();
        coordinator.setCurrentAuthorizationFlow(flow);
        QTcpSocket socket;
        socket.connectToHost(QHostAddress::LocalHost, portOf(coordinator));
        QVERIFY(testsupport::waitFor([&] { return socket.state() == QAbstractSocket::ConnectedState; }));
        // Six bytes are announced and three sent, so the request is still incomplete.
        socket.write("POST /" + coordinator.path().toLatin1() + " HTTP/1.1\r\nContent-Length: 6\r\n\r\nabc");
        // Gives the coordinator time to read the first part; without the wait the check below
        // would pass trivially.
        QTest::qWait(50);
        QVERIFY(flow->urls.isEmpty());
        socket.write("def");
        QByteArray response;
        QVERIFY(testsupport::waitFor([&] {
            response += socket.readAll();
            return socket.state() == QAbstractSocket::UnconnectedState;
        }));
        QVERIFY(response.startsWith("HTTP/1.1 301"));
        QCOMPARE(flow->urls.size(), 1);
    }

    // No flow waits (none set, or the host cancelled it): an error page, nothing changes.
    void noWaitingFlowIsRefused()
    {
        ZyAuthBrowserCoordinator coordinator;
        const Exchange e = exchange(portOf(coordinator), get("/" + coordinator.path() + "?token=x"));
        QCOMPARE(e.status(), 400);
        QVERIFY(e.location().isEmpty());
        QVERIFY(e.response.contains("text/html"));
        auto flow = std::make_shared<RecordingFlow>();
        coordinator.setCurrentAuthorizationFlow(flow);
        // Clearing the flow is how a host cancels, and the route then answers as if none had ever
        // been set.
        coordinator.setCurrentAuthorizationFlow(nullptr);
        QCOMPARE(exchange(portOf(coordinator), get("/" + coordinator.path() + "?token=x")).status(), 400);
        QVERIFY(flow->urls.isEmpty());
        QCOMPARE(m_activations, 0);
    }

    // A coordinator that cannot listen says so, and a flow that would redirect to it fails at
    // once instead of opening a page whose answer could never come back.
    void cannotListen()
    {
        struct rlimit saved;
        QCOMPARE(getrlimit(RLIMIT_NOFILE, &saved), 0);
        int highest = 0;
        // The highest open descriptor sets the new limit: with 12 the limit is 13, so only numbers
        // 0 to 12 can be handed out.
        for (const QString &name : QDir("/proc/self/fd").entryList(QDir::Files | QDir::System | QDir::NoDotAndDotDot))
            highest = std::max(highest, name.toInt());
        struct rlimit tight = saved;
        tight.rlim_cur = rlim_t(highest + 1);
        QCOMPARE(setrlimit(RLIMIT_NOFILE, &tight), 0);
        QList<int> filler; // every free descriptor below the limit taken
        // dup takes the lowest free number each time, closing the gaps until it fails; the
        // coordinator then finds no descriptor for a socket.
        for (int fd; (fd = ::dup(0)) >= 0;)
            filler.append(fd);
        core::ConsoleCapture console;
        auto coordinator = std::make_unique<ZyAuthBrowserCoordinator>();
        // Descriptors and limit are restored before the checks, because a failed QVERIFY returns
        // at once and would leave the rest of the process without free descriptors.
        for (int fd : filler)
            ::close(fd);
        QCOMPARE(setrlimit(RLIMIT_NOFILE, &saved), 0);
        QVERIFY(!coordinator->isListening());
        QVERIFY(!coordinator->listenError().isEmpty());
        QVERIFY(console.lines().join('\n').contains("server cannot listen"));

        std::optional<ZyAuthError> error;
        int reports = 0;
        // serverURL starts with baseURL, the condition on which presentAuthRquest refuses to start
        // without a listener.
        auto request = std::make_shared<ZyAuthRequest>(ZyAuthSiteEnvironment::production, coordinator->serverURL());
        ZyAuth::login(request, coordinator.get(), [&](const auto &, const QVariant &, const std::optional<ZyAuthError> &e) {
            ++reports;
            error = e;
        });
        // The count is checked with no event loop run in between: the report must come before
        // login returns.
        QCOMPARE(reports, 1);
        QVERIFY(error && error->errorCase() == ZyAuthError::Case::unknownError);
        QVERIFY(m_opened.isEmpty());
    }

    // A flow that does not take the URL: the line leaves out the query (it can carry a token).
    void flowThatRefuses()
    {
        ZyAuthBrowserCoordinator coordinator;
        auto flow = std::make_shared<RecordingFlow>(false);
        coordinator.setCurrentAuthorizationFlow(flow);
        core::ConsoleCapture console;
        const Exchange e = exchange(portOf(coordinator), get("/" + coordinator.path() + "?token=secret"));
        QCOMPARE(e.status(), 301);
        QCOMPARE(flow->urls.size(), 1);
        QVERIFY(!coordinator.currentAuthorizationFlow()); // it failed: it waits no more
        // The whole list is compared, so a further line that showed the token would fail the test.
        QCOMPARE(console.lines(), QStringList(QString("auth flow did not handle url: http://127.0.0.1:%1/%2")
                                                  .arg(portOf(coordinator)).arg(coordinator.path())));
        QCOMPARE(m_activations, 1);
    }

    void otherPathsAreRefused_data()
    {
        QTest::addColumn<QString>("target"); // PATH stands for the route name
        QTest::addColumn<int>("status");
        QTest::newRow("root") << "/" << 404;
        QTest::newRow("longer name") << "/PATHx" << 404;
        // Becomes the route name in lower case, so a match that ignored case would show up.
        QTest::newRow("lower case") << "/path" << 404;
        QTest::newRow("below the route") << "/PATH/more?token=x" << 404;
        // A target that does not start with a slash is malformed and gets 400, even when it names
        // the route; a well-formed path that is not the route gets 404.
        QTest::newRow("no slash") << "PATH" << 400;
        QTest::newRow("absolute form") << "http://127.0.0.1/PATH" << 400;
    }
    void otherPathsAreRefused()
    {
        QFETCH(QString, target);
        QFETCH(int, status);
        ZyAuthBrowserCoordinator coordinator;
        auto flow = std::make_shared<RecordingFlow>();
        coordinator.setCurrentAuthorizationFlow(flow);
        QString resolved = target;
        // replace is case-sensitive: "/PATH/more" changes in the first step and "/path" only in
        // the second.
        resolved.replace("PATH", coordinator.path()).replace("/path", "/" + coordinator.path().toLower());
        const Exchange e = exchange(portOf(coordinator), get(resolved));
        QCOMPARE(e.status(), status);
        QVERIFY(e.location().isEmpty());
        QVERIFY(flow->urls.isEmpty());
        QCOMPARE(m_activations, 0);
    }

    void malformedRequests()
    {
        ZyAuthBrowserCoordinator coordinator;
        auto flow = std::make_shared<RecordingFlow>();
        coordinator.setCurrentAuthorizationFlow(flow);
        QCOMPARE(exchange(portOf(coordinator), "garbage\r\n\r\n").status(), 400);
        // The header never ends, so the answer has to come from a size limit and not from the end
        // of the request.
        const QByteArray huge = "GET /" + coordinator.path().toLatin1() + " HTTP/1.1\r\nX: "
                                + QByteArray(20000, 'a');
        QCOMPARE(exchange(portOf(coordinator), huge).status(), 431);
        // A target that forms no URL still gets the redirect; the flow is not told.
        const Exchange e = exchange(portOf(coordinator), get("/" + coordinator.path() + "?a=%zz"));
        QCOMPARE(e.status(), 301);
        QVERIFY(flow->urls.isEmpty());
        // One reference is the test's and another the coordinator's: the flow is still waiting.
        QVERIFY(flow.use_count() >= 2);
    }

    void twoCoordinators()
    {
        ZyAuthBrowserCoordinator first;
        ZyAuthBrowserCoordinator second;
        QVERIFY(first.path() != second.path());
        QVERIFY(portOf(first) != portOf(second));
        auto firstFlow = std::make_shared<RecordingFlow>();
        auto secondFlow = std::make_shared<RecordingFlow>();
        first.setCurrentAuthorizationFlow(firstFlow);
        second.setCurrentAuthorizationFlow(secondFlow);
        QCOMPARE(exchange(portOf(first), get("/" + first.path())).status(), 301);
        // The second route name is unknown on the first port, so a redirect cannot reach the flow
        // of another coordinator.
        QCOMPARE(exchange(portOf(first), get("/" + second.path())).status(), 404);
        QCOMPARE(firstFlow->urls.size(), 1);
        QVERIFY(secondFlow->urls.isEmpty());
    }

    // Bound to 127.0.0.1 alone: other loopback addresses and IPv6 are not answered.
    void loopbackOnly()
    {
        ZyAuthBrowserCoordinator coordinator;
        const quint16 port = portOf(coordinator);
        // Proves that the port answers, so the two failures below come from the address. Only the
        // connection matters; with no flow the answer is a 400.
        QVERIFY(exchange(port, get("/" + coordinator.path())).connected);
        QVERIFY(!exchange(port, get("/" + coordinator.path()), "127.0.0.2").connected);
        QVERIFY(!exchange(port, get("/" + coordinator.path()), "::1").connected);

        QFile table("/proc/net/tcp");
        if (table.open(QIODevice::ReadOnly)) {
            const QByteArray listening = QByteArray("0100007F:") + QByteArray::number(port, 16).toUpper().rightJustified(4, '0');
            const QByteArray anyAddress = QByteArray("00000000:") + QByteArray::number(port, 16).toUpper().rightJustified(4, '0');
            const QByteArray text = table.readAll();
            QVERIFY(text.contains(listening));
            QVERIFY(!text.contains(anyAddress));
        }
    }

    void goingAwayClosesThePort()
    {
        auto coordinator = std::make_unique<ZyAuthBrowserCoordinator>();
        // Port and path are copied now because the coordinator is gone when they are used.
        const quint16 port = portOf(*coordinator);
        const QString path = coordinator->path();
        auto flow = std::make_shared<RecordingFlow>();
        coordinator->setCurrentAuthorizationFlow(flow);
        // Started after construction, so only the line printed on destruction is captured.
        core::ConsoleCapture console;
        coordinator.reset();
        QCOMPARE(console.lines(), QStringList("ZyAuthBrowserCoordinator deinit"));
        QVERIFY(!exchange(port, get("/" + path)).connected);
        QVERIFY(flow->urls.isEmpty());
        QCOMPARE(flow.use_count(), 1); // released with the coordinator
    }

    // A request still arriving when the coordinator goes away gets its redirect, and the flow
    // that waited is not touched.
    void requestInFlightWhenTheCoordinatorGoesAway()
    {
        auto coordinator = std::make_unique<ZyAuthBrowserCoordinator>();
        auto flow = std::make_shared<RecordingFlow>();
        coordinator->setCurrentAuthorizationFlow(flow);
        QTcpSocket socket;
        socket.connectToHost(QHostAddress::LocalHost, portOf(*coordinator));
        QVERIFY(testsupport::waitFor([&] { return socket.state() == QAbstractSocket::ConnectedState; }));
        // The blank line that ends the header is held back until the coordinator is gone.
        socket.write("GET /" + coordinator->path().toLatin1() + "?token=x HTTP/1.1\r\n");
        // The wait lets the connection be accepted and the first line read; a connection still
        // pending when the port closes would get no answer.
        QTest::qWait(50);
        coordinator.reset();
        socket.write("Host: 127.0.0.1\r\n\r\n");
        QByteArray response;
        QVERIFY(testsupport::waitFor([&] {
            response += socket.readAll();
            return socket.state() == QAbstractSocket::UnconnectedState;
        }));
        QVERIFY(response.startsWith("HTTP/1.1 301"));
        // The success page has to be known to the connection itself, as the coordinator can no
        // longer be asked.
        QVERIFY(response.contains("Location: https://www.korvane.com/\r\n"));
        QVERIFY(flow->urls.isEmpty());
        QCOMPARE(m_activations, 0);
    }

    // The host's callback may drop the coordinator while the route runs.
    void flowDropsTheCoordinator()
    {
        // A raw pointer, because the flow deletes the coordinator in the middle of the route; a
        // stack object would be destroyed twice.
        auto *coordinator = new ZyAuthBrowserCoordinator;
        QPointer<ZyAuthBrowserCoordinator> watch(coordinator);
        auto flow = std::make_shared<RecordingFlow>();
        flow->onResume = [&] { delete coordinator; };
        coordinator->setCurrentAuthorizationFlow(flow);
        const Exchange e = exchange(portOf(*coordinator), get("/" + coordinator->path()));
        QCOMPARE(e.status(), 301);
        QVERIFY(watch.isNull());
        QCOMPARE(flow->urls.size(), 1);
        QCOMPARE(m_activations, 1);
    }

    void openURL()
    {
        ZyAuthBrowserCoordinator coordinator;
        int calls = 0;
        coordinator.openURL(QUrl("https://auth.korvane.com/sso_login"), [&] { ++calls; });
        QCOMPARE(m_opened, QList<QUrl>({QUrl("https://auth.korvane.com/sso_login")}));
        // A successful opening only stores the completion; nothing runs until someone calls it.
        QCOMPARE(calls, 0);
        QVERIFY(coordinator.completion());
        coordinator.completion()();
        QCOMPARE(calls, 1);

        // Refused: the completion runs once, before openURL returns.
        m_openAnswer = false;
        coordinator.openURL(QUrl("https://auth.korvane.com/x"), [&] { ++calls; });
        QCOMPARE(calls, 2);
        // Without a completion the stored one is dropped too.
        coordinator.openURL(QUrl("https://auth.korvane.com/y"));
        QVERIFY(!coordinator.completion());
        QCOMPARE(calls, 2);
        // An invalid URL is never handed to the browser.
        m_openAnswer = true;
        m_opened.clear();
        coordinator.openURL(QUrl(), [&] { ++calls; });
        // The completion runs for an invalid URL too, raising the count from 2 to 3.
        QCOMPARE(calls, 3);
        QVERIFY(m_opened.isEmpty());

        int dismissed = 0;
        coordinator.dismiss([&] { ++dismissed; });
        QCOMPARE(dismissed, 1);
        // Covers the default argument: an empty std::function would throw if it were called.
        coordinator.dismiss();
    }

    // Without a desktop session nothing opens and the failure is reported.
    void realOpenerWithoutDesktop()
    {
        // An empty opener brings the real desktop path back, which refuses when the application is
        // no QGuiApplication.
        ZyAuthWorkspace::setURLOpener({});
        ZyAuthBrowserCoordinator coordinator;
        int calls = 0;
        coordinator.openURL(QUrl("https://auth.korvane.com/"), [&] { ++calls; });
        QCOMPARE(calls, 1);
        // Puts the recorders back, since they are process-wide and init does not set them.
        initTestCase();
    }
};

TAVLO_TEST_MAIN(TestCoordinator)
#include "tst_coordinator.moc"
