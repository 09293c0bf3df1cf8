#pragma once
// A Qt WebEngine page with the script bridge: our page-side script (on QWebChannel) is put
// into every document at document start, in the main frame, and gives the page
// window.WebViewJavascriptBridge with callHandler(name, data, responseCallback) and
// registerHandler(name, function (data, responseCallback) {...}); the document event
// "WebViewJavascriptBridgeReady" fires once the bridge is connected. A page handler can tell
// whether the application passed data (undefined when not) and a reply (responseCallback is
// undefined when not).
//
// User scripts: added at document start, main frame only, after the bridge script, in the order
// they were added; removeAllUserScripts() keeps the bridge script.
//
// The page, its bridge and its evaluator belong to the GUI thread; bridge() and evaluator() are
// shared handles that may outlive the page (calls are then dropped and evaluations answer an
// invalid result) and may be used from any thread.
#include "webview/ScriptBridge.h"
#include <QWebEnginePage>
#include <memory>

QT_BEGIN_NAMESPACE
class QWebChannel;
class QWebEngineProfile;
QT_END_NAMESPACE

namespace webview {

class PageChannelBridge;

class WebPage : public QWebEnginePage
{
    Q_OBJECT
public:
    explicit WebPage(QObject *parent = nullptr);
    WebPage(QWebEngineProfile *profile, QObject *parent = nullptr);
    ~WebPage() override;

    std::shared_ptr<ScriptBridge> bridge() const;
    std::shared_ptr<ScriptEvaluator> evaluator() const;

    void addUserScript(const QString &source, const QString &name = QString());
    void removeAllUserScripts();
    int userScriptCount() const; // without the bridge script

    // runJavaScript in the main world with a QVariant result (invalid for none).
    void evaluateJavaScript(const QString &script, ScriptEvaluator::Result result = {});

    // The page-side bridge script (the QWebChannel client followed by our bridge).
    static QString bridgeScript();

private:
    void setUp();
    QWebChannel *m_channel = nullptr;
    std::shared_ptr<PageChannelBridge> m_bridge;
    std::shared_ptr<ScriptEvaluator> m_evaluator;
    int m_userScriptSerial = 0;
};

} // namespace webview
