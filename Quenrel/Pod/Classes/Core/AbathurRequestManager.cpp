/*
 * Fetches http and https URLs and hands every request one Response through its completion. send()
 * vets the URL and takes a running slot or queues; the request then goes to issue(), after an
 * address check if it asked for public addresses only. Handlers on the network reply enforce size,
 * redirect and time limits, and the finished handler turns the outcome into the Response. The
 * completion given to issue() also frees the slot and starts the next waiting request, so each
 * path must call it exactly once. The counters and queue have no lock and belong to the GUI
 * thread.
 */
#include "Quenrel/Pod/Classes/Core/AbathurRequestManager.h"
#include "Quenrel/Pod/Classes/Core/QuenrelLog.h"
#include "core/Dispatch.h"
#include "core/UserDefaults.h"
#include <QHostInfo>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QRegularExpression>
#include <QStringDecoder>
#include <QTimer>
#include <QUrl>
#include <mutex>

using quenrel::lcQuenrel;

namespace {

// Judges the first URL and every redirect target. Requiring a host matters because the address
// check resolves url.host().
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
    // Punctuation a name may hold besides ASCII letters and digits. Space and colon are not in it,
    // so `X Name` and `X:Name` are turned down; an empty value is fine.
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

// True only for the step from https to http. A move from https to some other scheme gives false
// here and is caught by isFetchable(), so callers test both.
bool isDowngrade(const QUrl &from, const QUrl &to)
{
    return from.scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) == 0
           && to.scheme().compare(QLatin1String("http"), Qt::CaseInsensitive) == 0;
}

// Needed because address checks read the list on the GUI thread while the setter may run on
// another.
std::mutex testingPortsMutex;
QList<quint16> testingPorts; // guarded

const QString kRefusedAddress = QStringLiteral("Refused: the address is not public.");

// Checks every address `url`'s host resolves to; `done(true)` when all may be reached. GUI
// thread; `done` runs on it (perhaps before this returns).
void checkAddresses(const QUrl &url, const QHostAddress &allowed, QObject *context, std::function<void(bool)> done)
{
    const QString host = url.host();
    // The port is only compared with the testing ports; a URL without one counts as 443 for https
    // and 80 for http.
    const int port = url.port(url.scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) == 0 ? 443 : 80);
    auto acceptable = [allowed, port](const QList<QHostAddress> &addresses) {
        if (addresses.isEmpty())
            return false;
        for (const QHostAddress &address : addresses) {
            if (!allowed.isNull() && address.isEqual(allowed, QHostAddress::ConvertV4MappedToIPv4))
                continue;
            if (address.isLoopback()) {
                std::lock_guard lock(testingPortsMutex);
                if (testingPorts.contains(quint16(port)))
                    continue;
            }
            if (!AbathurRequestManager::isPublicAddress(address))
                return false;
        }
        return true;
    };
    QHostAddress literal;
    // A literal address needs no lookup, so `done` runs before this function returns; callers must
    // have their state ready by then.
    if (literal.setAddress(host)) {
        done(acceptable({literal}));
        return;
    }
    // `context` ties the callback to an object: if that object is destroyed before the lookup
    // ends, `done` is not called.
    QHostInfo::lookupHost(host, context, [acceptable, done](const QHostInfo &info) {
        done(info.error() == QHostInfo::NoError && acceptable(info.addresses()));
    });
}

} // namespace

bool AbathurRequestManager::isPublicAddress(const QHostAddress &address)
{
    bool isV4 = false;
    const quint32 v4 = address.toIPv4Address(&isV4); // IPv4-mapped IPv6 too
    if (isV4) {
        const quint32 a = v4 >> 24;
        return !(a == 0 || a == 127 || a == 10 || (v4 & 0xfff00000u) == 0xac100000u // 172.16/12
                 || (v4 & 0xffff0000u) == 0xc0a80000u                                // 192.168/16
                 || (v4 & 0xffff0000u) == 0xa9fe0000u);                              // 169.254/16
    }
    // A null address or one of another protocol counts as not public.
    if (address.protocol() != QAbstractSocket::IPv6Protocol)
        return false;
    const Q_IPV6ADDR b = address.toIPv6Address();
    bool unspecifiedOrLoopback = true; // :: and ::1
    for (int i = 0; i < 15; ++i)
        unspecifiedOrLoopback = unspecifiedOrLoopback && b[i] == 0;
    unspecifiedOrLoopback = unspecifiedOrLoopback && (b[15] == 0 || b[15] == 1);
    // Masking with 0xfe drops the lowest bit, so first bytes 0xfc and 0xfd both match. The
    // link-local test keeps the top two bits of the second byte, which covers fe80 to febf.
    const bool uniqueLocal = (b[0] & 0xfe) == 0xfc;            // fc00::/7
    const bool linkLocal = b[0] == 0xfe && (b[1] & 0xc0) == 0x80; // fe80::/10
    return !(unspecifiedOrLoopback || uniqueLocal || linkLocal);
}

// Replaces the whole list; an empty one makes loopback unreachable again.
void AbathurRequestManager::setLoopbackPortsReachableForTesting(const QList<quint16> &ports)
{
    std::lock_guard lock(testingPortsMutex);
    testingPorts = ports;
}

struct AbathurRequestManager::Impl
{
    QPointer<QNetworkAccessManager> manager; // GUI thread
    // GUI thread: requests running (address checks included) and those waiting their turn.
    int running = 0;
    QList<std::function<void()>> waiting;

    void finished()
    {
        --running;
        if (!waiting.isEmpty() && running < kMaximumRunningRequests) {
            // Counted before the call because a started request can end at once, for instance when
            // a literal address is refused. It then re-enters finished(), which must find its own
            // slot counted.
            ++running;
            waiting.takeFirst()();
        }
    }

    // Created on first use rather than in the constructor, so that it belongs to the GUI thread
    // even when the request manager was made on another one.
    QNetworkAccessManager *networkManager()
    {
        if (!manager)
            manager = new QNetworkAccessManager;
        return manager;
    }

    ~Impl()
    {
        // Deletion is deferred because the last reference may be the one held by a reply's
        // finished handler, released while that reply, a child of this object, is being destroyed.
        if (manager)
            manager->deleteLater(); // aborts what still runs
    }
};

// A stored value of zero or less gives the default of 8388608 bytes.
qint64 AbathurRequestManager::maximumBodySize()
{
    const qint64 stored = core::UserDefaults::standard().integerForKey(kMaximumBodySizeKey);
    return stored > 0 ? stored : qint64(8) * 1024 * 1024;
}

std::shared_ptr<AbathurRequestManager> AbathurRequestManager::newRequestManager(double timeoutSeconds)
{
    // The constructor is private, which rules out make_shared. Ownership by a shared_ptr is
    // required, since send() and issue() call shared_from_this().
    return std::shared_ptr<AbathurRequestManager>(new AbathurRequestManager(timeoutSeconds));
}

AbathurRequestManager::AbathurRequestManager(double timeoutSeconds)
    : d(std::make_shared<Impl>()), m_timeoutSeconds(timeoutSeconds > 0 ? timeoutSeconds : 20.0)
{
}

AbathurRequestManager::~AbathurRequestManager() = default;

int AbathurRequestManager::runningRequests() const
{
    return d->running;
}

int AbathurRequestManager::waitingRequests() const
{
    return int(d->waiting.size());
}

// Nothing is converted: a missing "body" or a number such as 42 gives an empty array.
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
    // Names are grouped with their case, so `Vary` and `vary` stay two entries.
    for (const auto &header : headers)
        values[QString::fromLatin1(header.first)].append(QString::fromLatin1(header.second));
    QVariantMap map;
    for (auto it = values.cbegin(); it != values.cend(); ++it)
        map.insert(it.key(), it.value().join(QStringLiteral(", ")));
    return map;
}

namespace {
// The charset a Content-Type header names (the last one wins), or empty.
template<typename Headers>
QByteArray declaredCharset(const Headers &headers)
{
    QByteArray charset;
    for (const auto &header : headers) {
        if (header.first.compare("content-type", Qt::CaseInsensitive) != 0)
            continue;
        // Quotes are optional: both `charset=big5` and `charset="big5"` capture big5. A later
        // Content-Type without a charset leaves the earlier find in place.
        static const QRegularExpression re(QStringLiteral("charset\\s*=\\s*\"?([A-Za-z0-9_\\-:.]+)"),
                                           QRegularExpression::CaseInsensitiveOption);
        const auto match = re.match(QString::fromLatin1(header.second));
        if (match.hasMatch())
            charset = match.captured(1).toLatin1();
    }
    return charset;
}
} // namespace

std::optional<QString> AbathurRequestManager::Response::strictBodyText() const
{
    QByteArray charset = declaredCharset(headers);
    if (charset.isEmpty())
        charset = "UTF-8";
    // Stateless makes a multi-byte character cut off at the end an error; otherwise the decoder
    // would hold it back for a next chunk.
    QStringDecoder decoder(charset.constData(), QStringDecoder::Flag::Stateless);
    if (!decoder.isValid())
        decoder = QStringDecoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    // decode() returns a lazy object, and the conversion to QString does the decoding. hasError()
    // therefore has to come after this line.
    const QString text = decoder.decode(body);
    if (decoder.hasError())
        return std::nullopt;
    return text;
}

QString AbathurRequestManager::Response::bodyText() const
{
    const QByteArray charset = declaredCharset(headers);
    // An unknown charset name falls through to UTF-8. Malformed bytes do not make this fail,
    // unlike strictBodyText().
    if (!charset.isEmpty()) {
        QStringDecoder decoder(charset.constData());
        if (decoder.isValid())
            return decoder.decode(body);
    }
    return QString::fromUtf8(body);
}

void AbathurRequestManager::send(const Request &request, Completion completion)
{
    // Held by the closures below, so the request survives its caller dropping the manager.
    auto self = shared_from_this();
    auto run = [self, request, completion = std::move(completion)]() {
        const QUrl url = QUrl(request.urlText, QUrl::StrictMode);
        Response failure;
        failure.requestURL = url.isValid() ? url.toString(QUrl::FullyEncoded) : QString();
        // For failures before a slot is taken. Going through `finish` here would lower the running
        // count without a matching increase.
        auto fail = [&](const QString &description) {
            failure.errorDescription = description;
            if (completion)
                completion(failure);
        };
        if (!isFetchable(url)) {
            fail(QStringLiteral("Unsupported URL"));
            return;
        }
        Impl *d = self->d.get();
        // Whatever way the request ends, the next waiting one may start.
        auto finish = [self, completion](const Response &response) {
            // The slot is freed before the completion runs, so a completion that calls send() sees
            // the updated count and queue.
            self->d->finished();
            if (completion)
                completion(response);
        };
        auto start = [self, request, url, finish, failure]() {
            if (!request.publicAddressesOnly) {
                self->issue(request, url, finish, failure);
                return;
            }
            QNetworkAccessManager *nam = self->d->networkManager();
            checkAddresses(url, request.allowedAddress, nam, [self, request, url, finish, failure](bool ok) mutable {
                if (ok) {
                    self->issue(request, url, finish, failure);
                    return;
                }
                failure.errorDescription = kRefusedAddress;
                finish(failure);
            });
        };
        // With 16 running, the 17th request is stored as a closure and goes out, first come first
        // served, when finished() frees a slot.
        if (d->running >= kMaximumRunningRequests) {
            d->waiting.append(std::move(start));
            return;
        }
        ++d->running;
        start();
    };
    // On the GUI thread this runs inline, so the completion can be called before send() returns,
    // as for an unsupported URL.
    if (core::MainQueue::isCurrent())
        run();
    else
        core::MainQueue::async(std::move(run));
}

void AbathurRequestManager::issue(const Request &request, const QUrl &url, Completion completion, Response failure)
{
    auto self = shared_from_this();
    {
        QNetworkRequest req(url);
        for (const auto &header : request.headers) {
            if (!isSendableHeader(header.first, header.second)) {
                qCWarning(lcQuenrel) << "request header that cannot be sent as one line left out:" << header.first;
                continue;
            }
            // Setting a raw header again replaces it: of two entries with the same name the later
            // value is sent.
            req.setRawHeader(header.first, header.second);
        }
        // Under the user-verified policy Qt holds each redirect until redirectAllowed is emitted
        // on the reply, which the redirected handler below does or withholds.
        req.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                         request.followRedirects ? QNetworkRequest::UserVerifiedRedirectPolicy
                                                 : QNetworkRequest::ManualRedirectPolicy);
        req.setMaximumRedirectsAllowed(10);
        QNetworkAccessManager *nam = self->d->networkManager();
        const QByteArray method = request.method.toUpper();
        QNetworkReply *reply;
        // `request.body` goes out only with methods other than GET and HEAD.
        if (method == "GET")
            reply = nam->get(req);
        else if (method == "HEAD")
            reply = nam->head(req);
        else
            reply = nam->sendCustomRequest(req, method, request.body);

        // Shared by the time-out and the reply's handlers. The first reason recorded wins.
        struct State
        {
            QString failure;
        };
        auto state = std::make_shared<State>();
        const qint64 cap = maximumBodySize();
        auto abortWith = [reply, state](const QString &why) {
            // The reason is stored before abort(), because aborting emits finished and that
            // handler reads it.
            if (state->failure.isEmpty())
                state->failure = why;
            reply->abort();
        };
        // The time-out runs on the process clock.
        QPointer<QNetworkReply> guard(reply);
        const double timeout = request.timeoutSeconds > 0 ? request.timeoutSeconds : self->m_timeoutSeconds;
        // The timer is not cancelled when the reply ends, so it may fire after the reply is gone;
        // the guard makes that harmless. A time-out of 2.5 becomes 2500 ms.
        core::MainQueue::after(std::chrono::milliseconds(qint64(timeout * 1000)), [guard, state] {
            if (guard && !guard->isFinished()) {
                if (state->failure.isEmpty())
                    state->failure = QStringLiteral("The request timed out.");
                guard->abort();
            }
        });
        // Stops an oversized body as soon as its length is announced. A body of exactly the cap is
        // accepted.
        QObject::connect(reply, &QNetworkReply::metaDataChanged, reply, [reply, cap, abortWith] {
            const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
            if (length.isValid() && length.toLongLong() > cap)
                abortWith(QStringLiteral("The response is too large."));
        });
        // Catches bodies that announce no length, or that outgrow the announced one.
        QObject::connect(reply, &QNetworkReply::downloadProgress, reply, [cap, abortWith](qint64 received, qint64) {
            if (received > cap)
                abortWith(QStringLiteral("The response is too large."));
        });
        QObject::connect(reply, &QNetworkReply::redirected, reply, [reply, abortWith, request](const QUrl &to) {
            if (!isFetchable(to) || isDowngrade(reply->url(), to)) {
                abortWith(QStringLiteral("Refused redirect to an unsupported address."));
                return;
            }
            if (!request.publicAddressesOnly) {
                emit reply->redirectAllowed();
                return;
            }
            // Every hop's address is checked as the first one was.
            QPointer<QNetworkReply> guard(reply);
            // The lookup may outlast the reply's activity: a time-out can finish it meanwhile, so
            // the callback looks again before touching it.
            checkAddresses(to, request.allowedAddress, reply, [guard, abortWith](bool ok) {
                if (!guard || guard->isFinished())
                    return;
                if (ok)
                    emit guard->redirectAllowed();
                else
                    abortWith(kRefusedAddress);
            });
        });
        QObject::connect(reply, &QNetworkReply::finished, reply, [self, reply, state, completion, failure, request]() mutable {
            reply->deleteLater();
            Response response;
            response.requestURL = failure.requestURL;
            const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
            // Codes below ContentAccessDenied are network and proxy failures, such as a refused
            // connection or too many redirects. A 404 is ContentNotFoundError, which lies above,
            // and goes on as an answer.
            const bool transportError = reply->error() != QNetworkReply::NoError
                                        && reply->error() < QNetworkReply::ContentAccessDenied;
            if (!state->failure.isEmpty() || !status.isValid() || transportError) {
                // The recorded reason comes first, since after an abort Qt's own text would only
                // say that the operation was cancelled.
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
                // Only a bad target fails here. A 304 without Location goes on as an ordinary
                // response, and with followRedirects off the whole block is skipped.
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
    }
}
