#pragma once
// The join-code prompt handed to the kit whenever a wireless display or a media playback
// starts. The kit calls it on a thread of its own; the alerts run on the GUI thread while
// that thread waits for the answer.
#include "Beamwright/KwPasscode.h"
#include <functional>
#include <mutex>

class PasscodeAlertController : public PasscodeProtocol
{
public:
    PasscodeAlertController() = default;
    // Asks for the code until the validator accepts it or the user cancels. "Wrong Joinmark"
    // follows a code that is refused; its "OK" asks again.
    void validatePasscode(PasscodeValidator *validator) override;
    // The code was accepted: calls the completion with true when one is set.
    void validateEnd() override;

    std::function<void(bool)> completion() const;
    void setCompletion(std::function<void(bool)> completion);

private:
    mutable std::mutex m_mutex;
    std::function<void(bool)> m_completion;
};
