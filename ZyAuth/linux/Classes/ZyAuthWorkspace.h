#pragma once
// What the account flows need of the desktop: opening a URL in the user's default browser and
// bringing the application's windows to the front. Both can be replaced (tests record instead
// of opening); the replacements are process-wide and thread-safe.
#include <QUrl>
#include <functional>

class ZyAuthWorkspace
{
public:
    ZyAuthWorkspace() = delete;

    // Opens `url` in the default browser; false when it cannot be opened (an invalid URL, no
    // desktop session, no browser).
    static bool openURL(const QUrl &url);
    // Raises and activates every visible window of the application.
    static void activateApplication();

    using URLOpener = std::function<bool(const QUrl &)>;
    using Activator = std::function<void()>;
    static void setURLOpener(URLOpener opener);          // empty: the desktop's browser
    static void setApplicationActivator(Activator activator); // empty: the real windows
};
