#pragma once
// A named disk cache of strings, bytes and images under $XDG_CACHE_HOME/tavlo-summit/<name>/:
// one file per key (the file name is a hash of the key), written atomically, files 0600 in a
// 0700 folder. `defaultCache()` is the shared one; `named(AppInfo::bundleIdentifier())` is the
// one named after the application (a name is always one folder, never a path). Safe from any
// thread: writers of the same or different keys may run at once, and a reader sees a whole
// entry or none. Each entry remembers its kind: string() answers only entries stored as
// strings; data() answers bytes and images (PNG), not strings; image() decodes bytes or images.
#include <QByteArray>
#include <QImage>
#include <QString>
#include <memory>
#include <optional>

namespace core {

class DiskCache
{
public:
    static DiskCache &defaultCache();
    static DiskCache &named(const QString &name);
    explicit DiskCache(const QString &folderPath);
    ~DiskCache();
    QString folderPath() const;

    bool setData(const QString &key, const QByteArray &data);
    std::optional<QByteArray> data(const QString &key) const;
    bool setString(const QString &key, const QString &value);
    std::optional<QString> string(const QString &key) const;
    bool setImage(const QString &key, const QImage &image); // stored as PNG; false when null
    QImage image(const QString &key) const;                 // null when absent
    bool contains(const QString &key) const;
    bool remove(const QString &key);
    void clear(); // removes every entry of this cache

private:
    struct Impl;
    std::unique_ptr<Impl> d;
};

} // namespace core
