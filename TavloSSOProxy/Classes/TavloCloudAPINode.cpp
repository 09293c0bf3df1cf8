/*
 * Builds the account service's requests and turns their replies into callbacks. The two token
 * lookups share one GET routine that carries the token in the query, while the bookmark call posts
 * a form body. Both kinds pass the response through replyBody and then decodeJSON, so a reply is
 * judged by its body and not by its HTTP status. A profile reply is later handed back to the
 * static helpers, which read the user name and avatar address from its "data" object.
 */
#include "TavloSSOProxy/Classes/TavloCloudAPINode.h"
#include "TavloSSOProxy/Classes/TavloSSOLog.h"
#include "TavloSSOProxy/Classes/TavloSSOMasking.h"
#include "core/Dispatch.h"
#include "core/Http.h"
#include "core/JsonNumber.h"
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QUrl>
#include <algorithm>

using tavlo::sso::maskedJSONText;
using tavlo::sso::maskedText;

namespace {

// The leading slash is required: each path is joined to the stage host by plain concatenation.
const QString kLoginPath = QStringLiteral("/ugc/api/auth/login");
const QString kProfilePath = QStringLiteral("/ugc/api/auth/profile");
const QString kBookmarkPath = QStringLiteral("/cloud/api/bookmark/add");

// Three outcomes, because addBookark reports them differently: Failed carries a not-JSON error,
// while NotObject completes with false and no error at all. The token lookups give nothing for
// both.
enum class Decoded { Object, NotObject, Failed };

// A text member of the reply's "data" object; nothing when either is missing or of another type.
std::optional<QString> dataText(const QJsonObject &json, const QString &key)
{
    const QJsonValue data = json.value(QStringLiteral("data"));
    // A reply without "data", or with "data" as an array or string, ends here, so callers need not
    // check the shape first.
    if (!data.isObject())
        return std::nullopt;
    const QJsonValue value = data.toObject().value(key);
    if (!value.isString())
        return std::nullopt;
    return value.toString();
}

// Decodes a reply body as JSON, top-level fragments allowed.
Decoded decodeJSON(const QByteArray &body, QJsonObject *object, QString *error)
{
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(body, &parseError);
    if (parseError.error == QJsonParseError::NoError) {
        if (document.isObject()) {
            *object = document.object();
            return Decoded::Object;
        }
        return Decoded::NotObject;
    }
    // A bare string, number, true, false or null is valid JSON too, just not an object.
    const QJsonDocument wrapped = QJsonDocument::fromJson("[" + body + "]");
    // Wrapping in brackets tells a lone value from broken text: "5" becomes "[5]" with one element
    // and counts as NotObject, while "1,2" becomes two elements and stays a failure. An empty body
    // also stays a failure.
    if (!body.trimmed().isEmpty() && wrapped.isArray() && wrapped.array().size() == 1)
        return Decoded::NotObject;
    *error = QStringLiteral("invalid JSON reply: %1").arg(parseError.errorString());
    return Decoded::Failed;
}

// The body of a reply, also when the status is outside 200..299: the status plays no part.
// Returns false when no reply came at all.
bool replyBody(const core::HttpResponse &response, QByteArray *body)
{
    if (!response.error) {
        *body = response.body;
        return true;
    }
    // A status means the server did answer, so an HTTP error still yields its body. That body may
    // sit in the response or only in the error's userInfo, hence the fallback when the first is
    // empty. It may still be empty, which decodeJSON then reports as Failed.
    if (response.error->code == core::kHttpErrorStatus || response.status > 0) {
        *body = response.body.isEmpty() ? response.error->userInfo.value(QStringLiteral("body")).toByteArray()
                                        : response.body;
        return true;
    }
    return false;
}

// Escapes everything but letters, digits and "-._~", so "&", "=" or "+" inside a value cannot
// split or alter a pair: "a+b" becomes "a%2Bb".
QByteArray percentEncoded(const QString &text)
{
    return QUrl::toPercentEncoding(text);
}

QUrl urlWithToken(const QString &base, const QString &token)
{
    QUrl url(base);
    // The query is already encoded at this point, and StrictMode takes it as such. Passing the raw
    // token instead would let a "&" in it start a second parameter.
    url.setQuery(QString::fromLatin1("token=" + percentEncoded(token)), QUrl::StrictMode);
    return url;
}

// Form encoding of a JSON object: keys sorted, nested objects as key[sub], arrays as key[].
void appendFormPairs(QList<QByteArray> &pairs, const QString &key, const QJsonValue &value)
{
    // Recurses until it reaches a plain value and appends one pair for it, with the whole
    // bracketed path as the key. An empty object or array therefore adds no pair and vanishes from
    // the body.
    switch (value.type()) {
    case QJsonValue::Object: {
        const QJsonObject object = value.toObject();
        QStringList keys = object.keys();
        std::sort(keys.begin(), keys.end());
        for (const QString &sub : keys)
            appendFormPairs(pairs, key + QLatin1Char('[') + sub + QLatin1Char(']'), object.value(sub));
        break;
    }
    case QJsonValue::Array:
        for (const QJsonValue &item : value.toArray())
            appendFormPairs(pairs, key + QStringLiteral("[]"), item);
        break;
    case QJsonValue::Null:
    case QJsonValue::Undefined:
        // Null is sent as a bare key without "=", which keeps it distinct from an empty string,
        // sent as "key=".
        pairs.append(percentEncoded(key));
        break;
    case QJsonValue::Bool:
        pairs.append(percentEncoded(key) + '=' + (value.toBool() ? "1" : "0"));
        break;
    case QJsonValue::Double: {
        const double number = value.toDouble();
        // Whole numbers print as integers; only those inside qint64's range can be converted.
        const std::optional<qint64> whole = core::toInt64(number);
        // 17 significant digits are enough to restore any double exactly, at the price of forms
        // such as 0.10000000000000001 for 0.1. A whole number too big for qint64 also goes this
        // way: 1e20 prints as "1e+20" and is then escaped to "1e%2B20".
        const QString text = whole && double(*whole) == number ? QString::number(*whole)
                                                               : QString::number(number, 'g', 17);
        pairs.append(percentEncoded(key) + '=' + percentEncoded(text));
        break;
    }
    case QJsonValue::String:
        pairs.append(percentEncoded(key) + '=' + percentEncoded(value.toString()));
        break;
    }
}

// Sorting at each level makes the body depend on the content alone. For
// {"a":{"c":1,"b":[true,null]}} the pairs are "a[b][]=1", "a[b][]" and "a[c]=1", with the brackets
// sent as %5B and %5D.
QByteArray formBody(const QJsonObject &parameters)
{
    QList<QByteArray> pairs;
    QStringList keys = parameters.keys();
    std::sort(keys.begin(), keys.end());
    for (const QString &key : keys)
        appendFormPairs(pairs, key, parameters.value(key));
    return pairs.join('&');
}

// The shared GET routine of the two token operations.
void HTTPGetWithURLParameter(const QString &operation, const QString &urlString,
                             const QString &token, TavloCloudAPINode::JSONCompletion complete)
{
    core::HttpRequest request;
    request.url = urlWithToken(urlString, token);
    request.headers.append(qMakePair(QByteArray("Accept"), QByteArray("application/json")));
    // The token is part of the URL, so it can turn up in error texts as well as in the logged
    // address; the log calls below pass this list to the masking functions.
    const QStringList secrets{token};
    core::Http::send(request, [operation, secrets, url = request.url,
                               complete = std::move(complete)](const core::HttpResponse &response) {
        QByteArray body;
        if (!replyBody(response, &body)) {
            // Dereferencing the error is valid here, since replyBody returns false only when one
            // is set.
            qCDebug(lcTavloSSO).noquote() << operation << "request failed:"
                                          << maskedText(response.error->toString(), secrets);
            complete(std::nullopt);
            return;
        }
        QJsonObject object;
        QString error;
        switch (decodeJSON(body, &object, &error)) {
        case Decoded::Failed:
            qCDebug(lcTavloSSO).noquote() << operation << maskedText(error, secrets);
            complete(std::nullopt);
            return;
        case Decoded::NotObject:
            qCDebug(lcTavloSSO).noquote() << operation << "cannot convert to correct json we need";
            complete(std::nullopt);
            return;
        case Decoded::Object:
            break;
        }
        qCDebug(lcTavloSSO).noquote() << operation
                                      << QStringLiteral("request: ") + maskedText(url.toString(), secrets)
                                             + QStringLiteral(" \n") + maskedJSONText(object, secrets);
        // The object is delivered whatever the HTTP status was: a 401 with a JSON object body
        // arrives here like a success, so the receiver has to look at the fields it needs.
        complete(object);
    });
}

} // namespace

void TavloCloudAPINode::getUGCToken(const QString &ssoToken, JSONCompletion complete) const
{
    HTTPGetWithURLParameter(QStringLiteral("getUGCToken"), hostForSite(m_site) + kLoginPath, ssoToken,
                            std::move(complete));
}

void TavloCloudAPINode::getProfile(const QString &ugcToken, JSONCompletion complete) const
{
    HTTPGetWithURLParameter(QStringLiteral("getProfile"), hostForSite(m_site) + kProfilePath, ugcToken,
                            std::move(complete));
}

void TavloCloudAPINode::addBookark(const std::optional<QJsonObject> &para,
                                   BookmarkCompletion complete) const
{
    core::HttpRequest request;
    request.url = QUrl(hostForSite(m_site) + kBookmarkPath);
    request.method = "POST";
    request.headers.append(qMakePair(QByteArray("Accept"), QByteArray("application/json")));
    QStringList secrets;
    // Without parameters the POST still goes out, with neither a body nor a Content-Type header.
    if (para) {
        request.body = formBody(*para);
        request.headers.append(qMakePair(QByteArray("Content-Type"), QByteArray("application/x-www-form-urlencoded")));
        // Only a top-level "token" string is picked up for masking; a missing or non-string one
        // reads as empty and is skipped, so no empty entry gets into the list.
        const QString token = para->value(QStringLiteral("token")).toString();
        if (!token.isEmpty())
            secrets.append(token);
    }
    core::Http::send(request, [secrets, url = request.url,
                               complete = std::move(complete)](const core::HttpResponse &response) {
        const QString operation = QStringLiteral("addBookark");
        qCDebug(lcTavloSSO).noquote() << operation << "reply for POST" << url.toString();
        QByteArray body;
        if (!replyBody(response, &body)) {
            // Works on a copy, as the response is const; the masked description then reaches both
            // the log and the caller.
            core::Error error = *response.error;
            error.description = maskedText(error.description, secrets);
            qCDebug(lcTavloSSO).noquote() << operation << "request failed:" << error.toString();
            // The completion defaults to an empty function, and calling one throws
            // std::bad_function_call, so each exit tests it first.
            if (complete)
                complete(false, error);
            return;
        }
        QJsonObject object;
        QString decodeError;
        switch (decodeJSON(body, &object, &decodeError)) {
        case Decoded::Failed: {
            qCDebug(lcTavloSSO).noquote() << operation << decodeError;
            if (complete)
                complete(false, core::Error(core::HttpErrorDomain, core::kHttpErrorNotJSON, decodeError));
            return;
        }
        case Decoded::NotObject:
            qCDebug(lcTavloSSO).noquote() << operation << "cannot convert to correct json we need";
            if (complete)
                complete(false, std::nullopt);
            return;
        case Decoded::Object:
            break;
        }
        const QJsonValue status = object.value(QStringLiteral("status"));
        bool isBoolean = status.isBool();
        bool value = status.toBool();
        // The numbers 0 and 1 are accepted as false and true. Anything else that is not a boolean,
        // such as 2, "true" or a missing member, leaves isBoolean false and ends as
        // kAddBookmarkErrorNoStatus.
        if (status.isDouble() && (status.toDouble() == 0.0 || status.toDouble() == 1.0)) {
            isBoolean = true;
            value = status.toDouble() == 1.0;
        }
        // Attaches the whole decoded reply under kOriginalResultKey, so a caller can read the
        // server's own fields from the error. The reference captures hold because the lambda is
        // used only within this callback.
        auto failure = [&](int code, const QString &description) {
            QVariantMap info;
            info.insert(QStringLiteral("NSLocalizedDescription"), description);
            info.insert(kOriginalResultKey, object.toVariantMap());
            return core::Error(kAddBookmarkErrorDomain, code, description, info);
        };
        if (!isBoolean) {
            if (complete)
                complete(false, failure(kAddBookmarkErrorNoStatus,
                                        QStringLiteral("add bookmark server did not return correct data packet")));
            return;
        }
        // A well-formed refusal gets its own code, which lets callers tell it from a reply without
        // a usable status.
        if (!value) {
            if (complete)
                complete(false, failure(kAddBookmarkErrorStatusFalse,
                                        QStringLiteral("add bookmark server returned status: false")));
            return;
        }
        qCDebug(lcTavloSSO).noquote() << operation
                                      << QStringLiteral("request: ") + url.toString() + QStringLiteral(" \n")
                                             + maskedJSONText(object, secrets);
        if (complete)
            complete(true, std::nullopt);
    });
}

std::optional<QString> TavloCloudAPINode::retriveImageURL(const QJsonObject &json)
{
    return dataText(json, QStringLiteral("last_image"));
}

std::optional<QString> TavloCloudAPINode::parseUsername(const QJsonObject &json)
{
    return dataText(json, QStringLiteral("username"));
}

void TavloCloudAPINode::retriveImage(const QJsonObject &json, ImageCompletion complete)
{
    const std::optional<QString> address = retriveImageURL(json);
    if (!address) {
        // Runs the completion on the calling thread before this method returns, unlike the other
        // paths, so a caller must be ready for it at once.
        complete(QImage());
        return;
    }
    const QUrl url(*address);
    if (!core::Http::isFetchable(url)) {
        // Only http and https avatars are fetched; a file: or other address is not read.
        qCDebug(lcTavloSSO) << "retriveImage: refusing avatar address with scheme" << url.scheme();
        // Queued instead of called directly, so that a refused address completes after the return,
        // just as a download does.
        core::MainQueue::async([complete = std::move(complete)] { complete(QImage()); });
        return;
    }
    core::Http::get(url, [complete = std::move(complete)](const core::HttpResponse &response) {
        if (response.error) {
            qCDebug(lcTavloSSO).noquote() << "retriveImage: download failed:" << response.error->toString();
            complete(QImage());
            return;
        }
        // Bytes that are not a readable image give a null QImage, so the receiver sees the same
        // result as for a failed download.
        complete(QImage::fromData(response.body));
    });
}
