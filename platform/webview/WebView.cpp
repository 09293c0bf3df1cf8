/*
 * Makes the view's WebPage its child and shows it.
 */
#include "webview/WebView.h"

namespace webview {

WebView::WebView(QWidget *parent) : QWebEngineView(parent), m_page(new WebPage(this))
{
    setPage(m_page);
}

WebView::~WebView() = default;

} // namespace webview
