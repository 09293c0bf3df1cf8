/*
 * Runs HTTP requests on one lazily started network thread and hands back the results. A request is
 * checked on the calling thread, queued as a task under a mutex, and started by the worker, which
 * turns the finished reply into a response or an error. The asynchronous calls then pass that
 * response to the main queue, and the JSON calls parse it there. The blocking call skips the main
 * queue and waits on a condition variable that the network thread signals. Shutdown closes the
 * task queue first, then stops the worker, then ends the thread.
 */
#include "core/Http.h"
#include "core/Dispatch.h"

#include <QCoreApplication>
#include <QJsonParseError>
#include <QLoggingCategory>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QThread>
#include <QTimer>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>

namespace core {

namespace {
Q_LOGGING_CATEGORY(lcHttp, "tavlo.core.http")

using Done = std::function<void(HttpResponse)>;

// The response has status 0 and no headers or body, and its finalUrl is the address first asked
// for, even when redirects were followed before the failure.
HttpResponse failure(const HttpRequest &request, HttpErrorCode code, const QString &description,
                     QVariantMap info = {})
{
    HttpResponse r;
    r.finalUrl = request.url;
    r.error = Error(HttpErrorDomain, code, description, std::move(info));
    return r;
}

// A time-out of zero or less means the default one: no request waits forever.
int effectiveTimeout(const HttpRequest &request)
{
    // The default is read from a fresh HttpRequest, so it is set in one place: with 30000 there,
    // both 0 and -5 give 30000.
    return request.timeoutMs > 0 ? request.timeoutMs : HttpRequest().timeoutMs;
}

// True only for https to http. http to http, http to https and https to https all give false.
bool isDowngrade(const QUrl &from, const QUrl &to)
{
    return from.scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) == 0
        && to.scheme().compare(QLatin1String("http"), Qt::CaseInsensitive) == 0;
}

// Owns the network access manager; lives on the network thread and is only touched there.
class NetworkWorker : public QObject
{
public:
    // Starts one request and returns at once; `done` is called later from the finished handler, on
    // the network thread.
    void start(const HttpRequest &request, Done done)
    {
        // Made here and not in the constructor: the worker is built on whichever thread posts
        // first, while the manager must belong to the network thread that uses it.
        if (!m_manager)
            m_manager = new QNetworkAccessManager(this);

        QNetworkRequest req(request.url);
        // setRawHeader replaces an earlier value, so a name listed twice goes out with its last
        // value only.
        for (const auto &header : request.headers)
            req.setRawHeader(header.first, header.second);
        if (request.ignoreLocalCache)
            req.setAttribute(QNetworkRequest::CacheLoadControlAttribute,
                             QNetworkRequest::AlwaysNetwork);
        // With UserVerifiedRedirectPolicy Qt holds each redirect until redirectAllowed is emitted,
        // which the redirected handler below decides. With ManualRedirectPolicy the 3xx answer
        // itself ends the request.
        req.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                         request.followRedirects ? QNetworkRequest::UserVerifiedRedirectPolicy
                                                 : QNetworkRequest::ManualRedirectPolicy);

        // Upper-cased because the comparisons below are exact. GET and HEAD leave request.body
        // unsent; a DELETE with a body goes through sendCustomRequest, since deleteResource takes
        // none.
        const QByteArray method = request.method.toUpper();
        QNetworkReply *reply;
        if (method == "GET")
            reply = m_manager->get(req);
        else if (method == "HEAD")
            reply = m_manager->head(req);
        else if (method == "POST")
            reply = m_manager->post(req, request.body);
        else if (method == "PUT")
            reply = m_manager->put(req, request.body);
        else if (method == "DELETE" && request.body.isEmpty())
            reply = m_manager->deleteResource(req);
        else
            reply = m_manager->sendCustomRequest(req, method, request.body);

        // Why the reply was aborted. To Qt both cases are a plain cancel, so makeResponse needs
        // these to tell a time-out from a refused redirect. Only handlers on the network thread
        // touch it, so it has no lock.
        struct State
        {
            bool timedOut = false;
            QUrl refusedRedirect;
        };
        auto state = std::make_shared<State>();

        // A child of the reply, so the timer and its connections go away with it and cannot fire
        // on a deleted reply.
        auto *timer = new QTimer(reply);
        timer->setSingleShot(true);
        QObject::connect(timer, &QTimer::timeout, reply, [reply, state] {
            // Set before abort(), which emits finished: the finished handler may run inside that
            // call and reads the flag. The result is therefore delivered in one place for every
            // outcome.
            state->timedOut = true;
            reply->abort();
        });
        timer->start(effectiveTimeout(request));
        if (request.idleTimeout) {
            // Bytes moving either way start the limit again.
            const auto moved = [timer](qint64, qint64) { timer->start(); };
            // start() on a running timer begins the full interval again. With a limit of 30000 ms
            // and bytes at 20000 ms, the time-out moves to 50000 ms.
            QObject::connect(reply, &QNetworkReply::uploadProgress, timer, moved);
            QObject::connect(reply, &QNetworkReply::downloadProgress, timer, moved);
        }

        // Redirects go only to http and https, and never from https down to http.
        QObject::connect(reply, &QNetworkReply::redirected, reply, [reply, state](const QUrl &to) {
            const QUrl from = reply->url();
            if (Http::isFetchable(to) && !isDowngrade(from, to)) {
                emit reply->redirectAllowed();
                return;
            }
            // Recorded before abort() for the same reason as timedOut.
            state->refusedRedirect = to;
            reply->abort();
        });

        // Holds its own copy of the request, because start()'s reference may be gone by the time
        // the reply finishes.
        QObject::connect(reply, &QNetworkReply::finished, this,
                         [this, reply, state, request, done = std::move(done)] {
                             // Deferred, since the reply is still emitting its signal here and is
                             // read by makeResponse below.
                             reply->deleteLater();
                             if (m_stopping)
                                 return;
                             done(makeResponse(request, reply, state->timedOut,
                                               state->refusedRedirect));
                         });
    }

    // Runs on the network thread. The flag goes up before the manager is deleted, so a reply that
    // finishes during the deletion does not call `done`.
    void stop()
    {
        m_stopping = true;
        delete m_manager; // aborts and deletes the replies still running
        m_manager = nullptr;
    }

private:
    // The order of the tests matters: an aborted reply may already carry a status and part of a
    // body, so our own reasons for aborting are looked at before anything Qt reports.
    static HttpResponse makeResponse(const HttpRequest &request, QNetworkReply *reply,
                                     bool timedOut, const QUrl &refusedRedirect)
    {
        HttpResponse r;
        r.finalUrl = reply->url();
        if (timedOut)
            return failure(request, kHttpErrorTimeout,
                           request.idleTimeout
                               ? QStringLiteral("The request timed out: no data moved for %1 ms.")
                                     .arg(effectiveTimeout(request))
                               : QStringLiteral("The request timed out after %1 ms.")
                                     .arg(effectiveTimeout(request)));
        if (refusedRedirect.isValid())
            return failure(request, kHttpErrorUnsupportedURL,
                           QStringLiteral("Refused redirect to %1")
                               .arg(refusedRedirect.toString(QUrl::RemoveUserInfo
                                                             | QUrl::RemoveQuery)));

        const QVariant statusAttr = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
        if (!statusAttr.isValid()) {
            // No HTTP answer at all: connection refused, DNS, TLS, ...
            r.error = Error(HttpErrorDomain, kHttpErrorNetwork, reply->errorString(),
                            {{QStringLiteral("networkError"), int(reply->error())}});
            return r;
        }
        r.status = statusAttr.toInt();
        r.headers = reply->rawHeaderPairs();
        r.body = reply->readAll();
        const bool isRedirect = r.status >= 300 && r.status < 400;
        if (isRedirect && request.followRedirects) {
            // A redirect left unfollowed: Qt itself refuses targets it cannot fetch (file:,
            // data:, ftp:, ...). Report those as refused rather than as a plain status.
            const QByteArray location = reply->rawHeader("Location").trimmed();
            if (!location.isEmpty()) {
                const QUrl to = reply->url().resolved(QUrl::fromEncoded(location));
                if (!Http::isFetchable(to) || isDowngrade(reply->url(), to))
                    return failure(request, kHttpErrorUnsupportedURL,
                                   QStringLiteral("Refused redirect to %1")
                                       .arg(to.toString(QUrl::RemoveUserInfo | QUrl::RemoveQuery)));
            }
        }
        // A 3xx counts as success only when the caller turned following off. With following on, a
        // 304 without a Location passes the check above and ends as kHttpErrorStatus. Codes below
        // ContentAccessDenied are Qt's connection and proxy errors, so the last branch catches a
        // 200 whose transfer broke; the part of the body that arrived is kept.
        const bool ok = (r.status >= 200 && r.status < 300)
            || (isRedirect && !request.followRedirects);
        if (!ok) {
            r.error = Error(HttpErrorDomain, kHttpErrorStatus,
                            QStringLiteral("HTTP status %1").arg(r.status),
                            {{QStringLiteral("status"), r.status},
                             {QStringLiteral("body"), r.body}});
        } else if (reply->error() != QNetworkReply::NoError
                   && reply->error() < QNetworkReply::ContentAccessDenied) {
            // A transport failure after the headers came (a cut connection, ...).
            r.error = Error(HttpErrorDomain, kHttpErrorNetwork, reply->errorString(),
                            {{QStringLiteral("status"), r.status},
                             {QStringLiteral("body"), r.body}});
        }
        return r;
    }

    // Null until the first request and again after stop().
    QNetworkAccessManager *m_manager = nullptr;
    bool m_stopping = false;
};

// The network thread, started at first use and stopped when the application object goes.
class NetworkThread
{
public:
    static NetworkThread &instance()
    {
        static NetworkThread *thread = new NetworkThread; // lives as long as the process
        return *thread;
    }

    // Runs `fn` with the worker on the network thread; false once the thread has stopped.
    bool post(std::function<void(NetworkWorker &)> fn)
    {
        // Held to the end, so stop() cannot come between the check and the queued call. Each
        // accepted task thus has its drain queued ahead of the worker's stop.
        std::lock_guard lock(m_mutex);
        if (m_stopped)
            return false;
        if (!m_thread)
            startLocked();
        // The work itself is handed over under our own lock; the queued call only wakes the
        // network thread to drain it.
        m_tasks.push_back(std::move(fn));
        // One drain is queued per task, but a drain empties the whole queue: after three quick
        // posts the first may run all three, and the other two find nothing and return.
        QMetaObject::invokeMethod(m_worker, [this] { drain(); }, Qt::QueuedConnection);
        return true;
    }

    // False until the first post has started the thread.
    bool isNetworkThread() const
    {
        std::lock_guard lock(m_mutex);
        return m_thread && QThread::currentThread() == m_thread;
    }

private:
    // The caller holds m_mutex. The worker gets no parent, as moveToThread refuses an object that
    // has one. The post routine is registered here, so it exists only if a thread was started.
    void startLocked()
    {
        m_thread = new QThread;
        m_thread->setObjectName(QStringLiteral("http"));
        m_worker = new NetworkWorker;
        m_worker->moveToThread(m_thread);
        m_thread->start();
        qAddPostRoutine(&NetworkThread::shutdown);
    }

    // Static because qAddPostRoutine takes a plain function pointer.
    static void shutdown() { instance().stop(); }

    void stop()
    {
        QThread *thread;
        NetworkWorker *worker;
        {
            // Released before the blocking call below: the network thread may be inside drain(),
            // which needs this mutex, and holding it while waiting would deadlock.
            std::lock_guard lock(m_mutex);
            if (m_stopped)
                return;
            m_stopped = true;
            thread = m_thread;
            worker = m_worker;
        }
        if (!thread)
            return;
        // Waits until the worker has deleted its manager on the network thread, so it must not be
        // called from that thread. Only then is the event loop told to quit.
        QMetaObject::invokeMethod(
            worker, [worker] { worker->stop(); }, Qt::BlockingQueuedConnection);
        thread->quit();
        thread->wait();
        delete worker; // its thread has ended
        delete thread;
    }

    void drain()
    {
        for (;;) {
            std::function<void(NetworkWorker &)> task;
            NetworkWorker *worker;
            {
                // Covers only taking the task out. The task runs unlocked, so other threads can
                // post meanwhile and a task may itself call post() or isNetworkThread(); the mutex
                // is not recursive.
                std::lock_guard lock(m_mutex);
                if (m_tasks.empty())
                    return;
                task = std::move(m_tasks.front());
                m_tasks.pop_front();
                worker = m_worker;
            }
            task(*worker);
        }
    }

    // Guards all the members below.
    mutable std::mutex m_mutex;
    std::deque<std::function<void(NetworkWorker &)>> m_tasks;
    QThread *m_thread = nullptr;
    NetworkWorker *m_worker = nullptr;
    bool m_stopped = false;
};

// An empty completion ends here, so nothing is queued for a caller who wants no result.
void deliverOnMain(Http::Completion completion, HttpResponse response)
{
    if (!completion)
        return;
    MainQueue::async([completion = std::move(completion), response = std::move(response)] {
        completion(response);
    });
}

// Runs on the main queue, inside the completion given to send(). A body that is empty or only
// whitespace gives a null document and no new error.
void parseJsonInto(const HttpResponse &response, const Http::JsonCompletion &completion)
{
    HttpResponse r = response;
    QJsonDocument doc;
    if (!r.body.trimmed().isEmpty()) {
        QJsonParseError parseError;
        doc = QJsonDocument::fromJson(r.body, &parseError);
        if (parseError.error != QJsonParseError::NoError) {
            doc = QJsonDocument();
            // An earlier error wins: a 500 with an HTML page stays kHttpErrorStatus, and the
            // document is null.
            if (!r.error)
                r.error = Error(HttpErrorDomain, kHttpErrorNotJSON,
                                QStringLiteral("The reply is not JSON: %1")
                                    .arg(parseError.errorString()),
                                {{QStringLiteral("status"), r.status},
                                 {QStringLiteral("body"), r.body}});
        }
    }
    completion(doc, r);
}

} // namespace

// The first match wins when a name is repeated. A missing header and an empty one both give an
// empty array.
QByteArray HttpResponse::header(const QByteArray &name) const
{
    for (const auto &h : headers) {
        if (h.first.compare(name, Qt::CaseInsensitive) == 0)
            return h.second;
    }
    return QByteArray();
}

// "Text/HTML; charset=utf-8" gives "text/html". Without the header the result is empty; first() is
// still valid then, as split() returns one empty part.
QByteArray HttpResponse::mimeType() const
{
    return header("Content-Type").split(';').first().trimmed().toLower();
}

bool Http::isFetchable(const QUrl &url)
{
    if (!url.isValid() || url.host().isEmpty())
        return false;
    const QString scheme = url.scheme().toLower();
    return scheme == QLatin1String("http") || scheme == QLatin1String("https");
}

void Http::send(const HttpRequest &request, Completion completion)
{
    if (!isFetchable(request.url)) {
        // Goes through the main queue like any result, so the completion never runs inside send().
        // The message leaves out user name, password and query.
        deliverOnMain(std::move(completion),
                      failure(request, kHttpErrorUnsupportedURL,
                              QStringLiteral("Only http and https addresses with a host are "
                                             "fetched: %1")
                                  .arg(request.url.toString(QUrl::RemoveUserInfo
                                                            | QUrl::RemoveQuery))));
        return;
    }
    // Kept behind a pointer because the lambdas are const and std::function needs them copyable:
    // the completion can still be moved out through the pointer without copying what it captured.
    auto shared = std::make_shared<Completion>(std::move(completion));
    const bool posted = NetworkThread::instance().post([request, shared](NetworkWorker &worker) {
        worker.start(request, [shared](HttpResponse response) {
            deliverOnMain(std::move(*shared), std::move(response));
        });
    });
    // Once the thread has stopped, this log line is all that happens; the completion is not
    // called.
    if (!posted)
        qCWarning(lcHttp) << "request after shutdown dropped:" << request.url.host();
}

void Http::get(const QUrl &url, Completion completion, int timeoutMs)
{
    HttpRequest request;
    request.url = url;
    request.timeoutMs = timeoutMs;
    send(request, std::move(completion));
}

void Http::getJSON(const QUrl &url, JsonCompletion completion, int timeoutMs)
{
    HttpRequest request;
    request.url = url;
    request.timeoutMs = timeoutMs;
    request.headers.append(qMakePair(QByteArray("Accept"), QByteArray("application/json")));
    // This wrapper is never empty, even around an empty completion, so the test in deliverOnMain
    // does not cover that case and it is made here.
    send(request, [completion = std::move(completion)](const HttpResponse &response) {
        if (completion)
            parseJsonInto(response, completion);
    });
}

void Http::postJSON(const QUrl &url, const QJsonDocument &body, JsonCompletion completion,
                    int timeoutMs)
{
    HttpRequest request;
    request.url = url;
    request.method = "POST";
    request.timeoutMs = timeoutMs;
    request.body = body.toJson(QJsonDocument::Compact);
    request.headers.append(qMakePair(QByteArray("Content-Type"), QByteArray("application/json")));
    request.headers.append(qMakePair(QByteArray("Accept"), QByteArray("application/json")));
    send(request, [completion = std::move(completion)](const HttpResponse &response) {
        if (completion)
            parseJsonInto(response, completion);
    });
}

// Returns the response directly and never uses the main queue, so it does not depend on the GUI
// thread being free.
HttpResponse Http::sendSync(const HttpRequest &request)
{
    if (!isFetchable(request.url))
        return failure(request, kHttpErrorUnsupportedURL,
                       QStringLiteral("Only http and https addresses with a host are fetched: %1")
                           .arg(request.url.toString(QUrl::RemoveUserInfo | QUrl::RemoveQuery)));
    QCoreApplication *app = QCoreApplication::instance();
    // Waiting on the GUI thread would freeze its event loop; on the network thread it would block
    // the very thread that must produce the answer. Without an application object only the second
    // test applies.
    if ((app && QThread::currentThread() == app->thread())
        || NetworkThread::instance().isNetworkThread()) {
        qCWarning(lcHttp) << "sendSync refused on the GUI or network thread";
        return failure(request, kHttpErrorWrongThread,
                       QStringLiteral("A blocking request was made on the GUI thread."));
    }
    struct Wait
    {
        std::mutex mutex;
        std::condition_variable cv;
        bool done = false;
        HttpResponse response;
    };
    // Shared with the worker's callback, which may still fire after this call has given up and its
    // stack frame is gone.
    auto wait = std::make_shared<Wait>();
    const bool posted = NetworkThread::instance().post([request, wait](NetworkWorker &worker) {
        worker.start(request, [wait](HttpResponse response) {
            std::lock_guard lock(wait->mutex);
            wait->response = std::move(response);
            wait->done = true;
            wait->cv.notify_one();
        });
    });
    if (!posted)
        return failure(request, kHttpErrorNetwork, QStringLiteral("The network is shut down."));
    // The worker's own time-out ends every request; the extra margin only guards against a
    // network thread that stopped underneath us.
    std::unique_lock lock(wait->mutex);
    // The predicate covers an answer that came before the wait began, as well as spurious
    // wake-ups. A time-out of 2000 waits up to 7000 ms here, counting the time the task spends
    // queued.
    if (!wait->cv.wait_for(lock, std::chrono::milliseconds(effectiveTimeout(request) + 5000),
                           [&] { return wait->done; }))
        return failure(request, kHttpErrorTimeout,
                       QStringLiteral("The request timed out after %1 ms.")
                           .arg(effectiveTimeout(request)));
    return wait->response;
}

} // namespace core
