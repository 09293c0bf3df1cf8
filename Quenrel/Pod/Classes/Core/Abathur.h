#pragma once
// The bridge between one web page and the application: the page-to-app handler table on the
// page's script bridge, calls to the page's handlers, the page scripts (utility, media detection
// with its proxy, channel proxy) with their versions and update, and the queue of media-source
// requests ("getMedia").
//
// Pages served: the bridge answers only pages whose origin is allowed (isAllowedPageOrigin):
// the maker's hosts of the current server stage, the connected receiver's web root, and the
// application's own pages (qrc: and the hidden page). A message from any other page reaches no
// handler and gets no answer.
//
// Threads: handlers run on the GUI thread, where the script bridge delivers page messages; the
// job queue is used from the GUI thread; page work (HTTP proxy requests, "getMedia" and the
// notifications) runs on the object's concurrent queue "lock.Queue". Objects live in
// std::shared_ptr; handlers and page callbacks hold them weakly.
#include "Quenrel/Pod/Classes/Core/AbathurRequestManager.h"
#include "Quenrel/Pod/Classes/Core/QuenrelUtilities.h"
#include "core/Dispatch.h"
#include "webview/ScriptBridge.h"
#include <QHostAddress>
#include <QList>
#include <QString>
#include <QUrl>
#include <QVariant>
#include <QVariantMap>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

class Abathur;

// Every member is optional: an empty one is a method the delegate does not implement. The
// bridge holds its delegate weakly.
struct AbathurDelegate
{
    using Callback = std::function<void(const QVariant &value)>;
    using DictionaryCallback = std::function<void(const std::optional<QVariantMap> &dictionary)>;
    using MediaResult = std::function<void(const QVariantMap &result)>;

    std::function<void(Abathur &)> abathurBridgeInited;
    // The delegate answers the page by calling `callback` before it returns.
    std::function<void(Abathur &, const Callback &callback)> abathurZyChannelGetAppInfo;
    std::function<void(Abathur &, const QVariantMap &list)> abathurZyChannelPlayPlaylist;
    std::function<bool(Abathur &, const QVariant &videoObj)> abathurZyChannelAddItemAsNext;
    std::function<bool(Abathur &, const QVariant &videoObj)> abathurZyChannelAddItemAsUpNext;
    std::function<void(Abathur &, const QVariant &userInfo)> abathurZyChannelUserSignIn;
    std::function<void(Abathur &)> abathurZyChannelUserSignOut;
    std::function<std::optional<QVariantMap>(Abathur &)> abathurZyChannelGetConnectedDevice;
    // Script text evaluated before each media-source request.
    std::function<std::optional<QString>()> abathurVureWillProbeSrc;
    std::function<MediaResult(Abathur &, const std::optional<QString> &page,
                              const std::optional<QString> &contentHostPage)>
        abathurVureOnPlay;
    std::function<void(Abathur &)> abathurZyChannelShowAppSettings;
    std::function<void(Abathur &, const QVariant &videoLink)> abathurZyChannelShareVideoLink;
    std::function<void(Abathur &, const QString &source, const QString &type, const QString &adID, bool skipLoading)>
        abathurShowNativeAD;
    std::function<void(Abathur &, const QString &source, const QString &type, const QString &adID,
                       const DictionaryCallback &callback)>
        abathurLoadNativeAD;
    std::function<void(Abathur &, const QVariantMap &info, const DictionaryCallback &callback)> abathurUpgradeFirmware;
};

// The "getMedia" reply handed to a job's completion: the page's dictionary, or an empty one.
using AbathurJobCompletion = std::function<void(const QVariantMap &reply)>;

class Abathur : public std::enable_shared_from_this<Abathur>
{
public:
    using Bridge = webview::ScriptBridge;
    using BridgePtr = std::shared_ptr<webview::ScriptBridge>;
    using WebViewPtr = std::shared_ptr<webview::ScriptEvaluator>;
    using Handler = webview::Handler;
    using Reply = webview::Reply;

    // Page-side names of the handlers.
    static inline const QString kGetAppInfo = QStringLiteral("getAppInfo");
    static inline const QString kAppLog = QStringLiteral("appLog");
    static inline const QString kPlayPlaylist = QStringLiteral("playPlaylist");
    static inline const QString kSetValueToApp = QStringLiteral("setValueToApp");
    static inline const QString kGetValueFromApp = QStringLiteral("getValueFromApp");
    static inline const QString kShowNativeAD = QStringLiteral("showNativeAD");
    static inline const QString kLoadNativeAD = QStringLiteral("loadNativeAD");
    static inline const QString kUpgradeFirmware = QStringLiteral("upgradeFirmware");
    static inline const QString kVureHttpGet = QStringLiteral("vure.httpGet");
    static inline const QString kVureHttpPost = QStringLiteral("vure.httpPost");
    static inline const QString kVureHttpHead = QStringLiteral("vure.httpHead");
    static inline const QString kVureOnPlay = QStringLiteral("vure.onPlay");
    static inline const QString kBridgeInited = QStringLiteral("bridgeInited"); // the sign-in proxy's name too
    // The key of the application version in the application information.
    static inline const QString kAppVersionKey = QStringLiteral("appVersion");

    // Settings.
    static inline const QString kProductionWebHostKey = QStringLiteral("Quenrel.ProductionWebHost");
    static inline const QString kTestWebHostKey = QStringLiteral("Quenrel.TestWebHost");
    // Base URL of a debug echo endpoint for proxied requests; none by default.
    static inline const QString kDebugEchoHostKey = QStringLiteral("Quenrel.DebugEchoHost");

    // The hidden page's fixed origin.
    static QUrl offlinePageBaseURL();

    // Construction over a page's script bridge (the web window's) or over the bridge of a web
    // view the object drives itself (the hidden page). The site is not used.
    static std::shared_ptr<Abathur> create(BridgePtr bridge, WebViewPtr webView, Quillo_Sites site,
                                           const std::optional<QString> &token = std::nullopt);
    static std::shared_ptr<Abathur> createWithWKBridge(BridgePtr wkbridge, WebViewPtr webView, Quillo_Sites site,
                                                       const std::optional<QString> &token = std::nullopt);
    static std::shared_ptr<Abathur> offlineAbathur(Quillo_Sites site);
    virtual ~Abathur();
    void initCommon(Quillo_Sites site) {}

    // Which pages the bridge serves (see above).
    static bool isAllowedPageOrigin(const QUrl &origin);
    // The connected receiver's address when `pageOrigin` is its web root (the page proxy may
    // reach it for such a page); a null address otherwise.
    static QHostAddress receiverAddressServing(const QUrl &pageOrigin);

    // Properties.
    std::shared_ptr<AbathurDelegate> delegate() const { return m_delegate.lock(); }
    void setDelegate(const std::shared_ptr<AbathurDelegate> &delegate) { m_delegate = delegate; }
    std::optional<QString> pushNotificationToken() const;
    void setPushNotificationToken(const std::optional<QString> &token);
    std::optional<QString> processingJob() const { return m_processingJob; }
    void setProcessingJob(const std::optional<QString> &job) { m_processingJob = job; }
    core::DispatchQueuePtr lockQueue() const { return m_lockQueue; }
    int httpHeadWorkers() const; // HEAD requests still waiting for their answer
    WebViewPtr mywkWebView() const { return m_mywkWebView; }
    void setMywkWebView(WebViewPtr view) { m_mywkWebView = std::move(view); }
    BridgePtr bridgeWKWebView() const { return m_bridgeWKWebView; }
    void setBridgeWKWebView(BridgePtr bridge) { m_bridgeWKWebView = std::move(bridge); }
    WebViewPtr myOldFasionWebView() const { return m_myOldFasionWebView; }
    void setMyOldFasionWebView(WebViewPtr view) { m_myOldFasionWebView = std::move(view); }
    BridgePtr bridgeOldFashionWebView() const { return m_bridgeOldFashionWebView; }
    void setBridgeOldFashionWebView(BridgePtr bridge) { m_bridgeOldFashionWebView = std::move(bridge); }
    std::shared_ptr<AbathurRequestManager> requestManager() const { return m_httpSessionManager; }
    static std::shared_ptr<AbathurRequestManager> newRequestManager(double timeoutSeconds)
    {
        return AbathurRequestManager::newRequestManager(timeoutSeconds);
    }

    void enableDebugLog();
    void disableDebugLog();
    bool isDebugLogEnabled() const;

    // App to page.
    void notifyZyChannelOnConnectToDevice(const QVariantMap &device);
    void notifyZyChannelOnDisconnectFromDevice(const QString &device);
    void analytics(const QVariant &object);
    void getLoadedZyChannelInfo(std::function<void(const QVariantMap &)> block);
    void registerZyChannelProxyFunctionWithName(const std::optional<QString> &name,
                                                const std::optional<QString> &callbackName, Handler handler);
    bool sayHisName(const std::optional<QString> &name);
    bool sayHisName(const std::optional<QString> &name, const QVariant &data);
    bool sayHisName(const std::optional<QString> &name, const QVariant &data, Reply responseCallback);
    bool sayMyName(const QString &name, Handler handler);
    void reportNativeADStatusWithSource(const QString &source, const QString &type, const QString &adID,
                                        const QString &status);

    // Handlers, read at registration (a subclass may override one).
    virtual Handler _h_getAppInfo() const;
    virtual Handler _h_appLog() const;
    virtual Handler _h_playPlaylist() const;
    virtual Handler _h_setValueToApp() const;
    virtual Handler _h_getValueFromApp() const;
    virtual Handler _h_showNativeAD() const;
    virtual Handler _h_loadNativeAD() const;
    virtual Handler _h_upgradeFirmware() const;
    virtual Handler _h_VureHttpGet() const;
    virtual Handler _h_VureHttpPost() const;
    virtual Handler _h_vureHttpHead() const;
    virtual Handler _h_vureOnPlay() const;
    virtual Handler _h_zychannel_addItemAsNext() const;
    virtual Handler _h_zychannel_addItemToUpNext() const;
    virtual Handler _h_zychannel_onUserSignIn() const;
    virtual Handler _h_zychannel_onUserSignOut() const;
    virtual Handler _h_zychannel_getConnectedDevice() const;
    virtual Handler _h_zychannel_showAppSettings() const;
    virtual Handler _h_zychannel_shareVideoLink() const;
    virtual Handler _h_bridgeInited() const;

    // The registration table: page-side name and handler, in order (23 rows).
    QList<QPair<QString, Handler>> handlerTable() const;

    // Page scripts. The probes and injections take a page's evaluator and answer through a
    // callback once the page has answered.
    static QString utilityJS();
    static QString vureJS();
    static QString zychannelBridgeJS();
    static void injectUtilityJS(const WebViewPtr &webView, std::function<void()> done = {});
    // Answers the injected version, or nothing when the page's script is as new.
    static void injectVureJS(const WebViewPtr &webView, std::function<void(const std::optional<QString> &)> done = {});
    static void injectZyChannelProxyJS(const WebViewPtr &webView, std::function<void()> done = {});
    static std::optional<QString> selectLatestJS_deprecateWithJs1(const QString &js1, const QString &js2,
                                                                 AbathurRuntimeError *error = nullptr);
    static std::optional<QString> selectLatestJSWithJs1(const QString &js1, const QString &js2,
                                                       AbathurRuntimeError *error = nullptr);
    static void removeCacheVureJavascript();
    using RefreshCompletion = std::function<void(bool success, const std::optional<QString> &version,
                                                 const std::optional<QString> &url)>;
    static void refreshJavascriptWithHost(const QString &host, RefreshCompletion complete = {});
    static void refreshJavascriptWithUrlString(const QString &urlString, RefreshCompletion complete = {});
    static void refreshJavascript(Quillo_Sites site, std::function<void(bool success)> complete = {});
    // The base URL the script update uses for a site (a setting per site).
    static QString webHostForSite(Quillo_Sites site);
    // Text versions compared character by character.
    static bool versionOrdersBefore(const QString &a, const QString &b) { return a < b; }
    // The object of VureJavascriptUpdateNotification.
    static const void *classObject();
    static inline const QString VureJavascriptUpdateNotification = QStringLiteral("VureJavascriptUpdateNotification");
    static inline const QString JavascriptCacheKey = QStringLiteral("Quenrel.JavascriptCache");
    // Tests: read the script resources from this folder first (empty: the built-in ones).
    static void setScriptResourceFolderForTesting(const QString &folder);
    // Tests: the update also takes the maker's hosts over plain http (a fixture on 127.0.0.1).
    static void setUpdateOverHttpAllowedForTesting(bool allowed);

    // Media-source job queue.
    static constexpr int kJobTimeoutSeconds = 20;
    // Jobs waiting behind the one in flight; past it the oldest waiting job fails.
    static constexpr int kMaximumWaitingJobs = 64;
    void getSrcForVideoURL(const QString &page, VideoQuality quality, bool removePrecedingJobs,
                           AbathurJobCompletion completionHandler);
    void createJobToQueue(const QString &page, const std::optional<QVariantMap> &customInfo, VideoQuality quality,
                          bool removePrecedingJobs, AbathurJobCompletion completionHandler);
    void processJobs();
    using MediaCompletion = std::function<void(const std::optional<QString> &page, const QString &id,
                                               const std::optional<qint64> &mediaID, const QVariant &reply)>;
    void vureGetMedia(const std::optional<QString> &page, const QString &id, const std::optional<qint64> &mediaID,
                      const std::optional<VideoQuality> &quality, MediaCompletion completionHandler);
    QStringList jobIDs() const; // waiting and in-flight jobs, oldest first

protected:
    Abathur();
    void registerHandlers(const BridgePtr &bridge);

private:
    struct Job
    {
        QString id;
        QString page;
        std::optional<QString> mediaID;
        VideoQuality quality = VideoQuality::normal;
        AbathurJobCompletion callbackClosure;
        bool operator==(const Job &other) const { return id == other.id; }
    };

    BridgePtr pageBridge() const; // legacy, else newer
    void notifyPage(const QString &handler, const QVariant &data); // on the lock queue
    void debugLog(const QString &line) const;
    void infoLog(const QString &line) const;
    void validateOptionalHandler();
    void handleJobReply(const QString &id, const QVariant &reply);
    void jobTimedOut(const QString &id, quint64 serial);
    Handler httpProxyHandler(const QString &method) const; // the page's HTTP requests by sendHttp
    void sendHttp(const QString &method, const QVariant &data, const Reply &reply);
    void sendDebugEcho(const QString &path, const AbathurRequestManager::Request &request) const;
    int searchJobByID(const QString &id) const;

    WebViewPtr m_mywkWebView;
    BridgePtr m_bridgeWKWebView;
    WebViewPtr m_myOldFasionWebView;
    BridgePtr m_bridgeOldFashionWebView;
    std::weak_ptr<AbathurDelegate> m_delegate;
    mutable std::mutex m_headWorkersMutex;
    QList<std::shared_ptr<AbathurRequestManager>> m_httpHeadWorkers; // guarded
    core::DispatchQueuePtr m_lockQueue;
    QList<Job> m_jobs;
    std::atomic<bool> m_log = false;
    std::shared_ptr<AbathurRequestManager> m_httpSessionManager;
    mutable std::mutex m_tokenMutex;
    std::optional<QString> m_pushNotificationToken; // guarded
    std::optional<QString> m_processingJob;
    quint64 m_jobSerial = 0;      // one per "getMedia" sent by the queue
    QStringList m_timedOutJobs;   // their late replies are dropped
};
