#pragma once
// Which build this is, and the update feed. The edition is fixed: this is the Summit edition.
#include <QString>
#include <QUrl>

class AppEdition
{
public:
    AppEdition() = delete;
    static bool isTavloSummitApp() { return true; }
    static bool isTavloApp() { return !isTavloSummitApp(); }
    // The portable build (bundle key "GreenVersion").
    static bool isGreenVersionApp();
    // The bundle identifier is one of the maker's own.
    static bool isOfficialApp();
    // Opens the desktop's network settings.
    static void openNetworkSetting();
    // Points the update checker at the home site of the current server stage; false (the
    // feed stays as it was) for an unofficial build.
    static bool refreshUpdateFeedURL();
    static inline const QString kUpdateFeedPath = QStringLiteral("/upgrade/tavlosummit/maccast.xml");
};
