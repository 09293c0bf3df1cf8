#pragma once
// Clean-up on a fatal signal. SIGABRT, SIGILL, SIGSEGV, SIGFPE and SIGBUS get one handler that
// first puts every one of them back to the default action (a fault inside the clean-up then
// ends the process at once), runs the prepared clean-up steps once, and raises the signal
// again so that the crash still ends as a crash (core file, exit status). SIGPIPE is ignored:
// a receiver that goes away must not end the program.
//
// The steps are plain functions prepared beforehand; they must only do what is safe inside a
// signal handler (write on descriptors and connections that are already open).
namespace fatalsignal {

using CleanupStep = void (*)();

// Installs the handler (again: harmless) and ignores SIGPIPE.
void install();
// Adds a step (at most 8; more are ignored). Steps run in the order they were added.
void addCleanupStep(CleanupStep step);
void removeAllCleanupSteps();
// The signals that get the handler, in installation order.
const int *fatalSignals(int *count);

// A command made ready beforehand for the clean-up: runProgram() starts it (fork and exec
// only, no allocation) when `onlyIfExists` names a file that exists (or is null), and waits at
// most `waitMs` for it to end. prepareProgram() copies everything the start needs; call it
// outside the handler (again to replace it). True when the command was started and ended in
// time. There are kPreparedProgramSlots commands, each in a slot of its own; the forms
// without a slot use slot 0.
constexpr int kPreparedProgramSlots = 4;
void prepareProgram(int slot, const char *program, const char *const *args, int argCount, const char *onlyIfExists);
void clearPreparedProgram(int slot);
bool runProgram(int slot, int waitMs);
void prepareProgram(const char *program, const char *const *args, int argCount, const char *onlyIfExists);
void clearPreparedProgram();
bool runProgram(int waitMs);

} // namespace fatalsignal
