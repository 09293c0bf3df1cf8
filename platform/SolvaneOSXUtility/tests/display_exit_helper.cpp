// Registers a display reconfiguration callback that takes its time, adds a monitor so that the
// callback runs, and returns from main while it still runs. Says "called" when the callback
// starts and "finished" when it ends: both come before the process is gone when the watcher
// is stopped at exit, as it must be (its thread may not outlive what it calls into).
#include "SolvaneOSXUtility/KwDisplayReconfiguration.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <unistd.h>

namespace {

std::atomic<bool> g_called {false};

void say(const char *text, size_t size)
{
    [[maybe_unused]] const ssize_t written = ::write(STDOUT_FILENO, text, size);
}

void slowCallback(quint32, quint32, void *)
{
    if (g_called.exchange(true))
        return;
    say("called\n", 7);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    say("finished\n", 9);
}

} // namespace

int main()
{
    if (!KwDisplayReconfiguration::registerCallback(&slowCallback, nullptr))
        return 2;
    if (std::system("xrandr --setmonitor TAVLO-EXIT-TEST 640/169x480/127+0+0 none >/dev/null 2>&1") != 0)
        return 3;
    for (int waited = 0; !g_called && waited < 20000; waited += 10)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return g_called ? 0 : 4;
}
