#include "Shell/KwAppWindows.h"
#include "core/Dispatch.h"
#include "ui/Alert.h"

#include <QCoreApplication>
#include <QWidget>
#include <QPointer>

namespace KwAppWindows {

namespace {
QPointer<QWidget> &theMainWindow()
{
    static QPointer<QWidget> window;
    return window;
}
} // namespace

QWidget *mainWindow() { return theMainWindow(); }

void setMainWindow(QWidget *window) { theMainWindow() = window; }

void showWifiDisplayDisconnectModalAlert()
{
    auto run = [] {
        ui::Alert alert;
        alert.addButton(QCoreApplication::translate("KwAppDelegate", "OK"));
        alert.messageText = QStringLiteral("%1(WifiDisplay)")
                                .arg(QCoreApplication::translate("KwAppDelegate", "Disconnected by device"));
        alert.style = ui::AlertStyle::Warning;
        ui::runModal(alert);
    };
    if (core::MainQueue::isCurrent())
        run();
    else
        core::MainQueue::async(run);
}

} // namespace KwAppWindows
