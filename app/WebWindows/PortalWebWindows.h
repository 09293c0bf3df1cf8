#pragma once
// The portal's web windows: made for an address, shown with a flip from a sub-view after the
// receiver is told (key 101), and flipped back from when dismissed. The window is the
// diverting web window, which goes away by itself once left.
#include <QUrl>
#include <functional>

class QObject;
class QWidget;
class KwTavloWindowedSubViewController;

class PortalWebWindows
{
public:
    PortalWebWindows() = delete;
    // The diverting web window controller for the address, its window loaded.
    static QObject *newWebviewWindowController(const QUrl &url, bool isAddressFieldHidden,
                                               std::function<void()> dismissBlock);
    // Sends key 101 to the receiver and flips from the sub-view's window to the web window
    // (a window controller's window, or a window itself).
    static void animateFromViewController(KwTavloWindowedSubViewController *from, QObject *windowController);
    // A web window for the address in the place of the sub-view's window; when dismissed it
    // flips back from itself (the window it replaced shows again). The window controller, or
    // null when no web window could be made.
    static QObject *openURL(const QUrl &url, KwTavloWindowedSubViewController *from, bool isAddressFieldHidden);
    // The same from a window of its own (the note window): the receiver is told, the web
    // window takes that window's place and gives it back when dismissed.
    static void openURLFromWindow(const QUrl &url, QWidget *from, bool isAddressFieldHidden);
};
