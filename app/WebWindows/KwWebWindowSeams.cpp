#include "WebWindows/KwWebWindowSeams.h"
#include "WebWindows/WebWindowsLog.h"
#include "HostControl/KwHostControlController.h"
#include "WebWindows/KwWebWindowController.h"
#include <QMutex>

Q_LOGGING_CATEGORY(lcWebWindows, "tavlo.webwindows")

namespace {

QMutex &seamMutex()
{
    static QMutex mutex;
    return mutex;
}

KwWebWindowPlayer::Factory &playerFactory()
{
    static KwWebWindowPlayer::Factory factory;
    return factory;
}

// By default web windows listen to the process's host-control controller.
KwWebWindowHostControl::Hook &addHook()
{
    static KwWebWindowHostControl::Hook hook = [](KwWebWindowController *window) {
        KwHostControlController::sharedInstance().addListener(window);
    };
    return hook;
}

KwWebWindowHostControl::Hook &removeHook()
{
    static KwWebWindowHostControl::Hook hook = [](KwWebWindowController *window) {
        KwHostControlController::sharedInstance().removeListener(window);
    };
    return hook;
}

} // namespace

void KwWebWindowPlayer::setFactory(Factory factory)
{
    QMutexLocker lock(&seamMutex());
    playerFactory() = std::move(factory);
}

std::unique_ptr<KwWebWindowPlayer> KwWebWindowPlayer::make(const QString &nibName, QObject *delegateObject,
                                                           KwTavloWindowedCustomViewControllerDelegate *delegate)
{
    Factory factory;
    {
        QMutexLocker lock(&seamMutex());
        factory = playerFactory();
    }
    if (!factory) {
        qCWarning(lcWebWindows) << "no media player is available to web windows";
        return nullptr;
    }
    return factory(nibName, delegateObject, delegate);
}

void KwWebWindowHostControl::setHooks(Hook add, Hook remove)
{
    QMutexLocker lock(&seamMutex());
    addHook() = std::move(add);
    removeHook() = std::move(remove);
}

void KwWebWindowHostControl::addListener(KwWebWindowController *window)
{
    Hook hook;
    {
        QMutexLocker lock(&seamMutex());
        hook = addHook();
    }
    if (hook)
        hook(window);
}

void KwWebWindowHostControl::removeListener(KwWebWindowController *window)
{
    Hook hook;
    {
        QMutexLocker lock(&seamMutex());
        hook = removeHook();
    }
    if (hook)
        hook(window);
}
