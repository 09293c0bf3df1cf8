/*
 * Runs the join-code dialog as a loop of modal alerts around the kit's validator, and keeps the
 * completion behind a mutex so that one thread can set it while another calls it.
 */
#include "DeviceList/PasscodeAlertController.h"
#include "ui/Alert.h"
#include <QCoreApplication>

namespace {
QString common(const char *text)
{
    return QCoreApplication::translate("KwCommon", text);
}
// The default -1 means no count; with n of 0 or more, Qt puts the number in place of %n and picks
// the plural form.
QString local(const char *text, int n = -1)
{
    return QCoreApplication::translate("PasscodeAlertController", text, nullptr, n);
}
} // namespace

void PasscodeAlertController::validatePasscode(PasscodeValidator *validator)
{
    if (!validator)
        return;
    for (;;) {
        ui::Alert ask;
        ask.messageText = local("Enter Joinmark");
        ask.addButton(common("OK"));
        ask.addButton(common("Cancel"));
        ask.accessoryTextField = ui::AlertTextField{};
        const ui::AlertResult answer = ui::runModal(ask);
        // OK must stay the first button added: any other response ends the prompt.
        if (answer.response != ui::AlertFirstButtonReturn)
            return;
        if (validator->checkPasscode(answer.accessoryText))
            return;
        // Read only after a refusal: 30 seconds left gives the "Try again in 30" text, 0 the plain
        // one.
        ui::Alert wrong;
        // Locked out after too many wrong codes: the receiver did not check this one at all.
        if (const int seconds = validator->lockedSeconds(); seconds > 0)
            wrong.messageText = local("Too many wrong join codes. Try again in %n second(s).", seconds);
        else
            wrong.messageText = local("Wrong Joinmark");
        wrong.addButton(common("OK"));
        wrong.addButton(common("Cancel"));
        if (ui::runModal(wrong).response != ui::AlertFirstButtonReturn)
            return;
    }
}

void PasscodeAlertController::validateEnd()
{
    // Calls a copy with the mutex released, so the completion may itself call setCompletion()
    // without deadlock.
    const std::function<void(bool)> done = completion();
    if (done)
        done(true);
}

std::function<void(bool)> PasscodeAlertController::completion() const
{
    std::lock_guard lock(m_mutex);
    return m_completion;
}

void PasscodeAlertController::setCompletion(std::function<void(bool)> completion)
{
    std::lock_guard lock(m_mutex);
    m_completion = std::move(completion);
}
