/*
 * Connects a page's script bridge to the application in both directions. At creation the handler
 * table is built and each handler is wrapped in an origin check before it is registered, so a page
 * message passes that check first and its answer passes it again. Calls towards the page use the
 * old-fashioned bridge if there is one, else the WK bridge, while sayHisName and sayMyName address
 * both. Notifications go through the lock queue and the other calls run on the caller's thread.
 * The token and the list of HEAD workers each have their own mutex.
 */
#include "Quenrel/Pod/Classes/Core/Abathur.h"
#include "Quenrel/Pod/Classes/Core/OfflineAbathur.h"
#include "Quenrel/Pod/Classes/Core/QuenrelLog.h"
#include "Beamwright/KwDeviceController.h"
#include "TavloSSOProxy/Classes/TavloSSOProxy.h"

using quenrel::lcQuenrel;

namespace {

// A valid variant holding a null pointer, which differs from an invalid, empty QVariant. It stands
// for an explicit null in data sent to the page.
QVariant nullValue()
{
    return QVariant::fromValue(nullptr);
}

} // namespace

QUrl Abathur::offlinePageBaseURL()
{
    // The top-level domain "invalid" is reserved and never resolves, so this origin cannot
    // coincide with that of a real host.
    return QUrl(QStringLiteral("https://offline.quenrel.invalid/"));
}

Abathur::Abathur()
    : m_lockQueue(core::DispatchQueue::create(QStringLiteral("lock.Queue"), core::DispatchQueue::Kind::Concurrent)),
      m_httpSessionManager(newRequestManager(20))
{
}

Abathur::~Abathur()
{
    if (m_log)
        qCDebug(lcQuenrel) << "Abathur deinit" << static_cast<const void *>(this);
}

std::shared_ptr<Abathur> Abathur::create(BridgePtr bridge, WebViewPtr webView, Quillo_Sites, const std::optional<QString> &token)
{
    // The constructor is protected, which rules out std::make_shared. The object must be owned by
    // a shared_ptr before handlers are built, because weak_from_this yields nothing until then.
    std::shared_ptr<Abathur> abathur(new Abathur);
    abathur->m_bridgeOldFashionWebView = bridge;
    abathur->m_myOldFasionWebView = std::move(webView);
    abathur->m_pushNotificationToken = token;
    // A null bridge still gives a usable object, but one without registered handlers.
    if (bridge)
        abathur->registerHandlers(bridge);
    return abathur;
}

std::shared_ptr<Abathur> Abathur::createWithWKBridge(BridgePtr wkbridge, WebViewPtr webView, Quillo_Sites,
                                                     const std::optional<QString> &token)
{
    std::shared_ptr<Abathur> abathur(new Abathur);
    // Only the WK members are filled here; the old-fashioned bridge stays null, so pageBridge
    // falls through to this one.
    abathur->m_bridgeWKWebView = wkbridge;
    abathur->m_pushNotificationToken = token;
    abathur->m_mywkWebView = std::move(webView);
    if (wkbridge)
        abathur->registerHandlers(wkbridge);
    return abathur;
}

std::shared_ptr<Abathur> Abathur::offlineAbathur(Quillo_Sites site)
{
    return OfflineAbathur::create(site);
}

// One matching rule is enough, and an address without a usable origin is refused before any rule
// is tried. The result can change between calls, since the connected device is looked up each
// time; callers should ask again and not keep an old answer.
bool Abathur::isAllowedPageOrigin(const QUrl &pageOrigin)
{
    const QUrl origin = webview::originOf(pageOrigin);
    if (origin.isEmpty())
        return false;
    if (origin.scheme() == QLatin1String("qrc"))
        return true;
    if (webview::sameOrigin(origin, offlinePageBaseURL()))
        return true;
    if (TavloSSOProxy::isTrustedPageOrigin(origin))
        return true;
    if (const KwDevicePtr device = KwDeviceController::sharedDeviceController().connectedDevice()) {
        if (const auto remote = device->remoteHost()) {
            const QUrl root = remote->webRootHost();
            // An empty web root must not be compared: a device without one adds no allowed origin.
            if (!root.isEmpty() && webview::sameOrigin(root, origin))
                return true;
        }
    }
    return false;
}

QHostAddress Abathur::receiverAddressServing(const QUrl &pageOrigin)
{
    if (const KwDevicePtr device = KwDeviceController::sharedDeviceController().connectedDevice()) {
        if (const auto remote = device->remoteHost()) {
            const QUrl root = remote->webRootHost();
            // QHostAddress parses only literal addresses and does no name lookup, so a web root
            // given by host name also yields a null address.
            if (!root.isEmpty() && webview::sameOrigin(root, pageOrigin))
                return QHostAddress(root.host());
        }
    }
    return QHostAddress();
}

QList<QPair<QString, Abathur::Handler>> Abathur::handlerTable() const
{
    // The handlers are virtual and are called while the table is built, so each row holds what the
    // object's class returned at that moment. The three HTTP handlers appear twice, under "vure."
    // and "zychannel." names, and both names must stay in step.
    return {
        {kGetAppInfo, _h_getAppInfo()},
        {kAppLog, _h_appLog()},
        {kPlayPlaylist, _h_playPlaylist()},
        {kSetValueToApp, _h_setValueToApp()},
        {kGetValueFromApp, _h_getValueFromApp()},
        {kShowNativeAD, _h_showNativeAD()},
        {kLoadNativeAD, _h_loadNativeAD()},
        {kUpgradeFirmware, _h_upgradeFirmware()},
        {kVureHttpGet, _h_VureHttpGet()},
        {kVureHttpPost, _h_VureHttpPost()},
        {kVureHttpHead, _h_vureHttpHead()},
        {kVureOnPlay, _h_vureOnPlay()},
        {QStringLiteral("zychannel.addItemAsNext"), _h_zychannel_addItemAsNext()},
        {QStringLiteral("zychannel.addItemToUpNext"), _h_zychannel_addItemToUpNext()},
        {QStringLiteral("zychannel.onUserSignIn"), _h_zychannel_onUserSignIn()},
        {QStringLiteral("zychannel.onUserSignOut"), _h_zychannel_onUserSignOut()},
        {QStringLiteral("zychannel.getConnectedDevice"), _h_zychannel_getConnectedDevice()},
        {QStringLiteral("zychannel.httpGet"), _h_VureHttpGet()},
        {QStringLiteral("zychannel.httpPost"), _h_VureHttpPost()},
        {QStringLiteral("zychannel.httpHead"), _h_vureHttpHead()},
        {QStringLiteral("zychannel.showAppSettings"), _h_zychannel_showAppSettings()},
        {QStringLiteral("zychannel.shareVideoLink"), _h_zychannel_shareVideoLink()},
        {kBridgeInited, _h_bridgeInited()},
    };
}

// Only pages of an allowed origin reach a handler registered through the bridge object.
static Abathur::Handler servedOnlyToAllowedPages(const Abathur::BridgePtr &bridge, const QString &name,
                                                 Abathur::Handler handler)
{
    // An empty handler stays empty. Wrapped, it would look callable and throw
    // std::bad_function_call on the first message.
    if (!handler)
        return {};
    // The wrapper is handed to this same bridge, so a strong pointer inside it could keep the
    // bridge alive through itself.
    std::weak_ptr<Abathur::Bridge> weakBridge = bridge;
    return [weakBridge, name, handler = std::move(handler)](const QVariant &data, const Abathur::Reply &reply) {
        const Abathur::BridgePtr bridge = weakBridge.lock();
        if (!bridge)
            return;
        // Read for each message, not at registration, because the view may have moved on to
        // another page since then.
        const QUrl origin = bridge->pageOrigin();
        if (!Abathur::isAllowedPageOrigin(origin)) {
            qCWarning(lcQuenrel).noquote() << "page message" << name << "from a page that is not served ignored:"
                                           << origin.toString();
            return;
        }
        // An absent reply is passed on as it is; wrapping it would make the handler believe that
        // the page expects an answer.
        if (!reply) {
            handler(data, reply);
            return;
        }
        // Asked again when the answer comes: the page shown by then must still be served.
        handler(data, [weakBridge, name, reply](const QVariant &value) {
            const Abathur::BridgePtr bridge = weakBridge.lock();
            if (!bridge || !Abathur::isAllowedPageOrigin(bridge->pageOrigin())) {
                qCDebug(lcQuenrel).noquote() << "answer to" << name << "for a page no longer served dropped";
                return;
            }
            reply(value);
        });
    };
}

// Runs only from the creation functions. The bridge setters merely store a pointer, so a bridge
// set later does not get the table from them.
void Abathur::registerHandlers(const BridgePtr &bridge)
{
    const auto table = handlerTable();
    for (const auto &[name, handler] : table)
        bridge->registerHandler(name, servedOnlyToAllowedPages(bridge, name, handler));
}

std::optional<QString> Abathur::pushNotificationToken() const
{
    // The lock covers the copy made for the return value, so a setter on another thread cannot
    // change the string halfway through.
    std::lock_guard lock(m_tokenMutex);
    return m_pushNotificationToken;
}

void Abathur::setPushNotificationToken(const std::optional<QString> &token)
{
    std::lock_guard lock(m_tokenMutex);
    m_pushNotificationToken = token;
}

int Abathur::httpHeadWorkers() const
{
    std::lock_guard lock(m_headWorkersMutex);
    return int(m_httpHeadWorkers.size());
}

void Abathur::enableDebugLog()
{
    // The flag is atomic, so logging can be switched while queue jobs are reading it.
    m_log = true;
}

void Abathur::disableDebugLog()
{
    m_log = false;
}

bool Abathur::isDebugLogEnabled() const
{
    return m_log;
}

void Abathur::debugLog(const QString &line) const
{
    if (m_log)
        qCDebug(lcQuenrel).noquote() << line;
}

void Abathur::infoLog(const QString &line) const
{
    // Info lines depend on the same switch as debug lines; with logging off, neither is written.
    if (m_log)
        qCInfo(lcQuenrel).noquote() << line;
}

Abathur::BridgePtr Abathur::pageBridge() const
{
    return m_bridgeOldFashionWebView ? m_bridgeOldFashionWebView : m_bridgeWKWebView;
}

// App to page.

void Abathur::notifyPage(const QString &handler, const QVariant &data)
{
    // The queued job must not prolong the object's life. If the object is gone when the job runs,
    // the notification is dropped; otherwise the locked pointer keeps it alive until the call is
    // made.
    std::weak_ptr<Abathur> weak = weak_from_this();
    m_lockQueue->async([weak, handler, data] {
        auto self = weak.lock();
        if (!self)
            return;
        // The bridge is chosen when the job runs, not when it was queued. As the queue is
        // concurrent, two notifications posted in a row may overlap, so their order is not
        // guaranteed.
        if (const BridgePtr bridge = self->pageBridge())
            bridge->callHandler(handler, data);
    });
}

void Abathur::notifyZyChannelOnConnectToDevice(const QVariantMap &device)
{
    notifyPage(QStringLiteral("onConnectToDevice"), device);
}

void Abathur::notifyZyChannelOnDisconnectFromDevice(const QString &device)
{
    notifyPage(QStringLiteral("onDisconnectFromDevice"), device);
}

void Abathur::analytics(const QVariant &object)
{
    // An invalid variant is replaced by an explicit null, so the page's handler is given a value
    // in either case.
    notifyPage(QStringLiteral("analytics"), object.isValid() ? object : nullValue());
}

// Without a bridge the block is never called, so callers must not wait for it. A reply that is not
// a map reaches the block as an empty map, which looks the same as a page that answered with no
// information.
void Abathur::getLoadedZyChannelInfo(std::function<void(const QVariantMap &)> block)
{
    const BridgePtr bridge = pageBridge();
    if (!bridge)
        return;
    bridge->callHandler(QStringLiteral("getZyChannelInfo"), QVariant(), [block](const QVariant &reply) {
        if (!block)
            return;
        block(reply.typeId() == QMetaType::QVariantMap ? reply.toMap() : QVariantMap());
    });
}

void Abathur::registerZyChannelProxyFunctionWithName(const std::optional<QString> &name,
                                                     const std::optional<QString> &callbackName, Handler handler)
{
    const BridgePtr bridge = pageBridge();
    if (!bridge)
        return;
    // The callback name wins when both are given: name "a" with callback "b" registers "b" and
    // tells the page about both. With only a name, that name serves as both; with neither, nothing
    // is registered.
    const std::optional<QString> registration = callbackName ? callbackName : name;
    if (!registration)
        return;
    // Registered before the page is told, so the page may call the function as soon as it learns
    // of it.
    bridge->registerHandler(*registration, servedOnlyToAllowedPages(bridge, *registration, std::move(handler)));
    QVariantMap info;
    info.insert(QStringLiteral("name"), name ? QVariant(*name) : nullValue());
    info.insert(QStringLiteral("callback"), *registration);
    bridge->callHandler(QStringLiteral("registerProxyFunction"), info);
}

bool Abathur::sayHisName(const std::optional<QString> &name)
{
    // The invalid variant means no data, and the empty reply means that no answer is wanted.
    return sayHisName(name, QVariant(), Reply());
}

bool Abathur::sayHisName(const std::optional<QString> &name, const QVariant &data)
{
    return sayHisName(name, data, Reply());
}

// With both bridges set, both pages are called with the same callback, so it may run twice. The
// result true says only that a bridge was there, not that a page has such a handler or answered.
bool Abathur::sayHisName(const std::optional<QString> &name, const QVariant &data, Reply responseCallback)
{
    if (!m_bridgeWKWebView && !m_bridgeOldFashionWebView)
        return false;
    const QString handlerName = name.value_or(QString());
    if (m_bridgeWKWebView)
        m_bridgeWKWebView->callHandler(handlerName, data, responseCallback);
    if (m_bridgeOldFashionWebView)
        m_bridgeOldFashionWebView->callHandler(handlerName, data, responseCallback);
    return true;
}

// Each bridge gets its own wrapper around a copy of the handler, so a message is checked against
// the origin of the page it came from. With both bridges set, the one handler serves both pages.
bool Abathur::sayMyName(const QString &name, Handler handler)
{
    if (!m_bridgeWKWebView && !m_bridgeOldFashionWebView)
        return false;
    if (m_bridgeOldFashionWebView)
        m_bridgeOldFashionWebView->registerHandler(name, servedOnlyToAllowedPages(m_bridgeOldFashionWebView, name, handler));
    if (m_bridgeWKWebView)
        m_bridgeWKWebView->registerHandler(name, servedOnlyToAllowedPages(m_bridgeWKWebView, name, handler));
    return true;
}

void Abathur::reportNativeADStatusWithSource(const QString &source, const QString &type, const QString &adID,
                                             const QString &status)
{
    const BridgePtr bridge = pageBridge();
    if (!bridge)
        return;
    // Called directly on the caller's thread, unlike notifyPage, and without a reply callback, so
    // the caller does not learn whether the page took the report.
    bridge->callHandler(QStringLiteral("reportNativeADStatus"),
                        QVariantMap{{QStringLiteral("source"), source},
                                    {QStringLiteral("type"), type},
                                    {QStringLiteral("adID"), adID},
                                    {QStringLiteral("status"), status}});
}
