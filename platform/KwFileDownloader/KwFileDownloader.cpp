/*
 * Downloads an http or https address into a file under a base folder and reports back through
 * callbacks on the main queue. downloadURL() copies the settings and queues a DownloadTask, which
 * streams the body into a temporary file beside the target and gives it the final name only when
 * the whole body has arrived. Network signals drive the task from headers to body to commit(),
 * with a timer running alongside. Success and failure meet in end(), which runs the completion at
 * most once, cleans up and schedules the task's deletion.
 */
#include "KwFileDownloader/KwFileDownloader.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QStandardPaths>
#include <QTemporaryFile>
#include <QThread>
#include <QTimer>
#include <cerrno>
#include <unistd.h>

Q_LOGGING_CATEGORY(lcDownloader, "tavlo.kwfiledownloader")

namespace {

constexpr int kMaximumRedirects = 10;

bool isFetchable(const QUrl &url)
{
    const QString scheme = url.scheme().toLower();
    return url.isValid() && (scheme == QLatin1String("http") || scheme == QLatin1String("https"))
        && !url.host().isEmpty();
}

QNetworkAccessManager *networkManager()
{
    // Lives on the GUI thread and goes with the application object.
    static QPointer<QNetworkAccessManager> manager;
    // The QPointer turns null when the application object deletes the manager, so a later call
    // makes a new one instead of using a dangling pointer.
    if (!manager) {
        manager = new QNetworkAccessManager(QCoreApplication::instance());
        manager->setRedirectPolicy(QNetworkRequest::UserVerifiedRedirectPolicy);
    }
    return manager;
}

// "name.ext" -> "name (n).ext"; a leading dot does not start the extension.
QString numbered(const QString &path, int n)
{
    const QFileInfo info(path);
    const QString name = info.fileName();
    // Only the last dot counts: "a.tar.gz" becomes "a.tar (1).gz". With no dot, or just a leading
    // one, the number goes at the end: ".profile (1)".
    int dot = name.lastIndexOf(QLatin1Char('.'));
    if (dot <= 0)
        dot = name.size();
    return info.dir().filePath(name.left(dot) + QStringLiteral(" (%1)").arg(n) + name.mid(dot));
}

// One download, used once. It is a child of the application object and deletes itself through
// end(), so nobody else may delete it or keep a plain pointer to it.
class DownloadTask : public QObject
{
public:
    DownloadTask(QUrl url, QString target, int action, qint64 maximumSize,
                 KwFileDownloader::Progress progress, KwFileDownloader::Completion completion)
        : QObject(QCoreApplication::instance()), m_url(std::move(url)),
          m_target(std::move(target)), m_action(action), m_maximumSize(maximumSize),
          m_progress(std::move(progress)), m_completion(std::move(completion))
    {
    }

    void start(core::Duration timeout)
    {
        // The file name may contain subfolders. The result is not looked at here: a folder that
        // could not be made shows up when the temporary file fails to open.
        QDir().mkpath(QFileInfo(m_target).absolutePath());
        // An early check that saves a pointless transfer. commit() decides again, since the file
        // may appear while the download runs.
        if (m_action == kKwFileExistActionFail && QFileInfo::exists(m_target))
            return fail(kKwFileDownloaderErrorFileExists,
                        QStringLiteral("The file exists already."));

        // The temporary file sits in the target's own folder because rename() and link() do not
        // work across file systems.
        m_file.setFileTemplate(QFileInfo(m_target).absolutePath() + QStringLiteral("/.")
                               + QFileInfo(m_target).fileName() + QStringLiteral(".XXXXXX.part"));
        if (!m_file.open())
            return fail(kKwFileDownloaderErrorWriteFailed, m_file.errorString());

        QNetworkRequest request(m_url);
        request.setMaximumRedirectsAllowed(kMaximumRedirects);
        // With this policy the reply waits at a redirect until redirectAllowed is emitted, which
        // gives the handler below its chance to refuse.
        request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                             QNetworkRequest::UserVerifiedRedirectPolicy);
        m_reply = networkManager()->get(request);
        connect(m_reply, &QNetworkReply::redirected, this, [this](const QUrl &to) {
            if (!isFetchable(to))
                return fail(kKwFileDownloaderErrorUnsupportedURL,
                            QStringLiteral("Redirected to an address that is not http or https."));
            emit m_reply->redirectAllowed();
        });
        connect(m_reply, &QNetworkReply::metaDataChanged, this, [this] { checkHeaders(); });
        connect(m_reply, &QNetworkReply::readyRead, this, [this] { readBody(); });
        connect(m_reply, &QNetworkReply::finished, this, [this] { finished(); });

        // The limit covers the whole download from here on, not just silence on the line. The task
        // may be deleted before the timer fires, hence the QPointer; if it has ended but still
        // exists, end() ignores the call.
        core::DispatchQueue::main()->after(timeout, [self = QPointer<DownloadTask>(this)] {
            if (self)
                self->fail(kKwFileDownloaderErrorTimeout,
                           QStringLiteral("The download did not complete in time."));
        });
    }

    void fail(int code, const QString &description)
    {
        QVariantMap info{{QStringLiteral("url"), m_url.toString()}};
        // Zero means that no final status was recorded, and the key is then left out.
        if (m_status)
            info.insert(QStringLiteral("status"), m_status);
        end(core::Error(KwFileDownloaderErrorDomain, code, description, info));
    }

private:
    int statusOfReply() const
    {
        return m_reply ? m_reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() : 0;
    }

    bool isRedirect(int status) const { return status >= 300 && status < 400; }

    // Can run more than once, from the header signal, readBody() and finished(). A final status is
    // stored in m_status, which tells the other callers that the check has been made.
    void checkHeaders()
    {
        if (m_done || !m_reply)
            return;
        const int status = statusOfReply();
        // Headers that have not come yet, or that belong to a redirect, say nothing about the file
        // itself.
        if (status == 0 || isRedirect(status))
            return;
        m_status = status;
        if (status < 200 || status > 299)
            return fail(kKwFileDownloaderErrorStatus,
                        QStringLiteral("The server answered with status %1.").arg(status));
        const QVariant length = m_reply->header(QNetworkRequest::ContentLengthHeader);
        if (length.isValid())
            m_total = length.toLongLong();
        // Without a Content-Length m_total stays -1 and passes; the limit is then enforced by the
        // count in readBody().
        if (m_total > m_maximumSize)
            return fail(kKwFileDownloaderErrorTooLarge,
                        QStringLiteral("The file is larger than %1 bytes.").arg(m_maximumSize));
    }

    void readBody()
    {
        if (m_done || !m_reply)
            return;
        const int status = statusOfReply();
        if (isRedirect(status))
            return; // a redirect's own body
        if (m_status == 0)
            checkHeaders();
        // checkHeaders() may just have failed the task, and end() has then set m_reply to null.
        if (m_done)
            return;
        const QByteArray chunk = m_reply->readAll();
        if (chunk.isEmpty())
            return;
        // Counted before writing, so the excess never reaches the disk: with a limit of 100,
        // chunks of 60 and 50 bytes fail at 110 with 60 written.
        m_received += chunk.size();
        if (m_received > m_maximumSize)
            return fail(kKwFileDownloaderErrorTooLarge,
                        QStringLiteral("The file is larger than %1 bytes.").arg(m_maximumSize));
        if (m_file.write(chunk) != chunk.size())
            return fail(kKwFileDownloaderErrorWriteFailed, m_file.errorString());
        // The total is -1 when the server gave no length, so a progress handler must not divide by
        // it unchecked.
        if (m_progress)
            m_progress(m_received, m_total);
    }

    void finished()
    {
        if (m_done)
            return;
        const int status = statusOfReply();
        if (isRedirect(status)) {
            // A redirect that was not followed: Qt itself never follows one to another scheme.
            const QUrl to = m_reply->url().resolved(
                QUrl::fromEncoded(m_reply->rawHeader("Location")));
            m_status = status;
            if (!isFetchable(to))
                return fail(kKwFileDownloaderErrorUnsupportedURL,
                            QStringLiteral("Redirected to an address that is not http or https."));
            return fail(kKwFileDownloaderErrorStatus,
                        QStringLiteral("The server answered with status %1.").arg(status));
        }
        // An HTTP error status is reported as such, for example 404. A connection lost after a
        // 200, or before any status, counts as a network error.
        if (m_reply->error() != QNetworkReply::NoError) {
            m_status = status;
            if (m_status && (m_status < 200 || m_status > 299))
                return fail(kKwFileDownloaderErrorStatus,
                            QStringLiteral("The server answered with status %1.").arg(m_status));
            return fail(kKwFileDownloaderErrorNetwork, m_reply->errorString());
        }
        // Takes up bytes that are still buffered; committing without this could cut off the end of
        // the file.
        readBody();
        if (m_done)
            return;
        if (m_status == 0)
            checkHeaders();
        if (m_done)
            return;
        commit();
    }

    void commit()
    {
        // The data goes from Qt's buffer to the system and then to the disk before the final name
        // exists, so that a crash does not leave a half-written file under that name.
        if (!m_file.flush() || ::fsync(m_file.handle()) != 0)
            return fail(kKwFileDownloaderErrorWriteFailed, m_file.errorString());
        // QTemporaryFile creates its file for the owner alone. The wider rights are set before the
        // move, so the final name appears with them already in place.
        m_file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner
                              | QFileDevice::ReadGroup | QFileDevice::ReadOther);
        const QByteArray temp = QFile::encodeName(m_file.fileName());
        // rename() swaps out an existing target in one step, so readers see either the old file or
        // the new one.
        if (m_action == kKwFileExistActionReplace) {
            if (::rename(temp.constData(), QFile::encodeName(m_target).constData()) != 0)
                return fail(kKwFileDownloaderErrorWriteFailed, qt_error_string(errno));
        } else {
            // link() never replaces: a file that appeared meanwhile is kept. Where the file
            // system has no hard links, a rename after a check does nearly as well.
            QString candidate = m_target;
            // The first pass tries the plain name, later ones "name (1).ext", "name (2).ext" and
            // so on. Trying to link, instead of looking for a free name first, leaves no gap in
            // which another program could take it.
            for (int n = 1;; ++n) {
                const QByteArray dest = QFile::encodeName(candidate);
                if (::link(temp.constData(), dest.constData()) == 0) {
                    ::unlink(temp.constData());
                    break;
                }
                int error = errno;
                // An error other than EEXIST with nothing at the destination suggests that links
                // are not possible here, so the rename is tried.
                if (error != EEXIST && !QFileInfo::exists(candidate)) {
                    if (::rename(temp.constData(), dest.constData()) == 0)
                        break;
                    error = errno;
                }
                if (error != EEXIST && !QFileInfo::exists(candidate))
                    return fail(kKwFileDownloaderErrorWriteFailed, qt_error_string(error));
                if (m_action == kKwFileExistActionFail)
                    return fail(kKwFileDownloaderErrorFileExists,
                                QStringLiteral("The file exists already."));
                // Reached on pass 10000, after the plain name and the numbers 1 to 9999 were all
                // taken.
                if (n > 9999)
                    return fail(kKwFileDownloaderErrorWriteFailed,
                                QStringLiteral("No free file name."));
                candidate = numbered(m_target, n);
            }
            // The completion must be told the name really used, which may carry a number.
            m_target = candidate;
        }
        end(std::nullopt);
    }

    void end(core::OptionalError error)
    {
        // Timeout, network signals and write errors may compete; the first to get here decides the
        // outcome and later ones do nothing.
        if (m_done)
            return;
        m_done = true;
        if (m_reply) {
            // Must come before the abort below, which makes the reply emit finished() again.
            m_reply->disconnect(this);
            // Not from inside the reply's own signals: abort once control is back in the loop.
            QTimer::singleShot(0, m_reply, [reply = QPointer<QNetworkReply>(m_reply)] {
                if (reply) {
                    if (reply->isRunning())
                        reply->abort();
                    reply->deleteLater();
                }
            });
            m_reply = nullptr;
        }
        // The name is empty when the task failed before opening the file, as with a refused
        // address.
        if (!m_file.fileName().isEmpty())
            m_file.remove(); // the temporary file; gone already after a commit
        if (error)
            qCDebug(lcDownloader) << "download of" << m_url << "failed:" << error->description;
        auto completion = std::move(m_completion);
        const QString location = m_target;
        // Deletion waits for the event loop, so m_url is still valid during the completion call
        // below. On failure the location is the intended target, or empty when the file name was
        // refused.
        deleteLater();
        if (completion)
            completion(m_url, location, error);
    }

    QUrl m_url;
    QString m_target;
    int m_action;
    qint64 m_maximumSize;
    KwFileDownloader::Progress m_progress;
    KwFileDownloader::Completion m_completion;
    QTemporaryFile m_file;
    QNetworkReply *m_reply = nullptr;
    int m_status = 0;
    // Expected size in bytes, -1 while unknown.
    qint64 m_total = -1;
    qint64 m_received = 0;
    bool m_done = false;
};

} // namespace

KwFileDownloader::KwFileDownloader() = default;

void KwFileDownloader::setFileExistAction(int action)
{
    switch (action) {
    case kKwFileExistActionFail:
    case kKwFileExistActionKeepBoth:
    case kKwFileExistActionReplace:
        m_action = action;
        break;
    // Unknown values fall back to the choice that neither fails nor overwrites.
    default:
        m_action = kKwFileExistActionKeepBoth;
    }
}

int KwFileDownloader::fileExistAction() const { return m_action; }
void KwFileDownloader::setBaseFolder(const QString &folder) { m_baseFolder = folder; }
QString KwFileDownloader::baseFolder() const
{
    return m_baseFolder.isEmpty() ? defaultBaseFolder() : m_baseFolder;
}
// Negative limits become 0, which lets through nothing but an empty file.
void KwFileDownloader::setMaximumSize(qint64 bytes) { m_maximumSize = qMax<qint64>(0, bytes); }
qint64 KwFileDownloader::maximumSize() const { return m_maximumSize; }
void KwFileDownloader::setTimeout(core::Duration timeout) { m_timeout = timeout; }
core::Duration KwFileDownloader::timeout() const { return m_timeout; }

QString KwFileDownloader::defaultBaseFolder()
{
    return QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
}

// Accepts relative paths such as "a/b.txt". Splitting at the slashes turns "a//b" and "a/" into
// empty parts, which are refused, as is a ".." part that would climb out of the base folder.
bool KwFileDownloader::isUsableFileName(const QString &fileName)
{
    if (fileName.isEmpty() || fileName.startsWith(QLatin1Char('/'))
        || fileName.contains(QChar(u'\0')))
        return false;
    const QStringList parts = fileName.split(QLatin1Char('/'));
    for (const QString &part : parts)
        if (part.isEmpty() || part == QLatin1String(".") || part == QLatin1String(".."))
            return false;
    return true;
}

void KwFileDownloader::downloadURL(const QUrl &url, const QString &fileName, Progress progress,
                                   Completion completion) const
{
    // Everything the queued lambda needs is copied first, so later changes to the settings do not
    // affect this download and the downloader itself may be gone by then.
    const QString base = baseFolder();
    const bool nameOk = isUsableFileName(fileName) && !base.isEmpty();
    const QString target = nameOk ? QDir(base).absoluteFilePath(fileName) : QString();
    const int action = m_action;
    const qint64 maximumSize = m_maximumSize;
    const core::Duration timeout = m_timeout;
    // Always on the main queue, also when called there: the completion never runs inside
    // this call.
    core::MainQueue::async([=] {
        // Made even for requests about to be refused, so that those errors reach the caller
        // through the same end() as the others.
        auto *task = new DownloadTask(url, target, action, maximumSize, progress, completion);
        if (!isFetchable(url))
            return task->fail(kKwFileDownloaderErrorUnsupportedURL,
                              QStringLiteral("Only http and https addresses can be downloaded."));
        if (!nameOk)
            return task->fail(kKwFileDownloaderErrorInvalidFileName,
                              QStringLiteral("The file name is not usable: %1").arg(fileName));
        task->start(timeout);
    });
}
