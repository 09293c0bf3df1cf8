#include "Shell/KwAppDelegate.h"
#include "Shell/WebEngineSandbox.h"
#include "core/AppInfo.h"
#include "webview/EngineCheck.h"
#include <QApplication>
#include <QIcon>
#include <QTimer>

int main(int argc, char *argv[])
{
    // Started by the fatal-signal clean-up of a run that crashed: only put the audio back.
    if (const std::optional<int> status = KwAppDelegate::runAudioRestoreCommand(argc, argv))
        return *status;
    // Started by the web engine's check below: only start the engine and say whether it could.
    if (const std::optional<int> status = webview::EngineCheck::runCommand(argc, argv))
        return *status;
    // The fatal-signal clean-up and the kit's console log come first, before any window.
    KwAppDelegate &delegate = KwAppDelegate::init();
    // The web engine reads its sandbox setting when it starts: decided before anything web.
    webenginesandbox::decide();
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    QApplication app(argc, argv);
    // Whether the web engine starts, asked of a child run of this program while the main window
    // comes up: an engine that cannot start would end the application at the first web window.
    webview::EngineCheck::instance().start();
    QApplication::setApplicationName(core::AppInfo::bundleName());
    QApplication::setApplicationVersion(core::AppInfo::shortVersion());
    QApplication::setDesktopFileName(QStringLiteral("tavlo-summit"));
    QApplication::setWindowIcon(QIcon(QStringLiteral(":/app/tavlo-summit.png")));
    QApplication::setQuitOnLastWindowClosed(KwAppDelegate::applicationShouldTerminateAfterLastWindowClosed());
    QObject::connect(&app, &QCoreApplication::aboutToQuit, &delegate, [&delegate] { delegate.applicationWillTerminate(); });
    QTimer::singleShot(0, &delegate, [&delegate] { delegate.applicationDidFinishLaunching(); });
    return app.exec();
}
