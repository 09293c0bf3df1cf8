#pragma once
// The web window's page: the web view's page with the script bridge, whose navigation, new
// window, alert, confirm and file-chooser requests are answered by its window controller.
// Without a controller (it went away) navigations go ahead and dialogs answer nothing.
//
// Some of those answers wait in a local event loop (the HEAD request of a media link, a
// confirm alert, the open panel), during which the window may be left and its controller
// deleted. The page and its view must outlive such a call: a controller that is left waits for
// answeringFinished() before it goes, and one deleted meanwhile hands its view over with
// deleteViewWhenIdle(); the view goes once the last call has returned.
#include "webview/WebPage.h"
#include <QPointer>

class KwWebWindowController;
class QWidget;

class KwWebWindowPage : public webview::WebPage
{
    Q_OBJECT
public:
    KwWebWindowPage(KwWebWindowController *controller, QObject *parent = nullptr);
    ~KwWebWindowPage() override;

    // Whether the page is inside a call to its controller.
    bool isAnswering() const { return m_answering > 0; }
    // Deletes `view` (the page's own view, taken out of its window) once no call to the
    // controller is under way; at once when none is.
    void deleteViewWhenIdle(QWidget *view);

signals:
    // The last call to the controller under way has returned.
    void answeringFinished();

protected:
    bool acceptNavigationRequest(const QUrl &url, NavigationType type, bool isMainFrame) override;
    QWebEnginePage *createWindow(WebWindowType type) override;
    void javaScriptAlert(const QUrl &securityOrigin, const QString &msg) override;
    bool javaScriptConfirm(const QUrl &securityOrigin, const QString &msg) override;
    QStringList chooseFiles(FileSelectionMode mode, const QStringList &oldFiles,
                            const QStringList &acceptedMimeTypes) override;

private:
    class Answering;
    QPointer<KwWebWindowController> m_controller;
    int m_answering = 0;
    QPointer<QWidget> m_viewToDelete;
};
