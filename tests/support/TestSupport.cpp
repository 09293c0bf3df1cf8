/*
 * Gives tests a private home folder, a way to run one test function in a child process, a clock
 * moved by hand, an HTTP server on loopback and a journal of calls. prepareTestEnvironment() has
 * to run before code that reads HOME or the XDG folders, since it works by changing environment
 * variables. ClockDriver replaces the global clock for as long as it lives, and advance() lets the
 * given queues finish after each step. HttpFixture keeps answers, handlers and received requests
 * behind one mutex, so a test can change or read them while requests are served.
 */
#include "TestSupport.h"
#include <QRegularExpression>
#include <QProcess>

#include <QAbstractHttpServer>
#include <QBuffer>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHttpServerRequest>
#include <QHttpServerResponder>
#include <QImage>
#include <QMutexLocker>
#include <QPointer>
#include <QTcpSocket>
#include <QThread>
#include <QTimer>

#include <condition_variable>
#include <mutex>

namespace testsupport {

namespace {

// A null root means that the environment has not been prepared yet.
struct Environment
{
    std::unique_ptr<QTemporaryDir> root; // removed at exit
    QString home;
};

Environment &environment()
{
    static Environment env;
    return env;
}

void setEnv(const char *name, const QString &value)
{
    qputenv(name, QFile::encodeName(value));
}

// Only the last folder gets the owner-only mode. Parents made on the way, such as .local for
// .local/share, keep the default one.
void makeDir(const QString &path)
{
    QDir().mkpath(path);
    QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}

} // namespace

void prepareTestEnvironment()
{
    Environment &env = environment();
    // A second call changes nothing. Without this it would take the private home for the user's
    // original one and replace the folder already in use.
    if (env.root)
        return;
    // Both originals are read before the variables are overwritten below; the X and PulseAudio
    // credentials are looked up through them.
    const QString originalHome = qEnvironmentVariable("HOME", QDir::homePath());
    const QString originalConfig =
        qEnvironmentVariable("XDG_CONFIG_HOME", originalHome + QStringLiteral("/.config"));

    env.root = std::make_unique<QTemporaryDir>(QDir::tempPath()
                                               + QStringLiteral("/tavlo-test-XXXXXX"));
    // Ends the process, because going on would let the tests write into the user's real home.
    if (!env.root->isValid())
        qFatal("cannot create a private test folder under %s", qPrintable(QDir::tempPath()));
    env.home = env.root->path() + QStringLiteral("/home");

    const QString config = env.home + QStringLiteral("/.config");
    const QString cache = env.home + QStringLiteral("/.cache");
    const QString data = env.home + QStringLiteral("/.local/share");
    const QString state = env.home + QStringLiteral("/.local/state");
    for (const QString &dir : {env.home, config, cache, data, state})
        makeDir(dir);

    // The user folders (Documents, Downloads, ...) inside the private home.
    static const char *const userDirs[][2] = {
        {"DESKTOP", "Desktop"},     {"DOWNLOAD", "Downloads"}, {"TEMPLATES", "Templates"},
        {"PUBLICSHARE", "Public"},  {"DOCUMENTS", "Documents"}, {"MUSIC", "Music"},
        {"PICTURES", "Pictures"},   {"VIDEOS", "Videos"},
    };
    QByteArray dirsFile;
    for (const auto &entry : userDirs) {
        makeDir(env.home + QLatin1Char('/') + QLatin1String(entry[1]));
        // The pair DOWNLOAD, Downloads becomes XDG_DOWNLOAD_DIR="$HOME/Downloads". $HOME is
        // written literally and resolved by whoever reads the file.
        dirsFile += QByteArray("XDG_") + entry[0] + "_DIR=\"$HOME/" + entry[1] + "\"\n";
    }
    QFile file(config + QStringLiteral("/user-dirs.dirs"));
    if (file.open(QIODevice::WriteOnly))
        file.write(dirsFile);
    file.close();

    // X and PulseAudio clients look for their credentials under HOME: keep the real ones.
    const QString xauthority = originalHome + QStringLiteral("/.Xauthority");
    if (!qEnvironmentVariableIsSet("XAUTHORITY") && QFileInfo::exists(xauthority))
        setEnv("XAUTHORITY", xauthority);
    const QString pulseCookie = originalConfig + QStringLiteral("/pulse/cookie");
    if (!qEnvironmentVariableIsSet("PULSE_COOKIE") && QFileInfo::exists(pulseCookie))
        setEnv("PULSE_COOKIE", pulseCookie);

    // From here on QDir::homePath() and newly started child processes see the private home.
    setEnv("HOME", env.home);
    setEnv("XDG_CONFIG_HOME", config);
    setEnv("XDG_CACHE_HOME", cache);
    setEnv("XDG_DATA_HOME", data);
    setEnv("XDG_STATE_HOME", state);
    // XDG_RUNTIME_DIR, DISPLAY, DBUS_SESSION_BUS_ADDRESS and PULSE_* stay as they are: they
    // name the services the test runner started for us.
}

// Before prepareTestEnvironment() has run this is the real home.
QString homeDir()
{
    const Environment &env = environment();
    return env.root ? env.home : QDir::homePath();
}

// TAVLO_BIN_DIR wins over the folder of the test program. Whether the file exists is not checked.
QString builtProgram(const QString &name)
{
    QString dir = qEnvironmentVariable("TAVLO_BIN_DIR");
    if (dir.isEmpty())
        dir = QCoreApplication::applicationDirPath();
    return dir + QLatin1Char('/') + name;
}

// Starts this same test program with the function's name as argument. The given variables are laid
// over the inherited ones, so the child also gets the private home if it was prepared.
bool passesInChild(const QString &function, const QHash<QString, QString> &environment, QString *output,
                   int timeoutMs)
{
    QProcess process;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (auto it = environment.begin(); it != environment.end(); ++it)
        env.insert(it.key(), it.value());
    process.setProcessEnvironment(env);
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(QCoreApplication::applicationFilePath(), {function});
    // Also false when the program could not be started. The output is read before the kill, so
    // after a timeout the caller still gets what was printed until then.
    const bool finished = process.waitForFinished(timeoutMs);
    const QString text = QString::fromLocal8Bit(process.readAll());
    if (output)
        *output = text;
    if (!finished) {
        process.kill();
        // Gives the killed child time to end before the QProcess is destroyed.
        process.waitForFinished(5000);
        return false;
    }
    // The exit code alone is not enough, since a skipped function also ends with 0. For "opens"
    // the text must hold a line such as "PASS   : TestX::opens()". A data-driven function prints
    // its row tag between the parentheses and so does not match.
    return process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0
        && text.contains(QRegularExpression(QStringLiteral("PASS   : \\w+::%1\\(\\)").arg(QRegularExpression::escape(function))));
}

// ----------------------------------------------------------------------------------------------

ClockDriver::ClockDriver()
    : m_clock(std::make_shared<core::ManualClock>()), m_previous(core::clock())
{
    // m_previous was read in the initialiser list, before this call replaces the clock.
    core::setClock(m_clock);
}

ClockDriver::~ClockDriver()
{
    // The system clock is put back by passing null, another clock as itself. Nested drivers
    // therefore have to end in the reverse order of their creation.
    core::setClock(m_previous == core::systemClock() ? nullptr : m_previous);
}

core::ManualClock &ClockDriver::clock()
{
    return *m_clock;
}

namespace {

// Waits until every block queued on `queue` so far has run (a suspended queue is skipped).
void drain(const core::DispatchQueuePtr &queue)
{
    if (!queue || queue->isSuspended())
        return;
    // The main thread cannot block on its own queue, so it runs the event loop until a marker
    // block queued last has run. The marker is shared because the block may still run after the
    // wait has given up.
    if (queue == core::DispatchQueue::main() && core::MainQueue::isCurrent()) {
        auto done = std::make_shared<bool>(false);
        queue->async([done] { *done = true; });
        if (!QTest::qWaitFor([done] { return *done; }, 5000))
            qWarning("ClockDriver: the main queue did not drain within 5 s");
        return;
    }
    if (queue->isCurrent())
        return; // the caller runs on it: everything before the caller has run
    if (queue->kind() == core::DispatchQueue::Kind::Serial) {
        // A serial queue runs its blocks in order, so an empty synchronous block returns only
        // after the earlier ones.
        queue->sync([] {});
        return;
    }
    // On a concurrent queue a barrier block runs once all earlier blocks have ended. The flag is
    // shared so that the block can still unlock the mutex after the waiting function has returned.
    struct Flag
    {
        std::mutex mutex;
        std::condition_variable cv;
        bool done = false;
    };
    auto flag = std::make_shared<Flag>();
    queue->barrierAsync([flag] {
        std::lock_guard lk(flag->mutex);
        flag->done = true;
        flag->cv.notify_all();
    });
    std::unique_lock lk(flag->mutex);
    // The condition covers a barrier that ran before the wait began, and spurious wake-ups. There
    // is no timeout here: a block that never ends holds the test.
    flag->cv.wait(lk, [&] { return flag->done; });
}

} // namespace

// Moves the clock in steps and drains the queues after each, so work set off by one step runs
// before the next. With by = 250 ms and step = 100 ms the clock moves 100, 100 and 50 ms. A step
// of zero or less means one single move.
void ClockDriver::advance(core::Duration by, core::Duration step,
                          const QList<core::DispatchQueuePtr> &queues)
{
    if (step <= core::Duration::zero())
        step = by;
    core::Duration remaining = by;
    // The body runs at least once, so advancing by zero leaves the clock alone but still drains
    // the queues and handles events.
    do {
        const core::Duration s = std::min(step, remaining);
        if (s > core::Duration::zero())
            m_clock->advance(s);
        remaining -= s;
        // Queues are drained once, in the given order: list a queue that feeds another before it.
        for (const auto &queue : queues)
            drain(queue);
        if (QCoreApplication::instance() && core::MainQueue::isCurrent())
            QCoreApplication::processEvents();
    } while (remaining > core::Duration::zero());
}

// Events are processed while waiting, so the condition may depend on timers or queued signals.
bool waitFor(const std::function<bool()> &condition, int timeoutMs)
{
    if (condition())
        return true;
    return QTest::qWaitFor(condition, timeoutMs);
}

QByteArray pngBytes(QSize size, QColor colour)
{
    // This format has an alpha channel, so a translucent colour stays translucent in the PNG.
    QImage image(size, QImage::Format_ARGB32);
    image.fill(colour);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

// ----------------------------------------------------------------------------------------------

namespace {

QByteArray methodName(QHttpServerRequest::Method method)
{
    switch (method) {
    case QHttpServerRequest::Method::Get: return "GET";
    case QHttpServerRequest::Method::Put: return "PUT";
    case QHttpServerRequest::Method::Delete: return "DELETE";
    case QHttpServerRequest::Method::Post: return "POST";
    case QHttpServerRequest::Method::Head: return "HEAD";
    case QHttpServerRequest::Method::Options: return "OPTIONS";
    case QHttpServerRequest::Method::Patch: return "PATCH";
    case QHttpServerRequest::Method::Connect: return "CONNECT";
    case QHttpServerRequest::Method::Trace: return "TRACE";
    default: return "UNKNOWN";
    }
}

// HTTP fixes the order: status line, headers, body. The length is taken from the body, so an
// Answer need not give it.
void writeAnswer(QHttpServerResponder &responder, const HttpFixture::Answer &answer)
{
    responder.writeStatusLine(QHttpServerResponder::StatusCode(answer.status));
    if (!answer.contentType.isEmpty())
        responder.writeHeader("Content-Type", answer.contentType);
    responder.writeHeader("Content-Length", QByteArray::number(answer.body.size()));
    for (const auto &[name, value] : answer.headers)
        responder.writeHeader(name, value);
    responder.writeBody(answer.body);
}

} // namespace

// The mutex guards answers, handlers and requests. A path is in at most one of the two maps,
// because each setter removes it from the other.
struct HttpFixture::Impl
{
    class Server;

    mutable QMutex mutex;
    QHash<QString, Answer> answers;
    QHash<QString, std::function<Answer(const Request &)>> handlers;
    QList<Request> requests;
    std::unique_ptr<Server> server;
    quint16 port = 0;

    // The request is recorded first, so those answered with 404 are in the log too. A handler
    // comes before a fixed answer. The lookup leaves out the query: "/a?x=1" finds what was set
    // for "/a".
    Answer answerFor(const Request &request)
    {
        // A copy, so the handler can be replaced from elsewhere while this call still runs it.
        std::function<Answer(const Request &)> handler;
        {
            QMutexLocker lk(&mutex);
            requests.append(request);
            handler = handlers.value(request.path);
            if (!handler) {
                auto it = answers.constFind(request.path);
                if (it != answers.constEnd())
                    return *it;
                Answer missing;
                missing.status = 404;
                missing.contentType = "text/plain";
                missing.body = "not found";
                return missing;
            }
        }
        return handler(request); // unlocked: the handler may call back into the fixture
    }
};

class HttpFixture::Impl::Server final : public QAbstractHttpServer
{
public:
    explicit Server(HttpFixture::Impl *fixture) : m_fixture(fixture) {}

protected:
    bool handleRequest(const QHttpServerRequest &request, QTcpSocket *socket) override
    {
        Request r;
        r.method = methodName(request.method());
        const QUrl url = request.url();
        r.path = url.path();
        r.query = url.query(QUrl::FullyEncoded);
        for (const auto &[name, value] : request.headers()) {
            // Names are stored in lower case and repeated headers are joined: "X-Tag: 1" and
            // "x-tag: 2" become "x-tag" with "1, 2". Handlers have to look names up in lower case.
            const QByteArray key = name.toLower();
            auto it = r.headers.find(key);
            if (it == r.headers.end())
                r.headers.insert(key, value);
            else
                *it += ", " + value;
        }
        r.body = request.body();

        const Answer answer = m_fixture->answerFor(r);
        QHttpServerResponder responder = makeResponder(request, socket);
        if (answer.delayMs <= 0) {
            writeAnswer(responder, answer);
            return true;
        }
        // A responder can be moved but not copied; the shared pointer lets the timer's lambda keep
        // it until the delay is over.
        auto held = std::make_shared<QHttpServerResponder>(std::move(responder));
        // Becomes null if the socket is deleted during the delay, for example after the client
        // hung up; then nothing is written. With the server as context object, the timer does not
        // fire after the server is gone.
        QPointer<QTcpSocket> alive(socket);
        QTimer::singleShot(answer.delayMs, this, [held, alive, answer] {
            if (alive && alive->isOpen())
                writeAnswer(*held, answer);
        });
        return true;
    }

    void missingHandler(const QHttpServerRequest &request, QTcpSocket *socket) override
    {
        QHttpServerResponder responder = makeResponder(request, socket);
        Answer missing;
        missing.status = 404;
        missing.contentType = "text/plain";
        missing.body = "not found";
        writeAnswer(responder, missing);
    }

private:
    HttpFixture::Impl *m_fixture;
};

HttpFixture::HttpFixture() : d(std::make_unique<Impl>())
{
    d->server = std::make_unique<Impl::Server>(d.get());
    // Port 0 lets the system choose a free port, so tests running side by side do not collide. The
    // chosen one is returned, or 0 on failure.
    d->port = d->server->listen(QHostAddress::LocalHost, 0);
    if (d->port == 0)
        qFatal("HttpFixture: cannot listen on 127.0.0.1");
}

HttpFixture::~HttpFixture()
{
    // The server holds a plain pointer to Impl, so it goes while the maps and the mutex still
    // exist.
    d->server.reset();
}

quint16 HttpFixture::port() const
{
    return d->port;
}

QUrl HttpFixture::url(const QString &path) const
{
    QUrl url;
    url.setScheme(QStringLiteral("http"));
    url.setHost(QStringLiteral("127.0.0.1"));
    url.setPort(d->port);
    // The query is split off by hand because setPath() would encode the question mark as part of
    // the path. "/a?x=1" gives the path "/a" and the query "x=1".
    const qsizetype q = path.indexOf(QLatin1Char('?'));
    if (q >= 0) {
        url.setPath(path.left(q));
        url.setQuery(path.mid(q + 1));
    } else {
        url.setPath(path);
    }
    return url;
}

QString HttpFixture::hostAndPort() const
{
    return QStringLiteral("127.0.0.1:%1").arg(d->port);
}

// Replaces an earlier answer or handler for the path, so the last setter wins. Give the path
// without a query, as answerFor() looks it up that way.
void HttpFixture::setAnswer(const QString &path, const Answer &answer)
{
    QMutexLocker lk(&d->mutex);
    d->handlers.remove(path);
    d->answers.insert(path, answer);
}

// The content type stays at the default of Answer.
void HttpFixture::setJson(const QString &path, const QByteArray &json, int status)
{
    Answer answer;
    answer.status = status;
    answer.body = json;
    setAnswer(path, answer);
}

void HttpFixture::setHandler(const QString &path, std::function<Answer(const Request &)> handler)
{
    QMutexLocker lk(&d->mutex);
    d->answers.remove(path);
    d->handlers.insert(path, std::move(handler));
}

// Returns a copy, which requests arriving later do not change.
QList<HttpFixture::Request> HttpFixture::requests() const
{
    QMutexLocker lk(&d->mutex);
    return d->requests;
}

QList<HttpFixture::Request> HttpFixture::requests(const QString &path) const
{
    QMutexLocker lk(&d->mutex);
    QList<Request> found;
    for (const Request &r : d->requests) {
        if (r.path == path)
            found.append(r);
    }
    return found;
}

void HttpFixture::clearRequests()
{
    QMutexLocker lk(&d->mutex);
    d->requests.clear();
}

void CallJournal::add(const QString &line)
{
    // Once a line has come from the application's thread, onGui stays set; take() and clear() do
    // not reset it.
    if (QCoreApplication::instance() && QThread::currentThread() == QCoreApplication::instance()->thread())
        onGui = true;
    QMutexLocker lock(&m_mutex);
    m_lines << line;
}

QStringList CallJournal::all() const
{
    QMutexLocker lock(&m_mutex);
    return m_lines;
}

// Reads and empties under one lock, so a line added by another thread at that moment is either in
// this result or in the next.
QStringList CallJournal::take()
{
    QMutexLocker lock(&m_mutex);
    return std::exchange(m_lines, {});
}

int CallJournal::count(const QString &line) const
{
    QMutexLocker lock(&m_mutex);
    return int(m_lines.count(line));
}

// A line already in the journal counts at once, so clear() or take() first when waiting for a new
// one. count() locks anew for each check, which leaves other threads free to add lines meanwhile.
bool CallJournal::waitFor(const QString &line, int timeoutMs) const
{
    return testsupport::waitFor([&] { return count(line) > 0; }, timeoutMs);
}

void CallJournal::clear()
{
    QMutexLocker lock(&m_mutex);
    m_lines.clear();
}

} // namespace testsupport
