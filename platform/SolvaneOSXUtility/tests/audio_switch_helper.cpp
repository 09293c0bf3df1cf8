// Switches the system output to "ZySound", says so on stdout and waits to be killed: a run
// that ends without restoring.
#include "SolvaneOSXUtility/CoreAudioUtility.h"
#include <QCoreApplication>
#include <cstdio>
#include <thread>

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const bool ok = CoreAudioUtility::setAudioComponentsTo(CoreAudioUtility::kVirtualOutputDevice);
    std::printf(ok ? "switched\n" : "failed\n");
    std::fflush(stdout);
    for (;;)
        std::this_thread::sleep_for(std::chrono::seconds(1));
}
