/*
 * Makes web windows, tells the receiver about them and flips to them from a sub-view or a plain
 * window. Both opening methods need the dismiss block before the window exists, so the block
 * captures a shared pointer that is still empty and is filled in once the controller has been
 * made. The block reaches both windows through guarded pointers, so either may be destroyed before
 * it runs.
 */
#include "WebWindows/PortalWebWindows.h"
#include "Beamwright/KwDeviceController.h"
#include "Shell/KwTavloWindowedSubViewController.h"
#include "WebWindows/KwDivertWebWindowController.h"
#include "ui/WindowFlip.h"
#include <QMainWindow>
#include <memory>
#include <QPointer>
#include <QWidget>

namespace {

// The window of a window controller, or the window itself.
QWidget *windowOf(QObject *windowController)
{
    // A null controller gives null through both casts, so callers need to test only the result.
    if (auto *controller = qobject_cast<KwWindowController *>(windowController))
        return controller->window();
    return qobject_cast<QWidget *>(windowController);
}

// The receiver is told that a web window comes up (key 101).
void tellReceiverOfWebWindow()
{
    // Without a transmitter nothing is sent and the flip goes on.
    if (const KwDataTransmitterPtr t = KwDeviceController::sharedDeviceController().transmitter())
        t->keySender()->sendKey(kKwKeyWebWindow);
}

} // namespace

QObject *PortalWebWindows::newWebviewWindowController(const QUrl &url, bool isAddressFieldHidden,
                                                      std::function<void()> dismissBlock)
{
    return KwDivertWebWindowController::newWebviewWindowController(url, isAddressFieldHidden, std::move(dismissBlock));
}

void PortalWebWindows::animateFromViewController(KwTavloWindowedSubViewController *from, QObject *windowController)
{
    QWidget *to = windowOf(windowController);
    if (!from || !to)
        return;
    tellReceiverOfWebWindow();
    QWidget *origin = from->delegate() ? from->delegate()->currentWindow() : from->window();
    from->flipFromWindow(origin, to);
}

QObject *PortalWebWindows::openURL(const QUrl &url, KwTavloWindowedSubViewController *from, bool isAddressFieldHidden)
{
    QPointer<KwTavloWindowedSubViewController> origin(from);
    auto web = std::make_shared<QPointer<QWidget>>();
    QObject *window = newWebviewWindowController(url, isAddressFieldHidden, [origin, web] {
        if (origin && *web)
            origin->flipBack(*web);
    });
    *web = windowOf(window);
    // With a null sub-view the window is made but neither announced nor flipped to here; its
    // controller is still returned.
    animateFromViewController(from, window);
    return window;
}

void PortalWebWindows::openURLFromWindow(const QUrl &url, QWidget *from, bool isAddressFieldHidden)
{
    QPointer<QWidget> origin(from);
    auto web = std::make_shared<QPointer<QWidget>>();
    QObject *controller = newWebviewWindowController(url, isAddressFieldHidden, [origin, web] {
        // Once the web window is gone there is nothing to flip from, so the origin is simply shown
        // again.
        if (origin && *web)
            ui::flipWindow(*web, origin);
        else if (origin)
            origin->show();
    });
    QWidget *to = windowOf(controller);
    *web = to;
    if (!to)
        return;
    tellReceiverOfWebWindow();
    if (!origin || !ui::flipWindow(origin, to))
        to->show();
}
