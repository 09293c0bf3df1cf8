/*
 * Turns an asynchronous HEAD request into a plain yes or no: on the GUI thread it waits in a
 * nested event loop, elsewhere it uses the blocking send, and both branches fill the same
 * response, which is judged once at the end.
 */
#include "WebWindows/KwUrlValidate.h"
#include "WebWindows/WebWindowsLog.h"
#include "core/Dispatch.h"
#include "core/Http.h"
#include <QCoreApplication>
#include <QEventLoop>
#include <QThread>
#include <memory>

namespace {

constexpr int kHeadTimeoutMs = 60000;

bool isGuiThread()
{
    return QCoreApplication::instance() && QThread::currentThread() == QCoreApplication::instance()->thread();
}

} // namespace

bool isTextHtml(const QUrl &url)
{
    if (!url.scheme().startsWith(QLatin1String("http")))
        return false;
    core::HttpRequest request;
    request.url = url;
    request.method = "HEAD";
    request.timeoutMs = kHeadTimeoutMs;

    core::HttpResponse response;
    if (isGuiThread()) {
        struct Wait
        {
            bool done = false;
            core::HttpResponse response;
            QEventLoop *loop = nullptr;
        };
        // Shared by this frame and the callback, so that a callback running after the wait has
        // ended still writes to live memory.
        auto wait = std::make_shared<Wait>();
        QEventLoop loop;
        wait->loop = &loop;
        core::Http::send(request, [wait](const core::HttpResponse &r) {
            wait->response = r;
            wait->done = true;
            if (wait->loop)
                wait->loop->quit();
        });
        // A reply delivered before send() returned has already set done; entering the loop then
        // would wait for a quit() that is already spent.
        if (!wait->done)
            loop.exec(QEventLoop::ExcludeUserInputEvents);
        // The loop dies with this block, while the callback may still hold the state.
        wait->loop = nullptr;
        response = wait->response;
    } else {
        response = core::Http::sendSync(request);
    }
    // A reply with an error status is still a response; only a failure without one is not.
    if (response.status == 0) {
        qCDebug(lcWebWindows).noquote() << "HEAD" << url.toString(QUrl::RemoveUserInfo | QUrl::RemoveQuery)
                                        << "failed:" << (response.error ? response.error->toString() : QString());
        return false;
    }
    return response.mimeType().contains("text/html");
}
