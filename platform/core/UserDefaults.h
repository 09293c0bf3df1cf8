#pragma once
// Typed user defaults kept in one JSON file (default: $XDG_CONFIG_HOME/tavlo-summit/
// defaults.json), written atomically. A value is absent, or one of bool, integer, double,
// string, bytes, date, array, dictionary; the type survives a save and load. Registered
// defaults are never saved and answer where no value is stored; a later registration of a key
// wins. Observers see (old, new) effective values whenever the effective value of their key
// changes, by a set, a remove or a registration; not when it stays the same. Safe from any
// thread; observers are called on the thread that made the change, outside any lock (they may
// read and write the defaults), in the order they were added. A call already under way on
// another thread may still finish after removeObserver() returns.
// Changes are written promptly by a background writer; synchronize() writes at once. A file
// that cannot be read is kept aside as "<file>.bad" rather than overwritten.
// Stored forms: integers as qint64, floating point as double, dates in UTC; string lists and
// hashes become QVariantList / QVariantMap; values of other types are refused.
#include <QByteArray>
#include <QDateTime>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <functional>
#include <memory>

namespace core {

class UserDefaults
{
public:
    using Observer = std::function<void(const QVariant &oldValue, const QVariant &newValue)>;
    using ObserverToken = quint64;

    // The application's defaults. Tests get a fresh one in their private XDG folders.
    static UserDefaults &standard();
    explicit UserDefaults(const QString &filePath);
    ~UserDefaults();
    QString filePath() const;

    // Effective value (stored, else registered); an invalid QVariant when absent.
    QVariant objectForKey(const QString &key) const;
    bool hasStoredValue(const QString &key) const;
    bool contains(const QString &key) const { return objectForKey(key).isValid(); }
    // The stored (not registered) keys that begin with `prefix`, in key order.
    QStringList storedKeys(const QString &prefix = QString()) const;

    bool boolForKey(const QString &key) const;        // absent: false
    qint64 integerForKey(const QString &key) const;   // absent: 0
    double doubleForKey(const QString &key) const;    // absent: 0
    QString stringForKey(const QString &key) const;   // absent: null string
    QByteArray dataForKey(const QString &key) const;
    QDateTime dateForKey(const QString &key) const;
    QVariantList arrayForKey(const QString &key) const;
    QVariantMap dictionaryForKey(const QString &key) const;

    // Setting an invalid QVariant removes the key.
    void setObject(const QString &key, const QVariant &value);
    void setBool(const QString &key, bool value);
    void setInteger(const QString &key, qint64 value);
    void setDouble(const QString &key, double value);
    void setString(const QString &key, const QString &value);
    void setData(const QString &key, const QByteArray &value);
    void setDate(const QString &key, const QDateTime &value);
    void removeObject(const QString &key);

    void registerDefaults(const QVariantMap &defaults);
    QVariantMap registeredDefaults() const;
    // Writes pending changes now (changes are written promptly anyway); false on failure.
    bool synchronize();

    ObserverToken observe(const QString &key, Observer observer);
    void removeObserver(ObserverToken token);

private:
    struct Impl;
    std::unique_ptr<Impl> d;
};

} // namespace core
