/*
 * Keeps settings in memory in two layers, stored values over registered defaults, and saves the
 * stored layer to a JSON file. A change is made under the data mutex, which also collects the
 * observer calls it causes; after unlocking, the change wakes a background writer and the calls
 * run on the changing thread. A generation counter tells writeNow() whether the file is behind,
 * whether it is called by the writer, synchronize() or the destructor. Loading happens in the
 * constructor, before the writer thread starts.
 */
#include "core/UserDefaults.h"
#include "core/ThreadName.h"
#include "core/UserDefaultsCoding.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLoggingCategory>
#include <QSaveFile>
#include <QStandardPaths>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace {
Q_LOGGING_CATEGORY(lcDefaults, "tavlo.core.defaults")

// How long the writer waits after a change for more changes before it writes the file.
constexpr auto kWriteCoalescing = std::chrono::milliseconds(10);

// The function and the flag are shared with calls already collected, so erasing the entry leaves
// those calls with valid pointers.
struct ObserverEntry
{
    QString key;
    std::shared_ptr<core::UserDefaults::Observer> fn;
    std::shared_ptr<std::atomic_bool> alive;
};

// One observer call, collected under the data mutex and run after it is released. It carries its
// own copies of the old and new values, so later changes do not alter what the observer is told.
struct PendingCall
{
    std::shared_ptr<core::UserDefaults::Observer> fn;
    std::shared_ptr<std::atomic_bool> alive;
    QVariant oldValue;
    QVariant newValue;
};

void deliver(const std::vector<PendingCall> &calls)
{
    for (const PendingCall &call : calls) {
        // The flag is read just before each call, so an observer removed after the calls were
        // collected, for instance by an earlier one in this list, is skipped.
        if (call.alive->load())
            (*call.fn)(call.oldValue, call.newValue);
    }
}

} // namespace

namespace core {

struct UserDefaults::Impl
{
    QString path;

    // Guards the two domains and the observer table.
    mutable std::mutex mutex;
    // Only this layer is written to the file; `registered` has to be supplied again in each
    // process.
    QVariantMap stored;
    QVariantMap registered;
    std::map<ObserverToken, ObserverEntry> observers; // in the order they were added
    ObserverToken nextToken = 1;
    quint64 generation = 0; // bumped on every change of `stored`

    // Writing: one writer at a time; the background thread coalesces prompt writes.
    std::mutex writeMutex;
    // Starts equal to `generation`, so a freshly loaded file is not rewritten until something
    // changes.
    quint64 writtenGeneration = 0; // guarded by writeMutex
    bool writable = true;          // false when an unreadable file could not be moved aside

    // Separate from `mutex`, so waking the writer does not contend with readers of the values.
    std::mutex wakeMutex;
    std::condition_variable wake;
    bool pending = false;  // guarded by wakeMutex
    bool stopping = false; // guarded by wakeMutex
    std::thread writer;

    void load();
    bool writeNow();
    void scheduleWrite();
    void writerLoop();
    // Collects the observer calls for a change of `key` from `before` to the current effective
    // value. Called with `mutex` held.
    void collectCalls(const QString &key, const QVariant &before,
                      std::vector<PendingCall> &calls) const;
    // A stored value hides a registered one; with neither, the result is an invalid QVariant. It
    // takes no lock itself, so the caller must hold `mutex`.
    QVariant effective(const QString &key) const
    {
        auto it = stored.constFind(key);
        if (it != stored.constEnd())
            return *it;
        return registered.value(key);
    }
};

// Fills `stored` without locking, which works because the constructor calls it before any other
// thread can reach this object. A missing file simply leaves the store empty.
void UserDefaults::Impl::load()
{
    QFile file(path);
    if (!file.exists())
        return;
    const QString aside = path + QStringLiteral(".bad");
    QString problem;
    if (!file.open(QIODevice::ReadOnly)) {
        problem = file.errorString();
    } else {
        QJsonParseError parseError;
        const QJsonDocument doc = QJsonDocument::fromJson(file.readAll(), &parseError);
        file.close();
        if (parseError.error != QJsonParseError::NoError)
            problem = parseError.errorString();
        else if (!doc.isObject())
            problem = QStringLiteral("not a JSON object");
        else {
            QStringList badKeys;
            defaultscoding::decodeFile(doc.object(), stored, badKeys);
            if (badKeys.isEmpty())
                return;
            // Keep what we could read, and a copy of the whole file for what we could not.
            QFile::remove(aside);
            // QFile::copy() does not overwrite an existing file, so an older copy has to be
            // removed first; the same holds for the rename below. The store stays writable here,
            // and the next write replaces the file with the values held in memory.
            QFile::copy(path, aside);
            qCWarning(lcDefaults) << "undecodable values for" << badKeys << "in" << path
                                  << "; the file is copied to" << aside;
            return;
        }
    }
    // Keep the file aside rather than overwrite what we could not read.
    QFile::remove(aside);
    if (QFile::rename(path, aside))
        qCWarning(lcDefaults) << "unreadable defaults file" << path << "(" << problem
                              << ") kept as" << aside;
    else
    {
        qCWarning(lcDefaults) << "unreadable defaults file" << path << "(" << problem
                              << ") could not be moved aside; it will not be overwritten";
        // From here on writeNow() fails once there is a change to save, while the values in memory
        // keep working.
        writable = false;
    }
}

// Returns true when the file already matches the current generation, false when a needed write
// failed. Locks are taken in the order writeMutex, then `mutex`; taking them the other way round
// elsewhere could deadlock.
bool UserDefaults::Impl::writeNow()
{
    std::lock_guard writeLock(writeMutex);
    QVariantMap snapshot;
    quint64 gen;
    {
        std::lock_guard lock(mutex);
        // QVariantMap is implicitly shared, so this is cheap, and `mutex` is free again before the
        // slow encoding and disk work.
        snapshot = stored;
        gen = generation;
    }
    if (gen == writtenGeneration)
        return true; // nothing changed since the last write
    if (!writable)
        return false;

    const QFileInfo info(path);
    QDir dir = info.absoluteDir();
    if (!dir.exists()) {
        if (!dir.mkpath(QStringLiteral("."))) {
            qCWarning(lcDefaults) << "cannot create" << dir.absolutePath();
            return false;
        }
        // Only a directory created here is restricted to its owner; an existing one keeps its
        // permissions.
        QFile::setPermissions(dir.absolutePath(),
                              QFileDevice::ReadOwner | QFileDevice::WriteOwner
                                  | QFileDevice::ExeOwner);
    }
    // QSaveFile writes to a temporary file and puts it in place on commit(), so a failed write
    // leaves the previous file intact.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly)) {
        qCWarning(lcDefaults) << "cannot write" << path << file.errorString();
        return false;
    }
    file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    const QByteArray bytes =
        QJsonDocument(defaultscoding::encodeFile(snapshot)).toJson(QJsonDocument::Indented);
    if (file.write(bytes) != bytes.size() || !file.commit()) {
        qCWarning(lcDefaults) << "cannot write" << path << file.errorString();
        return false;
    }
    // Records the generation of the snapshot, not the current one. If a change moves it from 7 to
    // 8 during the write, 7 is recorded here and the next call writes again.
    writtenGeneration = gen;
    return true;
}

void UserDefaults::Impl::scheduleWrite()
{
    {
        // Setting the flag under the lock keeps the wake-up from falling between the writer's
        // check of its condition and its wait.
        std::lock_guard lock(wakeMutex);
        pending = true;
    }
    wake.notify_one();
}

void UserDefaults::Impl::writerLoop()
{
    std::unique_lock lock(wakeMutex);
    for (;;) {
        wake.wait(lock, [this] { return pending || stopping; });
        if (stopping)
            return; // the destructor writes what is left
        // Let a burst of changes settle into one write.
        wake.wait_for(lock, kWriteCoalescing, [this] { return stopping; });
        // Cleared before the write and with the lock released during it, so a change that arrives
        // meanwhile sets the flag again and gets another pass. A failed write is not retried until
        // the next change, synchronize() or destruction.
        pending = false;
        lock.unlock();
        writeNow();
        lock.lock();
    }
}

void UserDefaults::Impl::collectCalls(const QString &key, const QVariant &before,
                                      std::vector<PendingCall> &calls) const
{
    // The caller has already altered the maps, so `before` must have been read ahead of that.
    // Comparing effective values means a change hidden by the other layer notifies nobody.
    const QVariant after = effective(key);
    if (defaultscoding::sameValue(before, after))
        return;
    for (const auto &[token, entry] : observers) {
        if (entry.key == key)
            calls.push_back({entry.fn, entry.alive, before, after});
    }
}

UserDefaults &UserDefaults::standard()
{
    // Being a static object rather than a leaked one, it is destroyed at normal exit, and its
    // destructor saves the last changes.
    static UserDefaults instance(
        QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation)
        + QStringLiteral("/tavlo-summit/defaults.json"));
    return instance;
}

UserDefaults::UserDefaults(const QString &filePath) : d(std::make_unique<Impl>())
{
    d->path = filePath;
    d->load();
    // The thread uses the Impl through a bare pointer; the destructor joins it before `d` is
    // released.
    d->writer = std::thread([impl = d.get()] {
        core::setCurrentThreadName(QStringLiteral("defaults-write"));
        impl->writerLoop();
    });
}

UserDefaults::~UserDefaults()
{
    {
        std::lock_guard lock(d->wakeMutex);
        d->stopping = true;
    }
    d->wake.notify_one();
    if (d->writer.joinable())
        d->writer.join();
    // The writer returns without writing once it sees `stopping`, even with a change pending. This
    // call comes after the join and does nothing if the file is up to date.
    d->writeNow(); // whatever the writer had not written yet
}

QString UserDefaults::filePath() const
{
    return d->path;
}

QVariant UserDefaults::objectForKey(const QString &key) const
{
    std::lock_guard lock(d->mutex);
    return d->effective(key);
}

bool UserDefaults::hasStoredValue(const QString &key) const
{
    std::lock_guard lock(d->mutex);
    return d->stored.contains(key);
}

// Registered defaults are not included. Keys come in the map's sorted order, and an empty prefix
// matches them all.
QStringList UserDefaults::storedKeys(const QString &prefix) const
{
    std::lock_guard lock(d->mutex);
    QStringList keys;
    for (auto it = d->stored.cbegin(); it != d->stored.cend(); ++it) {
        if (it.key().startsWith(prefix))
            keys.append(it.key());
    }
    return keys;
}

bool UserDefaults::boolForKey(const QString &key) const
{
    return defaultscoding::toBool(objectForKey(key));
}

qint64 UserDefaults::integerForKey(const QString &key) const
{
    return defaultscoding::toInteger(objectForKey(key));
}

double UserDefaults::doubleForKey(const QString &key) const
{
    return defaultscoding::toDouble(objectForKey(key));
}

QString UserDefaults::stringForKey(const QString &key) const
{
    return defaultscoding::toString(objectForKey(key));
}

QByteArray UserDefaults::dataForKey(const QString &key) const
{
    const QVariant v = objectForKey(key);
    // The type must match exactly: a string stored under the key gives an empty result, not its
    // bytes. The date, array and dictionary getters work the same way.
    return v.typeId() == QMetaType::QByteArray ? v.toByteArray() : QByteArray();
}

QDateTime UserDefaults::dateForKey(const QString &key) const
{
    const QVariant v = objectForKey(key);
    return v.typeId() == QMetaType::QDateTime ? v.toDateTime() : QDateTime();
}

QVariantList UserDefaults::arrayForKey(const QString &key) const
{
    const QVariant v = objectForKey(key);
    return v.typeId() == QMetaType::QVariantList ? v.toList() : QVariantList();
}

QVariantMap UserDefaults::dictionaryForKey(const QString &key) const
{
    const QVariant v = objectForKey(key);
    return v.typeId() == QMetaType::QVariantMap ? v.toMap() : QVariantMap();
}

// Stores the normalized value, or removes the key when the value is invalid before or after
// normalizing. An unsupported type is logged and leaves the old value in place.
void UserDefaults::setObject(const QString &key, const QVariant &value)
{
    if (!value.isValid()) {
        removeObject(key);
        return;
    }
    std::optional<QVariant> normalized = defaultscoding::normalize(value);
    if (!normalized) {
        qCWarning(lcDefaults) << "value of unsupported type for" << key << value.typeName()
                              << "not stored";
        return;
    }
    if (!normalized->isValid()) {
        removeObject(key);
        return;
    }
    std::vector<PendingCall> calls;
    {
        std::lock_guard lock(d->mutex);
        auto it = d->stored.constFind(key);
        // Compares with the stored value, not the effective one. With 5 registered and nothing
        // stored, setting 5 still stores it and schedules a write, but no observer is called
        // because the effective value stays 5.
        if (it != d->stored.constEnd() && defaultscoding::sameValue(*it, *normalized))
            return;
        const QVariant before = d->effective(key);
        d->stored.insert(key, *normalized);
        ++d->generation;
        d->collectCalls(key, before, calls);
    }
    d->scheduleWrite();
    // Runs without the mutex, which is not recursive, so an observer may read or change settings
    // itself.
    deliver(calls);
}

void UserDefaults::setBool(const QString &key, bool value)
{
    setObject(key, QVariant(value));
}

void UserDefaults::setInteger(const QString &key, qint64 value)
{
    setObject(key, QVariant(value));
}

void UserDefaults::setDouble(const QString &key, double value)
{
    setObject(key, QVariant(value));
}

void UserDefaults::setString(const QString &key, const QString &value)
{
    setObject(key, QVariant(value));
}

void UserDefaults::setData(const QString &key, const QByteArray &value)
{
    setObject(key, QVariant(value));
}

void UserDefaults::setDate(const QString &key, const QDateTime &value)
{
    setObject(key, QVariant(value));
}

void UserDefaults::removeObject(const QString &key)
{
    std::vector<PendingCall> calls;
    {
        std::lock_guard lock(d->mutex);
        if (!d->stored.contains(key))
            return;
        // Once the key is gone the registered default shows through, and observers get it as the
        // new value. If it equals the removed value, they are not called.
        const QVariant before = d->effective(key);
        d->stored.remove(key);
        ++d->generation;
        d->collectCalls(key, before, calls);
    }
    d->scheduleWrite();
    deliver(calls);
}

void UserDefaults::registerDefaults(const QVariantMap &defaults)
{
    std::vector<PendingCall> calls;
    {
        std::lock_guard lock(d->mutex);
        for (auto it = defaults.constBegin(); it != defaults.constEnd(); ++it) {
            if (!it.value().isValid())
                continue;
            std::optional<QVariant> normalized = defaultscoding::normalize(it.value());
            if (!normalized) {
                qCWarning(lcDefaults) << "registered value of unsupported type for" << it.key()
                                      << it.value().typeName() << "ignored";
                continue;
            }
            const QVariant before = d->effective(it.key());
            // The generation is left alone and no write is scheduled, since this layer is not
            // saved. Observers hear of it only where no stored value hides the key.
            d->registered.insert(it.key(), *normalized);
            d->collectCalls(it.key(), before, calls);
        }
    }
    deliver(calls);
}

QVariantMap UserDefaults::registeredDefaults() const
{
    std::lock_guard lock(d->mutex);
    return d->registered;
}

bool UserDefaults::synchronize()
{
    // Writes on the calling thread, first waiting for a write in progress, so changes made before
    // the call are covered.
    return d->writeNow();
}

UserDefaults::ObserverToken UserDefaults::observe(const QString &key, Observer observer)
{
    // Real tokens start at 1, so 0 marks a refused empty function, and passing it to
    // removeObserver() does nothing.
    if (!observer)
        return 0;
    std::lock_guard lock(d->mutex);
    const ObserverToken token = d->nextToken++;
    d->observers.emplace(token, ObserverEntry{key, std::make_shared<Observer>(std::move(observer)),
                                              std::make_shared<std::atomic_bool>(true)});
    return token;
}

void UserDefaults::removeObserver(ObserverToken token)
{
    std::lock_guard lock(d->mutex);
    auto it = d->observers.find(token);
    if (it == d->observers.end())
        return;
    // Stops calls that are collected but not yet begun. A call in progress is not waited for, so
    // an observer can remove itself from its own handler.
    it->second.alive->store(false);
    d->observers.erase(it);
}

} // namespace core
