#include "WebWindows/KwWebWindowPage.h"
#include "WebWindows/KwDivertWebWindowController.h"
#include "WebWindows/KwWebWindowController.h"
#include <QWebEngineProfile>
#include <QWebEngineUrlRequestJob>
#include <QWebEngineUrlScheme>
#include <QWebEngineUrlSchemeHandler>

namespace {

// The web engine hands navigations to schemes it does not know to the desktop, without asking
// the page; the application's own schemes (playlist callbacks, tavlo links) are registered so
// that their navigations come to acceptNavigationRequest like any other. Registration has to
// happen before the application object exists, hence at library load.
const bool g_schemesRegistered = [] {
    QWebEngineUrlScheme callback(KwDivertWebWindowController::kPlaylistCallbackScheme.toLatin1());
    callback.setSyntax(QWebEngineUrlScheme::Syntax::Path);
    QWebEngineUrlScheme::registerScheme(callback);
    QWebEngineUrlScheme tavlo(KwWebWindowController::kTavloScheme.toLatin1());
    tavlo.setSyntax(QWebEngineUrlScheme::Syntax::Host);
    QWebEngineUrlScheme::registerScheme(tavlo);
    return true;
}();

// A load of those schemes that no web window diverted (another page, a sub-frame) fails.
class RefusingSchemeHandler : public QWebEngineUrlSchemeHandler
{
public:
    using QWebEngineUrlSchemeHandler::QWebEngineUrlSchemeHandler;
    void requestStarted(QWebEngineUrlRequestJob *job) override { job->fail(QWebEngineUrlRequestJob::RequestDenied); }
};

void installSchemeHandlers(QWebEngineProfile *profile)
{
    if (!g_schemesRegistered || !profile)
        return;
    for (const QString &scheme : {KwDivertWebWindowController::kPlaylistCallbackScheme, KwWebWindowController::kTavloScheme}) {
        const QByteArray name = scheme.toLatin1();
        if (!profile->urlSchemeHandler(name))
            profile->installUrlSchemeHandler(name, new RefusingSchemeHandler(profile));
    }
}

} // namespace

KwWebWindowPage::KwWebWindowPage(KwWebWindowController *controller, QObject *parent)
    : webview::WebPage(parent), m_controller(controller)
{
    installSchemeHandlers(profile());
}

KwWebWindowPage::~KwWebWindowPage() = default;

bool KwWebWindowPage::acceptNavigationRequest(const QUrl &url, NavigationType type, bool isMainFrame)
{
    if (!m_controller)
        return true;
    return m_controller->decidePolicyForNavigation(url, type, isMainFrame);
}

QWebEnginePage *KwWebWindowPage::createWindow(WebWindowType)
{
    return m_controller ? m_controller->createWebView() : nullptr;
}

void KwWebWindowPage::javaScriptAlert(const QUrl &, const QString &msg)
{
    if (m_controller)
        m_controller->runJavaScriptAlertPanel(msg);
}

bool KwWebWindowPage::javaScriptConfirm(const QUrl &, const QString &msg)
{
    return m_controller ? m_controller->runJavaScriptConfirmPanel(msg) : false;
}

QStringList KwWebWindowPage::chooseFiles(FileSelectionMode mode, const QStringList &, const QStringList &)
{
    if (!m_controller)
        return {};
    return m_controller->runOpenPanelForFileButton(mode == FileSelectOpenMultiple);
}
