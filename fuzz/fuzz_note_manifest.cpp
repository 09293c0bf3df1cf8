// The note manifest as the note window reads it (a file anyone with the user's files may have
// changed): slides, meeting labels and sticker texts.
#include "ZyNote/Classes/ZyNote.h"
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    static QTemporaryDir home;
    qputenv("HOME", home.path().toUtf8());
    qputenv("XDG_DATA_HOME", (home.path() + QStringLiteral("/data")).toUtf8());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const QString path = ZyNote::manifestJsonPath();
    QDir().mkpath(QFileInfo(path).path());
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return 0;
    f.write(reinterpret_cast<const char *>(data), qint64(size));
    f.close();
    const QStringList slides = ZyNote::snapFileList();
    (void)ZyNote::readJsonTextField(std::nullopt);
    if (!slides.isEmpty())
        (void)ZyNote::readJsonTextField(ZyNote::noteFilePath(slides.first()));
    (void)ZyNote::imagePathForIndexPath(0);
    (void)ZyNote::updateMeetingInfoLabels();
    return 0;
}
