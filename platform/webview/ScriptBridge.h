#pragma once
// The script bridge of a web page: named handlers in both directions.
//
// - Page-to-app: the page calls a native handler by name with optional data and an optional
//   reply callback. A later registration of a name replaces the earlier one. Handlers run on
//   the GUI thread. The data is an invalid QVariant when the page passed none (JSON null is a
//   QVariant holding nullptr); the reply is empty when the page asked for no answer.
// - App-to-page: callHandler() calls a page handler by name, with data (an invalid QVariant:
//   none) and an optional reply. It may be called from any thread; calls reach the page in the
//   order they were made from one thread, and replies arrive on the GUI thread.
// - pageOrigin(): the origin (scheme, host, port) of the page shown, so handlers can decide
//   whom they serve.
//
// A reply callback handed to a handler may be called from any thread, once; later calls are
// dropped by the page. A reply belongs to the document whose message it answers: once the page
// has started loading another document or its main frame's address has changed, the reply is
// dropped, never given to the document shown by then.
// observeDocumentChanges(): the observer runs on the GUI thread each time that happens (a
// load starts, the main frame's address changes); it must hold what it needs weakly.
#include <QString>
#include <QUrl>
#include <QVariant>
#include <functional>
#include <memory>

namespace webview {

using Reply = std::function<void(const QVariant &value)>;
using Handler = std::function<void(const QVariant &data, const Reply &reply)>;

class ScriptBridge
{
public:
    virtual ~ScriptBridge() = default;
    virtual void registerHandler(const QString &name, Handler handler) = 0;
    virtual void callHandler(const QString &name, const QVariant &data = QVariant(), Reply reply = {}) = 0;
    virtual QUrl pageOrigin() const = 0;
    virtual void observeDocumentChanges(std::function<void()> observer) { (void)observer; }
};

// Evaluation of a script in a page's main frame. The result callback gets the script's value
// (an invalid QVariant when the script threw, gave undefined, or there is no page), on the GUI
// thread. Callable from any thread.
class ScriptEvaluator
{
public:
    using Result = std::function<void(const QVariant &result)>;
    virtual ~ScriptEvaluator() = default;
    virtual void evaluateJavaScript(const QString &script, Result result = {}) = 0;
};

// The origin of a URL: scheme, host and port (default ports filled in); an empty URL when the
// URL has no host (about:blank, data:, file:). qrc: URLs keep their scheme alone.
QUrl originOf(const QUrl &url);
bool sameOrigin(const QUrl &a, const QUrl &b);

} // namespace webview
