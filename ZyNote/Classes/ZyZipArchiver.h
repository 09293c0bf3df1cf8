#pragma once
// Zip archives of files and folders (libzip). A folder goes in under its own name with
// everything below it; files go in under their names. Only regular files and folders are
// stored; anything else (links, sockets, devices) is left out.
#include "core/Error.h"
#include <QString>
#include <QStringList>
#include <optional>

class ZyZipArchiver
{
public:
    ZyZipArchiver() = delete;
    inline static const QString ErrorDomain = QStringLiteral("ZyZipArchiver");

    // Writes the archive beside `archivePath` under a temporary name and renames it over
    // `archivePath` in one step once it is complete. On failure the temporary file is removed,
    // a file that was at `archivePath` stays as it was, and the error is returned.
    static core::OptionalError zip(const QStringList &paths, const QString &archivePath);
};
