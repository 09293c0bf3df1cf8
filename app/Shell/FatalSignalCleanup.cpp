#include "Shell/FatalSignalCleanup.h"
#include <atomic>
#include <csignal>
#include <cstring>

namespace fatalsignal {
namespace {

constexpr int kSignals[] = {SIGABRT, SIGILL, SIGSEGV, SIGFPE, SIGBUS};
constexpr int kMaxSteps = 8;
std::atomic<CleanupStep> g_steps[kMaxSteps];
std::atomic<int> g_stepCount {0};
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

} // namespace

void install()
{
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = signalHandler;
    sigemptyset(&sa.sa_mask);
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
    g_steps[i].store(step);
    g_stepCount.store(i + 1);
}

void removeAllCleanupSteps()
{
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
