/*
 * Builds a bridge object around a page it owns, loads the scripts into it and swaps them on
 * notice. create wires page, script bridge and handlers, then starts observing; reloadScripts
 * repeats the loading steps. The destructor ends both.
 */
#include "Quenrel/Pod/Classes/Core/OfflineAbathur.h"
#include "webview/WebPage.h"

std::shared_ptr<OfflineAbathur> OfflineAbathur::create(Quillo_Sites)
{
    std::shared_ptr<OfflineAbathur> abathur(new OfflineAbathur);
    auto *page = new webview::WebPage;
    abathur->m_page = page;
    page->addUserScript(utilityJS() + vureJS(), QStringLiteral("vure"));
    page->setHtml(mockHTML, offlinePageBaseURL());
    abathur->m_bridge = page->bridge();
    abathur->setBridgeWKWebView(abathur->m_bridge);
    abathur->setMywkWebView(page->evaluator());
    abathur->registerHandlers(abathur->m_bridge);

    // The observer holds a weak pointer, so the subscription does not keep the object alive.
    std::weak_ptr<OfflineAbathur> weak = abathur;
    abathur->m_refreshVureObserver = core::NotificationCenter::defaultCenter().addObserver(
        VureJavascriptUpdateNotification, classObject(), core::DispatchQueue::main(), [weak](const core::Notification &) {
            if (auto self = weak.lock())
                self->reloadScripts();
        });
    return abathur;
}

OfflineAbathur::~OfflineAbathur()
{
    if (m_refreshVureObserver)
        core::NotificationCenter::defaultCenter().removeObserver(m_refreshVureObserver);
    if (m_page)
        m_page->deleteLater();
}

void OfflineAbathur::reloadScripts()
{
    if (!m_page)
        return;
    // Without this the old script would run beside the new one.
    m_page->removeAllUserScripts();
    m_page->addUserScript(utilityJS() + vureJS(), QStringLiteral("vure"));
    m_page->setHtml(mockHTML, offlinePageBaseURL());
}
