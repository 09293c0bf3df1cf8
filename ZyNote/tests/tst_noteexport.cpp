// The note upload: the multipart body byte for byte, the archive's contents after unzipping
// with the system's unzip, and the request as a real HTTP server on 127.0.0.1 receives it.
#include "TestSupport.h"
#include "ZyNote/Classes/ZyNote.h"
#include "ZyNote/Classes/ZyNoteRequestBody.h"
#include "ZyNote/Classes/ZyZipArchiver.h"
#include "ZyNote/tests/NoteTestFiles.h"
#include "core/Http.h"
#include "core/Log.h"
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QElapsedTimer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <QtTest>

namespace {

using notetest::fileBytes;
using notetest::writeBytes;

// The export leaves its archive here after the upload, so the tests can compare it with what the
// server received.
QString archivePath() { return ZyNote::uploadArchiveDirPath() + "/archive.zip"; }

// A note with two slides and their images.
void makeNote()
{
    ZyNote::createNoteJSON(QDateTime(QDate(2018, 5, 4), QTime(9, 30, 7)), "Weekly", "Room 2");
    for (const QString name : {"20180504-09-30-07.png", "20180504-09-31-00.png"}) {
        QImage image(40, 30, QImage::Format_RGB32);
        image.fill(QColor(name.size() * 3, 80, 160));
        // A failing QVERIFY returns from this helper only; the calling test function runs on,
        // though it is marked as failed.
        QVERIFY(image.save(ZyNote::noteFilePath(name), "PNG"));
        ZyNote::createSnapSlideJson(ZyNote::noteFilePath(name));
    }
    ZyNote::writeJsonNote(QString("agenda ü"), ZyNote::noteFilePath("20180504-09-30-07.png"));
}

// Sets ok only if the program ended normally with exit code 0 within 10 seconds. When unzip cannot
// be started, waitForFinished returns false and ok is false too.
QByteArray unzip(const QStringList &arguments, bool *ok)
{
    QProcess process;
    process.start("unzip", arguments);
    *ok = process.waitForFinished(10000) && process.exitStatus() == QProcess::NormalExit
          && process.exitCode() == 0;
    return process.readAllStandardOutput();
}

// Holds what the done handler was given. The tests wait until calls is above 0 and then look at
// the other fields, which keep the values of the latest call.
struct Done
{
    int calls = 0;
    std::optional<QByteArray> data;
    std::optional<core::HttpResponse> response;
    core::OptionalError error;
};

// The returned handler keeps a reference, so the Done object has to live until the request has
// finished. That is why the tests wait for the call before they return.
ZyNote::ExportDoneHandler recorder(Done &done)
{
    return [&done](const std::optional<QByteArray> &data,
                   const std::optional<core::HttpResponse> &response,
                   const core::OptionalError &error) {
        ++done.calls;
        done.data = data;
        done.response = response;
        done.error = error;
    };
}

} // namespace

// Runs the export against local servers and checks the body, the archive and the handler calls. Qt
// Test calls init() before each test function and each data row, and a slot ending in _data
// supplies the rows for the slot of the same name. The exports start asynchronously, so results
// are awaited with testsupport::waitFor, while the beginning handler has already run when
// exportToZyMeeting returns.
class TestNoteExport : public QObject
{
    Q_OBJECT

private slots:
    void init()
    {
        // Deletes the entire generic data folder, so the tests must run with that location
        // pointing into a test home, not at a user's real data.
        QDir(QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation)).removeRecursively();
        // Without this, an archive left by an earlier test would make the archiveWritten check in
        // nothingStarts meaningless.
        QFile::remove(archivePath());
    }

    void bodyLayout_data()
    {
        QTest::addColumn<QString>("token");
        QTest::addColumn<QByteArray>("data");
        QTest::addColumn<QByteArray>("expected");
        // The explicit length 6 is needed because the data holds a zero byte; without it
        // QByteArray would stop after 4 bytes. The token with "=" and "&" shows that values are
        // sent without URL encoding.
        QTest::newRow("token") << "T0k=n&x" << QByteArray("PK\x03\x04\x00\xff", 6)
                               << QByteArray("--Boundary-1\r\n"
                                             "Content-Disposition:form-data; name=\"token\"\r\n\r\n"
                                             "T0k=n&x\r\n"
                                             "--Boundary-1\r\n"
                                             "Content-Disposition:form-data; name=\"type\"\r\n\r\n"
                                             "ugc\r\n"
                                             "--Boundary-1\r\n"
                                             "Content-Disposition:form-data; name=\"file\"; filename=\"archive.zip\"\r\n"
                                             "Content-Type:\r\n\r\n")
                                             + QByteArray("PK\x03\x04\x00\xff", 6)
                                             + "\r\n--Boundary-1--\r\n";
        // An empty value keeps its part, with an empty line where the value would be. With no
        // data, the blank line after Content-Type is followed directly by the CRLF of the closing
        // boundary.
        QTest::newRow("empty token, no data") << "" << QByteArray()
                                              << QByteArray("--Boundary-1\r\n"
                                                            "Content-Disposition:form-data; name=\"token\"\r\n\r\n"
                                                            "\r\n"
                                                            "--Boundary-1\r\n"
                                                            "Content-Disposition:form-data; name=\"type\"\r\n\r\n"
                                                            "ugc\r\n"
                                                            "--Boundary-1\r\n"
                                                            "Content-Disposition:form-data; name=\"file\"; filename=\"archive.zip\"\r\n"
                                                            "Content-Type:\r\n\r\n"
                                                            "\r\n--Boundary-1--\r\n");
    }
    void bodyLayout()
    {
        QFETCH(QString, token);
        QFETCH(QByteArray, data);
        QFETCH(QByteArray, expected);
        // "type" is listed first here, yet the expected bytes start with "token", because the map
        // sorts its keys. The empty MIME type leaves a bare "Content-Type:" line.
        const QByteArray body = createBody({{"type", "ugc"}, {"token", token}}, "Boundary-1", data, "",
                                           "archive.zip");
        QCOMPARE(body, expected);
    }

    void bodyTextIsUtf8()
    {
        QByteArray buffer("a");
        appendString(buffer, QString::fromUtf8("é€"));
        // The "a" already in the buffer stays; é adds two bytes and € three, so the result has 6
        // bytes.
        QCOMPARE(buffer, QByteArray("a\xc3\xa9\xe2\x82\xac"));
        const QByteArray body = createBody({{"n", QString::fromUtf8("ü")}}, "B", "", "image/png", "ä.zip");
        // The value, the parameter text and the file name go through the same UTF-8 conversion: ü
        // becomes c3 bc here and ä becomes c3 a4 in the next check.
        QVERIFY(body.contains("\r\n\r\n\xc3\xbc\r\n"));
        QVERIFY(body.contains("filename=\"\xc3\xa4.zip\"\r\nContent-Type:image/png\r\n\r\n"));
    }

    // The whole way: zip, post to a server on 127.0.0.1, handlers.
    void upload()
    {
        makeNote();
        testsupport::HttpFixture server;
        server.setJson("/api/upload/package", R"({"result":"ok"})");
        const QString endpoint = server.url("/api/upload/package").toString();

        int begins = 0;
        core::HttpRequest begun;
        Done done;
        core::ConsoleCapture console;
        // The beginning handler gets the request as it was sent. Copying it into begun allows
        // comparing it later with what the server saw.
        ZyNote::exportToZyMeeting(endpoint, "tok&en", [&](const core::HttpRequest &request) {
            ++begins;
            begun = request;
        }, recorder(done));
        // No waiting is needed: the beginning handler is called inside exportToZyMeeting, before
        // it returns.
        QCOMPARE(begins, 1);
        QCOMPARE(begun.method, QByteArray("POST"));
        QCOMPARE(begun.url, QUrl(endpoint));
        QCOMPARE(begun.timeoutMs, 5000);
        QVERIFY(begun.ignoreLocalCache);
        QCOMPARE(begun.headers.size(), 1);
        QCOMPARE(begun.headers.first().first, QByteArray("Content-Type"));
        // The export prints the archive's file URL once zipping has succeeded, before it looks at
        // the endpoint.
        QVERIFY(console.lines().contains(QUrl::fromLocalFile(archivePath()).toString()));

        // The answer arrives through the event loop, which has to run here before the done handler
        // can be called.
        QVERIFY(testsupport::waitFor([&] { return done.calls > 0; }));
        QCOMPARE(done.calls, 1);
        QVERIFY(!done.error);
        QCOMPARE(done.data, std::optional(QByteArray(R"({"result":"ok"})")));
        QVERIFY(done.response);
        QCOMPARE(done.response->status, 200);

        const QList<testsupport::HttpFixture::Request> requests = server.requests("/api/upload/package");
        QCOMPARE(requests.size(), 1);
        const auto &request = requests.first();
        QCOMPARE(request.method, QByteArray("POST"));
        const QByteArray contentType = request.headers.value("content-type");
        // The boundary is "Boundary-" and a UUID without braces in upper case, so the groups have
        // 8, 4, 4, 4 and 12 characters from 0-9 and A-F. The captured text is used below to
        // rebuild the expected body.
        const QRegularExpressionMatch match =
            QRegularExpression("^multipart/form-data; boundary=(Boundary-[0-9A-F]{8}-[0-9A-F]{4}-"
                               "[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12})$")
                .match(QString::fromLatin1(contentType));
        QVERIFY2(match.hasMatch(), contentType.constData());
        const QByteArray boundary = match.captured(1).toLatin1();
        QCOMPARE(begun.headers.first().second, contentType);

        // The body part by part, read from what the server received.
        const QByteArray archive = fileBytes(archivePath());
        // Checked first so that an unreadable file, which fileBytes returns as empty, cannot pass
        // for a matching archive.
        QVERIFY(archive.startsWith("PK\x03\x04"));
        const QByteArray body = request.body;
        QCOMPARE(body, begun.body);
        QVERIFY(body.endsWith("\r\n--" + boundary + "--\r\n"));
        const QByteArray token = "--" + boundary + "\r\nContent-Disposition:form-data; name=\"token\"\r\n\r\ntok&en\r\n";
        const QByteArray type = "--" + boundary + "\r\nContent-Disposition:form-data; name=\"type\"\r\n\r\nugc\r\n";
        const QByteArray file = "--" + boundary
                                + "\r\nContent-Disposition:form-data; name=\"file\"; filename=\"archive.zip\"\r\n"
                                  "Content-Type:\r\n\r\n"
                                + archive + "\r\n--" + boundary + "--\r\n";
        // Either order of the two parameters is accepted here; the exact order is pinned down by
        // bodyLayout.
        QVERIFY(body == token + type + file || body == type + token + file);
    }

    // What the archive holds, unzipped by another program, byte for byte.
    void archiveContents()
    {
        if (QStandardPaths::findExecutable("unzip").isEmpty())
            QSKIP("unzip is not installed");
        makeNote();
        // A file in a subfolder makes the archiver walk below the first level and store an entry
        // for the folder itself.
        writeBytes(ZyNote::noteFilePath("extra/inner.txt"), "inner");
        testsupport::HttpFixture server;
        server.setJson("/up", "{}");
        Done done;
        // The empty beginning handler is allowed; the export tests it before calling it.
        ZyNote::exportToZyMeeting(server.url("/up").toString(), "t", {}, recorder(done));
        QVERIFY(testsupport::waitFor([&] { return done.calls > 0; }));

        bool ok = false;
        // "-Z1" prints one entry name per line and nothing else. Folder names end in a slash.
        const QStringList names = QString::fromUtf8(unzip({"-Z1", archivePath()}, &ok)).split('\n', Qt::SkipEmptyParts);
        QVERIFY(ok);
        // The order is part of the check: the archiver sorts the paths, so digits come before
        // letters and "extra/" before "extra/inner.txt".
        QCOMPARE(names, QStringList({"ZyNote/", "ZyNote/20180504-09-30-07.png", "ZyNote/20180504-09-31-00.png",
                                     "ZyNote/extra/", "ZyNote/extra/inner.txt", "ZyNote/manifest.json"}));
        for (const QString name : {"20180504-09-30-07.png", "20180504-09-31-00.png", "manifest.json",
                                   "extra/inner.txt"}) {
            // "-p" writes the file's bytes to standard output without any heading, so they can be
            // compared directly.
            const QByteArray content = unzip({"-p", archivePath(), "ZyNote/" + name}, &ok);
            QVERIFY(ok);
            QCOMPARE(content, fileBytes(ZyNote::noteFilePath(name)));
        }
        // "-tq" checks the stored checksums. The size test is true for any result; it is there so
        // that unzip runs and sets ok before the right side of && reads it.
        QVERIFY(unzip({"-tq", archivePath()}, &ok).size() >= 0 && ok);
    }

    // The archive is made in a folder only the user can enter, whatever was there before.
    void archiveFolderIsPrivate()
    {
        makeNote();
        QDir().mkpath(ZyNote::uploadArchiveDirPath());
        // 0x7777 sets read, write and execute for owner, user, group and others, so the export has
        // to close a folder that already exists and is wide open.
        QFile::setPermissions(ZyNote::uploadArchiveDirPath(), QFileDevice::Permissions(0x7777));
        // Makes sure the folder lies in the test home before it is deleted and replaced by a link
        // further down.
        QVERIFY(ZyNote::uploadArchiveDirPath().startsWith(testsupport::homeDir()));
        testsupport::HttpFixture server;
        server.setJson("/up", "{}");
        Done done;
        ZyNote::exportToZyMeeting(server.url("/up").toString(), "t", {}, recorder(done));
        QVERIFY(testsupport::waitFor([&] { return done.calls > 0; }));
        // The export sets just the three Owner flags. For a file of the current user Qt reports
        // the same rights again as User flags, so six are expected, and none for group or others.
        QCOMPARE(QFileInfo(ZyNote::uploadArchiveDirPath()).permissions(),
                 QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner
                     | QFileDevice::ReadUser | QFileDevice::WriteUser | QFileDevice::ExeUser);
        QVERIFY(QFile::exists(archivePath()));
        // A folder replaced by a link is refused: nothing is zipped through it.
        QDir(ZyNote::uploadArchiveDirPath()).removeRecursively();
        const QString elsewhere = testsupport::homeDir() + "/elsewhere";
        QDir().mkpath(elsewhere);
        // mkpath is content with a link to an existing folder, so it is the isSymLink test in the
        // export that has to stop this case.
        QVERIFY(QFile::link(elsewhere, ZyNote::uploadArchiveDirPath()));
        core::ConsoleCapture console;
        int begins = 0;
        ZyNote::exportToZyMeeting(server.url("/up").toString(), "t", [&](const core::HttpRequest &) { ++begins; }, {});
        QCOMPARE(begins, 0);
        // The error is the first line because the export gives up before zipping and so does not
        // print the archive's URL.
        QVERIFY(console.lines().first().startsWith("export-to-zymeeting-error "));
        QVERIFY(!QFile::exists(elsewhere + "/archive.zip"));
        // Removes the link itself. init() deletes only the archive file, so a link left here would
        // make the exports of later tests fail.
        QFile::remove(ZyNote::uploadArchiveDirPath());
    }

    void boundariesDiffer()
    {
        makeNote();
        testsupport::HttpFixture server;
        server.setJson("/up", "{}");
        QList<QByteArray> types;
        // Both exports write to the same archive path. The first is not disturbed, because its
        // body is already in memory when the second one replaces the file.
        for (int i = 0; i < 2; ++i)
            ZyNote::exportToZyMeeting(server.url("/up").toString(), "t", [&](const core::HttpRequest &r) {
                types.append(r.headers.first().second);
            }, {});
        // Waiting for both requests keeps the server alive until they have arrived; the types list
        // is already complete by then.
        QVERIFY(testsupport::waitFor([&] { return server.requests().size() == 2; }));
        QCOMPARE(types.size(), 2);
        QVERIFY(types.at(0) != types.at(1));
    }

    // Like a URL session: an error status is an answer, no error.
    void errorStatusIsAnAnswer()
    {
        makeNote();
        testsupport::HttpFixture server;
        server.setJson("/up", R"({"error":"no"})", 500);
        Done done;
        ZyNote::exportToZyMeeting(server.url("/up").toString(), "", {}, recorder(done));
        QVERIFY(testsupport::waitFor([&] { return done.calls > 0; }));
        // The export's callback drops the HTTP status error whenever a status came back, so a 500
        // arrives with body and response and without an error.
        QVERIFY(!done.error);
        QVERIFY(done.response);
        QCOMPARE(done.response->status, 500);
        QCOMPARE(done.data, std::optional(QByteArray(R"({"error":"no"})")));
        // The empty token still sends its part.
        QVERIFY(server.requests().first().body.contains("name=\"token\"\r\n\r\n\r\n"));
    }

    // The 5-second limit is an idle one: a server that answers at once and keeps sending for
    // longer than that is heard to the end (a whole-transfer limit cut it off at 5 s).
    void uploadGoesOnWhileBytesMove()
    {
        makeNote();
        QTcpServer server;
        QVERIFY(server.listen(QHostAddress::LocalHost, 0));
        // The gaps of 500 ms stay far below the idle limit of 5 s, while the 13 bytes together
        // take longer than it.
        const int bytes = 13; // one every 500 ms: 6.5 s in all
        QByteArray received;
        // A bare QTcpServer is used because the test has to control when each byte of the answer
        // leaves.
        connect(&server, &QTcpServer::newConnection, &server, [&] {
            QTcpSocket *socket = server.nextPendingConnection();
            connect(socket, &QTcpSocket::readyRead, socket, [&received, socket, bytes] {
                received += socket->readAll();
                // A request can arrive in several pieces, so they are collected until the blank
                // line that ends the headers is found.
                const qsizetype head = received.indexOf("\r\n\r\n");
                static const QRegularExpression lengthLine("Content-Length: (\\d+)", QRegularExpression::CaseInsensitiveOption);
                const QRegularExpressionMatch length = lengthLine.match(QString::fromLatin1(received.left(head)));
                // The answer waits for the whole body. With the blank line at 200 and a
                // Content-Length of 1000, at least 200 + 4 + 1000 = 1204 bytes must be there. The
                // "answered" property keeps a further readyRead from answering twice.
                if (head < 0 || !length.hasMatch() || received.size() < head + 4 + length.captured(1).toLongLong()
                    || socket->property("answered").toBool())
                    return;
                socket->setProperty("answered", true);
                // The headers go out at once and announce 13 bytes, so the client knows the answer
                // is unfinished while they trickle in.
                socket->write("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: "
                              + QByteArray::number(bytes) + "\r\n\r\n");
                // The socket is the timer's parent, so the timer goes away with it and cannot
                // write to a deleted socket.
                auto *timer = new QTimer(socket);
                // The counter lives inside the lambda, which is why it is mutable; the 13th byte
                // stops the timer.
                connect(timer, &QTimer::timeout, socket, [socket, timer, bytes, sent = 0]() mutable {
                    socket->write("k");
                    if (++sent == bytes)
                        timer->stop();
                });
                timer->start(500);
            });
        });
        Done done;
        QElapsedTimer elapsed;
        elapsed.start();
        QVERIFY(ZyNote::exportToZyMeeting(QString("http://127.0.0.1:%1/up").arg(server.serverPort()), "t", {},
                                          recorder(done)));
        // The wait of 15 s leaves ample room above the 6.5 s that the answer takes.
        QVERIFY(testsupport::waitFor([&] { return done.calls > 0; }, 15000));
        QVERIFY2(!done.error, qPrintable(done.error ? done.error->toString() : QString()));
        // Shows that the transfer really outlasted 5 s; the bound lies below 6.5 s to allow for
        // timer drift.
        QVERIFY(elapsed.elapsed() > 6000);
        QCOMPARE(done.response->status, 200);
        QCOMPARE(done.data, std::optional(QByteArray(bytes, 'k')));
    }

    void refusedConnection()
    {
        makeNote();
        QTcpServer closed;
        // Port 0 lets the system pick a free port. Once the server is closed nothing listens
        // there, so the connection is refused.
        QVERIFY(closed.listen(QHostAddress::LocalHost, 0));
        const quint16 port = closed.serverPort();
        closed.close();
        int begins = 0;
        Done done;
        ZyNote::exportToZyMeeting(QString("http://127.0.0.1:%1/up").arg(port), "t",
                                  [&](const core::HttpRequest &) { ++begins; }, recorder(done));
        // The beginning handler reports that a request was started, not that it got through, so it
        // runs here too.
        QCOMPARE(begins, 1);
        QVERIFY(testsupport::waitFor([&] { return done.calls > 0; }));
        // Without an answer the done handler gets an error only; data and response stay empty.
        QVERIFY(done.error);
        QVERIFY(!done.data);
        QVERIFY(!done.response);
    }

    void nothingStarts_data()
    {
        QTest::addColumn<bool>("withNote");
        QTest::addColumn<QString>("endpoint");
        // Tells how far the export got: the endpoint is examined after zipping, so a bad endpoint
        // still leaves an archive behind.
        QTest::addColumn<bool>("archiveWritten");
        // The endpoint is valid here, so the failure comes from the missing note folder, which the
        // archiver refuses before it writes anything.
        QTest::newRow("no note folder") << false << "http://127.0.0.1:9/up" << false;
        // The export parses the endpoint in strict mode, which refuses the blank instead of
        // encoding it as %20.
        QTest::newRow("blank in the endpoint") << true << "http://127.0.0.1:9/up load" << true;
        // Ports end at 65535, so 99999 makes the URL invalid.
        QTest::newRow("bad port") << true << "http://127.0.0.1:99999/up" << true;
        QTest::newRow("empty endpoint") << true << "" << true;
    }
    void nothingStarts()
    {
        QFETCH(bool, withNote);
        QFETCH(QString, endpoint);
        QFETCH(bool, archiveWritten);
        if (withNote)
            makeNote();
        core::ConsoleCapture console;
        int begins = 0;
        Done done;
        QVERIFY(!ZyNote::exportToZyMeeting(endpoint, "t", [&](const core::HttpRequest &) { ++begins; },
                                           recorder(done)));
        // Runs the event loop for a moment, so that a request started by mistake would have a
        // chance to call its handler.
        QTest::qWait(100);
        QCOMPARE(begins, 0);
        QCOMPARE(done.calls, 0);
        QCOMPARE(QFile::exists(archivePath()), archiveWritten);
        // Only this row fails while zipping and prints the error line. The other rows have printed
        // the archive's URL before the endpoint is turned down.
        if (!withNote) {
            QCOMPARE(console.lines().size(), 1);
            QVERIFY(console.lines().first().startsWith("export-to-zymeeting-error "));
        }
    }

    void emptyFolderZips()
    {
        if (QStandardPaths::findExecutable("unzip").isEmpty())
            QSKIP("unzip is not installed");
        const QString dir = testsupport::homeDir() + "/empty";
        QDir().mkpath(dir);
        const QString zip = testsupport::homeDir() + "/empty.zip";
        // zip() returns an optional error, so "!" means success here, and the bare call further
        // down expects a failure.
        QVERIFY(!ZyZipArchiver::zip({dir}, zip));
        bool ok = false;
        const QByteArray list = unzip({"-Z1", zip}, &ok);
        QVERIFY(ok);
        // The single entry is the one made for the folder itself, so an empty folder still gives
        // an archive with content.
        QCOMPARE(list, QByteArray("empty/\n"));
        // The missing path fails inside writeArchive, before the rename, so the target keeps the
        // archive written above.
        QVERIFY(ZyZipArchiver::zip({testsupport::homeDir() + "/missing"}, zip));
        QCOMPARE(unzip({"-Z1", zip}, &ok), QByteArray("empty/\n")); // the old archive stays
    }
};

TAVLO_TEST_MAIN(TestNoteExport)
#include "tst_noteexport.moc"
