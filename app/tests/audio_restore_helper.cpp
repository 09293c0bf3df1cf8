// Launches the application's delegate, switches the audio output as mirroring with sound
// does, says "switched" and reads lines on stdin: "press" holds the left mouse button down as
// a receiver's remote input does and says "pressed"; "segfault" or "abort" end the process by
// that signal, "terminate" quits normally. Started with a clean-up argument it is that
// clean-up command itself, as the application's own program is.
#include "Pointrix/Classes/Pointrix.h"
#include "Shell/KwAppDelegate.h"
#include "SolvaneOSXUtility/CoreAudioUtility.h"
#include "ui/Alert.h"
#include <QApplication>
#include <QTimer>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

int main(int argc, char *argv[])
{
    if (const std::optional<int> status = KwAppDelegate::runAudioRestoreCommand(argc, argv))
        return *status;
    KwAppDelegate &delegate = KwAppDelegate::init();
    QApplication app(argc, argv);
    ui::AlertPresenter::setCurrent(std::make_shared<ui::ScriptedAlertPresenter>());
    QObject::connect(&app, &QCoreApplication::aboutToQuit, &delegate, [&delegate] { delegate.applicationWillTerminate(); });
    QTimer::singleShot(0, &delegate, [&] {
        delegate.applicationDidFinishLaunching();
        const bool ok = CoreAudioUtility::setAudioComponentsTo(CoreAudioUtility::kVirtualOutputDevice);
        std::printf(ok ? "switched\n" : "failed\n");
        std::fflush(stdout);
        std::string what;
        while (std::getline(std::cin, what) && what == "press") {
            Pointrix::postLeftMouseDownOnCurrentPoint();
            std::printf("pressed\n");
            std::fflush(stdout);
        }
        if (what == "segfault")
            std::raise(SIGSEGV);
        else if (what == "abort")
            std::abort();
        app.quit();
    });
    return app.exec();
}
