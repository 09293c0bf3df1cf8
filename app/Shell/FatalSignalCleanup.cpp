/*
 * Keeps clean-up functions and ready-made commands in static storage, so that a crashing process
 * can use them without allocating. Beforehand, addCleanupStep() fills the step table,
 * prepareProgram() copies commands into slots and install() sets the handler. On a fatal signal
 * the handler walks the table, and a step may call runProgram() to start the command of its slot
 * in a new process. Data is written before the counter or flag that announces it.
 */
#include "Shell/FatalSignalCleanup.h"
#include <atomic>
#include <csignal>
#include <cstring>
#include <ctime>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace fatalsignal {
namespace {

constexpr int kSignals[] = {SIGABRT, SIGILL, SIGSEGV, SIGFPE, SIGBUS};
constexpr int kMaxSteps = 8;
std::atomic<CleanupStep> g_steps[kMaxSteps];
std::atomic<int> g_stepCount {0};
// Set by the first signal and never cleared, so a handler entered again does not start the steps
// anew.
volatile std::sig_atomic_t g_handling = 0;

void restoreDefaults()
{
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = SIG_DFL;
    sigemptyset(&sa.sa_mask);
    for (int s : kSignals)
        sigaction(s, &sa, nullptr);
}

void signalHandler(int sig)
{
    restoreDefaults();
    if (!g_handling) {
        g_handling = 1;
        const int n = g_stepCount.load();
        for (int i = 0; i < n && i < kMaxSteps; ++i) {
            if (CleanupStep step = g_steps[i].load())
                step();
        }
    }
    // The default action now: the process ends as the signal says (also when the signal was
    // blocked while this handler ran, it is delivered once the handler returns).
    raise(sig);
}

// The prepared command, in fixed storage: the handler reads it without allocating.
constexpr int kMaxArgs = 8;
constexpr size_t kMaxText = 4096;
// argv points into program and args of the same object, so a filled one must not be copied or
// moved. Its two extra places hold the program name and the closing null.
struct PreparedProgram
{
    char program[kMaxText];
    char args[kMaxArgs][kMaxText];
    char *argv[kMaxArgs + 2];
    char onlyIfExists[kMaxText];
};
PreparedProgram g_programs[kPreparedProgramSlots];
std::atomic<bool> g_programReady[kPreparedProgramSlots];

bool validSlot(int slot)
{
    return slot >= 0 && slot < kPreparedProgramSlots;
}

// A null text becomes an empty one, which runProgram() reads as "no condition" for onlyIfExists.
// Text of 4096 bytes or more is refused, not cut, since the closing zero must fit too.
bool copyText(char *to, const char *from)
{
    if (!from) {
        to[0] = '\0';
        return true;
    }
    const size_t n = std::strlen(from);
    if (n >= kMaxText)
        return false;
    std::memcpy(to, from, n + 1);
    return true;
}

} // namespace

void prepareProgram(int slot, const char *program, const char *const *args, int argCount, const char *onlyIfExists)
{
    if (!validSlot(slot))
        return;
    // The flag goes down first and up last, so a crash in between finds the slot not ready instead
    // of half written. A refused call therefore also drops the command that was there before.
    g_programReady[slot].store(false);
    if (!program || !*program || argCount < 0 || argCount > kMaxArgs)
        return;
    PreparedProgram &prepared = g_programs[slot];
    if (!copyText(prepared.program, program) || !copyText(prepared.onlyIfExists, onlyIfExists))
        return;
    prepared.argv[0] = prepared.program;
    for (int i = 0; i < argCount; ++i) {
        if (!copyText(prepared.args[i], args[i]))
            return;
        prepared.argv[i + 1] = prepared.args[i];
    }
    prepared.argv[argCount + 1] = nullptr;
    g_programReady[slot].store(true);
}

void clearPreparedProgram(int slot)
{
    if (validSlot(slot))
        g_programReady[slot].store(false);
}

// True needs an exit code of 0 as well; a command that was started but failed gives false, just
// like one that never ran.
bool runProgram(int slot, int waitMs)
{
    if (!validSlot(slot) || !g_programReady[slot].load())
        return false;
    PreparedProgram &prepared = g_programs[slot];
    if (prepared.onlyIfExists[0] && access(prepared.onlyIfExists, F_OK) != 0)
        return false;
    // _Fork runs no fork handlers and takes no locks, so it may be called here.
    const pid_t child = _Fork();
    if (child < 0)
        return false;
    if (child == 0) {
        execve(prepared.program, prepared.argv, environ);
        // _exit() leaves the child without running the exit handlers it shares with the crashed
        // parent.
        _exit(127);
    }
    const struct timespec step = {0, 10 * 1000 * 1000};
    // Polls every 10 ms, as waitpid() has no time limit of its own: 3000 ms make up to 301 looks,
    // and 0 still makes one.
    for (int waited = 0; waited <= waitMs; waited += 10) {
        int status = 0;
        const pid_t r = waitpid(child, &status, WNOHANG);
        if (r == child)
            return WIFEXITED(status) && WEXITSTATUS(status) == 0;
        if (r < 0)
            return false;
        nanosleep(&step, nullptr);
    }
    return false; // still running: it finishes on its own
}

void prepareProgram(const char *program, const char *const *args, int argCount, const char *onlyIfExists)
{
    prepareProgram(0, program, args, argCount, onlyIfExists);
}

void clearPreparedProgram()
{
    clearPreparedProgram(0);
}

bool runProgram(int waitMs)
{
    return runProgram(0, waitMs);
}

void install()
{
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = signalHandler;
    sigemptyset(&sa.sa_mask);
    // Leaves the signal unblocked while its handler runs, so the raise() at its end takes effect
    // there.
    sa.sa_flags = SA_NODEFER;
    for (int s : kSignals)
        sigaction(s, &sa, nullptr);
    struct sigaction ignore;
    std::memset(&ignore, 0, sizeof ignore);
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGPIPE, &ignore, nullptr);
}

void addCleanupStep(CleanupStep step)
{
    const int i = g_stepCount.load();
    if (i >= kMaxSteps || !step)
        return;
    // The step is stored before the count grows, so a handler that sees the new count also finds
    // the step.
    g_steps[i].store(step);
    g_stepCount.store(i + 1);
}

void removeAllCleanupSteps()
{
    // The count goes first; a handler that has already read the old one finds null entries and
    // passes over them.
    g_stepCount.store(0);
    for (auto &s : g_steps)
        s.store(nullptr);
}

const int *fatalSignals(int *count)
{
    if (count)
        *count = int(sizeof kSignals / sizeof kSignals[0]);
    return kSignals;
}

} // namespace fatalsignal
