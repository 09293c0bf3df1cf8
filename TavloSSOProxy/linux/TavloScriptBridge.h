#pragma once
// What the sign-in proxy needs of a web view's script bridge: named handlers in both
// directions, each call with optional data and an optional reply, and the origin of the page
// that is talking. The web view layer implements it over its page channel.
#include <QString>
#include <QUrl>
#include <QVariant>
#include <functional>

namespace tavlo::sso {

class TavloScriptBridge
{
public:
    // A reply callback taking one value; empty when the caller asked for no answer.
    using Reply = std::function<void(const QVariant &value)>;
    // A page-to-app handler: the page's data (invalid when the page sent none) and its reply.
    using Handler = std::function<void(const QVariant &data, const Reply &reply)>;

    virtual ~TavloScriptBridge() = default;

    // Registers a page-to-app handler; a later registration of a name replaces the earlier one.
    virtual void registerHandler(const QString &name, Handler handler) = 0;
    // Calls a page handler with data and an optional reply.
    virtual void callHandler(const QString &name, const QVariant &data, Reply reply = {}) = 0;
    // Origin (scheme, host, port) of the page whose message is being handled, or of the page
    // shown when no message is being handled.
    virtual QUrl pageOrigin() const = 0;
    // Runs the observer (GUI thread) whenever the page moves on to another document or address;
    // a reply made for the earlier document is then dropped. Bridges that cannot tell ignore it.
    virtual void observeDocumentChanges(std::function<void()> observer) { (void)observer; }
};

// What the proxy needs of a web view for its page script: evaluate a script and hand back its
// result (an invalid QVariant when there is none, e.g. no page).
class TavloScriptEvaluator
{
public:
    using Result = std::function<void(const QVariant &result)>;
    virtual ~TavloScriptEvaluator() = default;
    virtual void evaluateJavaScript(const QString &script, Result result) = 0;
};

} // namespace tavlo::sso
