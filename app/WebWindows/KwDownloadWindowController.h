#pragma once
// A download sheet: downloads one URL into the user's Downloads folder under a unique name,
// showing the file name and the progress, with a Cancel button.
//
// window() makes the sheet's window on first use and then runs windowDidLoad(): the file name
// shown becomes the URL's text and the download starts. beginSheet() shows it window-modally
// on a window. The sheet ends once, with a code: 1 saved, 0 cancelled, kSheetReturnError
// (-1001) failed (error() tells why); sheetDidEnd reports it. Ending before the sheet began
// does nothing, so a sheet without a URL stays open, idle, until the user cancels it.
//
// Only http and https URLs are downloaded; any other fails with kDownloadErrorUnsupportedURL.
// The finished file is announced with the notification "com.apple.DownloadFileFinished" on
// the default notification centre (user info {"path"}) and as the session-bus signal
// com.apple.DownloadFileFinished(path) on the object "/".
//
// GUI thread only.
#include "core/Error.h"
#include <QDialog>
#include <QLabel>
#include <QNetworkReply>
#include <QObject>
#include <QProgressBar>
#include <QPointer>
#include <QString>
#include <QUrl>
#include <memory>

class QNetworkAccessManager;
class QTemporaryFile;

class KwDownloadWindowController : public QObject
{
    Q_OBJECT
public:
    static constexpr int kSheetReturnSaved = 1;
    static constexpr int kSheetReturnCancelled = 0;
    static constexpr int kSheetReturnError = -1001;

    // The URL loading system's error domain and codes that downloads report.
    static inline const QString kURLErrorDomain = QStringLiteral("NSURLErrorDomain");
    static constexpr int kURLErrorCancelled = -999;
    static constexpr int kDownloadErrorUnsupportedURL = -1002;
    static constexpr int kDownloadErrorNetwork = -1005;
    static constexpr int kDownloadErrorBadServerResponse = -1011;
    static constexpr int kDownloadErrorCannotMoveFile = -3005;

    static inline const QString kDownloadFileFinishedNotification = QStringLiteral("com.apple.DownloadFileFinished");

    explicit KwDownloadWindowController(QObject *parent = nullptr);
    ~KwDownloadWindowController() override;

    QUrl URL() const { return m_URL; }
    void setURL(const QUrl &url) { m_URL = url; }
    QString filename() const { return m_filename; }
    void setFilename(const QString &filename);
    core::OptionalError error() const { return m_error; }
    qint64 downloadProgress() const { return m_downloadProgress; }
    bool isDownloading() const;
    bool hasEnded() const { return m_ended; }
    std::optional<int> returnCode() const { return m_returnCode; }
    // The saved file, once the sheet ended with kSheetReturnSaved.
    QString destinationPath() const { return m_destinationPath; }

    // The sheet's window (named "KwDownloadWindowController"), made on first use.
    QDialog *window();
    void beginSheet(QWidget *parentWindow);
    bool isSheetBegun() const { return m_sheetBegun; }

    void windowDidLoad();
    void start();
    void cancel(QObject *sender = nullptr);
    void endWithError(const core::Error &error);

    static bool isUserCancelError(const core::OptionalError &error);
    // folder/name.extension, or folder/name-2.extension, -3, ... while a file of that name
    // exists. An empty extension adds no dot.
    static QUrl uniqueFileURLWithName(const QString &name, const QString &extension, const QString &folder);
    // The user's Downloads folder, made when missing.
    static QUrl downloadFolder();
    // The name a response suggests for its file: the Content-Disposition file name, else the
    // last path component of the URL, else "Unknown"; never a path (separators become "_").
    static QString suggestedFilename(const QByteArray &contentDisposition, const QUrl &url);
    // "name.ext" into ("name", "ext"); a name without a dot after its first character has no
    // extension.
    static std::pair<QString, QString> splitFilename(const QString &filename);

signals:
    void filenameChanged(const QString &filename);
    void downloadProgressChanged(qint64 percent);
    void sheetDidEnd(int returnCode);

private:
    void endSheet(int returnCode);
    void didWriteData(qint64 written, qint64 expected);
    void didFinish();

    QUrl m_URL;
    QString m_filename;
    core::OptionalError m_error;
    qint64 m_downloadProgress = 0;
    bool m_windowLoaded = false;
    bool m_sheetBegun = false;
    bool m_ended = false;
    std::optional<int> m_returnCode;
    QString m_destinationPath;

    QPointer<QDialog> m_window;
    QPointer<QLabel> m_filenameLabel;
    QPointer<QProgressBar> m_progressIndicator;
    QNetworkAccessManager *m_network = nullptr;
    QPointer<QNetworkReply> m_downloadTask;
    std::unique_ptr<QTemporaryFile> m_file;
    bool m_cancelled = false;
};
