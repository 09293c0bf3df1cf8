/*
 * Owns a top-level window whose central widget holds the current sub-view, and does its swaps and
 * indicator changes in steps posted to the main queue. Each posted step holds the controller
 * weakly and ends at once when it is gone. A request by identifier is looked up through the
 * virtual table accessor, and the result, null included, goes to the swap. The indicator calls
 * share one HUD.
 */
#include "Shell/KwWindowController.h"
#include "core/Dispatch.h"
#include <QVBoxLayout>

KwWindowController::KwWindowController(QObject *parent) : QObject(parent)
{
    m_window = new QMainWindow;
    m_window->setObjectName(QStringLiteral("mainWindow"));
    // Closing the window only hides it, so it can be shown again; the destructor deletes it.
    m_window->setAttribute(Qt::WA_DeleteOnClose, false);
    auto *target = new QWidget(m_window);
    target->setObjectName(QStringLiteral("windowTargetView"));
    auto *layout = new QVBoxLayout(target);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    m_window->setCentralWidget(target);
    m_windowTargetView = target;
}

KwWindowController::~KwWindowController()
{
    m_hud.dismiss();
    // Sub-views that are still children of the content area, hidden ones included, are deleted
    // with the window.
    delete m_window.data();
}

QHash<QString, QPointer<KwTavloWindowedSubViewController>> &KwWindowController::viewControllersDictionary()
{
    return m_viewControllersDictionary;
}

void KwWindowController::changeViewController(KwTavloWindowedSubViewController *controller)
{
    QPointer<KwWindowController> self(this);
    QPointer<KwTavloWindowedSubViewController> next(controller);
    // Remembered apart from the weak pointer, which reads as null both for a null request and for
    // a controller deleted meanwhile.
    const bool wantsNull = controller == nullptr;
    core::MainQueue::async([self, next, wantsNull] {
        if (!self)
            return;
        // A controller that went away before its turn leaves the area empty, as a nil one.
        self->swapNow(wantsNull ? nullptr : next.data());
    });
}

void KwWindowController::swapNow(KwTavloWindowedSubViewController *controller)
{
    emit viewControllerWillChange();
    KwTavloWindowedSubViewController *old = m_currentViewController;
    auto *layout = m_windowTargetView ? qobject_cast<QVBoxLayout *>(m_windowTargetView->layout()) : nullptr;
    // A swap to the sub-view already shown skips the appear and disappear calls but still emits
    // both signals. A replaced one is only hidden and keeps its parent, so it can come back later.
    if (old && old != controller) {
        old->viewWillDisappear();
        if (layout)
            layout->removeWidget(old);
        old->hide();
    }
    m_currentViewController = controller;
    if (controller) {
        if (controller != old)
            controller->viewWillAppear();
        if (m_windowTargetView) {
            controller->setParent(m_windowTargetView);
            controller->setGeometry(m_windowTargetView->rect());
            if (layout && layout->indexOf(controller) < 0)
                layout->addWidget(controller);
        } else {
            controller->setGeometry(QRect());
        }
        // Taking a new parent hides a widget, so it has to be shown again here.
        controller->show();
        if (controller != old)
            controller->viewDidAppear();
    }
    emit viewControllerDidChange(controller);
}

void KwWindowController::showViewController(const QString &identifier, QObject *sender)
{
    changeViewController(viewControllerForIdentifier(identifier));
}

KwTavloWindowedSubViewController *KwWindowController::viewControllerForIdentifier(const QString &identifier) const
{
    if (identifier.isNull())
        return nullptr;
    auto *self = const_cast<KwWindowController *>(this);
    // An unknown identifier yields a null pointer, and showViewController() then empties the
    // content area.
    return self->viewControllersDictionary().value(identifier).data();
}

int KwWindowController::indicatorWidthForText(const QString &text) const
{
    if (!m_window)
        return 0;
    const double factor = text.size() < 25 ? 0.33 : 0.67;
    // In a window 1000 wide, a text of 24 characters gets 330 and one of 25 gets 670.
    return int(m_window->frameGeometry().width() * factor);
}

void KwWindowController::windowWillShowInidcatorText(const QString &text, bool autoDismiss, QObject *sender)
{
    QPointer<KwWindowController> self(this);
    core::MainQueue::async([self, text, autoDismiss] {
        if (!self)
            return;
        if (self->m_hud.isShowing())
            self->m_hud.dismiss();
        const QString shown = text.isNull() ? tr("Waiting for service") : text;
        // The width is taken from the text as passed: a null one has size 0 and so gets the narrow
        // factor.
        self->m_hud.setSize(QSize(self->indicatorWidthForText(text), kIndicatorHeight));
        self->m_hud.show(shown, self->m_window, ui::HUD::Mode::Text);
        if (autoDismiss)
            self->m_hud.dismissAfter(std::chrono::seconds(3));
    });
}

void KwWindowController::windowWillDismissIndicator(QObject *sender)
{
    QPointer<KwWindowController> self(this);
    core::MainQueue::async([self] {
        if (self)
            self->m_hud.dismiss();
    });
}
