/*
 * Keeps byte arrays, strings and PNG images in a folder, one file to a key. The setters go through
 * Impl::write(), which makes the folder ready, puts a five-byte header before the payload and
 * commits the file in one step; the getters go through Impl::read(), check the stored kind and
 * turn the payload back into its type. No lock covers the entries: readers and writers meet only
 * in the file system, where a commit replaces the file whole. Named caches sit in a process-wide
 * table and are not deleted, so references to them stay valid.
 */
#include "core/DiskCache.h"

#include <QBuffer>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QLoggingCategory>
#include <QSaveFile>
#include <QStandardPaths>

#include <mutex>

namespace {
Q_LOGGING_CATEGORY(lcCache, "tavlo.core.cache")

// Each file starts with a small header that says what the entry holds, so that a reader of
// one kind ignores an entry of another (a string reader does not take an image for text).
constexpr char kMagic[] = "TVC1";
constexpr qsizetype kMagicSize = 4;
enum class Kind : char { Data = 'd', String = 's', Image = 'i' };

struct Entry
{
    Kind kind;
    QByteArray payload;
};

QString cacheRoot()
{
    return QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation)
        + QStringLiteral("/tavlo-summit");
}

// A cache name is one folder below the root, never a path of its own.
QString folderNameFor(const QString &name)
{
    QString safe = name;
    safe.replace(QLatin1Char('/'), QLatin1Char('_'));
    safe.replace(QLatin1Char('\\'), QLatin1Char('_'));
    safe.remove(QChar(0));
    // An empty name or "." would make the root itself the cache folder, and ".." its parent, so
    // these get an underscore in front: ".." becomes "_..".
    if (safe.isEmpty() || safe == QLatin1String(".") || safe == QLatin1String(".."))
        safe = QStringLiteral("_") + safe;
    return safe;
}

// pathFor() names files by a SHA-256 digest in hex, 32 bytes as 64 lowercase digits; clear() uses
// this test to leave other files in the folder alone.
bool isEntryFileName(const QString &fileName)
{
    if (fileName.size() != 64)
        return false;
    for (QChar c : fileName) {
        if (!((c >= QLatin1Char('0') && c <= QLatin1Char('9'))
              || (c >= QLatin1Char('a') && c <= QLatin1Char('f'))))
            return false;
    }
    return true;
}

} // namespace

namespace core {

struct DiskCache::Impl
{
    QString folder;
    std::mutex folderMutex; // creating the folder
    bool folderReady = false;

    QString pathFor(const QString &key) const
    {
        return folder + QLatin1Char('/')
            + QString::fromLatin1(
                   QCryptographicHash::hash(key.toUtf8(), QCryptographicHash::Sha256).toHex());
    }

    bool ensureFolder()
    {
        std::lock_guard lock(folderMutex);
        // The folder is looked up again on each write, so one that was deleted while the process
        // runs is made anew with its permissions.
        if (folderReady && QFileInfo::exists(folder))
            return true;
        if (!QDir().mkpath(folder)) {
            qCWarning(lcCache) << "cannot create cache folder" << folder;
            return false;
        }
        const auto owner = QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner;
        QFile::setPermissions(folder, owner);
        folderReady = true;
        return true;
    }

    bool write(const QString &key, Kind kind, const QByteArray &payload)
    {
        if (!ensureFolder())
            return false;
        const QString path = pathFor(key);
        QSaveFile file(path);
        if (!file.open(QIODevice::WriteOnly)) {
            qCWarning(lcCache) << "cannot write cache entry" << path << file.errorString();
            return false;
        }
        // Set before commit(), so the new file is already limited to its owner when it takes its
        // final name.
        file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
        QByteArray header(kMagic, kMagicSize);
        header.append(char(kind));
        // After a short write or a failed commit() the entry stored earlier under this key stays
        // as it was. For the string "hello" the whole file is 4 + 1 + 5 = 10 bytes.
        if (file.write(header) != header.size() || file.write(payload) != payload.size()
            || !file.commit()) {
            qCWarning(lcCache) << "cannot write cache entry" << path << file.errorString();
            return false;
        }
        return true;
    }

    std::optional<Entry> read(const QString &key) const
    {
        QFile file(pathFor(key));
        if (!file.open(QIODevice::ReadOnly))
            return std::nullopt;
        const QByteArray bytes = file.readAll();
        // Five bytes are the least a valid entry can have: one with an empty payload is header
        // only, and is returned as an empty payload, not as absent.
        if (bytes.size() < kMagicSize + 1 || !bytes.startsWith(QByteArrayView(kMagic, kMagicSize)))
            return std::nullopt;
        const char kind = bytes.at(kMagicSize);
        if (kind != char(Kind::Data) && kind != char(Kind::String) && kind != char(Kind::Image))
            return std::nullopt;
        return Entry{Kind(kind), bytes.mid(kMagicSize + 1)};
    }
};

DiskCache &DiskCache::defaultCache()
{
    return named(QStringLiteral("default"));
}

DiskCache &DiskCache::named(const QString &name)
{
    static std::mutex mutex;
    static QHash<QString, DiskCache *> caches; // live for the whole process
    // The lock spans lookup and insertion, so two threads asking for a new name get the same
    // object.
    std::lock_guard lock(mutex);
    auto it = caches.constFind(name);
    if (it != caches.constEnd())
        return **it;
    auto *cache = new DiskCache(cacheRoot() + QLatin1Char('/') + folderNameFor(name));
    caches.insert(name, cache);
    return *cache;
}

DiskCache::DiskCache(const QString &folderPath) : d(std::make_unique<Impl>())
{
    d->folder = QDir::cleanPath(folderPath);
}

DiskCache::~DiskCache() = default;

QString DiskCache::folderPath() const
{
    return d->folder;
}

bool DiskCache::setData(const QString &key, const QByteArray &data)
{
    return d->write(key, Kind::Data, data);
}

std::optional<QByteArray> DiskCache::data(const QString &key) const
{
    auto entry = d->read(key);
    if (!entry || entry->kind == Kind::String)
        return std::nullopt;
    return entry->payload;
}

bool DiskCache::setString(const QString &key, const QString &value)
{
    return d->write(key, Kind::String, value.toUtf8());
}

std::optional<QString> DiskCache::string(const QString &key) const
{
    auto entry = d->read(key);
    if (!entry || entry->kind != Kind::String)
        return std::nullopt;
    return QString::fromUtf8(entry->payload);
}

bool DiskCache::setImage(const QString &key, const QImage &image)
{
    if (image.isNull())
        return false;
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    if (!image.save(&buffer, "PNG")) {
        qCWarning(lcCache) << "cannot encode image for cache key" << key;
        return false;
    }
    return d->write(key, Kind::Image, png);
}

QImage DiskCache::image(const QString &key) const
{
    auto entry = d->read(key);
    if (!entry || entry->kind == Kind::String)
        return QImage();
    // Payload bytes that are no readable image give a null image, the same answer as for an absent
    // entry.
    return QImage::fromData(entry->payload);
}

bool DiskCache::contains(const QString &key) const
{
    // Looks only for the file and reads no header, so it can be true where a getter answers
    // nothing, such as a string asked for as an image.
    return QFileInfo::exists(d->pathFor(key));
}

bool DiskCache::remove(const QString &key)
{
    return QFile::remove(d->pathFor(key));
}

void DiskCache::clear()
{
    QDir dir(d->folder);
    const QStringList names = dir.entryList(QDir::Files | QDir::Hidden | QDir::System);
    for (const QString &name : names) {
        // Entries, and what an interrupted write may have left beside them.
        if (isEntryFileName(name) || (name.size() > 64 && isEntryFileName(name.left(64))))
            dir.remove(name);
    }
}

} // namespace core
