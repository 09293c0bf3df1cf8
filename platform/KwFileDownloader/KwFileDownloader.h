#pragma once
// Downloads a URL into a file below a base folder (the user's Documents folder unless set).
//
// - Only http and https URLs are fetched, redirects included (at most 10).
// - The file name is a path relative to the base folder made of plain components: no empty
//   component, no "." or "..", not absolute. Missing folders below the base are created.
// - The body is written to a temporary file beside the target and moved into place only when
//   it is complete, so a failed download leaves no file behind and never damages an existing
//   one (unless the action is to replace it, and then only by the complete new file).
// - A download fails when the body grows beyond the size limit, when it has not completed
//   within the time-out (measured on the process clock), or when the status is not 2xx.
// - The completion runs exactly once per download, on the main queue, never inside
//   downloadURL(); progress reports run on the main queue as data arrives.
//
// A downloader only holds settings: downloads started with it go on when it is destroyed.
// Callable from any thread.
#include "core/Dispatch.h"
#include "core/Error.h"
#include <QString>
#include <QUrl>
#include <functional>

inline const QString KwFileDownloaderErrorDomain = QStringLiteral("KwFileDownloaderErrorDomain");
enum KwFileDownloaderErrorCode {
    kKwFileDownloaderErrorUnsupportedURL = 1, // not http(s), also after a redirect
    kKwFileDownloaderErrorInvalidFileName = 2,
    kKwFileDownloaderErrorFileExists = 3,     // with kKwFileExistActionFail
    kKwFileDownloaderErrorNetwork = 4,
    kKwFileDownloaderErrorStatus = 5,         // userInfo "status"
    kKwFileDownloaderErrorTooLarge = 6,
    kKwFileDownloaderErrorTimeout = 7,
    kKwFileDownloaderErrorWriteFailed = 8,
};

// What to do when the target file exists already.
enum KwFileExistAction : int {
    kKwFileExistActionFail = 1000,     // fail with kKwFileDownloaderErrorFileExists
    kKwFileExistActionKeepBoth = 1001, // save as "name (1).ext", "name (2).ext", ...
    kKwFileExistActionReplace = 1002,  // replace it with the downloaded file
};

class KwFileDownloader
{
public:
    // received bytes, expected total (-1 when the server did not say)
    using Progress = std::function<void(qint64 received, qint64 total)>;
    // The source URL; the absolute path of the saved file (on failure the path it would have
    // had, empty when the file name was unusable); the error, absent on success. Error
    // userInfo holds "url", and "status" when the server answered.
    using Completion = std::function<void(const QUrl &url, const QString &location,
                                          const core::OptionalError &error)>;

    static constexpr qint64 kDefaultMaximumSize = 100 * 1024 * 1024;
    static constexpr core::Duration kDefaultTimeout = std::chrono::seconds(60);

    KwFileDownloader();

    void setFileExistAction(int action); // a KwFileExistAction; other values: KeepBoth
    int fileExistAction() const;
    void setBaseFolder(const QString &folder);
    QString baseFolder() const;
    void setMaximumSize(qint64 bytes);
    qint64 maximumSize() const;
    void setTimeout(core::Duration timeout);
    core::Duration timeout() const;

    void downloadURL(const QUrl &url, const QString &fileName, Progress progress,
                     Completion completion) const;

    // The user's Documents folder.
    static QString defaultBaseFolder();
    // Whether `fileName` is acceptable as the relative path of a download.
    static bool isUsableFileName(const QString &fileName);

private:
    int m_action = kKwFileExistActionKeepBoth;
    QString m_baseFolder;
    qint64 m_maximumSize = kDefaultMaximumSize;
    core::Duration m_timeout = kDefaultTimeout;
};
