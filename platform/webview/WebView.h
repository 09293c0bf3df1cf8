#pragma once
// A web view widget over a WebPage (and so with the script bridge). GUI thread only.
#include "webview/WebPage.h"
#include <QWebEngineView>

namespace webview {

class WebView : public QWebEngineView
{
    Q_OBJECT
public:
    explicit WebView(QWidget *parent = nullptr);
    ~WebView() override;

    WebPage *webPage() const { return m_page; }
    std::shared_ptr<ScriptBridge> bridge() const { return m_page->bridge(); }
    std::shared_ptr<ScriptEvaluator> evaluator() const { return m_page->evaluator(); }

private:
    WebPage *m_page;
};

} // namespace webview
