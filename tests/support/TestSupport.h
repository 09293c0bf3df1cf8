#pragma once
// Shared test fixtures.
//
// TAVLO_TEST_MAIN(TestClass)      QCoreApplication-free QtTest main with a private environment
// TAVLO_GUI_TEST_MAIN(TestClass)  the same with a QApplication (widgets, offscreen or Xvfb)
// Both give the process its own temporary HOME and XDG_CONFIG_HOME / XDG_CACHE_HOME /
// XDG_DATA_HOME (removed at exit) before anything reads them, install a ManualClock only when
// a test asks for one (ClockDriver), and run the QtTest class.
#include "core/Dispatch.h"
#include <QApplication>
#include <QByteArray>
#include <QColor>
#include <QCoreApplication>
#include <QHash>
#include <QList>
#include <QMutex>
#include <QSize>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QTest>
#include <QUrl>
#include <atomic>
#include <functional>
#include <memory>

namespace testsupport {

// The private folders of this test process.
QString homeDir();

// Path of a program built by this project (tavlo-receiver, ...), from TAVLO_BIN_DIR.
QString builtProgram(const QString &name);

// Replaces the process clock with a ManualClock (starting at zero) while alive, then puts the
// previous clock back. Timers armed meanwhile keep their remaining time across the switch.
class ClockDriver
{
public:
    ClockDriver();
    ~ClockDriver();
    core::ManualClock &clock();
    // Advances the clock step by step (each step at most `step`), letting queued fires run:
    // after each step it waits until every given queue has drained and processes Qt events.
    void advance(core::Duration by, core::Duration step = std::chrono::milliseconds(1),
                 const QList<core::DispatchQueuePtr> &queues = {});

private:
    std::shared_ptr<core::ManualClock> m_clock;
    std::shared_ptr<core::Clock> m_previous;
};

// Runs one test function of this test program in a child run of it, with `environment` added
// to this process's: for what ends the process it happens in. True when the child ended
// normally with status 0 and passed the function; `output` gets all it wrote.
bool passesInChild(const QString &function, const QHash<QString, QString> &environment,
                   QString *output = nullptr, int timeoutMs = 90000);

// Waits (processing events) until `condition` holds or `timeoutMs` passes.
bool waitFor(const std::function<bool()> &condition, int timeoutMs = 5000);

// A PNG file's bytes: an ARGB picture of `size` filled with `colour`.
QByteArray pngBytes(QSize size, QColor colour = Qt::red);

// An HTTP server on 127.0.0.1 with canned answers; records every request.
class HttpFixture
{
public:
    struct Request
    {
        QByteArray method;
        QString path;          // without query
        QString query;         // raw query string
        QHash<QByteArray, QByteArray> headers; // lower-case names
        QByteArray body;
    };
    struct Answer
    {
        int status = 200;
        QByteArray contentType = "application/json";
        QByteArray body;
        QList<QPair<QByteArray, QByteArray>> headers;
        int delayMs = 0;
    };

    HttpFixture();   // listens on 127.0.0.1, a free port
    ~HttpFixture();
    quint16 port() const;
    QUrl url(const QString &path = QStringLiteral("/")) const; // http://127.0.0.1:port/path
    QString hostAndPort() const;                              // "127.0.0.1:port"

    // Answer for a path (exact match, query ignored); unknown paths answer 404.
    void setAnswer(const QString &path, const Answer &answer);
    void setJson(const QString &path, const QByteArray &json, int status = 200);
    // Computes the answer per request (called on the GUI thread).
    void setHandler(const QString &path, std::function<Answer(const Request &)> handler);

    QList<Request> requests() const;
    QList<Request> requests(const QString &path) const;
    void clearRequests();

private:
    struct Impl;
    std::unique_ptr<Impl> d;
};

// Calls seen by a test delegate or listener, one line each in arrival order; safe from any
// thread. `onGui` tells whether any call came on the GUI thread.
class CallJournal
{
public:
    void add(const QString &line);
    QStringList all() const;
    QStringList take();
    int count(const QString &line) const;
    bool waitFor(const QString &line, int timeoutMs = 5000) const;
    void clear();
    std::atomic<bool> onGui{false};

private:
    mutable QMutex m_mutex;
    QStringList m_lines;
};

void prepareTestEnvironment(); // called by the main macros

} // namespace testsupport

#define TAVLO_TEST_MAIN_IMPL(TestObject, AppType)                                              \
    int main(int argc, char **argv)                                                            \
    {                                                                                          \
        testsupport::prepareTestEnvironment();                                                 \
        AppType app(argc, argv);                                                               \
        app.setAttribute(Qt::AA_Use96Dpi, true);                                               \
        TestObject tc;                                                                         \
        QTEST_SET_MAIN_SOURCE_PATH                                                             \
        return QTest::qExec(&tc, argc, argv);                                                  \
    }

#define TAVLO_TEST_MAIN(TestObject) TAVLO_TEST_MAIN_IMPL(TestObject, QCoreApplication)
#define TAVLO_GUI_TEST_MAIN(TestObject)                                                        \
    TAVLO_TEST_MAIN_IMPL(TestObject, QApplication)
