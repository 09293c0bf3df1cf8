/*
 * Finds the program's data folder and reads, replaces and deletes whole files. A write goes to a
 * temporary file beside the target and takes the target's name only at the end, so a reader sees
 * the old content or the new, not a mixture. The functions share no state and report failure as
 * false or an empty optional.
 */
#include "ZyNote/Classes/ZyNoteFileManager.h"
#include "ZyNote/Classes/ZyNoteLog.h"
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

Q_LOGGING_CATEGORY(lcZyNote, "tavlo.zynote")

namespace zynote {

std::optional<QString> applicationSupportPath(const QString &relativePath)
{
    const QString base = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
    if (base.isEmpty())
        return std::nullopt;
    // Plain joining: relativePath has to bring its own leading slash, and no folder is created
    // here.
    return base + QStringLiteral("/tavlo-summit") + relativePath;
}

bool createFile(const QString &path, const QByteArray &data, bool overwrite, QString *error)
{
    const QFileInfo info(path);
    if (!overwrite && info.exists())
        return true;
    if (!QDir().mkpath(info.absolutePath())) {
        if (error)
            *error = QStringLiteral("Cannot create the folder %1").arg(info.absolutePath());
        return false;
    }
    // Plain POSIX calls: every short write is an error here (a full disk or a size limit),
    // and the target is replaced only by a file that holds all the bytes.
    const QByteArray target = QFile::encodeName(info.absoluteFilePath());
    // mkstemp needs the six X at the end of a writable buffer, where it puts the real name.
    // Staying in the target's folder keeps both names on one file system, as rename requires.
    QByteArray temporary = target + ".XXXXXX";
    const auto fail = [&](const QString &what) {
        if (error)
            *error = QStringLiteral("Cannot write %1: %2").arg(info.fileName(), what);
        return false;
    };
    const int fd = ::mkstemp(temporary.data());
    if (fd < 0)
        return fail(QString::fromLocal8Bit(std::strerror(errno)));
    // The umask can only be read by setting it, so it is changed and put back. mkstemp creates the
    // file as 0600; with a mask of 022 it becomes 0644.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    ::fchmod(fd, 0666 & ~mask);
    qint64 written = 0;
    while (written < data.size()) {
        const ssize_t n = ::write(fd, data.constData() + written, size_t(data.size() - written));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            // The reason is taken before close and unlink can change errno. A write of 0 bytes
            // sets no errno, so it is reported as a full disk.
            const QString reason = QString::fromLocal8Bit(std::strerror(n < 0 ? errno : ENOSPC));
            ::close(fd);
            ::unlink(temporary.constData());
            return fail(reason);
        }
        written += n;
    }
    // Flushing first keeps the rename from giving the target's name to bytes that are not on disk
    // yet.
    if (::fsync(fd) != 0 || ::close(fd) != 0) {
        const QString reason = QString::fromLocal8Bit(std::strerror(errno));
        ::unlink(temporary.constData());
        return fail(reason);
    }
    if (::rename(temporary.constData(), target.constData()) != 0) {
        const QString reason = QString::fromLocal8Bit(std::strerror(errno));
        ::unlink(temporary.constData());
        return fail(reason);
    }
    return true;
}

std::optional<QByteArray> readData(const QString &path, QString *error)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        if (error)
            *error = QStringLiteral("Cannot read %1: %2")
                         .arg(QFileInfo(path).fileName(), file.errorString());
        return std::nullopt;
    }
    QByteArray data = file.readAll();
    // readAll hands back what it got even after an error, so this check tells a broken read from
    // an empty file, which is a valid result.
    if (file.error() != QFileDevice::NoError) {
        if (error)
            *error = QStringLiteral("Cannot read %1: %2")
                         .arg(QFileInfo(path).fileName(), file.errorString());
        return std::nullopt;
    }
    return data;
}

std::optional<QImage> readImage(const QString &path)
{
    QImage image;
    if (!image.load(path))
        return std::nullopt;
    return image;
}

bool removeItem(const QString &path)
{
    const QFileInfo info(path);
    // exists() follows links and is false for a dangling one; the second test gets such a link
    // deleted too.
    if (!info.exists() && !info.isSymLink())
        return true;
    // A link to a folder is removed as a link, and the folder behind it keeps its contents.
    if (info.isDir() && !info.isSymLink())
        return QDir(path).removeRecursively();
    return QFile::remove(path);
}

QString lastPathComponent(const QString &path)
{
    QString trimmed = path;
    // "/a/b/" becomes "/a/b", while "///" stops at "/", which is then returned as it is.
    while (trimmed.size() > 1 && trimmed.endsWith(QLatin1Char('/')))
        trimmed.chop(1);
    if (trimmed == QLatin1String("/"))
        return trimmed;
    const qsizetype slash = trimmed.lastIndexOf(QLatin1Char('/'));
    return slash < 0 ? trimmed : trimmed.mid(slash + 1);
}

bool isSlideImageName(const QString &name)
{
    if (name.isEmpty() || name == QLatin1String(".") || name == QLatin1String(".."))
        return false;
    if (name.contains(QLatin1Char('/')) || name.contains(QLatin1Char('\\'))
        || name.contains(QChar(0)))
        return false;
    return name.endsWith(QLatin1String(".png"));
}

} // namespace zynote
