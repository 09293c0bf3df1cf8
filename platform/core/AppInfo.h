#pragma once
// The application's bundle keys, compiled in and overridable (tests, portable builds).
// Keys: "CFBundleName", "CFBundleDisplayName", "CFBundleShortVersionString",
// "CFBundleVersion", "CFBundleIdentifier", "GreenVersion" (portable build, bool),
// "TavloSSOEnable" and "TavloScreenEnable" (bool switches).
#include <QString>
#include <QVariant>

namespace core {

class AppInfo
{
public:
    static QVariant value(const QString &key);
    static void setOverride(const QString &key, const QVariant &value); // invalid: drop override
    static void clearOverrides();

    static QString bundleName();
    static QString shortVersion();    // CFBundleShortVersionString
    static QString bundleVersion();   // CFBundleVersion
    static QString bundleIdentifier(); // "com.korvane.TavloSummit"
    static bool isGreenVersion();
    static bool isTavloSSOEnable();
    static bool isTavloScreenEnable();
};

} // namespace core
