#include "Quenrel/Pod/Classes/Core/AbathurRequestManager.h"
#include "Quenrel/Pod/Classes/Core/QuenrelLog.h"
#include "core/Dispatch.h"
#include "core/UserDefaults.h"
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QRegularExpression>
#include <QStringDecoder>
#include <QTimer>
#include <QUrl>

using quenrel::lcQuenrel;

namespace {

bool isFetchable(const QUrl &url)
{
    const QString scheme = url.scheme().toLower();
    return url.isValid() && (scheme == QLatin1String("http") || scheme == QLatin1String("https"))
           && !url.host().isEmpty();
}

// A header the request can carry as one line: a token for a name, a value without line breaks
// or NUL (either would end the header early and start another, or another request).
bool isSendableHeader(const QByteArray &name, const QByteArray &value)
{
    static const QByteArray tokenPunctuation("!#$%&'*+-.^_`|~");
    if (name.isEmpty())
        return false;
    for (const char c : name) {
        const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (!alnum && !tokenPunctuation.contains(c))
            return false;
    }
    return !value.contains('\r') && !value.contains('\n') && !value.contains('\0');
}

bool isDowngrade(const QUrl &from, const QUrl &to)
{
    return from.scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) == 0
           && to.scheme().compare(QLatin1String("http"), Qt::CaseInsensitive) == 0;
}

} // namespace

struct AbathurRequestManager::Impl
{
    QPointer<QNetworkAccessManager> manager; // GUI thread

    QNetworkAccessManager *networkManager()
    {
        if (!manager)
            manager = new QNetworkAccessManager;
        return manager;
    }

    ~Impl()
    {
        if (manager)
            manager->deleteLater(); // aborts what still runs
    }
};

qint64 AbathurRequestManager::maximumBodySize()
{
    const qint64 stored = core::UserDefaults::standard().integerForKey(kMaximumBodySizeKey);
    return stored > 0 ? stored : qint64(8) * 1024 * 1024;
}

std::shared_ptr<AbathurRequestManager> AbathurRequestManager::newRequestManager(double timeoutSeconds)
{
    return std::shared_ptr<AbathurRequestManager>(new AbathurRequestManager(timeoutSeconds));
}

AbathurRequestManager::AbathurRequestManager(double timeoutSeconds)
    : d(std::make_shared<Impl>()), m_timeoutSeconds(timeoutSeconds > 0 ? timeoutSeconds : 20.0)
{
}

AbathurRequestManager::~AbathurRequestManager() = default;

QByteArray AbathurRequestManager::CustomPostEncoding(const QVariantMap &parameters)
{
    const QVariant body = parameters.value(QStringLiteral("body"));
    if (body.typeId() != QMetaType::QString)
        return QByteArray();
    return body.toString().toUtf8();
}

QVariantMap AbathurRequestManager::Response::headerDictionary() const
{
    // Values gathered first and joined once: joining as they come copies the whole text so
    // far for every repeat of a name.
    QMap<QString, QStringList> values;
    for (const auto &header : headers)
        values[QString::fromLatin1(header.first)].append(QString::fromLatin1(header.second));
    QVariantMap map;
    for (auto it = values.cbegin(); it != values.cend(); ++it)
        map.insert(it.key(), it.value().join(QStringLiteral(", ")));
    return map;
}

QString AbathurRequestManager::Response::bodyText() const
{
    QByteArray charset;
    for (const auto &header : headers) {
        if (header.first.compare("content-type", Qt::CaseInsensitive) != 0)
            continue;
        static const QRegularExpression re(QStringLiteral("charset\\s*=\\s*\"?([A-Za-z0-9_\\-:.]+)"),
                                           QRegularExpression::CaseInsensitiveOption);
        const auto match = re.match(QString::fromLatin1(header.second));
        if (match.hasMatch())
            charset = match.captured(1).toLatin1();
    }
    if (!charset.isEmpty()) {
        QStringDecoder decoder(charset.constData());
        if (decoder.isValid())
            return decoder.decode(body);
    }
    return QString::fromUtf8(body);
}

void AbathurRequestManager::send(const Request &request, Completion completion)
{
    auto self = shared_from_this();
    auto run = [self, request, completion = std::move(completion)]() {
        const QUrl url = QUrl(request.urlText, QUrl::StrictMode);
        Response failure;
        failure.requestURL = url.isValid() ? url.toString(QUrl::FullyEncoded) : QString();
        auto fail = [&](const QString &description) {
            failure.errorDescription = description;
            if (completion)
                completion(failure);
        };
        if (!isFetchable(url)) {
            fail(QStringLiteral("Unsupported URL"));
            return;
        }
        QNetworkRequest req(url);
        for (const auto &header : request.headers) {
            if (!isSendableHeader(header.first, header.second)) {
                qCWarning(lcQuenrel) << "request header that cannot be sent as one line left out:" << header.first;
                continue;
            }
            req.setRawHeader(header.first, header.second);
        }
        req.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                         request.followRedirects ? QNetworkRequest::UserVerifiedRedirectPolicy
                                                 : QNetworkRequest::ManualRedirectPolicy);
        req.setMaximumRedirectsAllowed(10);
        QNetworkAccessManager *nam = self->d->networkManager();
        const QByteArray method = request.method.toUpper();
        QNetworkReply *reply;
        if (method == "GET")
            reply = nam->get(req);
        else if (method == "HEAD")
            reply = nam->head(req);
        else
            reply = nam->sendCustomRequest(req, method, request.body);

        struct State
        {
            QString failure;
        };
        auto state = std::make_shared<State>();
        const qint64 cap = maximumBodySize();
        auto abortWith = [reply, state](const QString &why) {
            if (state->failure.isEmpty())
                state->failure = why;
            reply->abort();
        };
        // The time-out runs on the process clock.
        QPointer<QNetworkReply> guard(reply);
        core::MainQueue::after(std::chrono::milliseconds(qint64(self->m_timeoutSeconds * 1000)), [guard, state] {
            if (guard && !guard->isFinished()) {
                if (state->failure.isEmpty())
                    state->failure = QStringLiteral("The request timed out.");
                guard->abort();
            }
        });
        QObject::connect(reply, &QNetworkReply::metaDataChanged, reply, [reply, cap, abortWith] {
            const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
            if (length.isValid() && length.toLongLong() > cap)
                abortWith(QStringLiteral("The response is too large."));
        });
        QObject::connect(reply, &QNetworkReply::downloadProgress, reply, [cap, abortWith](qint64 received, qint64) {
            if (received > cap)
                abortWith(QStringLiteral("The response is too large."));
        });
        QObject::connect(reply, &QNetworkReply::redirected, reply, [reply, abortWith](const QUrl &to) {
            if (isFetchable(to) && !isDowngrade(reply->url(), to)) {
                emit reply->redirectAllowed();
                return;
            }
            abortWith(QStringLiteral("Refused redirect to an unsupported address."));
        });
        QObject::connect(reply, &QNetworkReply::finished, reply, [self, reply, state, completion, failure, request]() mutable {
            reply->deleteLater();
            Response response;
            response.requestURL = failure.requestURL;
            const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
            const bool transportError = reply->error() != QNetworkReply::NoError
                                        && reply->error() < QNetworkReply::ContentAccessDenied;
            if (!state->failure.isEmpty() || !status.isValid() || transportError) {
                response.errorDescription = !state->failure.isEmpty() ? state->failure : reply->errorString();
                if (completion)
                    completion(response);
                return;
            }
            const int code = status.toInt();
            if (code >= 300 && code < 400 && request.followRedirects) {
                // A redirect Qt left unfollowed: it does not follow to schemes it cannot fetch.
                const QByteArray location = reply->rawHeader("Location").trimmed();
                const QUrl to = reply->url().resolved(QUrl::fromEncoded(location));
                if (!location.isEmpty() && (!isFetchable(to) || isDowngrade(reply->url(), to))) {
                    response.errorDescription = QStringLiteral("Refused redirect to an unsupported address.");
                    if (completion)
                        completion(response);
                    return;
                }
            }
            // Qt reports 4xx and 5xx statuses as errors too: those are answers. Any other error
            // under a status (a body that would not decompress, a broken stream) means the
            // body is not what the server sent.
            if (reply->error() != QNetworkReply::NoError && code < 400) {
                response.errorDescription = reply->errorString();
                if (completion)
                    completion(response);
                return;
            }
            response.received = true;
            response.status = code;
            response.headers = reply->rawHeaderPairs();
            response.body = reply->readAll();
            if (completion)
                completion(response);
        });
    };
    if (core::MainQueue::isCurrent())
        run();
    else
        core::MainQueue::async(std::move(run));
}
