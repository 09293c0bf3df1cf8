/*
 * Answers lookups of bundle keys from two layers: a table of run-time overrides, then the
 * compiled-in values. The named accessors go through stringValue() or boolValue(), which both call
 * AppInfo::value(), so an override reaches them all at once. The override table is the only state
 * that changes, and its lock is taken inside each function that touches it.
 */
#include "core/AppInfo.h"

#include <QHash>
#include <mutex>
#include <shared_mutex>

namespace core {

namespace {

struct Overrides
{
    std::shared_mutex lock;
    QHash<QString, QVariant> values;
};

// Built on first use, which C++ makes thread-safe, so it also works when called while other static
// objects are being initialised.
Overrides &overrides()
{
    static Overrides instance;
    return instance;
}

// The bundle keys of this build. The identifier is the official one of the Summit edition,
// which is what decides, for example, where the update feed points.
QVariant compiledIn(const QString &key)
{
    static const QHash<QString, QVariant> values{
        {QStringLiteral("CFBundleName"), QStringLiteral("Tavlo Summit")},
        {QStringLiteral("CFBundleDisplayName"), QStringLiteral("Tavlo Summit")},
        {QStringLiteral("CFBundleShortVersionString"), QStringLiteral("1.0.0")},
        {QStringLiteral("CFBundleVersion"), QStringLiteral("100")},
        {QStringLiteral("CFBundleIdentifier"), QStringLiteral("com.Korvane.Tavlo-Summit")},
        {QStringLiteral("GreenVersion"), false},
        {QStringLiteral("TavloSSOEnable"), true},
        {QStringLiteral("TavloScreenEnable"), true},
    };
    // An unknown key gives an invalid QVariant. The table is const, so reading it needs no lock.
    return values.value(key);
}

QString stringValue(const QString &key)
{
    // Nothing is converted: an override holding the number 100 reads as a null string, not "100".
    const QVariant v = AppInfo::value(key);
    return v.typeId() == QMetaType::QString ? v.toString() : QString();
}

bool boolValue(const QString &key)
{
    const QVariant v = AppInfo::value(key);
    if (!v.isValid())
        return false;
    // Text is judged here because QVariant::toBool() would take "no" for true. "YES", " true " and
    // "2" are true; "no", "0", "on" and an empty text are false.
    if (v.typeId() == QMetaType::QString) {
        const QString s = v.toString().trimmed().toLower();
        return s == QLatin1String("yes") || s == QLatin1String("true") || s.toLongLong() != 0;
    }
    return v.toBool();
}

} // namespace

QVariant AppInfo::value(const QString &key)
{
    {
        // The result is copied while the shared lock is held, and the lock is released before the
        // compiled-in table is read.
        Overrides &o = overrides();
        std::shared_lock lock(o.lock);
        auto it = o.values.constFind(key);
        if (it != o.values.constEnd())
            return *it;
    }
    return compiledIn(key);
}

// Dropping an override uncovers the compiled-in value again, unlike setAbsent(), which hides it.
void AppInfo::setOverride(const QString &key, const QVariant &value)
{
    Overrides &o = overrides();
    std::unique_lock lock(o.lock);
    if (value.isValid())
        o.values.insert(key, value);
    else
        o.values.remove(key);
}

void AppInfo::setAbsent(const QString &key)
{
    Overrides &o = overrides();
    std::unique_lock lock(o.lock);
    // Inserted directly, since setOverride() would take the invalid value as a request to remove
    // the entry.
    o.values.insert(key, QVariant()); // found, but invalid: reads as missing
}

// Also undoes setAbsent(), whose marks live in the same table.
void AppInfo::clearOverrides()
{
    Overrides &o = overrides();
    std::unique_lock lock(o.lock);
    o.values.clear();
}

QString AppInfo::bundleName()
{
    return stringValue(QStringLiteral("CFBundleName"));
}

QString AppInfo::shortVersion()
{
    return stringValue(QStringLiteral("CFBundleShortVersionString"));
}

QString AppInfo::bundleVersion()
{
    return stringValue(QStringLiteral("CFBundleVersion"));
}

QString AppInfo::bundleIdentifier()
{
    return stringValue(QStringLiteral("CFBundleIdentifier"));
}

bool AppInfo::isGreenVersion()
{
    return boolValue(QStringLiteral("GreenVersion"));
}

// True as compiled in; setAbsent() or an override such as "0" turns it off.
bool AppInfo::isTavloSSOEnable()
{
    return boolValue(QStringLiteral("TavloSSOEnable"));
}

bool AppInfo::isTavloScreenEnable()
{
    return boolValue(QStringLiteral("TavloScreenEnable"));
}

} // namespace core
