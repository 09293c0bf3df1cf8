/*
 * Keeps the page's half of the bridge in plain containers, so both directions can be driven and
 * inspected without a browser. Messages from the page run the registered handler on the caller's
 * thread, while page handlers and script evaluations are queued to the main queue once the call is
 * recorded. One mutex guards the containers; callbacks are copied out under it and run after it is
 * released, because they may call back into the fake.
 */
#include "webview/ScriptBridgeFake.h"
#include "core/Dispatch.h"

namespace webview {

std::shared_ptr<ScriptBridgeFake> ScriptBridgeFake::create(const QUrl &origin)
{
    // make_shared cannot reach the private constructor. The object has to be owned by a
    // shared_ptr, since sendFromPage() and evaluateJavaScript() derive their pointers from that
    // ownership.
    std::shared_ptr<ScriptBridgeFake> fake(new ScriptBridgeFake);
    fake->m_origin = originOf(origin);
    return fake;
}

void ScriptBridgeFake::registerHandler(const QString &name, Handler handler)
{
    std::lock_guard lock(m_mutex);
    // An empty handler is listed too, although it takes the name out of m_handlers.
    m_registrations.append(name);
    if (handler)
        m_handlers.insert(name, std::move(handler));
    else
        m_handlers.remove(name);
}

void ScriptBridgeFake::callHandler(const QString &name, const QVariant &data, Reply reply)
{
    PageHandler pageHandler;
    {
        std::lock_guard lock(m_mutex);
        m_calls.append({name, data, bool(reply)});
        // Appended even when the reply is empty, so this list and m_calls share their indexes:
        // answer(2, ...) concerns pageCalls().at(2).
        m_callReplies.append(reply);
        pageHandler = m_pageHandlers.value(name);
    }
    if (!pageHandler)
        return;
    core::MainQueue::async([pageHandler, data, reply] { pageHandler(data, reply); });
}

QUrl ScriptBridgeFake::pageOrigin() const
{
    std::lock_guard lock(m_mutex);
    return m_origin;
}

void ScriptBridgeFake::setPageOrigin(const QUrl &origin)
{
    std::lock_guard lock(m_mutex);
    m_origin = originOf(origin);
}

void ScriptBridgeFake::evaluateJavaScript(const QString &script, Result result)
{
    std::function<QVariant(const QString &)> evaluation;
    {
        std::lock_guard lock(m_mutex);
        m_evaluated.append(script);
        evaluation = m_evaluation;
    }
    auto self = shared_from_this();
    core::MainQueue::async([evaluation, script, result] {
        const QVariant value = evaluation ? evaluation(script) : QVariant();
        if (result)
            result(value);
    });
}

void ScriptBridgeFake::setEvaluationHandler(std::function<QVariant(const QString &)> handler)
{
    std::lock_guard lock(m_mutex);
    m_evaluation = std::move(handler);
}

QStringList ScriptBridgeFake::evaluatedScripts() const
{
    std::lock_guard lock(m_mutex);
    return m_evaluated;
}

int ScriptBridgeFake::sendFromPage(const QString &name, const QVariant &data, bool withReply)
{
    Handler handler;
    int message;
    {
        std::lock_guard lock(m_mutex);
        handler = m_handlers.value(name);
        if (!handler)
            return -1;
        message = int(m_replies.size());
        m_replies.append(QList<QVariant>());
    }
    Reply reply;
    if (withReply) {
        std::weak_ptr<ScriptBridgeFake> weak = weak_from_this();
        // Holds the fake weakly, so a handler that keeps its reply does not keep the fake alive.
        // The number stays a valid index because m_replies only grows, and replying twice records
        // two values.
        reply = [weak, message](const QVariant &value) {
            if (auto self = weak.lock()) {
                std::lock_guard lock(self->m_mutex);
                self->m_replies[message].append(value);
            }
        };
    }
    handler(data, reply);
    return message;
}

QList<QVariant> ScriptBridgeFake::replies(int message) const
{
    std::lock_guard lock(m_mutex);
    if (message < 0 || message >= m_replies.size())
        return {};
    return m_replies.at(message);
}

bool ScriptBridgeFake::hasHandler(const QString &name) const
{
    std::lock_guard lock(m_mutex);
    return m_handlers.contains(name);
}

Handler ScriptBridgeFake::handler(const QString &name) const
{
    std::lock_guard lock(m_mutex);
    return m_handlers.value(name);
}

QStringList ScriptBridgeFake::registrations() const
{
    std::lock_guard lock(m_mutex);
    return m_registrations;
}

QList<ScriptBridgeFake::PageCall> ScriptBridgeFake::pageCalls() const
{
    std::lock_guard lock(m_mutex);
    return m_calls;
}

// Positions in this list are not the ones answer() takes: after calls a, b, a, the second a is at
// 1 here but is answered with index 2.
QList<ScriptBridgeFake::PageCall> ScriptBridgeFake::pageCalls(const QString &name) const
{
    std::lock_guard lock(m_mutex);
    QList<PageCall> calls;
    for (const PageCall &call : m_calls) {
        if (call.name == name)
            calls.append(call);
    }
    return calls;
}

void ScriptBridgeFake::clearPageCalls()
{
    std::lock_guard lock(m_mutex);
    m_calls.clear();
    m_callReplies.clear();
}

bool ScriptBridgeFake::answer(int index, const QVariant &value)
{
    Reply reply;
    {
        std::lock_guard lock(m_mutex);
        if (index < 0 || index >= m_callReplies.size())
            return false;
        // The reply is copied and stays listed, so the same index can be answered again until
        // clearPageCalls().
        reply = m_callReplies.at(index);
    }
    if (!reply)
        return false;
    reply(value);
    return true;
}

void ScriptBridgeFake::setPageHandler(const QString &name, PageHandler handler)
{
    std::lock_guard lock(m_mutex);
    m_pageHandlers.insert(name, std::move(handler));
}

} // namespace webview
