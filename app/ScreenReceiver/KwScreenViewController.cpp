/*
 * Routes the events of a screen service to a label, a script-driven web page and a video view that
 * share one grid cell. viewWillAppear() creates and starts the service on first use, then loads
 * the page when the web engine proves usable. Callbacks can arrive on service and media threads,
 * so widget work is posted through onMain(), while m_mutex guards the endpoint and the pending
 * script. Sample buffers skip that hop and go straight to the layer slot. A stream handshake makes
 * the layer, the first accepted picture reveals it, and a failed layer is replaced.
 */
#include "ScreenReceiver/KwScreenViewController.h"
#include "ScreenReceiver/KwScreenScripts.h"
#include "ScreenReceiver/KwZyScreenWindowController.h"
#include "ScreenReceiver/ScreenReceiverLog.h"
#include "ScreenReceiver/SystemVolumeControl.h"
#include "core/Dispatch.h"
#include "webview/EngineCheck.h"
#include "webview/WebView.h"
#include <QEvent>
#include <QFile>
#include <QGridLayout>
#include <QLabel>

KwScreenViewController::KwScreenViewController(QObject *delegateObject,
                                               KwTavloWindowedCustomViewControllerDelegate *delegate)
    : KwTavloWindowedSubViewController(QStringLiteral("KwScreenViewController"), delegateObject, delegate),
      m_config(KwZyScreenWindowController::defaultServiceConfig())
{
    QPalette palette = this->palette();
    palette.setColor(QPalette::Window, Qt::black);
    palette.setColor(QPalette::WindowText, QColor(0xcc, 0xcc, 0xcc));
    setPalette(palette);
    setAutoFillBackground(true);
    auto *grid = new QGridLayout(this);
    grid->setContentsMargins(0, 0, 0, 0);
    grid->setSpacing(0);
    m_zyscreenLabel = new QLabel(this);
    m_zyscreenLabel->setObjectName(QStringLiteral("zyscreenLabel"));
    m_zyscreenLabel->setAlignment(Qt::AlignCenter);
    m_zyscreenLabel->setTextFormat(Qt::PlainText);
    m_videolayerView = new QWidget(this);
    m_videolayerView->setObjectName(QStringLiteral("videolayerView"));
    grid->addWidget(m_zyscreenLabel, 0, 0);
    grid->addWidget(m_videolayerView, 0, 0);
    m_videolayerView->installEventFilter(this);
    m_videolayerView->hide();
    // The page's web view (and with it the web engine) is made when first needed: the main
    // window holds this sub-view from the start but rarely shows it.
}

// Creates the page view on the first call and returns the same one afterwards. It builds widgets,
// so it must run on the GUI thread; code that should not start the web engine tests m_webView
// instead.
webview::WebView *KwScreenViewController::webView() const
{
    if (m_webView)
        return m_webView;
    auto *self = const_cast<KwScreenViewController *>(this);
    auto *view = new webview::WebView(self);
    view->setObjectName(QStringLiteral("webView"));
    view->hide();
    if (auto *grid = qobject_cast<QGridLayout *>(self->layout()))
        grid->addWidget(view, 0, 0);
    // The page was added to the same cell after the video view and would otherwise cover it.
    self->m_videolayerView->raise();
    // Replays the script stored by executeJavaScript() once the page has finished loading, whether
    // or not the load succeeded. The block is taken out under the lock, so it runs once per stored
    // script, and it is called after the lock is released.
    connect(view, &QWebEngineView::loadFinished, self, [self] {
        std::function<void()> block;
        {
            std::lock_guard lock(self->m_mutex);
            block = std::move(self->m_webviewLoadCompleteBlock);
            // A moved-from std::function has an unspecified state, so it is emptied explicitly.
            self->m_webviewLoadCompleteBlock = nullptr;
            self->m_webviewLoadCompleteScript.clear();
        }
        if (block)
            block();
    });
    self->m_webView = view;
    return view;
}

KwScreenViewController::~KwScreenViewController() { detachService(); }

QUrl KwScreenViewController::pageURL()
{
    const QString bundled = QStringLiteral(":/web_page/tavlo.html");
    // QFile takes the ":/" form of a resource path but QUrl needs the scheme, so the result is
    // "qrc:/web_page/tavlo.html".
    if (QFile::exists(bundled))
        return QUrl(QStringLiteral("qrc") + bundled);
    return KwZyScreenService::webPageURL();
}

// Undoes the links made by setScreenServer() and viewWillAppear(), so that the service keeps no
// pointer to this controller. It runs before another service is taken and on destruction, and does
// nothing without a service.
void KwScreenViewController::detachService()
{
    if (!m_screenServer)
        return;
    // Someone else may have become the delegate since; that one is left in place.
    if (m_screenServer->delegate() == this)
        m_screenServer->setDelegate(nullptr);
    m_screenServer->removeConnectionListener(this);
    std::shared_ptr<KwMediaStreamEndpoint> endpoint;
    {
        std::lock_guard lock(m_mutex);
        // Moved out under the lock, so streamEndpoint() returns null from here on and the teardown
        // below runs without holding m_mutex.
        endpoint = std::move(m_endpoint);
        m_endpoint.reset();
    }
    if (endpoint) {
        // The service lets go of the endpoint before this reference is dropped and the service is
        // stopped.
        m_screenServer->setStreamEndpoint(nullptr);
        endpoint.reset();
        m_screenServer->stop();
    }
}

void KwScreenViewController::setScreenServer(std::shared_ptr<KwZyScreenService> service)
{
    detachService();
    m_screenServer = std::move(service);
    if (m_screenServer)
        m_screenServer->setDelegate(this);
}

KwZyScreenService *KwScreenViewController::screenServer() const { return m_screenServer.get(); }

void KwScreenViewController::setServiceConfig(const KwZyScreenConfig &config) { m_config = config; }

std::shared_ptr<KwMediaStreamEndpoint> KwScreenViewController::streamEndpoint() const
{
    std::lock_guard lock(m_mutex);
    return m_endpoint;
}

// The service is built only on the first appearance; later ones keep it and just refresh the
// label, hide the video and load the page again.
void KwScreenViewController::viewWillAppear()
{
    if (!m_screenServer) {
        auto service = std::make_shared<KwZyScreenService>();
        service->setConfig(m_config);
        setScreenServer(service);
        service->addConnectionListener(this);
        auto endpoint = KwMediaStreamEndpoint::attach(service.get(), QHostAddress(m_config.bindAddress));
        if (endpoint)
            endpoint->receiver().setWantsPictures(true);
        else
            qCWarning(lcScreenReceiver) << "the media stream cannot listen on" << m_config.bindAddress;
        {
            std::lock_guard lock(m_mutex);
            m_endpoint = endpoint;
        }
        // Started last, so the delegate, the listener and any endpoint are in place before the
        // first event.
        service->start();
    }
    const QString name = m_screenServer->screenDisplayName();
    m_zyscreenLabel->setText(name.isEmpty() ? tr("Initializing") : name);
    m_videolayerView->hide();
    // The page is made once the web engine is known to start in this process; an engine that
    // cannot start would end the application with it. Without it the label shows the name.
    webview::EngineCheck::instance().whenKnown(this, [this](bool usable) {
        if (!usable)
            return;
        webView()->hide();
        webView()->load(pageURL());
        webView()->show();
    });
}

bool KwScreenViewController::eventFilter(QObject *watched, QEvent *event)
{
    // The layer is a plain child outside any layout, so it has to be resized by hand with its
    // container.
    if (watched == m_videolayerView && event->type() == QEvent::Resize && m_videolayer)
        m_videolayer->setGeometry(m_videolayerView->rect());
    // Hidden (by whichever path): the next picture brings it back.
    if (watched == m_videolayerView && event->type() == QEvent::Hide)
        m_videoShowAsked = false;
    return KwTavloWindowedSubViewController::eventFilter(watched, event);
}

// Posts work to the main queue and drops it if the controller is gone by the time it runs, which
// is why the callers can capture this.
void KwScreenViewController::onMain(std::function<void()> work)
{
    QPointer<KwScreenViewController> self(this);
    core::MainQueue::async([self, work = std::move(work)] {
        if (self)
            work();
    });
}

// Runs the script at once if the page exists, and keeps it to run again when a load finishes. Only
// the newest script is kept: if standby() and then updateDisplay("a") arrive during a load, only
// updateDisplay("a") is replayed.
void KwScreenViewController::executeJavaScript(const QString &script)
{
    std::function<void()> block = [this, script] {
        onMain([this, script] {
            if (m_webView)
                m_webView->webPage()->evaluateJavaScript(script);
        });
    };
    {
        std::lock_guard lock(m_mutex);
        m_webviewLoadCompleteBlock = block;
        m_webviewLoadCompleteScript = script;
    }
    // Called outside the lock; the local copy stays valid even if loadFinished takes the stored
    // one meanwhile.
    block();
}

QString KwScreenViewController::webviewLoadCompleteScript() const
{
    std::lock_guard lock(m_mutex);
    return m_webviewLoadCompleteScript;
}

// Makes a fresh layer and hands its surface to the slot, which also re-arms the slot's failure
// report. Must run on the GUI thread, so callbacks reach it through onMain(). The slot is switched
// before the old layer is scheduled for deletion, so new buffers already go to the new surface.
void KwScreenViewController::reinitVideolayer()
{
    if (!m_videolayerView)
        return;
    auto *layer = new KwSampleBufferDisplayLayer(m_videolayerView);
    layer->setGeometry(m_videolayerView->rect());
    layer->show();
    QPointer<KwSampleBufferDisplayLayer> previous = m_videolayer;
    m_videolayer = layer;
    m_layerSlot.set(layer->surface());
    if (previous)
        previous->deleteLater();
}

void KwScreenViewController::hideVideo()
{
    onMain([this] {
        if (m_videolayerView)
            m_videolayerView->hide();
    });
}

// MARK: - Service callbacks (service and media threads)

void KwScreenViewController::screenServiceDidStart(KwZyScreenService *service)
{
    // Read here on the calling thread, so the posted work needs only the text and not the service
    // pointer.
    const QString name = service->screenDisplayName();
    onMain([this, name] {
        if (m_zyscreenLabel)
            m_zyscreenLabel->setText(name);
    });
}

void KwScreenViewController::screenServiceDidReceiveConnect(KwZyScreenService *)
{
    executeJavaScript(KwScreenScripts::standby());
}

void KwScreenViewController::screenServiceDidReceiveDisconnect(KwZyScreenService *) { hideVideo(); }

void KwScreenViewController::screenServiceDidTimeout(KwZyScreenService *)
{
    onMain([this] {
        if (m_webView)
            m_webView->stop();
        if (m_videolayerView)
            m_videolayerView->hide();
    });
}

void KwScreenViewController::screenServiceDidReceiveDisplay(KwZyScreenService *, const QString &url)
{
    executeJavaScript(KwScreenScripts::updateDisplay(url));
}

void KwScreenViewController::screenServiceDidReceiveStopDisplay(KwZyScreenService *)
{
    executeJavaScript(KwScreenScripts::standby());
    hideVideo();
}

void KwScreenViewController::screenServiceDidStreamHandShaked(KwZyScreenService *, const core::OptionalError &error,
                                                              double)
{
    if (error)
        return;
    // Each successful handshake starts with a new layer, so no picture or failure of an earlier
    // stream carries over. Buffers that come before the first layer exists are dropped by the
    // slot.
    onMain([this] { reinitVideolayer(); });
}

void KwScreenViewController::screenServiceDidStreamSocketDisconnect(KwZyScreenService *, const core::OptionalError &)
{
    hideVideo();
}

void KwScreenViewController::screenServiceDidReceiveStreamSampleBuffer(KwZyScreenService *,
                                                                       const KwMediaSampleBuffer &buffer, int, double)
{
    const auto outcome = m_layerSlot.enqueue(buffer);
    if (outcome == KwSampleBufferLayerSlot::Outcome::Enqueued) {
        // The video view is brought up once, not on every picture.
        if (m_videoShowAsked.exchange(true))
            return;
        onMain([this] {
            if (m_videolayerView && !m_videolayerView->isVisible()) {
                m_videolayerView->show();
                m_videolayerView->raise();
            }
        });
        return;
    }
    if (outcome != KwSampleBufferLayerSlot::Outcome::Failed)
        return;
    // The slot reports Failed once per layer, so a run of failing buffers posts a single
    // replacement. The buffer that met the failure is not enqueued again.
    onMain([this] { reinitVideolayer(); });
}

void KwScreenViewController::screenServiceDidReceiveMediaPlay(KwZyScreenService *, const QString &mediaURL,
                                                              const QString &callback)
{
    // Both texts come from the sender; playVideo() quotes them, so they reach the page as string
    // arguments only.
    executeJavaScript(KwScreenScripts::playVideo(mediaURL, callback));
}

void KwScreenViewController::screenServiceDidReceiveMediaPause(KwZyScreenService *)
{
    executeJavaScript(KwScreenScripts::pauseVideo());
}

void KwScreenViewController::screenServiceDidReceiveMediaResume(KwZyScreenService *)
{
    executeJavaScript(KwScreenScripts::resumeVideo());
}

void KwScreenViewController::screenServiceDidReceiveMediaStop(KwZyScreenService *)
{
    executeJavaScript(KwScreenScripts::stopVideo());
}

void KwScreenViewController::screenServiceDidReceiveMediaSeek(KwZyScreenService *, double seconds)
{
    executeJavaScript(KwScreenScripts::seek(seconds));
}

void KwScreenViewController::screenServiceDidReceiveMediaIncreaseVolume(KwZyScreenService *)
{
    // Volume changes go to the system control and not to the page, so they work without a web
    // view. The same step is used with a minus sign to lower it.
    SystemVolumeControl::changeVolume(KwZyScreenWindowController::kVolumeStep);
}

void KwScreenViewController::screenServiceDidReceiveMediaDecreaseVolume(KwZyScreenService *)
{
    SystemVolumeControl::changeVolume(-KwZyScreenWindowController::kVolumeStep);
}
