#pragma once
// The portal's web windows: made for an address, shown with a flip from a sub-view after the
// receiver is told (key 101), and flipped back from when dismissed. Web windows come with
// their own part of the application; until then no window is made and nothing opens.
#include <QUrl>
#include <functional>

class QObject;
class KwTavloWindowedSubViewController;

class PortalWebWindows
{
public:
    PortalWebWindows() = delete;
    // The window controller for the address; null while web windows do not exist.
    static QObject *newWebviewWindowController(const QUrl &url, bool isAddressFieldHidden,
                                               std::function<void()> dismissBlock);
    // Sends key 101 to the receiver and flips from the sub-view's window to the web window.
    static void animateFromViewController(KwTavloWindowedSubViewController *from, QObject *windowController);
    static void openURL(const QUrl &url, KwTavloWindowedSubViewController *from, bool isAddressFieldHidden);
};
