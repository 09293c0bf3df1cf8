#pragma once
// The bridge object over a hidden page of its own: a web page that is never shown, holding the
// utility and media-detection scripts as one document-start user script (main frame only),
// on a placeholder document at a fixed origin of its own. Every handler of the bridge object
// is registered on its script bridge. When a newer media-detection script is cached
// (VureJavascriptUpdateNotification from the Abathur class), the script is replaced and the
// placeholder reloaded. Made and used on the GUI thread.
#include "Quenrel/Pod/Classes/Core/Abathur.h"
#include "core/NotificationCenter.h"
#include "webview/WebPage.h"
#include <QPointer>
#include <memory>


class OfflineAbathur : public Abathur
{
public:
    static inline const QString mockHTML = QStringLiteral("<html><head><title></title></head><body><body></html>");

    static std::shared_ptr<OfflineAbathur> create(Quillo_Sites site);
    ~OfflineAbathur() override;

    BridgePtr bridge() const { return m_bridge; }
    void setBridge(BridgePtr bridge) { m_bridge = std::move(bridge); }
    webview::WebPage *webPage() const { return m_page; }

private:
    OfflineAbathur() = default;
    void reloadScripts();

    BridgePtr m_bridge;
    QPointer<webview::WebPage> m_page;
    core::ObserverToken m_refreshVureObserver = 0;
};
