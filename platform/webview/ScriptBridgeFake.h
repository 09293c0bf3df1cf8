#pragma once
// A page fake for unit tests: a script bridge and evaluator without a browser.
//
// - The "page" sends messages to the native handlers with sendFromPage(); the replies are
//   recorded per message (replies may come later and from any thread).
// - App-to-page calls are recorded (name, data, whether a reply was asked for); the page
//   answers one with answer(), or automatically through a page handler set with
//   setPageHandler(), which runs on the GUI thread as a real page's would.
// - Evaluations are recorded and answered by setEvaluationHandler() (default: no result),
//   on the GUI thread.
// - registrations() lists every registerHandler() call in order, repeats included.
// Thread-safe.
#include "webview/ScriptBridge.h"
#include <QHash>
#include <QList>
#include <QStringList>
#include <memory>
#include <mutex>
#include <optional>

namespace webview {

class ScriptBridgeFake : public ScriptBridge, public ScriptEvaluator, public std::enable_shared_from_this<ScriptBridgeFake>
{
public:
    struct PageCall
    {
        QString name;
        QVariant data; // invalid: none passed
        bool hasReply = false;
    };
    using PageHandler = std::function<void(const QVariant &data, const Reply &reply)>;

    static std::shared_ptr<ScriptBridgeFake> create(const QUrl &origin = QUrl());

    // ScriptBridge
    void registerHandler(const QString &name, Handler handler) override;
    void callHandler(const QString &name, const QVariant &data = QVariant(), Reply reply = {}) override;
    QUrl pageOrigin() const override;
    void setPageOrigin(const QUrl &origin);

    // ScriptEvaluator
    void evaluateJavaScript(const QString &script, Result result = {}) override;
    void setEvaluationHandler(std::function<QVariant(const QString &script)> handler);
    QStringList evaluatedScripts() const;

    // Page to app. Answers the message number (for replies()); -1 when no handler is registered
    // under the name. The handler runs on the calling thread.
    int sendFromPage(const QString &name, const QVariant &data = QVariant(), bool withReply = true);
    QList<QVariant> replies(int message) const;
    bool hasHandler(const QString &name) const;
    Handler handler(const QString &name) const;
    QStringList registrations() const;

    // App to page.
    QList<PageCall> pageCalls() const;
    QList<PageCall> pageCalls(const QString &name) const;
    void clearPageCalls();
    // Answers the index-th recorded call (its reply, when one was asked for); false otherwise.
    bool answer(int index, const QVariant &value);
    void setPageHandler(const QString &name, PageHandler handler);

private:
    ScriptBridgeFake() = default;
    mutable std::mutex m_mutex;
    QUrl m_origin;
    QHash<QString, Handler> m_handlers;
    QStringList m_registrations;
    QList<QList<QVariant>> m_replies;
    QList<PageCall> m_calls;
    QList<Reply> m_callReplies;
    QHash<QString, PageHandler> m_pageHandlers;
    std::function<QVariant(const QString &)> m_evaluation;
    QStringList m_evaluated;
};

} // namespace webview
