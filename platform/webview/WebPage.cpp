/*
 * Connects a web engine page to the application through a QWebChannel object and an injected
 * script, carrying JSON messages both ways. A page message enters through the transport's property
 * and ends in receive(), which runs a native handler or resolves a waiting reply; messages for the
 * page leave through post(), which queues them until the document has announced itself. A
 * generation number, raised when a load starts or the address changes, ties an answer to the
 * document that asked. The handler table and the origin are locked; the rest of the bridge's state
 * belongs to the GUI thread.
 */
#include "webview/WebPage.h"
#include "core/Dispatch.h"
#include "webview/WebviewLog.h"
#include <QFile>
#include <QHash>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QPointer>
#include <QSet>
#include <QThread>
#include <QWebChannel>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <mutex>

namespace webview {

Q_LOGGING_CATEGORY(lcWebview, "tavlo.webview")

namespace {

const QString kBridgeScriptName = QStringLiteral("tavlo.webview.bridge");
const QString kUserScriptPrefix = QStringLiteral("tavlo.webview.user.");

bool onGuiThread()
{
    return core::MainQueue::isCurrent();
}

// An invalid QVariant would come out as JSON null, just like a QVariant holding nullptr, so
// callers test isValid() first and leave the key out to say that nothing was passed.
QJsonValue jsonValue(const QVariant &value)
{
    return QJsonValue::fromVariant(value);
}

} // namespace

QUrl originOf(const QUrl &url)
{
    if (!url.isValid())
        return {};
    const QString scheme = url.scheme().toLower();
    if (scheme == QLatin1String("qrc")) {
        QUrl origin;
        origin.setScheme(scheme);
        return origin;
    }
    if (url.host().isEmpty())
        return {};
    QUrl origin;
    origin.setScheme(scheme);
    origin.setHost(url.host().toLower());
    // An explicit port makes equal origins compare equal: an https URL without a port gets 443 and
    // so matches one that spells 443 out. Other schemes without a port get -1, which QUrl takes as
    // unset.
    const int defaultPort = scheme == QLatin1String("https") ? 443 : scheme == QLatin1String("http") ? 80 : -1;
    origin.setPort(url.port(defaultPort));
    return origin;
}

bool sameOrigin(const QUrl &a, const QUrl &b)
{
    const QUrl oa = originOf(a);
    // Two URLs without an origin do not count as the same: about:blank compared with itself gives
    // false.
    return !oa.isEmpty() && oa == originOf(b);
}

// The QWebChannel object the page script talks to.
// The page writes its messages to the property "message": a property write gets no answer
// from the channel, whereas a method call does, and an answer made for a document that has
// gone reaches the next document on the same channel (which has no callback for it).
class BridgeTransport : public QObject
{
    Q_OBJECT
    Q_PROPERTY(QString message READ message WRITE send NOTIFY messageChanged)
public:
    using Receiver = std::function<void(const QString &)>;
    explicit BridgeTransport(Receiver receiver, QObject *parent) : QObject(parent), m_receiver(std::move(receiver)) {}

    QString message() const { return QString(); }
    void send(const QString &message) { m_receiver(message); }

signals:
    void deliver(const QString &message);
    void messageChanged(); // never emitted: the page only writes

private:
    Receiver m_receiver;
};

// Clients share ownership of this object, so it can outlive the page. The page and the transport
// are held by QPointer for that reason: once they are gone, post() drops its message and
// pageLoadFinished() returns early.
class PageChannelBridge : public ScriptBridge, public std::enable_shared_from_this<PageChannelBridge>
{
public:
    explicit PageChannelBridge(WebPage *page) : m_page(page) {}

    void attach(BridgeTransport *transport) { m_transport = transport; }

    void registerHandler(const QString &name, Handler handler) override
    {
        std::lock_guard lock(m_mutex);
        if (handler)
            m_handlers.insert(name, std::move(handler));
        else
            m_handlers.remove(name);
    }

    void callHandler(const QString &name, const QVariant &data, Reply reply) override
    {
        QJsonObject message{{QStringLiteral("handlerName"), name}};
        if (data.isValid())
            message.insert(QStringLiteral("data"), jsonValue(data));
        // The shared pointer keeps the bridge alive until a queued call has run. Ids are handed
        // out inside the lambda, on the GUI thread, so the counter and the waiting replies need no
        // lock.
        auto self = shared_from_this();
        auto send = [self, message, reply = std::move(reply)]() mutable {
            if (reply) {
                const QString id = callId(++self->m_nextCallId);
                message.insert(QStringLiteral("callbackId"), id);
                self->m_pendingReplies.insert(id, std::move(reply));
                self->dropOldestUnanswered();
            }
            self->post(message);
        };
        if (onGuiThread())
            send();
        else
            core::MainQueue::async(std::move(send));
    }

    QUrl pageOrigin() const override
    {
        std::lock_guard lock(m_mutex);
        return m_origin;
    }

    void observeDocumentChanges(std::function<void()> observer) override
    {
        if (observer)
            m_documentObservers.append(std::move(observer));
    }

    // GUI thread from here on.
    void updateOrigin(const QUrl &url)
    {
        {
            // Stored before the observers run, and the lock released by then, so an observer
            // calling pageOrigin() gets the new origin and does not deadlock on the mutex.
            std::lock_guard lock(m_mutex);
            m_origin = originOf(url);
        }
        documentChanged();
    }

    void pageLoadStarted()
    {
        documentChanged();
        // The next document connects afresh; what the old one never answered stays unanswered.
        m_ready = false;
        // Calls in m_delivered went to the old document, so their replies are discarded without
        // being called. Calls still in the outbox keep theirs: if app_4 was sent and app_5 is
        // queued, only app_5 goes on waiting, for the next document.
        for (auto it = m_pendingReplies.begin(); it != m_pendingReplies.end();) {
            if (m_delivered.remove(it.key()))
                it = m_pendingReplies.erase(it);
            else
                ++it;
        }
    }

    void pageLoadFinished()
    {
        if (m_ready || !m_page)
            return;
        // A navigation inside the same document keeps its connected bridge.
        std::weak_ptr<PageChannelBridge> weak = weak_from_this();
        // Without a new ready message m_ready would stay false and post() would keep queueing, so
        // the page is asked. The callback tests m_ready again because the ready message may arrive
        // while the script runs.
        m_page->runJavaScript(QStringLiteral("!!(window.WebViewJavascriptBridge && window.WebViewJavascriptBridge.isReady)"),
                              QWebEngineScript::MainWorld, [weak](const QVariant &ready) {
                                  if (auto self = weak.lock(); self && ready.toBool() && !self->m_ready)
                                      self->markReady();
                              });
    }

    void receive(const QString &text)
    {
        const QJsonDocument doc = QJsonDocument::fromJson(text.toUtf8());
        if (!doc.isObject())
            return;
        const QJsonObject message = doc.object();
        const QString document = message.value(QStringLiteral("document")).toString();
        if (message.contains(QStringLiteral("ready"))) {
            m_documentMark = document;
            markReady();
            return;
        }
        if (message.contains(QStringLiteral("responseId"))) {
            const QString id = message.value(QStringLiteral("responseId")).toString();
            m_delivered.remove(id);
            // take() removes the reply before it runs, so a second response with the same id finds
            // an empty function and does nothing. An id that was given up or is unknown ends the
            // same way.
            Reply reply = m_pendingReplies.take(id);
            if (reply)
                reply(message.contains(QStringLiteral("responseData"))
                          ? message.value(QStringLiteral("responseData")).toVariant()
                          : QVariant());
            return;
        }
        const QString name = message.value(QStringLiteral("handlerName")).toString();
        Handler handler;
        {
            std::lock_guard lock(m_mutex);
            handler = m_handlers.value(name);
        }
        if (!handler) {
            qCDebug(lcWebview) << "no native handler for" << name;
            return;
        }
        const QVariant data = message.contains(QStringLiteral("data"))
                                  ? message.value(QStringLiteral("data")).toVariant()
                                  : QVariant();
        // The message belongs to the document shown now; a message of a document that has
        // already been replaced (its mark is not the one that announced itself last) belongs
        // to none, and its answer goes nowhere.
        const quint64 generation = document == m_documentMark ? m_generation : 0;
        Reply reply;
        if (message.contains(QStringLiteral("callbackId"))) {
            const QJsonValue callbackId = message.value(QStringLiteral("callbackId"));
            std::weak_ptr<PageChannelBridge> weak = weak_from_this();
            reply = [weak, callbackId, generation, name](const QVariant &value) {
                auto respond = [weak, callbackId, value, generation, name] {
                    auto self = weak.lock();
                    if (!self)
                        return;
                    // Compared on the GUI thread when the answer is about to go out, not when the
                    // handler was called: a message taken at generation 3 whose answer comes after
                    // a load has started finds 4 and is dropped.
                    if (generation != self->m_generation) {
                        qCDebug(lcWebview) << "answer to" << name << "of a document no longer shown dropped";
                        return;
                    }
                    QJsonObject response{{QStringLiteral("responseId"), callbackId}};
                    if (value.isValid())
                        response.insert(QStringLiteral("responseData"), jsonValue(value));
                    self->post(response, generation);
                };
                if (onGuiThread())
                    respond();
                else
                    core::MainQueue::async(std::move(respond));
            };
        }
        handler(data, reply);
    }

private:
    static QString callId(quint64 n) { return QStringLiteral("app_%1").arg(n); }

    // A page that never answers must not make the waiting replies grow without end: past the
    // limit the oldest call's reply is given up (as if the page had never answered it).
    void dropOldestUnanswered()
    {
        // With 257 replies waiting, the oldest is given up. An id already answered is no longer in
        // the hash, so removing it changes nothing and the loop moves on until the size is back to
        // 256. The counter cannot pass the newest call.
        while (m_pendingReplies.size() > kMaxPendingReplies && m_oldestCallId < m_nextCallId) {
            const QString id = callId(++m_oldestCallId);
            m_pendingReplies.remove(id);
            m_delivered.remove(id);
        }
    }

    // A load starts or the main frame's address changes: the document that asked so far is
    // gone (or about to go), and no answer made for it may reach what comes next.
    void documentChanged()
    {
        // Raised before the observers run, so an answer one of them gives for the old document is
        // already stale.
        ++m_generation;
        // Walks a copy, because an observer may register another one and so change the list.
        const auto observers = m_documentObservers;
        for (const auto &observer : observers)
            observer();
    }

    void markReady()
    {
        // Set before the loop, otherwise post() would put each message back into the outbox.
        // Messages go out in the order they were queued.
        m_ready = true;
        const auto outbox = std::exchange(m_outbox, {});
        for (const auto &[message, generation] : outbox)
            post(message, generation);
    }

    // `generation`: the document an answer is meant for (0 for the application's own calls,
    // which go to whatever document is shown).
    void post(const QJsonObject &message, quint64 generation = 0)
    {
        if (!m_transport)
            return;
        // Needed for queued answers too: one put in the outbox may be flushed by markReady() only
        // after another document has taken over.
        if (generation != 0 && generation != m_generation)
            return;
        if (!m_ready) {
            m_outbox.append({message, generation});
            return;
        }
        // Application calls that want a reply have a callbackId; answers have a responseId
        // instead. Noting the id tells pageLoadStarted() that this document received the call.
        const QString callbackId = message.value(QStringLiteral("callbackId")).toString();
        if (!callbackId.isEmpty())
            m_delivered.insert(callbackId);
        emit m_transport->deliver(QString::fromUtf8(QJsonDocument(message).toJson(QJsonDocument::Compact)));
    }

    QPointer<WebPage> m_page;
    QPointer<BridgeTransport> m_transport;
    mutable std::mutex m_mutex;
    QHash<QString, Handler> m_handlers; // guarded
    QUrl m_origin;                      // guarded
    // GUI thread only:
    bool m_ready = false;
    QList<QPair<QJsonObject, quint64>> m_outbox;
    quint64 m_generation = 1; // the document shown; bumped when it changes
    QString m_documentMark;   // the mark the shown document announced itself with
    QList<std::function<void()>> m_documentObservers;
    QHash<QString, Reply> m_pendingReplies;
    QSet<QString> m_delivered; // app calls the current document has received
    quint64 m_nextCallId = 0;
    quint64 m_oldestCallId = 0; // calls up to this one no longer wait for their reply
    static constexpr int kMaxPendingReplies = 256;
};

namespace {

class PageEvaluator : public ScriptEvaluator
{
public:
    explicit PageEvaluator(WebPage *page) : m_page(page) {}

    void evaluateJavaScript(const QString &script, Result result) override
    {
        // The page pointer is tested when the lambda runs, since the page can be destroyed while
        // it is queued; the caller then still gets its result, an invalid QVariant.
        auto run = [page = m_page, script, result = std::move(result)]() {
            if (!page) {
                if (result)
                    result(QVariant());
                return;
            }
            page->evaluateJavaScript(script, result);
        };
        if (onGuiThread())
            run();
        else
            core::MainQueue::async(std::move(run));
    }

private:
    QPointer<WebPage> m_page; // read on the GUI thread only
};

} // namespace

WebPage::WebPage(QObject *parent) : QWebEnginePage(parent)
{
    setUp();
}

WebPage::WebPage(QWebEngineProfile *profile, QObject *parent) : QWebEnginePage(profile, parent)
{
    setUp();
}

WebPage::~WebPage() = default;

void WebPage::setUp()
{
    m_bridge = std::make_shared<PageChannelBridge>(this);
    m_evaluator = std::make_shared<PageEvaluator>(this);
    m_channel = new QWebChannel(this);
    std::weak_ptr<PageChannelBridge> weak = m_bridge;
    auto *transport = new BridgeTransport(
        [weak](const QString &message) {
            if (auto bridge = weak.lock())
                bridge->receive(message);
        },
        this);
    m_bridge->attach(transport);
    m_channel->registerObject(QStringLiteral("tavloBridge"), transport);
    // The same world as the injected script, because the channel's transport object is visible
    // only in the world it is set for.
    setWebChannel(m_channel, QWebEngineScript::MainWorld);

    QWebEngineScript script;
    script.setName(kBridgeScriptName);
    script.setInjectionPoint(QWebEngineScript::DocumentCreation);
    script.setWorldId(QWebEngineScript::MainWorld);
    script.setRunsOnSubFrames(false);
    script.setSourceCode(bridgeScript());
    scripts().insert(script);

    connect(this, &QWebEnginePage::loadStarted, this, [this] { m_bridge->pageLoadStarted(); });
    connect(this, &QWebEnginePage::loadFinished, this, [this](bool) { m_bridge->pageLoadFinished(); });
    connect(this, &QWebEnginePage::urlChanged, this, [this](const QUrl &url) { m_bridge->updateOrigin(url); });
}

std::shared_ptr<ScriptBridge> WebPage::bridge() const
{
    return m_bridge;
}

std::shared_ptr<ScriptEvaluator> WebPage::evaluator() const
{
    return m_evaluator;
}

void WebPage::addUserScript(const QString &source, const QString &name)
{
    QWebEngineScript script;
    // The serial keeps names distinct when callers repeat one: adding x twice gives
    // tavlo.webview.user.1.x and tavlo.webview.user.2.x. Removal and counting look for the prefix,
    // which the bridge script's name does not have.
    script.setName(kUserScriptPrefix + QString::number(++m_userScriptSerial) + QLatin1Char('.') + name);
    script.setInjectionPoint(QWebEngineScript::DocumentCreation);
    script.setWorldId(QWebEngineScript::MainWorld);
    script.setRunsOnSubFrames(false);
    script.setSourceCode(source);
    scripts().insert(script);
}

void WebPage::removeAllUserScripts()
{
    // A copied list, so removing scripts does not disturb the iteration.
    const QList<QWebEngineScript> all = scripts().toList();
    for (const QWebEngineScript &script : all) {
        if (script.name().startsWith(kUserScriptPrefix))
            scripts().remove(script);
    }
}

int WebPage::userScriptCount() const
{
    int count = 0;
    const QList<QWebEngineScript> all = const_cast<WebPage *>(this)->scripts().toList();
    for (const QWebEngineScript &script : all)
        count += script.name().startsWith(kUserScriptPrefix) ? 1 : 0;
    return count;
}

void WebPage::evaluateJavaScript(const QString &script, ScriptEvaluator::Result result)
{
    // Calling an empty std::function throws, so without a result no callback is passed on.
    if (result)
        runJavaScript(script, QWebEngineScript::MainWorld, [result](const QVariant &value) { result(value); });
    else
        runJavaScript(script, QWebEngineScript::MainWorld);
}

QString WebPage::bridgeScript()
{
    // The channel's client comes first, so QWebChannel is defined when the bridge's text runs. The
    // newline keeps a trailing line comment in the first file from swallowing the start of the
    // second. A file that cannot be opened is logged and left out.
    QString source;
    QFile channel(QStringLiteral(":/qtwebchannel/qwebchannel.js"));
    if (channel.open(QIODevice::ReadOnly))
        source = QString::fromUtf8(channel.readAll());
    else
        qCWarning(lcWebview) << "the QWebChannel client script is missing";
    QFile bridge(QStringLiteral(":/webview/PageBridge.js"));
    if (bridge.open(QIODevice::ReadOnly))
        source += QLatin1Char('\n') + QString::fromUtf8(bridge.readAll());
    else
        qCWarning(lcWebview) << "the page bridge script is missing";
    return source;
}

} // namespace webview

#include "WebPage.moc"
