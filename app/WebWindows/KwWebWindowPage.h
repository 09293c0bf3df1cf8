#pragma once
// The web window's page: the web view's page with the script bridge, whose navigation, new
// window, alert, confirm and file-chooser requests are answered by its window controller.
// Without a controller (it went away) navigations go ahead and dialogs answer nothing.
#include "webview/WebPage.h"
#include <QPointer>

class KwWebWindowController;

class KwWebWindowPage : public webview::WebPage
{
    Q_OBJECT
public:
    KwWebWindowPage(KwWebWindowController *controller, QObject *parent = nullptr);
    ~KwWebWindowPage() override;

protected:
    bool acceptNavigationRequest(const QUrl &url, NavigationType type, bool isMainFrame) override;
    QWebEnginePage *createWindow(WebWindowType type) override;
    void javaScriptAlert(const QUrl &securityOrigin, const QString &msg) override;
    bool javaScriptConfirm(const QUrl &securityOrigin, const QString &msg) override;
    QStringList chooseFiles(FileSelectionMode mode, const QStringList &oldFiles,
                            const QStringList &acceptedMimeTypes) override;

private:
    QPointer<KwWebWindowController> m_controller;
};
