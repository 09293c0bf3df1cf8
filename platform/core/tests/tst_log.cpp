/*
 * Checks that console lines reach stderr, captures and sinks unchanged, and that errors format and
 * compare as expected. Two tests point descriptor 2 at a file and read the raw bytes back, while
 * the others listen through a capture or a sink callback. Since stderr and the sinks belong to the
 * whole process, each test lets its listeners go before it ends. Qt Test calls the private slots
 * in the order of their declaration.
 */
#include "TestSupport.h"
#include "core/Error.h"
#include "core/Log.h"

#include <QFile>
#include <QThread>
#include <QtTest>

#include <cstdio>
#include <thread>
#include <unistd.h>

using namespace core;

namespace {

// Sends this process's stderr to a file while alive.
class StderrToFile
{
public:
    explicit StderrToFile(const QString &path) : m_path(path)
    {
        // Flushed before the switch, so that text still buffered goes to the old stderr and not
        // into the file.
        std::fflush(stderr);
        m_saved = ::dup(STDERR_FILENO);
        FILE *f = std::fopen(QFile::encodeName(path).constData(), "w");
        ::dup2(::fileno(f), STDERR_FILENO);
        // Descriptor 2 is a duplicate by now, so closing the stream leaves the file open for
        // stderr.
        std::fclose(f);
    }
    ~StderrToFile() { restore(); }
    void restore()
    {
        // The value -1 marks stderr as already restored, so contents() followed by the destructor
        // restores it only once.
        if (m_saved < 0)
            return;
        std::fflush(stderr);
        ::dup2(m_saved, STDERR_FILENO);
        ::close(m_saved);
        m_saved = -1;
    }
    QByteArray contents()
    {
        // Restoring flushes stderr first, so the file holds all the output before it is read.
        // Later output goes to the real stderr again.
        restore();
        QFile f(m_path);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }

private:
    QString m_path;
    int m_saved = -1;
};

} // namespace

class TestLog : public QObject
{
    Q_OBJECT

private slots:
    void consoleLineWritesExactTextToStderr();
    void captureCollectsLines();
    void capturesNestAndEnd();
    void sinksSeeLinesFromEveryThread();
    void linesFromManyThreadsStayWhole();
    void errorToString();
    void errorEquality();
};

void TestLog::consoleLineWritesExactTextToStderr()
{
    const QString path = testsupport::homeDir() + QStringLiteral("/stderr.txt");
    StderrToFile redirect(path);
    consoleLine(QStringLiteral("__KwDeviceController start capture: 1920 x 1080"));
    consoleLine(QStringLiteral("  spaces kept \t and ünïcode  "));
    // An empty string still has to produce a line, seen as the lone newline at the end of the
    // expected bytes.
    consoleLine(QString());
    // The literal is split after \xaf because a hex escape takes in all hex digits that follow,
    // and the "c" of "code" is one.
    QCOMPARE(redirect.contents(), QByteArray("__KwDeviceController start capture: 1920 x 1080\n"
                                             "  spaces kept \t and "
                                             "\xc3\xbc" "n" "\xc3\xaf" "code  \n"
                                             "\n"));
}

void TestLog::captureCollectsLines()
{
    ConsoleCapture capture;
    consoleLine(QStringLiteral("one"));
    consoleLine(QStringLiteral("two"));
    QCOMPARE(capture.lines(), (QStringList{"one", "two"}));
    QVERIFY(capture.contains(QStringLiteral("two")));
    // contains() matches whole lines, so the prefix "tw" of "two" is not found.
    QVERIFY(!capture.contains(QStringLiteral("tw")));
    capture.clear();
    QVERIFY(capture.lines().isEmpty());
}

void TestLog::capturesNestAndEnd()
{
    auto outer = std::make_unique<ConsoleCapture>();
    consoleLine(QStringLiteral("a"));
    {
        ConsoleCapture inner;
        consoleLine(QStringLiteral("b"));
        QCOMPARE(inner.lines(), QStringList{QStringLiteral("b")});
    }
    consoleLine(QStringLiteral("c"));
    // The outer capture also gets "b", so an inner capture adds a listener and does not take lines
    // away from the outer one.
    QCOMPARE(outer->lines(), (QStringList{"a", "b", "c"}));
    outer.reset();
    consoleLine(QStringLiteral("after every capture ended"));

    QStringList fromSink;
    const quint64 token = addConsoleSink([&](const QString &line) { fromSink << line; });
    consoleLine(QStringLiteral("d"));
    removeConsoleSink(token);
    // Removing the same token a second time must do nothing.
    removeConsoleSink(token);
    consoleLine(QStringLiteral("e"));
    QCOMPARE(fromSink, QStringList{QStringLiteral("d")});
}

void TestLog::sinksSeeLinesFromEveryThread()
{
    ConsoleCapture capture;
    auto q = DispatchQueue::create(QStringLiteral("test.log"));
    q->sync([] { consoleLine(QStringLiteral("from a queue")); });
    std::thread([] { consoleLine(QStringLiteral("from a thread")); }).join();
    QVERIFY(capture.contains(QStringLiteral("from a queue")));
    QVERIFY(capture.contains(QStringLiteral("from a thread")));
}

void TestLog::linesFromManyThreadsStayWhole()
{
    const QString path = testsupport::homeDir() + QStringLiteral("/stderr-many.txt");
    ConsoleCapture capture;
    {
        StderrToFile redirect(path);
        std::vector<std::thread> threads;
        for (int t = 0; t < 8; ++t) {
            threads.emplace_back([t] {
                // Each line is one unit repeated four times, so text from another thread inside it
                // would break the repetition.
                for (int i = 0; i < 200; ++i)
                    consoleLine(QStringLiteral("thread %1 line %2 ").arg(t).arg(i).repeated(4));
            });
        }
        for (auto &t : threads)
            t.join();
        const QList<QByteArray> lines = redirect.contents().split('\n');
        // 8 threads with 200 lines give 1600 newlines, and split() yields 1601 pieces, the last
        // one empty. The loop below skips that piece.
        QCOMPARE(lines.size(), 8 * 200 + 1);
        for (int i = 0; i < lines.size() - 1; ++i) {
            const QByteArray &line = lines[i];
            const QByteArray unit = line.left(line.size() / 4);
            QCOMPARE(line, unit.repeated(4));
        }
    }
    QCOMPARE(capture.lines().size(), 8 * 200);
}

void TestLog::errorToString()
{
    const Error e(QStringLiteral("HttpErrorDomain"), 404, QStringLiteral("Not Found"),
                  {{QStringLiteral("body"), QByteArray("x")}});
    QCOMPARE(e.toString(), QStringLiteral("HttpErrorDomain(404): Not Found"));
    QCOMPARE(Error(QStringLiteral("D"), -3).toString(), QStringLiteral("D(-3)"));
    QCOMPARE(e.userInfo.value(QStringLiteral("body")).toByteArray(), QByteArray("x"));
    QString debugText;
    // The temporary QDebug ends with this statement, so its text is complete before the
    // comparison. The trailing space comes from QDebug's automatic spacing.
    QDebug(&debugText) << e;
    QCOMPARE(debugText, QStringLiteral("Error(HttpErrorDomain(404): Not Found) "));
}

void TestLog::errorEquality()
{
    const Error a(QStringLiteral("D"), 1, QStringLiteral("one"));
    // Equality looks at domain and code; a different message text does not matter.
    QVERIFY(a == Error(QStringLiteral("D"), 1, QStringLiteral("other text")));
    QVERIFY(!(a == Error(QStringLiteral("D"), 2)));
    QVERIFY(!(a == Error(QStringLiteral("E"), 1)));
    OptionalError none;
    QVERIFY(!none);
    none = a;
    QCOMPARE(none->code, 1);
    const Error empty;
    QCOMPARE(empty.code, 0);
    QVERIFY(empty.domain.isEmpty());
}

// The .moc include that follows is needed because a class with Q_OBJECT is defined in a .cpp file.
TAVLO_TEST_MAIN(TestLog)
#include "tst_log.moc"
