#pragma once
// The join-code prompt. The kit calls validatePasscode() on a thread of its own (never the
// network thread, never the GUI thread); the prompt hands each typed code to the validator's
// checkPasscode(), which answers synchronously (it waits for the receiver, with a time-out).
// When validatePasscode() returns without an accepted code the attempt ends as cancelled.
// validateEnd() reports that the code was accepted.
#include <QString>

class PasscodeValidator
{
public:
    virtual ~PasscodeValidator() = default;
    virtual bool checkPasscode(const QString &passcode) = 0;
    // After a refused check: the seconds the receiver still refuses every code after too many
    // wrong ones (the code was then not checked at all); 0 when the code was simply wrong.
    virtual int lockedSeconds() const { return 0; }
};

class PasscodeProtocol
{
public:
    virtual ~PasscodeProtocol() = default;
    virtual void validatePasscode(PasscodeValidator *validator) = 0;
    virtual void validateEnd() {}
};
