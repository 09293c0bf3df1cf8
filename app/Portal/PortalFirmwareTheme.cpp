/*
 * Turns the theme server address in the connected device's service dictionary into a theme choice.
 * updateFWTheme() checks the address and starts a GET; handleReply() sorts the answer and hands a
 * JSON object to ThemePelmoro, whose result ends in handleParseResult(). Every early exit selects
 * kThemeIDSummit itself, so a new exit has to do so too; only a parse without error selects
 * kThemeIDReceiver. The steps share no state: the URL and the window callback are copied along the
 * chain of callbacks.
 */
#include "Portal/PortalFirmwareTheme.h"
#include "Beamwright/KwDevice.h"
#include "Beamwright/KwDeviceController.h"
#include "Palettor/Classes/Palettor.h"
#include "Palettor/Classes/ThemePelmoro.h"
#include "Palettor/Classes/ThemeTavloFirmware.h"
#include "Shell/KwAppWindows.h"
#include "TavloSitesManager/Classes/TavloSitesManager.h"
#include "core/Dispatch.h"
#include "core/Error.h"
#include "core/Http.h"
#include "core/UrlQueries.h"
#include "ui/Alert.h"

#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QLoggingCategory>
#include <QPointer>
#include <QUrl>
#include <QVariant>
#include <QWidget>

const QString kPortalThemeInvalidSourceFormat = QStringLiteral("Invalid theme source:%1");
const QString kPortalThemeResponseError = QStringLiteral("Theme response error");
const QString kPortalThemeResponseErrorFormat = QStringLiteral("Theme response error:%1");
const QString kPortalThemeDownloadFail = QStringLiteral("Download Fail.");
const QString kPortalThemeServerKey = QStringLiteral("common.theme_customization_http_server");

namespace {

Q_LOGGING_CATEGORY(lcPortalTheme, "tavlo.app.portal.theme")

constexpr int kThemeIDReceiver = 3;  // ThemeTavloFirmware: the receiver's own theme
constexpr int kThemeIDSummit = 2;    // the Summit edition's theme

// The reply content types read as JSON: the JSON ones, and "text/plain" and "text/html",
// which receivers' theme servers declare for their documents.
bool isAcceptedMimeType(const QByteArray &mime)
{
    static const QList<QByteArray> accepted = {"application/json", "text/json", "text/javascript",
                                               "text/plain", "text/html"};
    // The suffix rule admits types such as "application/problem+json"; the comparison is exact and
    // case-sensitive.
    return accepted.contains(mime) || (mime.startsWith("application/") && mime.endsWith("+json"));
}

core::Error replyError(const QString &description)
{
    return core::Error(core::HttpErrorDomain, core::kHttpErrorNotJSON, description);
}

// The reply read as JSON: the value (invalid for an empty reply) or an error.
struct ParsedReply
{
    QVariant value;
    core::OptionalError error;
};

ParsedReply parseReply(const core::HttpResponse &response)
{
    const QByteArray body = response.body;
    // Tested before the content type, so a blank body gives an invalid value and no error whatever
    // its headers say; handleReply() then rejects it as a non-object.
    if (body.trimmed().isEmpty())
        return {};
    const QByteArray contentType = response.header("Content-Type");
    if (!isAcceptedMimeType(response.mimeType()))
        return {{}, replyError(QStringLiteral("Request failed: unacceptable content-type: %1")
                                   .arg(contentType.isEmpty() ? QStringLiteral("(none)")
                                                              : QString::fromUtf8(contentType)))};
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(body, &parseError);
    if (parseError.error == QJsonParseError::NoError)
        return {document.toVariant(), {}};
    // A lone JSON value (number, text, true, false, null) is JSON too, just not an object.
    QJsonParseError wrappedError;
    // Brackets make a lone value parseable: 5 becomes [5] and yields 5, while 1,2 becomes [1,2]
    // and fails the size check.
    const QJsonDocument wrapped = QJsonDocument::fromJson("[" + body + "]", &wrappedError);
    if (wrappedError.error == QJsonParseError::NoError && wrapped.isArray() && wrapped.array().size() == 1)
        return {wrapped.array().first().toVariant(), {}};
    // Reports the first parse's error, because its offset counts from the start of the body,
    // without the added bracket.
    return {{}, replyError(QStringLiteral("The reply is not JSON: %1 at offset %2")
                               .arg(parseError.errorString())
                               .arg(parseError.offset))};
}

QWidget *applicationMainWindow()
{
    return KwAppWindows::mainWindow();
}

// The debug alert with the window asked for on the main queue, when the alert shows.
void debugAlert(const QString &text, const std::function<QWidget *()> &sheetWindow)
{
    // Logged before the mode check, so failures reach the log outside test mode as well.
    qCInfo(lcPortalTheme).noquote() << text;
    if (!TavloSitesManager::isTestMode())
        return;
    core::MainQueue::async([text, sheetWindow] {
        // Only an empty callback falls back to the main window; a callback that returns null
        // leaves the alert without a window.
        QWidget *window = sheetWindow ? sheetWindow() : applicationMainWindow();
        ui::Alert alert;
        alert.style = ui::AlertStyle::Informational;
        alert.messageText = text;
        alert.addButton(QCoreApplication::translate("KwCommon", "OK"));
        ui::beginSheet(alert, window, {});
    });
}

void handleParseResult(const core::OptionalError &error, const std::function<QWidget *()> &sheetWindow)
{
    if (error) {
        // Only the keys of the user info are shown, not their values. The alert is merely queued
        // here, so the theme changes without waiting for the user to press OK.
        debugAlert(PortalFirmwareTheme::downloadFailText(error->userInfo.keys()), sheetWindow);
        Palettor::setThemeID(kThemeIDSummit);
        return;
    }
    Palettor::setThemeID(kThemeIDReceiver);
}

void handleReply(const core::HttpResponse &response, const QUrl &url,
                 const std::function<QWidget *()> &sheetWindow)
{
    // Checked first, so the body of a failed request is never parsed.
    if (response.error) {
        debugAlert(PortalFirmwareTheme::responseErrorText(response.error->toString()), sheetWindow);
        Palettor::setThemeID(kThemeIDSummit);
        return;
    }
    const ParsedReply parsed = parseReply(response);
    if (parsed.error) {
        debugAlert(PortalFirmwareTheme::responseErrorText(parsed.error->toString()), sheetWindow);
        Palettor::setThemeID(kThemeIDSummit);
        return;
    }
    // An array, a lone value and the invalid value of a blank reply all stop here; an empty object
    // {} goes on to the parser.
    if (parsed.value.typeId() != QMetaType::QVariantMap) {
        debugAlert(kPortalThemeResponseError, sheetWindow);
        Palettor::setThemeID(kThemeIDSummit);
        return;
    }
    // Kept until its result has come (the parse runs on after parseJson returns).
    auto pelmoro = std::make_shared<ThemePelmoro>();
    pelmoro->setHost(url);
    // The error alone decides the outcome; the theme object handed back is not used here.
    pelmoro->parseJson(parsed.value.toMap(),
                       [pelmoro, sheetWindow](std::shared_ptr<ThemeTavloFirmware>,
                                              const core::OptionalError &error) {
                           // ThemePelmoro answers on the main queue.
                           handleParseResult(error, sheetWindow);
                       });
}

} // namespace

QString PortalFirmwareTheme::invalidSourceText(const QString &value)
{
    return kPortalThemeInvalidSourceFormat.arg(value);
}

QString PortalFirmwareTheme::responseErrorText(const QString &errorText)
{
    return kPortalThemeResponseErrorFormat.arg(errorText);
}

QString PortalFirmwareTheme::downloadFailText(const QStringList &failureKeys)
{
    QString text = kPortalThemeDownloadFail;
    // The separator follows each key, the last one too: keys "a" and "b" give "Download Fail.a , b
    // , ".
    for (const QString &key : failureKeys)
        text += QStringLiteral("%1 , ").arg(key);
    return text;
}

void PortalFirmwareTheme::showDebugAlert(const QString &text, QWidget *window)
{
    // QPointer becomes null if the widget is destroyed before the queued alert runs, so the lambda
    // returns null instead of a dangling pointer.
    QPointer<QWidget> guarded(window);
    debugAlert(text, [guarded]() -> QWidget * { return guarded.data(); });
}

void PortalFirmwareTheme::updateFWTheme(std::function<QWidget *()> sheetWindow)
{
    const KwDevicePtr device = KwDeviceController::sharedDeviceController().connectedDevice();
    const std::optional<QVariantMap> services = device ? device->bitmaskDictionary() : std::nullopt;
    // No device, no dictionary and no such key all end as an invalid QVariant, so the one test
    // below covers them.
    const QVariant value = services ? services->value(kPortalThemeServerKey) : QVariant();
    if (!value.isValid() || value.isNull()) {
        Palettor::setThemeID(kThemeIDSummit);
        return;
    }

    const bool isText = value.typeId() == QMetaType::QString;
    // Converted even when the value is not a string, so that the alert can show it: a number 42 is
    // rejected, but appears as "42".
    const QString text = value.toString();
    // StrictMode refuses malformed text, such as a lone percent sign, where the default mode would
    // try to repair it.
    const QUrl url = isText ? QUrl(text, QUrl::StrictMode) : QUrl();
    if (!isText || !url.isValid() || url.isEmpty() || !core::isValidWebURL(text)) {
        debugAlert(invalidSourceText(text), sheetWindow);
        Palettor::setThemeID(kThemeIDSummit);
        return;
    }

    core::HttpRequest request;
    request.url = url;
    request.method = "GET";
    request.ignoreLocalCache = true;
    request.headers.append(qMakePair(QByteArray("Accept"),
                                      QByteArray("application/json, text/json, text/javascript, text/plain, text/html")));
    // Both captures are copies, since updateFWTheme() does not wait for the reply. The url handed
    // on is the requested one, and it becomes the parser's host.
    core::Http::send(request, [url, sheetWindow](const core::HttpResponse &response) {
        // core::Http answers on the main queue.
        handleReply(response, url, sheetWindow);
    });
}
