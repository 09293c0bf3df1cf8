/*
 * Downloads one URL into the Downloads folder behind a dialog with a file name, a progress bar and
 * a Cancel button. Building the dialog in window() starts the transfer, so beginSheet() is enough
 * to set everything going. Data collects in a temporary file, which didFinish() moves to a free
 * name once the reply has succeeded. Success, failure and cancelling all end in endSheet(), which
 * reports one return code and ignores later calls. Cancelling runs didFinish() from inside
 * cancel(), so the order in which m_cancelled, m_downloadTask and m_ended change matters.
 */
#include "WebWindows/KwDownloadWindowController.h"
#include "TavloSSOProxy/Classes/TavloHTTPCookieStorage.h"
#include "WebWindows/WebWindowsLog.h"
#include "core/Dispatch.h"
#include "core/NotificationCenter.h"
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDialog>
#include <QDir>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProgressBar>
#include <QPushButton>
#include <QStandardPaths>
#include <QTemporaryFile>
#include <QVBoxLayout>
#include <algorithm>

namespace {

// Reduces a name to a single path component, so that the file lands in the chosen folder itself:
// "../a.txt" becomes ".._a.txt". Control characters are dropped, and "." and ".." give an empty
// string, which makes suggestedFilename() try its next source.
QString sanitizedFilename(QString name)
{
    name.replace(QLatin1Char('/'), QLatin1Char('_'));
    name.replace(QLatin1Char('\\'), QLatin1Char('_'));
    QString clean;
    clean.reserve(name.size());
    for (const QChar c : std::as_const(name)) {
        if (c.category() != QChar::Other_Control)
            clean.append(c);
    }
    clean = clean.trimmed();
    if (clean == QLatin1String(".") || clean == QLatin1String(".."))
        return QString();
    return clean;
}

// The file name of a Content-Disposition value: filename*=UTF-8''... first, then filename=.
QString dispositionFilename(const QByteArray &value)
{
    QString extended;
    QString plain;
    const QList<QByteArray> parts = value.split(';');
    for (const QByteArray &rawPart : parts) {
        const QByteArray part = rawPart.trimmed();
        const int eq = part.indexOf('=');
        if (eq <= 0)
            continue;
        const QByteArray key = part.left(eq).trimmed().toLower();
        QByteArray v = part.mid(eq + 1).trimmed();
        if (key == "filename*") {
            // The value is a charset, two quotes and percent-encoded bytes: in "UTF-8''a%20b.txt"
            // the quotes are at 5, and the text from 7 on decodes to "a b.txt". Charsets other
            // than UTF-8 are read as Latin-1. Without two adjacent quotes the extended name stays
            // empty and the plain one is used.
            const int quote = v.indexOf("''");
            if (quote >= 0) {
                const QByteArray charset = v.left(quote).toLower();
                const QByteArray decoded = QByteArray::fromPercentEncoding(v.mid(quote + 2));
                extended = charset == "utf-8" ? QString::fromUtf8(decoded) : QString::fromLatin1(decoded);
            }
        } else if (key == "filename") {
            // The size test keeps a lone quote from counting as both the opening and the closing
            // one.
            if (v.size() >= 2 && v.startsWith('"') && v.endsWith('"'))
                v = v.mid(1, v.size() - 2);
            plain = QString::fromUtf8(v);
        }
    }
    return extended.isEmpty() ? plain : extended;
}

} // namespace

KwDownloadWindowController::KwDownloadWindowController(QObject *parent) : QObject(parent)
{
    m_network = new QNetworkAccessManager(this);
    TavloSharedCookieJar &jar = TavloSharedCookieJar::sharedInstance();
    m_network->setCookieJar(&jar);
    // setCookieJar() makes the manager the jar's parent. Undoing that afterwards keeps the shared
    // jar from being deleted along with this controller's manager.
    jar.setParent(nullptr);
}

KwDownloadWindowController::~KwDownloadWindowController()
{
    m_cancelled = true;
    if (m_downloadTask) {
        // abort() emits finished() at once, so the reply is disconnected first; otherwise
        // didFinish() would run on an object being destroyed.
        m_downloadTask->disconnect(this);
        m_downloadTask->abort();
    }
    delete m_window.data();
}

void KwDownloadWindowController::setFilename(const QString &filename)
{
    if (m_filename == filename)
        return;
    m_filename = filename;
    if (m_filenameLabel)
        m_filenameLabel->setText(filename);
    emit filenameChanged(filename);
}

bool KwDownloadWindowController::isDownloading() const
{
    return m_downloadTask && m_downloadTask->isRunning();
}

QDialog *KwDownloadWindowController::window()
{
    if (m_window)
        return m_window;
    auto *dialog = new QDialog;
    dialog->setObjectName(QStringLiteral("KwDownloadWindowController"));
    dialog->setWindowTitle(tr("Download"));
    auto *layout = new QVBoxLayout(dialog);
    auto *label = new QLabel(dialog);
    label->setObjectName(QStringLiteral("filenameLabel"));
    // The name can come from the server; as plain text, markup in it is shown and not rendered.
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    label->setMinimumWidth(360);
    layout->addWidget(label);
    auto *progress = new QProgressBar(dialog);
    progress->setObjectName(QStringLiteral("downloadProgressIndicator"));
    progress->setRange(0, 100);
    progress->setValue(0);
    layout->addWidget(progress);
    auto *buttons = new QHBoxLayout;
    buttons->addStretch();
    auto *cancelButton = new QPushButton(tr("Cancel"), dialog);
    cancelButton->setObjectName(QStringLiteral("cancelButton"));
    buttons->addWidget(cancelButton);
    layout->addLayout(buttons);
    QObject::connect(cancelButton, &QPushButton::clicked, this, [this] { cancel(nullptr); });
    // Escape and the window's close button cancel as the button does.
    QObject::connect(dialog, &QDialog::rejected, this, [this] {
        if (!m_ended)
            cancel(nullptr);
    });
    m_window = dialog;
    m_filenameLabel = label;
    m_progressIndicator = progress;
    QObject::connect(this, &KwDownloadWindowController::downloadProgressChanged, progress, [progress](qint64 percent) {
        if (percent < 0) {
            progress->setRange(0, 0); // no length known: a busy bar
        } else {
            progress->setRange(0, 100);
            progress->setValue(int(std::clamp<qint64>(percent, 0, 100)));
        }
    });
    // The flag keeps a dialog that is built anew from starting a second download.
    if (!m_windowLoaded) {
        m_windowLoaded = true;
        windowDidLoad();
    }
    return m_window;
}

void KwDownloadWindowController::beginSheet(QWidget *parentWindow)
{
    QDialog *dialog = window();
    if (parentWindow) {
        // setParent() hides a widget, so show() has to come after it. With a parent only that
        // window is blocked, without one the whole application.
        dialog->setParent(parentWindow->window(), dialog->windowFlags() | Qt::Sheet | Qt::Dialog);
        dialog->setWindowModality(Qt::WindowModal);
    } else {
        dialog->setWindowModality(Qt::ApplicationModal);
    }
    m_sheetBegun = true;
    dialog->show();
}

void KwDownloadWindowController::windowDidLoad()
{
    setFilename(m_URL.toString(QUrl::FullyEncoded));
    // setFilename() returns early when the name is already this URL, and the new label would then
    // stay empty.
    if (m_filenameLabel)
        m_filenameLabel->setText(m_filename);
    start();
}

void KwDownloadWindowController::start()
{
    if (m_URL.isEmpty() || !m_URL.isValid()) {
        cancel(nullptr);
        return;
    }
    QPointer<KwDownloadWindowController> self(this);
    const QString scheme = m_URL.scheme().toLower();
    if ((scheme != QLatin1String("http") && scheme != QLatin1String("https")) || m_URL.host().isEmpty()) {
        // Reported through the queue because window() runs start() before beginSheet() has set
        // m_sheetBegun; endSheet() would ignore an error reported right here, and the dialog would
        // stay open.
        core::MainQueue::async([self] {
            if (self)
                self->endWithError(core::Error(kURLErrorDomain, kDownloadErrorUnsupportedURL, tr("unsupported URL")));
        });
        return;
    }
    // The temporary file deletes itself when m_file is reset, so a failed or cancelled download
    // leaves no partial file behind.
    m_file = std::make_unique<QTemporaryFile>(QDir::tempPath() + QStringLiteral("/tavlo-download-XXXXXX"));
    if (!m_file->open()) {
        const QString reason = m_file->errorString();
        m_file.reset();
        core::MainQueue::async([self, reason] {
            if (self)
                self->endWithError(core::Error(kURLErrorDomain, kDownloadErrorCannotMoveFile, reason));
        });
        return;
    }
    QNetworkRequest request(m_URL);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
    QNetworkReply *reply = m_network->get(request);
    m_downloadTask = reply;
    qCInfo(lcWebWindows).noquote() << "download started:" << m_URL.toString(QUrl::RemoveUserInfo | QUrl::RemoveQuery);
    // Each piece goes to disk as it arrives, so the body is not gathered in memory.
    connect(reply, &QNetworkReply::readyRead, this, [this, reply] {
        if (m_file)
            m_file->write(reply->readAll());
    });
    connect(reply, &QNetworkReply::downloadProgress, this, [this](qint64 written, qint64 expected) {
        didWriteData(written, expected);
    });
    connect(reply, &QNetworkReply::finished, this, [this] { didFinish(); });
}

void KwDownloadWindowController::didWriteData(qint64 written, qint64 expected)
{
    if (!m_downloadTask || expected == 0)
        return; // nothing to show a share of (an empty body)
    // Whole percent, rounded down: 999 of 1000 bytes give 99. Qt passes -1 for an unknown length,
    // so 5000 bytes give -500000, and the negative value switches the bar to busy.
    m_downloadProgress = written * 100 / expected;
    emit downloadProgressChanged(m_downloadProgress);
    // Redirects can change the URL and headers, so the name is worked out again on each report;
    // setFilename() signals only real changes.
    setFilename(suggestedFilename(m_downloadTask->rawHeader("Content-Disposition"), m_downloadTask->url()));
}

void KwDownloadWindowController::didFinish()
{
    QNetworkReply *reply = m_downloadTask;
    if (!reply)
        return;
    reply->deleteLater();
    m_downloadTask.clear();
    if (m_file && reply->bytesAvailable() > 0)
        m_file->write(reply->readAll());

    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    core::OptionalError failure;
    // The order of these tests decides the message. Cancelling comes first, and it needs
    // m_cancelled because Qt gives the same error code when a transfer times out. The status comes
    // before the general error, since Qt sets an error for a 404 too, and "The server answered 404
    // Not Found." says more.
    if (reply->error() == QNetworkReply::OperationCanceledError && m_cancelled) {
        failure = core::Error(kURLErrorDomain, kURLErrorCancelled, tr("cancelled"));
    } else if (status >= 400) {
        failure = core::Error(kURLErrorDomain, kDownloadErrorBadServerResponse,
                              tr("The server answered %1 %2.")
                                  .arg(status)
                                  .arg(reply->attribute(QNetworkRequest::HttpReasonPhraseAttribute).toString()));
    } else if (reply->error() != QNetworkReply::NoError) {
        failure = core::Error(kURLErrorDomain, kDownloadErrorNetwork, reply->errorString());
    }
    if (failure) {
        m_file.reset();
        // A cancelled download is not reported here: cancel(), which is still running, ends the
        // sheet with its own return code.
        if (!isUserCancelError(failure))
            endWithError(*failure);
        return;
    }

    // Finished: into the Downloads folder under a name of its own.
    const QString suggested = suggestedFilename(reply->rawHeader("Content-Disposition"), reply->url());
    const auto [base, extension] = splitFilename(suggested);
    const QUrl destination = uniqueFileURLWithName(base, extension, downloadFolder().toLocalFile());
    const QString path = destination.toLocalFile();
    bool moved = false;
    QString moveError;
    if (m_file) {
        m_file->flush();
        moved = m_file->rename(path);
        if (moved) {
            // After the rename the object refers to the saved file, and the reset below would
            // delete it. Temporary files are made for the owner alone, so the permissions are
            // widened to 0644.
            m_file->setAutoRemove(false);
            m_file->setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup
                                   | QFileDevice::ReadOther);
        } else {
            moveError = m_file->errorString();
        }
        m_file.reset();
    }
    if (!moved) {
        endWithError(core::Error(kURLErrorDomain, kDownloadErrorCannotMoveFile,
                                 tr("“%1” could not be saved in the Downloads folder. %2").arg(suggested, moveError)));
        return;
    }
    m_destinationPath = path;
    qCInfo(lcWebWindows).noquote() << "download saved:" << path;
    core::NotificationCenter::defaultCenter().post(kDownloadFileFinishedNotification, nullptr,
                                                   {{QStringLiteral("path"), path}});
    // The notification above stays inside the process; this signal tells other programs on the
    // session bus. Both are sent after the move, when the path exists.
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (bus.isConnected()) {
        QDBusMessage signal = QDBusMessage::createSignal(QStringLiteral("/"), QStringLiteral("com.apple"),
                                                         QStringLiteral("DownloadFileFinished"));
        signal << path;
        bus.send(signal);
    }
    endSheet(kSheetReturnSaved);
}

void KwDownloadWindowController::cancel(QObject *)
{
    // Set before abort(), which runs didFinish() at once; without it the abort would be taken for
    // a network error and end the sheet as a failure.
    m_cancelled = true;
    if (m_downloadTask)
        m_downloadTask->abort();
    endSheet(kSheetReturnCancelled);
}

void KwDownloadWindowController::endWithError(const core::Error &error)
{
    qCWarning(lcWebWindows).noquote() << "download failed:" << error.toString();
    // Stored before endSheet(), so that a slot of sheetDidEnd can already read it.
    m_error = error;
    endSheet(kSheetReturnError);
}

void KwDownloadWindowController::endSheet(int returnCode)
{
    // Ending a sheet that has not begun does nothing (as when start() cancels at once).
    if (!m_sheetBegun || m_ended)
        return;
    m_ended = true;
    m_returnCode = returnCode;
    if (m_window)
        m_window->hide();
    emit sheetDidEnd(returnCode);
}

bool KwDownloadWindowController::isUserCancelError(const core::OptionalError &error)
{
    return error && error->domain == kURLErrorDomain && error->code == kURLErrorCancelled;
}

QUrl KwDownloadWindowController::uniqueFileURLWithName(const QString &name, const QString &extension,
                                                       const QString &folder)
{
    const QString suffix = extension.isEmpty() ? QString() : QLatin1Char('.') + extension;
    const QDir dir(folder);
    QString path = dir.filePath(name + suffix);
    // Counting starts at 2: with "report.pdf" taken the next tries are "report-2.pdf" and
    // "report-3.pdf". The number goes before the extension, so the file type is kept.
    for (int counter = 2; QFileInfo::exists(path); ++counter)
        path = dir.filePath(QStringLiteral("%1-%2").arg(name).arg(counter) + suffix);
    return QUrl::fromLocalFile(path);
}

QUrl KwDownloadWindowController::downloadFolder()
{
    QString folder = QStandardPaths::writableLocation(QStandardPaths::DownloadLocation);
    if (folder.isEmpty())
        folder = QDir::homePath() + QStringLiteral("/Downloads");
    QDir().mkpath(folder);
    return QUrl::fromLocalFile(folder);
}

QString KwDownloadWindowController::suggestedFilename(const QByteArray &contentDisposition, const QUrl &url)
{
    // The header's name wins, then the last part of the URL's path, then the host. A path of
    // "/files/a%20b.zip" gives "a b.zip"; a path of "/" has no file name, so the host is used.
    QString name = sanitizedFilename(dispositionFilename(contentDisposition));
    if (name.isEmpty())
        name = sanitizedFilename(url.fileName(QUrl::FullyDecoded));
    if (name.isEmpty())
        name = sanitizedFilename(url.host());
    return name.isEmpty() ? QStringLiteral("Unknown") : name;
}

std::pair<QString, QString> KwDownloadWindowController::splitFilename(const QString &filename)
{
    const int dot = int(filename.lastIndexOf(QLatin1Char('.')));
    // Only the last dot splits: "archive.tar.gz" gives "archive.tar" and "gz". A leading dot as in
    // ".profile" or a trailing one as in "notes." leaves the whole name as the base, so neither
    // part is an empty base or a lost dot.
    if (dot <= 0 || dot == filename.size() - 1)
        return {filename, QString()};
    return {filename.left(dot), filename.mid(dot + 1)};
}
