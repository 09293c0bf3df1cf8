/*
 * Packs files and folder trees into a zip archive with libzip. zip() chooses a part name beside
 * the target, lets writeArchive fill it, then renames it over the target or deletes it.
 * writeArchive owns the libzip handle, which must end in a successful zip_close or in zip_discard.
 * libzip reads the added files only during zip_close, so they have to stay in place until then.
 * Error code 1 stands for a libzip failure, 2 for a path that is missing or a link, 3 for a failed
 * file write or rename.
 */
#include "ZyNote/Classes/ZyZipArchiver.h"
#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QUuid>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <zip.h>

namespace {

// Has to be called before zip_discard, because the message text belongs to the archive handle.
core::Error zipError(const QString &what, zip_t *archive)
{
    QString detail;
    if (archive)
        detail = QString::fromUtf8(zip_strerror(archive));
    return core::Error(ZyZipArchiver::ErrorDomain, 1,
                       detail.isEmpty() ? what : what + QStringLiteral(": ") + detail);
}

bool addFile(zip_t *archive, const QString &file, const QString &name)
{
    zip_source_t *source = zip_source_file(archive, QFile::encodeName(file).constData(), 0, -1);
    if (!source)
        return false;
    // With ZIP_FL_OVERWRITE a later entry of the same name replaces the earlier one instead of
    // failing.
    if (zip_file_add(archive, name.toUtf8().constData(), source,
                     ZIP_FL_OVERWRITE | ZIP_FL_ENC_UTF_8) < 0) {
        // The archive takes over the source once zip_file_add succeeds; only after a failure does
        // it have to be freed here.
        zip_source_free(source);
        return false;
    }
    return true;
}

core::OptionalError writeArchive(const QStringList &paths, const QByteArray &partPath,
                                 const QString &archivePath);

} // namespace

core::OptionalError ZyZipArchiver::zip(const QStringList &paths, const QString &archivePath)
{
    // The archive is written under a name of its own beside the target and renamed over it in
    // one step; whatever fails on the way, the part written so far goes and the target stays.
    const QFileInfo target(archivePath);
    // For /x/archive.zip the name is "/x/.archive.zip.", then 32 hex digits, then ".part". The
    // random piece keeps two runs from sharing a part file, and the common folder lets rename
    // replace the target in one step.
    const QString part = target.absolutePath() + QStringLiteral("/.") + target.fileName()
                         + QLatin1Char('.') + QUuid::createUuid().toString(QUuid::Id128)
                         + QStringLiteral(".part");
    const QByteArray partPath = QFile::encodeName(part);
    core::OptionalError error = writeArchive(paths, partPath, archivePath);
    if (!error && ::rename(partPath.constData(), QFile::encodeName(archivePath).constData()) != 0)
        error = core::Error(ErrorDomain, 3, QStringLiteral("Cannot write %1: %2")
                                               .arg(archivePath, QString::fromLocal8Bit(std::strerror(errno))));
    // This also runs when zip_open failed and there may be no part file; removing a missing file
    // does no harm.
    if (error)
        QFile::remove(part);
    return error;
}

namespace {

core::OptionalError writeArchive(const QStringList &paths, const QByteArray &partPath,
                                 const QString &archivePath)
{
    const QString ErrorDomain = ZyZipArchiver::ErrorDomain;
    int errorCode = 0;
    zip_t *archive = zip_open(partPath.constData(), ZIP_CREATE | ZIP_TRUNCATE, &errorCode);
    if (!archive) {
        zip_error_t error;
        zip_error_init_with_code(&error, errorCode);
        const QString text = QString::fromUtf8(zip_error_strerror(&error));
        zip_error_fini(&error);
        return core::Error(ErrorDomain, 1, QStringLiteral("Cannot create %1: %2")
                                               .arg(QFileInfo(archivePath).fileName(), text));
    }

    for (const QString &path : paths) {
        const QFileInfo info(path);
        // The link test is needed because exists() looks at what a link points to, so a link to a
        // real folder would pass it.
        if (info.isSymLink() || !info.exists()) {
            zip_discard(archive);
            return core::Error(ErrorDomain, 2, QStringLiteral("%1 is no file or folder").arg(path));
        }
        if (info.isFile()) {
            if (!addFile(archive, info.absoluteFilePath(), info.fileName())) {
                core::Error error = zipError(QStringLiteral("Cannot add %1").arg(path), archive);
                zip_discard(archive);
                return error;
            }
            continue;
        }
        const QString root = info.fileName();
        const QDir base(info.absoluteFilePath());
        zip_dir_add(archive, (root + QLatin1Char('/')).toUtf8().constData(), ZIP_FL_ENC_UTF_8);
        QDirIterator it(info.absoluteFilePath(),
                        QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden
                            | QDir::NoSymLinks | QDir::System,
                        QDirIterator::Subdirectories);
        QStringList entries;
        while (it.hasNext())
            entries.append(it.next());
        // QDirIterator promises no order. Sorting makes the entry order repeatable and puts a
        // folder ahead of its contents, since its path is a prefix of theirs.
        entries.sort();
        for (const QString &entry : entries) {
            const QFileInfo item(entry);
            // With root "ZyNote", the entry /x/ZyNote/extra/inner.txt is stored as
            // ZyNote/extra/inner.txt.
            const QString name = root + QLatin1Char('/') + base.relativeFilePath(entry);
            bool ok = true;
            if (item.isSymLink())
                continue;
            if (item.isDir())
                ok = zip_dir_add(archive, (name + QLatin1Char('/')).toUtf8().constData(),
                                 ZIP_FL_ENC_UTF_8) >= 0;
            else if (item.isFile())
                ok = addFile(archive, entry, name);
            // For a socket or device neither branch above applies, ok stays true and the item is
            // left out without an error.
            if (!ok) {
                core::Error error = zipError(QStringLiteral("Cannot add %1").arg(entry), archive);
                zip_discard(archive);
                return error;
            }
        }
    }

    if (zip_close(archive) < 0) {
        core::Error error = zipError(QStringLiteral("Cannot write %1").arg(archivePath), archive);
        // A failed zip_close does not release the handle, so it still has to be discarded, after
        // its message was read.
        zip_discard(archive);
        return error;
    }
    // An archive without entries is not written by libzip; make it an empty but valid one.
    if (!QFileInfo::exists(QFile::decodeName(partPath))) {
        QFile empty(QFile::decodeName(partPath));
        // Four bytes are given and the language sets the other 18 to zero, which makes the 22
        // bytes written below.
        static const char endOfCentralDirectory[22] = {'P', 'K', 5, 6};
        if (!empty.open(QIODevice::WriteOnly) || empty.write(endOfCentralDirectory, 22) != 22
            || !empty.flush())
            return core::Error(ErrorDomain, 3, QStringLiteral("Cannot write %1").arg(archivePath));
        empty.close();
    }
    return std::nullopt;
}

} // namespace
