#pragma once
// The application's bundle keys, compiled in and overridable (tests, portable builds).
// Keys and compiled-in values: "CFBundleName" and "CFBundleDisplayName" "Tavlo Summit",
// "CFBundleShortVersionString" "1.0.0", "CFBundleVersion" "100", "CFBundleIdentifier"
// "com.Korvane.Tavlo-Summit" (the official identifier), "GreenVersion" false (portable build),
// "TavloSSOEnable" and "TavloScreenEnable" true (sign-in and screen-receiver switches).
// The string accessors answer a null string for a key that is absent or holds no text; the
// switches answer false when absent. Thread-safe.
#include <QString>
#include <QVariant>

namespace core {

class AppInfo
{
public:
    static QVariant value(const QString &key);
    static void setOverride(const QString &key, const QVariant &value); // invalid: drop override
    static void setAbsent(const QString &key); // the key reads as missing until overridden again
    static void clearOverrides();

    static QString bundleName();
    static QString shortVersion();    // CFBundleShortVersionString
    static QString bundleVersion();   // CFBundleVersion
    static QString bundleIdentifier(); // "com.Korvane.Tavlo-Summit"
    static bool isGreenVersion();
    static bool isTavloSSOEnable();
    static bool isTavloScreenEnable();
};

} // namespace core
