#pragma once
// Watches the X screen's RandR configuration (screen size, outputs, CRTCs, monitors) and posts
// kScreenParametersDidChangeNotification on the default notification centre once per burst of
// changes, from its own thread.
#include <QString>
#include <memory>

inline const QString kScreenParametersDidChangeNotification =
    QStringLiteral("ApplicationDidChangeScreenParametersNotification");

class ScreenParametersWatcher
{
public:
    static ScreenParametersWatcher &sharedInstance();
    ~ScreenParametersWatcher();

    // Starts watching (once; later calls do nothing). False without an X server or RandR.
    bool start();
    void stop();
    bool isRunning() const;

private:
    ScreenParametersWatcher();
    struct Impl;
    std::unique_ptr<Impl> d;
};
