// Theme images: the stored receiver theme's folder first, then the application's images in
// the Qt resources. Also where the Documents folder of the cache folders is found.
#include "Palettor/Classes/Palettor.h"
#include "Palettor/Classes/ThemePelmoro.h"

#include <QFile>
#include <QMutex>
#include "KwFileDownloader/KwFileDownloader.h"

namespace {
QMutex g_prefixMutex;
QStringList g_prefixes = {QStringLiteral(":/images/"), QStringLiteral(":/Palettor/images/")};

QImage imageFromFile(const QString &path)
{
    QFile file(path);
    if (path.isEmpty() || !file.open(QIODevice::ReadOnly))
        return {};
    return QImage::fromData(file.readAll());
}
} // namespace

QStringList Palettor::imageResourcePrefixes()
{
    QMutexLocker lock(&g_prefixMutex);
    return g_prefixes;
}

void Palettor::setImageResourcePrefixes(const QStringList &prefixes)
{
    QMutexLocker lock(&g_prefixMutex);
    g_prefixes = prefixes;
}

QImage Palettor::imageWithSouce(const QString &name)
{
    if (name.isNull())
        return {};
    QImage image = imageFromFile(ThemePelmoro::themeImageFilePath(name));
    if (!image.isNull())
        return image;
    // Resource names are ours, but a name may come from a stored theme: keep it one component.
    if (!ThemePelmoro::isSafePathComponent(name))
        return {};
    static const QStringList suffixes = {QString(), QStringLiteral(".png"), QStringLiteral(".jpg"),
                                         QStringLiteral(".jpeg")};
    for (const QString &prefix : imageResourcePrefixes()) {
        for (const QString &suffix : suffixes) {
            const QString path = prefix + name + suffix;
            if (!QFile::exists(path))
                continue;
            image = imageFromFile(path);
            if (!image.isNull())
                return image;
        }
    }
    return {};
}

QString ThemePelmoro::documentsPath()
{
    return KwFileDownloader::defaultBaseFolder();
}
