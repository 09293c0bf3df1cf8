#pragma once
// Adapters that present a webview::ScriptBridge / ScriptEvaluator through another library's
// interface of the same shape (registerHandler, callHandler, pageOrigin / evaluateJavaScript),
// without this layer depending on that library. For example the sign-in proxy's interface:
//   auto ssoBridge = std::make_shared<webview::ScriptBridgeAdapter<tavlo::sso::TavloScriptBridge>>(
//       view->bridge());
// Registrations through the adapter land on the same bridge, so the later one per name wins
// across both users.
#include "webview/ScriptBridge.h"
#include <memory>

namespace webview {

template<class Interface>
class ScriptBridgeAdapter : public Interface
{
public:
    explicit ScriptBridgeAdapter(std::shared_ptr<ScriptBridge> bridge) : m_bridge(std::move(bridge)) {}

    void registerHandler(const QString &name, typename Interface::Handler handler) override
    {
        if (!handler) {
            m_bridge->registerHandler(name, {});
            return;
        }
        m_bridge->registerHandler(name, [handler = std::move(handler)](const QVariant &data, const Reply &reply) {
            if (reply)
                handler(data, typename Interface::Reply(reply));
            else
                handler(data, typename Interface::Reply());
        });
    }

    void callHandler(const QString &name, const QVariant &data, typename Interface::Reply reply) override
    {
        m_bridge->callHandler(name, data, reply ? Reply(std::move(reply)) : Reply());
    }

    QUrl pageOrigin() const override { return m_bridge->pageOrigin(); }

    void observeDocumentChanges(std::function<void()> observer) override
    {
        m_bridge->observeDocumentChanges(std::move(observer));
    }

    const std::shared_ptr<ScriptBridge> &bridge() const { return m_bridge; }

private:
    std::shared_ptr<ScriptBridge> m_bridge;
};

template<class Interface>
class ScriptEvaluatorAdapter : public Interface
{
public:
    explicit ScriptEvaluatorAdapter(std::shared_ptr<ScriptEvaluator> evaluator) : m_evaluator(std::move(evaluator)) {}

    void evaluateJavaScript(const QString &script, typename Interface::Result result) override
    {
        m_evaluator->evaluateJavaScript(script, result ? ScriptEvaluator::Result(std::move(result))
                                                       : ScriptEvaluator::Result());
    }

private:
    std::shared_ptr<ScriptEvaluator> m_evaluator;
};

} // namespace webview
