#include "ZyNote/ZyNotePortalWiring.h"
#include "ZyNote/ZyNoteViewController.h"
#include "core/Dispatch.h"
#include <QPointer>

namespace zynoteportal {

std::optional<PortalNoteWindow> makeNoteWindow()
{
    auto *window = new ZyNoteWindowController;
    QPointer<ZyNoteWindowController> weakWindow(window);
    QPointer<ZyNoteViewController> weakNote(window->note());

    PortalNoteWindow made;
    made.window = window;
    made.note = window->note();
    made.setCanvasImage = [weakNote](const QImage &image) {
        if (weakNote)
            weakNote->setCanvasImage(image);
    };
    made.ugcTokenUpdate = [weakNote](const core::Notification &) {
        if (weakNote)
            weakNote->ugcTokenUpdate();
    };
    made.applyHandlers = [weakNote, weakWindow](const PortalNoteWindowHandlers &h) {
        ZyNoteViewController *note = weakNote.data();
        if (!note)
            return;
        // No upload address from the portal (its meeting site gave none): the note keeps its own.
        if (!h.zymeetingHost.isNull())
            note->zymeetingHost = h.zymeetingHost;
        note->shouldEnableSnap = h.shouldEnableSnap;
        if (h.getImageHandler)
            note->getImageHandler = h.getImageHandler;
        if (h.getUgcTokenHandler)
            note->getUgcTokenHandler = h.getUgcTokenHandler;
        if (h.ugcTokenLoginHandler)
            note->ugcTokenLoginHandler = h.ugcTokenLoginHandler;
        const auto beginning = h.exportBeginningHandler;
        note->exportBeginningHandler = [beginning](const core::HttpRequest &) {
            if (beginning)
                beginning();
        };
        const auto done = h.exportDoneHandler;
        // Uploaded only when the service answered with a 2xx status; a refused connection, a
        // time-out or any other status is a failed upload.
        note->exportDoneHandler = [done](const std::optional<QByteArray> &,
                                         const std::optional<core::HttpResponse> &response,
                                         const core::OptionalError &error) {
            if (done)
                done(ZyNoteViewController::uploadSucceeded(response, error));
        };
        // Back: the portal flips back, then the window goes.
        const auto back = h.backButtonClosure;
        note->backButtonClosure = [back, weakWindow] {
            if (back)
                back();
            core::MainQueue::async([weakWindow] {
                if (weakWindow)
                    weakWindow->deleteLater();
            });
        };
        const auto dealloc = h.deallocHandler;
        note->deallocHandler = [dealloc](ZyNoteViewController *controller) {
            if (dealloc)
                dealloc(controller);
        };
        // The portal may already have flipped to the window, which then came on screen with
        // the initial values (snap held, no fetch).
        note->injectedValuesDidChange();
    };
    return made;
}

void installNoteWindowFactory()
{
    PortalServiceItems::setNoteWindowFactory(&makeNoteWindow);
}

} // namespace zynoteportal
