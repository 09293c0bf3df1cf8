#pragma once
// HTTP helpers on QNetworkAccessManager, which lives on a network thread of its own. Only http
// and https URLs with a host are fetched; anything else (file:, data:, qrc:, ...) fails with
// HttpErrorDomain / kHttpErrorUnsupportedURL without a request, delivered like any result.
// Redirects are followed only to http and https, never from https down to http; a refused
// redirect fails with kHttpErrorUnsupportedURL. The time-out covers the whole transfer, or
// with idleTimeout only the time in which no bytes move either way.
// Results of send/get/getJSON/postJSON are delivered on the main queue, always
// asynchronously. Callable from any thread.
#include "core/Error.h"
#include <QByteArray>
#include <QJsonDocument>
#include <QList>
#include <QPair>
#include <QUrl>
#include <functional>

namespace core {

inline const QString HttpErrorDomain = QStringLiteral("HttpErrorDomain");
enum HttpErrorCode {
    kHttpErrorUnsupportedURL = 1,
    kHttpErrorNetwork = 2,   // connection refused, DNS, TLS, ...
    kHttpErrorTimeout = 3,
    kHttpErrorStatus = 4,    // status outside 200..299
    kHttpErrorNotJSON = 5,
    kHttpErrorWrongThread = 6, // sendSync on the GUI thread
};

struct HttpRequest
{
    QUrl url;
    QByteArray method = "GET";
    QList<QPair<QByteArray, QByteArray>> headers;
    QByteArray body;
    int timeoutMs = 30000;       // whole transfer; zero or less: this default
    // When true the time-out is an idle limit: it starts again whenever bytes of the request
    // are sent or bytes of the answer arrive, so a long transfer that keeps moving goes on.
    // (sendSync still gives up after the time-out and a margin: use send for long transfers.)
    bool idleTimeout = false;
    bool ignoreLocalCache = false;
    // When false, a 3xx answer is the result (status, headers and body, no error).
    bool followRedirects = true;
};

struct HttpResponse
{
    int status = 0;
    QList<QPair<QByteArray, QByteArray>> headers;
    QByteArray body;
    QUrl finalUrl;
    // Set on failure; userInfo holds "status" (int) and "body" (QByteArray) when a reply came.
    OptionalError error;
    QByteArray header(const QByteArray &name) const; // case-insensitive
    // The Content-Type's media type without its parameters, lower-cased ("text/html").
    QByteArray mimeType() const;
};

class Http
{
public:
    using Completion = std::function<void(const HttpResponse &)>;
    using JsonCompletion = std::function<void(const QJsonDocument &, const HttpResponse &)>;

    static bool isFetchable(const QUrl &url); // http or https with a host

    static void send(const HttpRequest &request, Completion completion);
    static void get(const QUrl &url, Completion completion, int timeoutMs = 30000);
    // GET or POST with JSON: the reply is parsed whatever its declared content type; a reply
    // that is not JSON is kHttpErrorNotJSON, an empty reply a null document without error.
    // With a status error the document holds the body when it is JSON.
    static void getJSON(const QUrl &url, JsonCompletion completion, int timeoutMs = 30000);
    static void postJSON(const QUrl &url, const QJsonDocument &body, JsonCompletion completion,
                         int timeoutMs = 30000);
    // Blocking variant for worker threads; refused (kHttpErrorWrongThread) on the GUI thread.
    static HttpResponse sendSync(const HttpRequest &request);
};

} // namespace core
