// Download sheets against a fixture on 127.0.0.1, saving into the private Downloads folder of
// the test process: unique names, the finished notice, failures, cancelling, unknown lengths,
// and the web window presenting a failure.
#include "WebWindowsTestSupport.h"
#include "WebWindows/KwDivertWebWindowController.h"
#include "WebWindows/KwDownloadWindowController.h"
#include "core/NotificationCenter.h"
#include "ui/Alert.h"
#include <QDir>
#include <QFile>
#include <QPushButton>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QtTest>

using wwtest::html;

namespace {

// Serves one body without a length (the connection's end ends it), in two parts.
class LengthlessServer : public QTcpServer
{
public:
    // The body is moved into the member, so it must be complete here; there is no way to change it
    // later.
    explicit LengthlessServer(QByteArray body) : m_body(std::move(body))
    {
        // No port is named, so the system picks a free one and url() reads it back through
        // serverPort().
        listen(QHostAddress::LocalHost);
        connect(this, &QTcpServer::newConnection, this, [this] {
            // One newConnection signal can stand for several waiting connections, so the loop
            // takes them until nextPendingConnection() returns null.
            while (QTcpSocket *socket = nextPendingConnection()) {
                connect(socket, &QTcpSocket::readyRead, socket, [this, socket] {
                    // The blank line ends the request's headers. A read without it is consumed and
                    // brings no answer.
                    if (!socket->readAll().contains("\r\n\r\n"))
                        return;
                    // With no Content-Length and "Connection: close", HTTP leaves the closing of
                    // the connection as the only sign of the end, so the client cannot know the
                    // total beforehand.
                    socket->write("HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nConnection: close\r\n\r\n");
                    // Half now, half a moment later: the client sees the transfer under way.
                    socket->write(m_body.left(m_body.size() / 2));
                    // The timer has the socket as its context and so dies with it; the guarded
                    // pointer covers the socket a second time.
                    QPointer<QTcpSocket> later(socket);
                    QTimer::singleShot(300, socket, [this, later] {
                        if (!later)
                            return;
                        // Both halves cut at the same index, so no byte is lost or sent twice:
                        // 65536 bytes split at 32768, and an odd size puts the extra byte here.
                        later->write(m_body.mid(m_body.size() / 2));
                        // disconnectFromHost() lets the bytes still queued go out before it
                        // closes, so the second half arrives whole.
                        later->disconnectFromHost();
                    });
                });
                connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
            }
        });
    }
    // The port is filled in first, then the path, which must begin with a slash.
    QUrl url(const QString &path) const { return QUrl(QStringLiteral("http://127.0.0.1:%1%2").arg(serverPort()).arg(path)); }

private:
    // The socket handlers read this through the server, so the server has to live until the
    // transfer has ended.
    QByteArray m_body;
};

QString downloads()
{
    return KwDownloadWindowController::downloadFolder().toLocalFile();
}

} // namespace

// The tests that look at saved files or at an empty folder rely on init() having cleared the
// folder; the rest of the state they set up themselves.
class TestDownloads : public QObject
{
    Q_OBJECT

    testsupport::HttpFixture m_http;

    // A sheet for the URL, begun on no window; it runs until it ends (or the time is up).
    static std::unique_ptr<KwDownloadWindowController> run(const QUrl &url, bool waitForEnd = true)
    {
        auto sheet = std::make_unique<KwDownloadWindowController>();
        sheet->setURL(url);
        sheet->beginSheet(nullptr);
        // Running out of time only warns and still returns the sheet, so callers must check
        // returnCode() to make the test fail.
        if (waitForEnd && !testsupport::waitFor([&] { return sheet->hasEnded(); }, 10000))
            qWarning() << "the download did not end:" << url;
        return sheet;
    }

private slots:
    void init()
    {
        // QtTest calls init() before each test and each data row. Files left behind would shift
        // the "-2" numbering and break the checks for an empty folder.
        QDir(downloads()).removeRecursively();
    }

    void savesUnderUniqueNamesAndAnnounces()
    {
        // 12 bytes repeated 5000 times make 60000 bytes, compared in full with the saved file
        // below.
        const QByteArray body = QByteArray("report body ").repeated(5000);
        testsupport::HttpFixture::Answer answer = html(body, "application/pdf");
        // The address ends in "get", so a file called report.pdf shows that the name came from
        // this header.
        answer.headers = {{"Content-Disposition", "attachment; filename=\"report.pdf\""}};
        m_http.setAnswer("/files/get", answer);

        QStringList announced;
        const core::ObserverToken token = core::NotificationCenter::defaultCenter().addObserver(
            KwDownloadWindowController::kDownloadFileFinishedNotification, nullptr, nullptr,
            [&](const core::Notification &n) { announced << n.userInfo.value("path").toString(); });

        // Nothing is removed between the rounds, so the same download meets its own earlier files.
        // The number starts at 2 and goes before the extension.
        const QStringList expected{"report.pdf", "report-2.pdf", "report-3.pdf"};
        for (const QString &name : expected) {
            auto sheet = run(m_http.url("/files/get"));
            QCOMPARE(sheet->returnCode(), std::optional<int>(KwDownloadWindowController::kSheetReturnSaved));
            QVERIFY(!sheet->error());
            QCOMPARE(sheet->destinationPath(), QDir(downloads()).filePath(name));
            // The suggested name stays as the server gave it; only the destination path carries
            // the number.
            QCOMPARE(sheet->filename(), QStringLiteral("report.pdf"));
            QCOMPARE(sheet->downloadProgress(), 100);
            QFile saved(sheet->destinationPath());
            QVERIFY(saved.open(QIODevice::ReadOnly));
            QCOMPARE(saved.readAll(), body);
            QVERIFY(!sheet->window()->isVisible());
        }
        // The observer's lambda holds a reference to the local list, so it must be gone before the
        // test returns.
        core::NotificationCenter::defaultCenter().removeObserver(token);
        QCOMPARE(announced.size(), 3);
        QCOMPARE(announced.last(), QDir(downloads()).filePath("report-3.pdf"));
    }

    void failuresEndWithAnError_data()
    {
        // The fixture's port is known only at run time, so a row marks such an address with
        // "fixture:" and the test completes it.
        QTest::addColumn<QString>("url");
        QTest::addColumn<int>("code");
        QTest::newRow("server error") << "fixture:/files/missing" << KwDownloadWindowController::kDownloadErrorBadServerResponse;
        QTest::newRow("nothing listens") << "http://127.0.0.1:1/x.bin" << KwDownloadWindowController::kDownloadErrorNetwork;
        QTest::newRow("local file") << "file:///etc/hostname" << KwDownloadWindowController::kDownloadErrorUnsupportedURL;
    }

    void failuresEndWithAnError()
    {
        QFETCH(QString, url);
        QFETCH(int, code);
        // The marker is 8 characters long, so "fixture:/files/missing" becomes "/files/missing" on
        // the fixture's host and port.
        const QUrl target = url.startsWith("fixture:") ? m_http.url(url.mid(8)) : QUrl(url);
        auto sheet = run(target);
        QCOMPARE(sheet->returnCode(), std::optional<int>(KwDownloadWindowController::kSheetReturnError));
        QVERIFY(sheet->error());
        QCOMPARE(sheet->error()->code, code);
        QVERIFY(!KwDownloadWindowController::isUserCancelError(sheet->error()));
        // A failed download must leave no partial file behind.
        QVERIFY(QDir(downloads()).isEmpty());
    }

    void cancellingStopsTheTransfer()
    {
        testsupport::HttpFixture::Answer slow = html(QByteArray(1 << 20, 'x'), "application/zip");
        // The answer is held for 4 seconds, so the transfer is still waiting when the button is
        // clicked.
        slow.delayMs = 4000;
        m_http.setAnswer("/files/slow.zip", slow);
        auto sheet = run(m_http.url("/files/slow.zip"), false);
        QVERIFY(testsupport::waitFor([&] { return sheet->isDownloading(); }));
        // The click is handled before click() returns, so the return code can be compared on the
        // next line without waiting.
        sheet->window()->findChild<QPushButton *>("cancelButton")->click();
        QCOMPARE(sheet->returnCode(), std::optional<int>(KwDownloadWindowController::kSheetReturnCancelled));
        QVERIFY(!sheet->error());
        // Late signals of the stopped transfer get their chance to arrive here; they must not turn
        // the cancelled code into an error or a save.
        QTest::qWait(300);
        QVERIFY(!sheet->isDownloading());
        QCOMPARE(sheet->returnCode(), std::optional<int>(KwDownloadWindowController::kSheetReturnCancelled));
        QVERIFY(QDir(downloads()).isEmpty());
    }

    void unknownLengthReportsNegativeProgress()
    {
        LengthlessServer server(QByteArray(64 * 1024, 'y'));
        auto sheet = std::make_unique<KwDownloadWindowController>();
        QList<qint64> progress;
        // Connected before the sheet begins, so that the first report is not missed; run() would
        // begin it too early for that.
        connect(sheet.get(), &KwDownloadWindowController::downloadProgressChanged, this,
                [&](qint64 p) { progress << p; });
        sheet->setURL(server.url("/stream/data.bin"));
        sheet->beginSheet(nullptr);
        QVERIFY(testsupport::waitFor([&] { return sheet->hasEnded(); }, 10000));
        QCOMPARE(sheet->returnCode(), std::optional<int>(KwDownloadWindowController::kSheetReturnSaved));
        QVERIFY(!progress.isEmpty());
        QVERIFY(progress.first() < 0);
        QCOMPARE(QFileInfo(sheet->destinationPath()).fileName(), QStringLiteral("data.bin"));
        // The full 65536 bytes show that the second half was written as well and the pause was not
        // taken for the end.
        QCOMPARE(QFileInfo(sheet->destinationPath()).size(), 64 * 1024);
    }

    void suggestedNames_data()
    {
        QTest::addColumn<QByteArray>("disposition");
        QTest::addColumn<QString>("url");
        QTest::addColumn<QString>("name");
        QTest::newRow("plain") << QByteArray("attachment; filename=\"a b.txt\"") << "http://h/x" << "a b.txt";
        // The filename* value is percent-encoded UTF-8 and is preferred to the plain filename next
        // to it.
        QTest::newRow("extended wins") << QByteArray("attachment; filename=\"x.txt\"; filename*=UTF-8''%E6%8A%A5%E5%91%8A.txt")
                                       << "http://h/x" << QString::fromUtf8("报告.txt");
        // Each slash becomes an underscore, so the name remains a single component inside the
        // folder.
        QTest::newRow("no path out") << QByteArray("attachment; filename=\"../../.bashrc\"") << "http://h/x" << ".._.._.bashrc";
        // ".." is no usable file name, so the last component of the address takes over.
        QTest::newRow("dot dot alone") << QByteArray("attachment; filename=\"..\"") << "http://h/dir/f.iso" << "f.iso";
        // The address gives its last path component, decoded and without the query.
        QTest::newRow("from the address") << QByteArray() << "http://h/dir/movie%20one.mp4?x=1" << "movie one.mp4";
        QTest::newRow("host only") << QByteArray() << "http://example.org/" << "example.org";
    }

    void suggestedNames()
    {
        QFETCH(QByteArray, disposition);
        QFETCH(QString, url);
        QFETCH(QString, name);
        QCOMPARE(KwDownloadWindowController::suggestedFilename(disposition, QUrl(url)), name);
    }

    void splitAndUniqueNames()
    {
        using Pair = std::pair<QString, QString>;
        // Only the last dot divides a name, and a dot at the start or the very end does not count,
        // as the next cases show.
        QCOMPARE(KwDownloadWindowController::splitFilename("a.tar.gz"), Pair("a.tar", "gz"));
        QCOMPARE(KwDownloadWindowController::splitFilename(".profile"), Pair(".profile", QString()));
        QCOMPARE(KwDownloadWindowController::splitFilename("README"), Pair("README", QString()));
        QCOMPARE(KwDownloadWindowController::splitFilename("trailing."), Pair("trailing.", QString()));
        const QString folder = downloads();
        // The temporary QFile creates an empty file and closes it at the end of the statement; it
        // only has to exist to occupy the name.
        QFile(QDir(folder).filePath("README")).open(QIODevice::WriteOnly);
        // Without an extension the number goes at the end, with no dot after it.
        QCOMPARE(KwDownloadWindowController::uniqueFileURLWithName("README", QString(), folder).toLocalFile(),
                 QDir(folder).filePath("README-2"));
    }

    // A failed download is presented to the user from the web window.
    void webWindowPresentsFailures()
    {
        // The scripted presenter records alerts, so the test can count them without a user to
        // answer.
        auto alerts = std::make_shared<ui::ScriptedAlertPresenter>();
        ui::AlertPresenter::setCurrent(alerts);
        m_http.setAnswer("/page.html", html("<html><body>page</body></html>"));
        QPointer<KwDivertWebWindowController> window =
            KwDivertWebWindowController::newWebviewWindowController(m_http.url("/page.html"), false, {});
        window->downloadURL(m_http.url("/files/missing"));
        QVERIFY(testsupport::waitFor([&] { return alerts->count() == 1; }, 10000));
        QCOMPARE(window->downloadWindowController()->returnCode(),
                 std::optional<int>(KwDownloadWindowController::kSheetReturnError));
        // A new download replaces the ended sheet.
        window->downloadURL(QUrl());
        // An empty address begins a sheet that stays idle, neither ended nor failed, until it is
        // cancelled.
        QVERIFY(window->downloadWindowController()->isSheetBegun());
        QVERIFY(!window->downloadWindowController()->hasEnded());
        window->downloadWindowController()->cancel();
        // Cancelling is no failure, so the count stays at the one alert from the missing file.
        QCOMPARE(alerts->count(), 1);
        delete window.data();
        ui::AlertPresenter::setCurrent(nullptr);
    }
};

TAVLO_WEB_TEST_MAIN(TestDownloads)
#include "tst_downloads.moc"
