#pragma once
// The portal's fetch of a connected Summit receiver's theme (updateFWTheme, with its test-mode
// alerts): the receiver's service dictionary names its theme server under
// "common.theme_customization_http_server"; the document fetched from there goes to the theme
// parser (ThemePelmoro), and the outcome selects theme 3 (every download succeeded) or theme 2
// (anything else). Problems are shown as informational alerts in test mode only.
//
// The unit has no state: each call of updateFWTheme starts one fetch that always ends with
// Palettor::setThemeID(3 or 2); nothing retries or cancels it.
#include <QString>
#include <QStringList>
#include <functional>

class QWidget;

// The informational alert texts of the fetch's failures.
extern const QString kPortalThemeInvalidSourceFormat;   // "Invalid theme source:%@" (%1)
extern const QString kPortalThemeResponseError;         // "Theme response error"
extern const QString kPortalThemeResponseErrorFormat;   // "Theme response error:%@" (%1)
extern const QString kPortalThemeDownloadFail;          // "Download Fail."
extern const QString kPortalThemeServerKey;             // "common.theme_customization_http_server"

class PortalFirmwareTheme
{
public:
    PortalFirmwareTheme() = delete;

    // Fetches the connected receiver's theme and selects theme 3 or 2:
    // 1. value = the connected receiver's bitmaskDictionary() entry kPortalThemeServerKey;
    // 2. no value: theme 2, no alert;
    // 3. a value that is no valid web address (core::isValidWebURL) or makes no URL: alert
    //    "Invalid theme source:<value>", theme 2;
    // 4. GET through core::Http ignoring the local cache; JSON also for "text/plain" and
    //    "text/html" replies (besides the JSON types); the reply is handled on the main queue;
    // 5. a JSON object: ThemePelmoro with host = the URL parses it; its result selects theme 3,
    //    or, with an error, alerts "Download Fail." + "<failure key> , " for each key of the
    //    error's user info and selects theme 2;
    // 6. an empty or non-object reply: alert "Theme response error", theme 2; a transport, HTTP
    //    status or JSON failure: alert "Theme response error:<error>", theme 2.
    // `sheetWindow` names the window the alerts open on; it is asked on the main queue when an
    // alert shows (default: the application's main window). Callable from any thread.
    static void updateFWTheme(std::function<QWidget *()> sheetWindow = {});

    // Only in test mode (TavloSitesManager::isTestMode()): on the main queue, an informational
    // alert with the text as message and one "OK" button, as a sheet on `window` (an
    // application-modal alert without one); its completion does nothing. Outside test mode
    // nothing. Callable from any thread; a window gone meanwhile counts as none.
    static void showDebugAlert(const QString &text, QWidget *window);

    // The alert texts, as updateFWTheme builds them.
    static QString invalidSourceText(const QString &value);
    static QString responseErrorText(const QString &errorText);
    // "Download Fail." followed by "<key> , " for each key, in the given order.
    static QString downloadFailText(const QStringList &failureKeys);
};
