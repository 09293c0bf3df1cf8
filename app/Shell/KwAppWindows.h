#pragma once
// What the feature folders may ask of the application's windows without including the
// application delegate: the main window (sheets and alerts open over it) and the alert that
// the wireless display was disconnected by the receiver. The delegate names its main window
// when it makes it; until then (and in tests that make no delegate) mainWindow() is null.
// GUI thread only, but for showWifiDisplayDisconnectModalAlert, which may be called anywhere.
class QWidget;

namespace KwAppWindows {

QWidget *mainWindow();
void setMainWindow(QWidget *window); // the application delegate's

// "Disconnected by device(WifiDisplay)", modal; from another thread it is shown on the main queue.
void showWifiDisplayDisconnectModalAlert();

} // namespace KwAppWindows
