#include "ZyNote/Classes/ZyNote.h"
#include "ZyNote/Classes/ZyNoteFileManager.h"
#include "ZyNote/Classes/ZyNoteLog.h"
#include "ZyNote/Classes/ZyNoteRequestBody.h"
#include "ZyNote/Classes/ZyZipArchiver.h"
#include "core/Http.h"
#include "core/Log.h"
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <QUrl>
#include <QUuid>
#include <unistd.h>

QString ZyNote::uploadArchiveDirPath()
{
    const QString cache = QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation);
    if (cache.isEmpty())
        return {};
    return cache + QStringLiteral("/tavlo-summit/ZyNoteUpload");
}

namespace {

// The private folder for the upload archive: created if needed, a real folder (no link) owned
// by the user and closed to everyone else.
std::optional<QString> privateArchiveDir(QString *error)
{
    const QString dir = ZyNote::uploadArchiveDirPath();
    if (dir.isEmpty()) {
        *error = QStringLiteral("The user has no cache folder");
        return std::nullopt;
    }
    if (!QDir().mkpath(dir)) {
        *error = QStringLiteral("Cannot create %1").arg(dir);
        return std::nullopt;
    }
    const QFileInfo info(dir);
    if (info.isSymLink() || !info.isDir() || info.ownerId() != ::getuid()) {
        *error = QStringLiteral("%1 is not a private folder of the user").arg(dir);
        return std::nullopt;
    }
    if (!QFile::setPermissions(dir, QFileDevice::ReadOwner | QFileDevice::WriteOwner
                                        | QFileDevice::ExeOwner)) {
        *error = QStringLiteral("Cannot make %1 private").arg(dir);
        return std::nullopt;
    }
    return dir;
}

} // namespace

bool ZyNote::exportToZyMeeting(const QString &zymeetingHost, const QString &ugcToken,
                               const ExportBeginningHandler &exportBeginningHandler,
                               const ExportDoneHandler &exportDoneHandler)
{
    const std::optional<QString> noteDir = zynote::applicationSupportPath(QStringLiteral("/ZyNote"));
    if (!noteDir)
        return false;

    QString error;
    const std::optional<QString> archiveDir = privateArchiveDir(&error);
    const QString archivePath = archiveDir ? *archiveDir + QStringLiteral("/archive.zip") : QString();
    if (archiveDir) {
        if (const core::OptionalError zipError = ZyZipArchiver::zip({*noteDir}, archivePath))
            error = zipError->description;
    }
    if (!error.isEmpty()) {
        core::consoleLine(QStringLiteral("export-to-zymeeting-error ") + error);
        return false;
    }
    const QUrl archiveURL = QUrl::fromLocalFile(archivePath);
    core::consoleLine(archiveURL.toString());

    const QUrl url(zymeetingHost, QUrl::StrictMode);
    if (zymeetingHost.isEmpty() || !url.isValid())
        return false;
    const std::optional<QByteArray> archive = zynote::readData(archivePath);
    if (!archive)
        return false;

    core::HttpRequest request;
    request.url = url;
    request.method = "POST";
    request.ignoreLocalCache = true;
    // Five seconds without a byte moving either way, not five seconds in all: a large note
    // on a slow link keeps going as long as it moves.
    request.timeoutMs = 5000;
    request.idleTimeout = true;
    const QString boundary = QStringLiteral("Boundary-")
                             + QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
    request.headers.append({QByteArrayLiteral("Content-Type"),
                            QByteArrayLiteral("multipart/form-data; boundary=") + boundary.toUtf8()});
    request.body = createBody({{QStringLiteral("type"), QStringLiteral("ugc")},
                               {QStringLiteral("token"), ugcToken}},
                              boundary, *archive, QString(), QStringLiteral("archive.zip"));

    // The token travels in the body only; the line names the endpoint without its query.
    core::consoleLine(QStringLiteral("POST ")
                      + url.toString(QUrl::RemoveQuery | QUrl::RemoveUserInfo)
                      + QStringLiteral(" (%1 bytes)").arg(request.body.size()));

    // Like a URL session: an answer with an error status is an answer, not an error; the
    // error is set only when no answer came (refused, time-out, ...).
    core::Http::send(request, [exportDoneHandler](const core::HttpResponse &response) {
        if (!exportDoneHandler)
            return;
        if (response.status <= 0) {
            exportDoneHandler(std::nullopt, std::nullopt, response.error);
            return;
        }
        core::HttpResponse reply = response;
        if (reply.error && reply.error->domain == core::HttpErrorDomain
            && reply.error->code == core::kHttpErrorStatus)
            reply.error.reset();
        exportDoneHandler(reply.body, reply, reply.error);
    });
    if (exportBeginningHandler)
        exportBeginningHandler(request);
    return true;
}
