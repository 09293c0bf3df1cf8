#include "WebWindows/KwWebWindowPage.h"
#include "WebWindows/KwDivertWebWindowController.h"
#include "WebWindows/KwWebWindowController.h"
#include <QPointer>
#include <QTimer>
#include <QWebEngineProfile>
#include <QWebEngineUrlRequestJob>
#include <QWebEngineUrlScheme>
#include <QWebEngineUrlSchemeHandler>
#include <QWidget>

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

// Where a page opens a new window: the engine would adopt the new window's contents into the
// window's page, dropping its history (Back would no longer return to the opening page). This
// page catches the new window's first navigation instead and loads it in the window's page,
// which decides on it like on any other navigation and keeps its history.
class NewWindowCatcher : public QWebEnginePage
{
public:
    NewWindowCatcher(QWebEnginePage *target)
        : QWebEnginePage(target->profile(), target), m_target(target)
    {
        // A window opened without an address, or never navigated, goes after a while.
        QTimer::singleShot(std::chrono::seconds(30), this, [this] { deleteLater(); });
    }

protected:
    bool acceptNavigationRequest(const QUrl &url, NavigationType, bool isMainFrame) override
    {
        if (!isMainFrame || m_done)
            return false;
        m_done = true;
        if (m_target && url.isValid() && url != QUrl(QStringLiteral("about:blank")))
            QMetaObject::invokeMethod(m_target.data(), [target = m_target, url] {
                if (target)
                    target->load(url);
            }, Qt::QueuedConnection);
        deleteLater();
        return false;
    }

private:
    QPointer<QWebEnginePage> m_target;
    bool m_done = false;
};

} // namespace

// Counts a call to the controller; the last one to return lets a handed-over view go, on the
// main queue, after the web engine's own frames above this call have returned.
class KwWebWindowPage::Answering
{
public:
    explicit Answering(KwWebWindowPage *page) : m_page(page) { ++page->m_answering; }
    ~Answering()
    {
        if (--m_page->m_answering != 0)
            return;
        if (m_page->m_viewToDelete)
            m_page->m_viewToDelete->deleteLater();
        emit m_page->answeringFinished();
    }
    Answering(const Answering &) = delete;
    Answering &operator=(const Answering &) = delete;

private:
    KwWebWindowPage *m_page;
};

KwWebWindowPage::KwWebWindowPage(KwWebWindowController *controller, QObject *parent)
    : webview::WebPage(parent), m_controller(controller)
{
    installSchemeHandlers(profile());
}

KwWebWindowPage::~KwWebWindowPage() = default;

void KwWebWindowPage::deleteViewWhenIdle(QWidget *view)
{
    if (!view)
        return;
    if (m_answering == 0) {
        delete view;
        return;
    }
    m_viewToDelete = view;
}

bool KwWebWindowPage::acceptNavigationRequest(const QUrl &url, NavigationType type, bool isMainFrame)
{
    if (!m_controller)
        return true;
    Answering answering(this);
    return m_controller->decidePolicyForNavigation(url, type, isMainFrame);
}

QWebEnginePage *KwWebWindowPage::createWindow(WebWindowType)
{
    QWebEnginePage *page = m_controller ? m_controller->createWebView() : nullptr;
    // The window's own page: the new window's address loads in it, in place.
    if (page == this)
        return new NewWindowCatcher(this);
    return page;
}

void KwWebWindowPage::javaScriptAlert(const QUrl &, const QString &msg)
{
    if (!m_controller)
        return;
    Answering answering(this);
    m_controller->runJavaScriptAlertPanel(msg);
}

bool KwWebWindowPage::javaScriptConfirm(const QUrl &, const QString &msg)
{
    if (!m_controller)
        return false;
    Answering answering(this);
    return m_controller->runJavaScriptConfirmPanel(msg);
}

QStringList KwWebWindowPage::chooseFiles(FileSelectionMode mode, const QStringList &, const QStringList &)
{
    if (!m_controller)
        return {};
    Answering answering(this);
    return m_controller->runOpenPanelForFileButton(mode == FileSelectOpenMultiple);
}
