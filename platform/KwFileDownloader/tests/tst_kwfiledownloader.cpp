/*
 * Runs the downloader against HTTP servers on the local machine and checks what it reports and
 * what it leaves on disk. A test prepares an answer, calls start() to launch the download and gets
 * back a shared Outcome that the callbacks fill in. It then blocks in finished() until the
 * completion has run, and compares the Outcome with the listing from entries() and the bytes from
 * readFile(). Answers come from an HttpFixture, or from RawServer where the response has to be
 * malformed or lack a length. The temporary folder, the fixture and the downloader are renewed
 * before each test, so tests share no state.
 */
#include "KwFileDownloader/KwFileDownloader.h"
#include "TestSupport.h"

#include <QDir>
#include <QFile>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>

using namespace std::chrono_literals;

namespace {

// Filled by the callbacks of one download and read by the test. Both sides hold it through a
// shared_ptr, so a callback that arrives after a test has returned early still writes to live
// memory.
struct Outcome
{
    // A count rather than a flag, so that a second completion shows up as 2.
    int calls = 0;
    QUrl url;
    QString location;
    core::OptionalError error;
    QList<QPair<qint64, qint64>> progress;
};

// Starts a download and collects what it reports.
std::shared_ptr<Outcome> start(const KwFileDownloader &downloader, const QUrl &url,
                               const QString &name)
{
    auto outcome = std::make_shared<Outcome>();
    downloader.downloadURL(
        url, name,
        [outcome](qint64 received, qint64 total) { outcome->progress.append({received, total}); },
        [outcome](const QUrl &u, const QString &location, const core::OptionalError &error) {
            ++outcome->calls;
            outcome->url = u;
            outcome->location = location;
            outcome->error = error;
        });
    return outcome;
}

// Returns as soon as the first completion is seen. Tests that also want to rule out a second one
// wait a little longer and then compare calls with 1.
bool finished(const std::shared_ptr<Outcome> &o, int timeoutMs = 5000)
{
    return testsupport::waitFor([o] { return o->calls > 0; }, timeoutMs);
}

// Every entry below `dir`, hidden ones included, as relative paths.
QStringList entries(const QString &dir)
{
    QStringList found;
    QDir base(dir);
    // A std::function because the lambda calls itself, which needs a named object to capture by
    // reference.
    std::function<void(const QString &)> walk = [&](const QString &path) {
        // Hidden entries are listed so that a leftover temporary file with a leading dot cannot go
        // unnoticed. Without NoDotAndDotDot the walk would recurse into "." and never end.
        const auto list = QDir(path).entryInfoList(QDir::AllEntries | QDir::Hidden
                                                   | QDir::NoDotAndDotDot | QDir::System);
        for (const QFileInfo &info : list) {
            // Relative to the starting folder and not to the one being walked, so a nested file
            // appears as "theme_abc/zy_note_a.png".
            found.append(base.relativeFilePath(info.absoluteFilePath()));
            if (info.isDir())
                walk(info.absoluteFilePath());
        }
    };
    walk(dir);
    // Directory order is not something to rely on; sorting lets tests compare with a fixed list.
    found.sort();
    return found;
}

// Repeats the alphabet: index 0 is 'a', 25 is 'z', 26 is 'a' again. Lost or swapped pieces
// therefore tend to change the content, which a body of equal bytes would hide.
QByteArray body(int size)
{
    QByteArray data(size, Qt::Uninitialized);
    for (int i = 0; i < size; ++i)
        data[i] = char('a' + i % 26);
    return data;
}

// A file that cannot be opened reads as empty, so a comparison with non-empty expected content
// also proves that the file exists.
QByteArray readFile(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// A server on 127.0.0.1 that answers every request with the same raw bytes, then closes.
class RawServer : public QTcpServer
{
public:
    explicit RawServer(QByteArray raw) : m_raw(std::move(raw))
    {
        // Port 0 lets the system pick a free port, which url() reads back through serverPort().
        listen(QHostAddress(QStringLiteral("127.0.0.1")), 0);
        connect(this, &QTcpServer::newConnection, this, [this] {
            // Several connections may be pending when the signal arrives; the loop takes them
            // until nextPendingConnection() returns null.
            while (QTcpSocket *socket = nextPendingConnection()) {
                connect(socket, &QTcpSocket::readyRead, socket, [this, socket] {
                    // The request is discarded unparsed: its arrival alone triggers the answer,
                    // whatever path was asked for.
                    socket->readAll();
                    socket->write(m_raw);
                    // Closes after the written bytes have been sent, so even a 200000 byte answer
                    // goes out before the connection ends.
                    socket->disconnectFromHost();
                });
                // The server is the parent of its sockets and would otherwise keep them until its
                // own destruction.
                connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
            }
        });
    }
    QUrl url(const QString &path) const
    {
        return QUrl(QStringLiteral("http://127.0.0.1:%1%2").arg(serverPort()).arg(path));
    }

private:
    QByteArray m_raw;
};

} // namespace

class TestKwFileDownloader : public QObject
{
    Q_OBJECT
private:
    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<testsupport::HttpFixture> m_http;
    KwFileDownloader m_downloader;

    QString path(const QString &name) const { return m_dir->filePath(name); }

private slots:
    // Qt Test calls this before each test function, and again for each row of a data-driven one.
    void init()
    {
        m_dir = std::make_unique<QTemporaryDir>(testsupport::homeDir() + QStringLiteral("/dl-XXXXXX"));
        m_http = std::make_unique<testsupport::HttpFixture>();
        // Drops settings made by an earlier test, such as a 4096 byte limit. The base folder has
        // to be set after this assignment, which would overwrite it.
        m_downloader = KwFileDownloader();
        m_downloader.setBaseFolder(m_dir->path());
    }
    // Runs after failed tests too. Resetting the QTemporaryDir deletes the folder with its
    // content.
    void cleanup()
    {
        m_http.reset();
        m_dir.reset();
    }

    void downloadsIntoAFolderBelowTheBase()
    {
        const QByteArray data = body(70000);
        m_http->setAnswer(QStringLiteral("/img/a.png"), {200, "image/png", data, {}, 0});
        auto o = start(m_downloader, m_http->url(QStringLiteral("/img/a.png")),
                       QStringLiteral("theme_abc/zy_note_a.png"));
        QCOMPARE(o->calls, 0); // never inside downloadURL
        QVERIFY(finished(o));
        // The message may be evaluated even when the check passes, so the conditional keeps an
        // absent error from being dereferenced.
        QVERIFY2(!o->error, o->error ? qPrintable(o->error->toString()) : "");
        QCOMPARE(o->url, m_http->url(QStringLiteral("/img/a.png")));
        QCOMPARE(o->location, path(QStringLiteral("theme_abc/zy_note_a.png")));
        QCOMPARE(QFileInfo(o->location).fileName(), QStringLiteral("zy_note_a.png"));
        QCOMPARE(readFile(o->location), data);
        // The exact listing shows that the missing folder was created and that no temporary file
        // stayed beside the target.
        QCOMPARE(entries(m_dir->path()),
                 QStringList({QStringLiteral("theme_abc"), QStringLiteral("theme_abc/zy_note_a.png")}));
        QVERIFY(!o->progress.isEmpty());
        // Just the last report is compared, since how many arrive depends on how the data is split
        // up. It must read 70000 of 70000.
        QCOMPARE(o->progress.constLast(), qMakePair(qint64(data.size()), qint64(data.size())));
        // Gives a wrongly repeated completion time to arrive before the count is checked.
        QTest::qWait(50);
        QCOMPARE(o->calls, 1);
    }

    void followsHttpRedirects()
    {
        m_http->setAnswer(QStringLiteral("/old"),
                          {302, "text/plain", "moved",
                           {{"Location", m_http->url(QStringLiteral("/new")).toEncoded()}}, 0});
        m_http->setAnswer(QStringLiteral("/new"), {200, "image/png", "PNGDATA", {}, 0});
        auto o = start(m_downloader, m_http->url(QStringLiteral("/old")), QStringLiteral("a.png"));
        QVERIFY(finished(o));
        QVERIFY(!o->error);
        // The redirect answer has a body of its own, "moved"; the saved file must hold the body of
        // the final answer instead.
        QCOMPARE(readFile(path(QStringLiteral("a.png"))), QByteArray("PNGDATA"));
    }

    void failures_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("location");
        QTest::addColumn<int>("code");
        QTest::newRow("404") << 404 << QByteArray() << int(kKwFileDownloaderErrorStatus);
        QTest::newRow("500") << 500 << QByteArray() << int(kKwFileDownloaderErrorStatus);
        // The first URL is plain http here, so these two rows pass only if the scheme is checked
        // again for the redirect target.
        QTest::newRow("redirect to file:") << 302 << QByteArray("file:///etc/hosts")
                                           << int(kKwFileDownloaderErrorUnsupportedURL);
        QTest::newRow("redirect to ftp:") << 301 << QByteArray("ftp://127.0.0.1/x")
                                          << int(kKwFileDownloaderErrorUnsupportedURL);
    }
    void failures()
    {
        QFETCH(int, status);
        QFETCH(QByteArray, location);
        QFETCH(int, code);
        HttpFixture_setAnswer(status, location);
        auto o = start(m_downloader, m_http->url(QStringLiteral("/x")),
                       QStringLiteral("sub/x.png"));
        QVERIFY(finished(o));
        QVERIFY(o->error);
        QCOMPARE(o->error->domain, KwFileDownloaderErrorDomain);
        QCOMPARE(o->error->code, code);
        // The redirect rows skip this check; they fail because of the target's scheme, not because
        // of a status.
        if (code == kKwFileDownloaderErrorStatus)
            QCOMPARE(o->error->userInfo.value(QStringLiteral("status")).toInt(), status);
        // The URL reported is the one originally requested, also when a redirect was what failed.
        QCOMPARE(o->error->userInfo.value(QStringLiteral("url")).toString(),
                 m_http->url(QStringLiteral("/x")).toString());
        // The path it would have had is reported; nothing is written there.
        QCOMPARE(o->location, path(QStringLiteral("sub/x.png")));
        QVERIFY(!QFileInfo::exists(o->location));
        // Looks for temporary files instead of demanding an empty tree, so the test accepts a
        // "sub" folder that was created before the failure.
        QVERIFY(!entries(m_dir->path()).join(' ').contains(QStringLiteral(".part")));
        QTest::qWait(50);
        QCOMPARE(o->calls, 1);
    }

    void refusesAddressesThatAreNotHttp_data()
    {
        QTest::addColumn<QUrl>("url");
        QTest::newRow("file") << QUrl(QStringLiteral("file:///etc/passwd"));
        QTest::newRow("ftp") << QUrl(QStringLiteral("ftp://127.0.0.1/a.png"));
        QTest::newRow("data") << QUrl(QStringLiteral("data:text/plain,hello"));
        QTest::newRow("qrc") << QUrl(QStringLiteral("qrc:/a.png"));
        // The scheme is right here but the host is empty, so checking the scheme alone would not
        // refuse it.
        QTest::newRow("no host") << QUrl(QStringLiteral("http:///a.png"));
        QTest::newRow("relative") << QUrl(QStringLiteral("img/a.png"));
        QTest::newRow("empty") << QUrl();
    }
    void refusesAddressesThatAreNotHttp()
    {
        QFETCH(QUrl, url);
        auto o = start(m_downloader, url, QStringLiteral("a.png"));
        // A refused URL is also reported through the completion, so the test waits for it as for a
        // real download.
        QVERIFY(finished(o));
        QVERIFY(o->error);
        QCOMPARE(o->error->code, qint64(kKwFileDownloaderErrorUnsupportedURL));
        QVERIFY(entries(m_dir->path()).isEmpty());
        QVERIFY(m_http->requests().isEmpty());
    }

    void refusesUnsafeFileNames_data()
    {
        QTest::addColumn<QString>("name");
        QTest::newRow("empty") << QString();
        QTest::newRow("absolute") << QStringLiteral("/tmp/evil.png");
        QTest::newRow("parent") << QStringLiteral("../evil.png");
        // Starts inside the base but climbs out: "theme" goes down one level and the two ".." go
        // up two, ending in the base folder's parent.
        QTest::newRow("parent inside") << QStringLiteral("theme/../../evil.png");
        QTest::newRow("dot") << QStringLiteral("./a.png");
        QTest::newRow("trailing dot") << QStringLiteral("theme/.");
        QTest::newRow("empty component") << QStringLiteral("theme//a.png");
        QTest::newRow("trailing slash") << QStringLiteral("theme/");
        // C file functions stop at the NUL and would see just "a", a different name from the one
        // requested.
        QTest::newRow("nul") << QStringLiteral("a") + QChar(u'\0') + QStringLiteral(".png");
    }
    void refusesUnsafeFileNames()
    {
        QFETCH(QString, name);
        QVERIFY(!KwFileDownloader::isUsableFileName(name));
        // The server would answer with 200, so a failure can come from the name alone.
        m_http->setAnswer(QStringLiteral("/a.png"), {200, "image/png", "data", {}, 0});
        auto o = start(m_downloader, m_http->url(QStringLiteral("/a.png")), name);
        QVERIFY(finished(o));
        QVERIFY(o->error);
        QCOMPARE(o->error->code, qint64(kKwFileDownloaderErrorInvalidFileName));
        QVERIFY(o->location.isEmpty());
        QVERIFY(entries(m_dir->path()).isEmpty());
        // Checks the parent of the base folder, where the "../evil.png" row would have landed.
        QVERIFY(!QFileInfo::exists(QFileInfo(m_dir->path()).dir().filePath(QStringLiteral("evil.png"))));
        // No request was made, so the name is judged before the network is used.
        QVERIFY(m_http->requests().isEmpty());
    }

    // Dots are harmless unless they make up a whole component "." or "..", so "a..b", "..." and
    // ".hidden" pass.
    void usableFileNames()
    {
        for (const char *name : {"a", "a.png", ".hidden", "theme_EMPTY_MD5_FIX_IT/key_a.png",
                                 "x/y/z", "a..b", "..."})
            QVERIFY2(KwFileDownloader::isUsableFileName(QString::fromLatin1(name)), name);
    }

    void sizeLimit_data()
    {
        QTest::addColumn<int>("size");
        QTest::addColumn<bool>("ok");
        // The limit is inclusive: 4096 bytes pass with a maximum of 4096, and 4097 fail.
        QTest::newRow("at the limit") << 4096 << true;
        QTest::newRow("one byte over") << 4097 << false;
        QTest::newRow("far over") << 300000 << false;
    }
    void sizeLimit()
    {
        QFETCH(int, size);
        QFETCH(bool, ok);
        m_downloader.setMaximumSize(4096);
        m_http->setAnswer(QStringLiteral("/big"), {200, "application/octet-stream", body(size), {}, 0});
        auto o = start(m_downloader, m_http->url(QStringLiteral("/big")), QStringLiteral("big.bin"));
        QVERIFY(finished(o));
        QCOMPARE(!o->error, ok);
        if (ok) {
            QCOMPARE(QFileInfo(path(QStringLiteral("big.bin"))).size(), qint64(size));
        } else {
            QCOMPARE(o->error->code, qint64(kKwFileDownloaderErrorTooLarge));
            QVERIFY(entries(m_dir->path()).isEmpty());
        }
    }

    void sizeLimitWithoutContentLength()
    {
        // A server that sends no length and just keeps going is cut off by the bytes counted.
        RawServer server("HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
                         "Connection: close\r\n\r\n"
                         + body(200000));
        // Far below the 200000 bytes sent. With no Content-Length, the close of the connection
        // marks the end of the body, so the size cannot be known beforehand.
        m_downloader.setMaximumSize(10000);
        auto o = start(m_downloader, server.url(QStringLiteral("/stream")), QStringLiteral("s.bin"));
        QVERIFY(finished(o));
        QVERIFY(o->error);
        QCOMPARE(o->error->code, qint64(kKwFileDownloaderErrorTooLarge));
        QVERIFY(entries(m_dir->path()).isEmpty());
    }

    void truncatedBodyLeavesNoFile()
    {
        // Announces 5000 bytes but sends 16 and closes. The status is 200, so the short body
        // itself has to be recognised as a failure.
        RawServer server("HTTP/1.1 200 OK\r\nContent-Type: image/png\r\nContent-Length: 5000\r\n"
                         "Connection: close\r\n\r\nonly a few bytes");
        auto o = start(m_downloader, server.url(QStringLiteral("/cut")), QStringLiteral("cut.png"));
        QVERIFY(finished(o));
        QVERIFY(o->error);
        QCOMPARE(o->error->code, qint64(kKwFileDownloaderErrorNetwork));
        QVERIFY(entries(m_dir->path()).isEmpty());
    }

    void timeOutOnTheProcessClock()
    {
        // Created before the download starts, so that the time-out is measured from a clock the
        // test controls.
        testsupport::ClockDriver clock;
        m_downloader.setTimeout(5s);
        m_http->setAnswer(QStringLiteral("/slow"), {200, "image/png", "late", {}, 60000});
        auto o = start(m_downloader, m_http->url(QStringLiteral("/slow")), QStringLiteral("slow.png"));
        // Time is moved only once the request has reached the server, so the time-out hits a
        // download that is under way.
        QVERIFY(testsupport::waitFor([&] { return !m_http->requests().isEmpty(); }));
        // Brings the clock to 4.9 s of the 5 s allowed, where nothing may have been reported; the
        // next 100 ms reach the limit.
        clock.advance(4900ms, 100ms, {core::DispatchQueue::main()});
        QCOMPARE(o->calls, 0);
        clock.advance(100ms, 100ms, {core::DispatchQueue::main()});
        QVERIFY(finished(o, 1000));
        QVERIFY(o->error);
        QCOMPARE(o->error->code, qint64(kKwFileDownloaderErrorTimeout));
        QVERIFY(entries(m_dir->path()).isEmpty());
        QTest::qWait(50);
        QCOMPARE(o->calls, 1);
    }

    void existingFile_data()
    {
        QTest::addColumn<int>("action");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("savedAs"); // empty: failure
        // The content expected at d/key_a.png after the run: "new" when the file was replaced,
        // otherwise "old".
        QTest::addColumn<QByteArray>("original");
        QTest::newRow("fail") << int(kKwFileExistActionFail) << 200 << QString() << QByteArray("old");
        // Number 2, because the test creates "key_a (1).png" as well and that name is therefore
        // taken.
        QTest::newRow("keep both") << int(kKwFileExistActionKeepBoth) << 200
                                   << QStringLiteral("d/key_a (2).png") << QByteArray("old");
        QTest::newRow("replace") << int(kKwFileExistActionReplace) << 200
                                 << QStringLiteral("d/key_a.png") << QByteArray("new");
        // With a 404 the replace action must leave the old file as it was, which shows that the
        // target is not removed in advance.
        QTest::newRow("replace, download fails") << int(kKwFileExistActionReplace) << 404
                                                 << QString() << QByteArray("old");
    }
    void existingFile()
    {
        QFETCH(int, action);
        QFETCH(int, status);
        QFETCH(QString, savedAs);
        QFETCH(QByteArray, original);
        QDir(m_dir->path()).mkpath(QStringLiteral("d"));
        for (const char *name : {"d/key_a.png", "d/key_a (1).png"}) {
            QFile f(path(QString::fromLatin1(name)));
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write("old");
        }
        m_http->setAnswer(QStringLiteral("/a.png"), {status, "image/png", "new", {}, 0});
        m_downloader.setFileExistAction(action);
        auto o = start(m_downloader, m_http->url(QStringLiteral("/a.png")),
                       QStringLiteral("d/key_a.png"));
        QVERIFY(finished(o));
        QCOMPARE(readFile(path(QStringLiteral("d/key_a.png"))), original);
        QCOMPARE(readFile(path(QStringLiteral("d/key_a (1).png"))), QByteArray("old"));
        if (savedAs.isEmpty()) {
            QVERIFY(o->error);
            // The other row that expects a failure gets its error from the 404, so this code
            // applies to the fail action alone.
            if (action == kKwFileExistActionFail)
                QCOMPARE(o->error->code, qint64(kKwFileDownloaderErrorFileExists));
        } else {
            QVERIFY(!o->error);
            QCOMPARE(o->location, path(savedAs));
            QCOMPARE(readFile(o->location), QByteArray("new"));
        }
        QVERIFY(!entries(m_dir->path()).join(' ').contains(QStringLiteral(".part")));
    }

    void everyDownloadCompletesOnceAlsoWhenManyRunAndTheDownloaderIsGone()
    {
        m_http->setAnswer(QStringLiteral("/ok"), {200, "image/png", "ok", {}, 0});
        QList<std::shared_ptr<Outcome>> outcomes;
        {
            // Destroyed at the end of this block while its downloads are still pending; they must
            // finish without it.
            KwFileDownloader local;
            local.setBaseFolder(m_dir->path());
            local.setFileExistAction(kKwFileExistActionReplace);
            for (int i = 0; i < 12; ++i) {
                // Indexes 2, 5, 8 and 11 ask for a path with no answer set and are expected to
                // fail; the other eight succeed.
                const QString path = i % 3 == 2 ? QStringLiteral("/missing") : QStringLiteral("/ok");
                outcomes.append(start(local, m_http->url(path), QStringLiteral("f%1.png").arg(i)));
            }
        }
        QVERIFY(testsupport::waitFor([&] {
            return std::all_of(outcomes.begin(), outcomes.end(),
                               [](const auto &o) { return o->calls > 0; });
        }));
        QTest::qWait(50);
        for (int i = 0; i < outcomes.size(); ++i) {
            QCOMPARE(outcomes[i]->calls, 1);
            QCOMPARE(bool(outcomes[i]->error), i % 3 == 2);
        }
        // Twelve downloads less four failures leave eight files. A leftover temporary file would
        // raise the number.
        QCOMPARE(entries(m_dir->path()).size(), 8);
    }

    void defaultsToTheDocumentsFolder()
    {
        KwFileDownloader fresh;
        QVERIFY(fresh.baseFolder().startsWith(testsupport::homeDir()));
        QCOMPARE(fresh.fileExistAction(), int(kKwFileExistActionKeepBoth));
        // 4711 is not one of the actions, so the getter must report KeepBoth and not the raw
        // number.
        fresh.setFileExistAction(4711);
        QCOMPARE(fresh.fileExistAction(), int(kKwFileExistActionKeepBoth));
    }

private:
    // Declared outside the private slots section, so Qt Test does not run it as a test. An empty
    // location leaves the Location header out, which the plain status rows of failures() rely on.
    void HttpFixture_setAnswer(int status, const QByteArray &location)
    {
        testsupport::HttpFixture::Answer answer{status, "text/plain", "body", {}, 0};
        if (!location.isEmpty())
            answer.headers.append({"Location", location});
        m_http->setAnswer(QStringLiteral("/x"), answer);
    }
};

// The .moc include that follows holds the meta-object code for the Q_OBJECT class defined in this
// .cpp, so it has to come after the class.
TAVLO_TEST_MAIN(TestKwFileDownloader)
#include "tst_kwfiledownloader.moc"
