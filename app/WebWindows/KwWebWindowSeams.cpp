/*
 * Holds the process-wide player factory and host-control hooks in guarded variables and forwards
 * each request to whichever function is set at that moment. The forwarding methods first copy the
 * function out of its guard, then test and call the copy, so an empty one is skipped. The hooks
 * start out filled, while the factory starts out empty.
 */
#include "WebWindows/KwWebWindowSeams.h"
#include "WebWindows/WebWindowsLog.h"
#include "HostControl/KwHostControlController.h"
#include "WebWindows/KwWebWindowController.h"
#include "core/Guarded.h"

Q_LOGGING_CATEGORY(lcWebWindows, "tavlo.app.webwindows")

namespace {

core::Guarded<KwWebWindowPlayer::Factory> g_playerFactory;

// By default web windows listen to the process's host-control controller.
core::Guarded<KwWebWindowHostControl::Hook> g_addHook(
    [](KwWebWindowController *window) { KwHostControlController::sharedInstance().addListener(window); });
core::Guarded<KwWebWindowHostControl::Hook> g_removeHook(
    [](KwWebWindowController *window) { KwHostControlController::sharedInstance().removeListener(window); });

} // namespace

void KwWebWindowPlayer::setFactory(Factory factory)
{
    g_playerFactory.set(std::move(factory));
}

std::unique_ptr<KwWebWindowPlayer> KwWebWindowPlayer::make(const QString &nibName, QObject *delegateObject,
                                                           KwTavloWindowedCustomViewControllerDelegate *delegate)
{
    const Factory factory = g_playerFactory.get();
    if (!factory) {
        qCWarning(lcWebWindows) << "no media player is available to web windows";
        return nullptr;
    }
    return factory(nibName, delegateObject, delegate);
}

void KwWebWindowHostControl::setHooks(Hook add, Hook remove)
{
    // The hooks are replaced one after the other, not as one step. Windows that joined through the
    // old add hook are not moved over; they leave through the new remove hook.
    g_addHook.set(std::move(add));
    g_removeHook.set(std::move(remove));
}

void KwWebWindowHostControl::addListener(KwWebWindowController *window)
{
    const Hook hook = g_addHook.get();
    if (hook)
        hook(window);
}

void KwWebWindowHostControl::removeListener(KwWebWindowController *window)
{
    const Hook hook = g_removeHook.get();
    if (hook)
        hook(window);
}
