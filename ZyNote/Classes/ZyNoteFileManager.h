#pragma once
// File access of the note archive: the application data folder lookup and whole-file reads
// and writes. Writes are atomic (a temporary file renamed over the target) and create missing
// parent folders.
#include <QByteArray>
#include <QImage>
#include <QString>
#include <optional>

namespace zynote {

// "$XDG_DATA_HOME/tavlo-summit" followed by `relativePath` ("/ZyNote/manifest.json"), or
// nothing when the user has no data folder.
std::optional<QString> applicationSupportPath(const QString &relativePath);

// Writes `data` to `path` atomically. With overwrite off an existing file is left alone.
// On failure `error` (if given) gets a description.
bool createFile(const QString &path, const QByteArray &data, bool overwrite,
                QString *error = nullptr);
std::optional<QByteArray> readData(const QString &path, QString *error = nullptr);
std::optional<QImage> readImage(const QString &path);
// Deletes a file, or a folder with everything in it. A missing item is no failure.
bool removeItem(const QString &path);

// The last path component of a path ("/a/b.png" -> "b.png", "/a/b/" -> "b").
QString lastPathComponent(const QString &path);
// True for one plain file name ending in ".png": no folder separators, not "." or "..".
bool isSlideImageName(const QString &name);

} // namespace zynote
