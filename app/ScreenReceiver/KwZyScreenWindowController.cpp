/*
 * Ties one receiver service to one window: showing the window starts the service, and closing it
 * stops the service again. Service callbacks arrive on other threads, so they copy what they need
 * and post the view work through onMain, while sample buffers go straight to the layer slot. The
 * event filter carries control back, turning resizes, closes and visibility changes of the watched
 * widgets into layout, shutdown and join code updates. The endpoint, the join code, the kept page
 * script, the names and sizes that callbacks touch and the configuration are read and written
 * under m_mutex, which is held only for short copies.
 */
#include "ScreenReceiver/KwZyScreenWindowController.h"
#include <QRandomGenerator>
#include "TavloBitmask/TavloBitmask.h"
#include "Beamwright/KwDeviceController.h"
#include "ScreenReceiver/KwScreenScripts.h"
#include "ScreenReceiver/ScreenReceiverLog.h"
#include "ScreenReceiver/SystemVolumeControl.h"
#include "core/AppInfo.h"
#include "core/Dispatch.h"
#include "core/UserDefaults.h"
#include "webview/EngineCheck.h"
#include "webview/WebView.h"
#include <QApplication>
#include <QCloseEvent>
#include <QCryptographicHash>
#include <QGridLayout>
#include <QLabel>
#include <QSysInfo>
#include <QThread>

namespace {
// User defaults key that holds the display name the service last reported when it started.
const QString kLocalScreenServiceKey = QStringLiteral("LocalScreenService");
} // namespace

// The mutex lets several threads ask for the first instance at once and still get a single one.
// The QPointer turns null when the controller is deleted, so a call after that makes a new
// controller instead of returning a dead one.
KwZyScreenWindowController &KwZyScreenWindowController::sharedInstance()
{
    static std::mutex mutex;
    static QPointer<KwZyScreenWindowController> instance;
    std::lock_guard lock(mutex);
    if (!instance) {
        auto *made = new KwZyScreenWindowController;
        // It lives as long as the application: the GUI thread's, deleted with the application
        // object (which stops its service).
        if (QCoreApplication *app = QCoreApplication::instance()) {
            // The order matters in Qt: an object with a parent cannot be moved to another thread,
            // and a parent must live in the same thread as its child. So the controller is made
            // without a parent, moved first, and adopted on the application's thread, by a queued
            // call when the caller is on another one.
            made->moveToThread(app->thread());
            if (QThread::currentThread() == app->thread())
                made->setParent(app);
            else
                QMetaObject::invokeMethod(app, [made, app] { made->setParent(app); }, Qt::QueuedConnection);
            // At the end of the event loop, while the window system is still there: stop the
            // service and take the window down.
            QPointer<KwZyScreenWindowController> guard(made);
            // The guard is null if the controller was already deleted by then, and deleting null
            // does nothing.
            QObject::connect(app, &QCoreApplication::aboutToQuit, app, [guard] { delete guard.data(); });
        }
        instance = made;
    }
    return *instance;
}

// Only wires the service to this object. The window is made on first use and the service starts
// with the window, so a controller that is never shown opens neither.
KwZyScreenWindowController::KwZyScreenWindowController(QObject *parent)
    : QObject(parent), m_screenServer(std::make_unique<KwZyScreenService>()), m_config(defaultServiceConfig())
{
    m_screenServer->addConnectionListener(this);
    m_screenServer->setDelegate(this);
    m_screenServer->setIsStandaloneApp(false);
}

KwZyScreenWindowController::~KwZyScreenWindowController()
{
    // Nothing of the service may call in once this object is going: no delegate, no listener,
    // the media threads ended with the endpoint, the service stopped.
    m_screenServer->setDelegate(nullptr);
    // The listener registration is separate from the delegate, so both have to be undone before
    // the service is stopped and destroyed.
    m_screenServer->removeConnectionListener(this);
    stopService();
    if (m_observedParent)
        m_observedParent->removeEventFilter(this);
    m_window.reset();
}

KwZyScreenConfig KwZyScreenWindowController::defaultServiceConfig()
{
    KwZyScreenConfig c;
    KwDeviceRecord &id = c.identity;
    const QString host = QSysInfo::machineHostName();
    // The name is cut to 128 characters, and a computer without a host name gets a fixed one, so
    // the name is never empty.
    id.name = host.isEmpty() ? QStringLiteral("Tavlo Screen") : host.left(128);
    // The id has to stay the same from run to run so that senders recognise this receiver. It is
    // the first 16 hex digits (64 bits) of a SHA-256 over the machine id, a slash and the full
    // host name, which means that renaming the computer also changes the id.
    const QByteArray machine = QSysInfo::machineUniqueId() + '/' + host.toUtf8();
    id.deviceId = QStringLiteral("zyscreen-")
        + QString::fromLatin1(QCryptographicHash::hash(machine, QCryptographicHash::Sha256).toHex().left(16));
    id.deviceClass = QStringLiteral("screen");
    id.vendor = KwPrototypeDevice::vendorStringFromPlist();
    id.hostName = id.name;
    // Senders list a receiver with its version: this computer's is the application's.
    id.srcvers = core::AppInfo::shortVersion();
    id.lineTavlo = true;
    // Senders show their mirroring panel for this service.
    id.services.insert(kRemoteServiceTavlo, kRemoteServiceEnable);
    id.audioCodecs = {QStringLiteral("opus"), QStringLiteral("pcm")};
    id.videoFormats = {QStringLiteral("mp4"), QStringLiteral("mov"), QStringLiteral("mkv")};
    id.audioFormats = {QStringLiteral("mp3"), QStringLiteral("aac"), QStringLiteral("wav")};
    id.parameters.insert(QStringLiteral("deviceid"), id.deviceId);
    const KwDiscoverySettings discovery = KwDeviceController::sharedDeviceController().discoverySettings();
    c.discoveryPort = discovery.port;
    // Only the value 1 limits the service to loopback. An unset or non-numeric variable reads as 0
    // and gives the address for all interfaces.
    const bool loopbackOnly = qEnvironmentVariableIntValue("TAVLO_DISCOVERY_LOOPBACK_ONLY") == 1;
    c.bindAddress = loopbackOnly ? QStringLiteral("127.0.0.1") : QStringLiteral("0.0.0.0");
    return c;
}

void KwZyScreenWindowController::setServiceConfig(const KwZyScreenConfig &config)
{
    std::lock_guard lock(m_mutex);
    m_config = config;
}

KwZyScreenConfig KwZyScreenWindowController::serviceConfig() const
{
    // Returns a copy, so startService can fill in a passcode without changing the stored
    // configuration.
    std::lock_guard lock(m_mutex);
    return m_config;
}

// MARK: - Accessors

void KwZyScreenWindowController::setParentController(QWidget *parent)
{
    // Before the window exists the parent is only remembered; windowDidLoad starts watching it
    // later.
    m_parentController = parent;
    if (isWindowLoaded())
        observeParent();
}

QWidget *KwZyScreenWindowController::parentController() const { return m_parentController; }

void KwZyScreenWindowController::setScreenName(const QString &name)
{
    std::lock_guard lock(m_mutex);
    m_screenName = name;
}

QString KwZyScreenWindowController::screenName() const
{
    std::lock_guard lock(m_mutex);
    return m_screenName;
}

KwZyScreenService *KwZyScreenWindowController::screenServer() const { return m_screenServer.get(); }

std::shared_ptr<KwMediaStreamEndpoint> KwZyScreenWindowController::streamEndpoint() const
{
    std::lock_guard lock(m_mutex);
    return m_endpoint;
}

QSize KwZyScreenWindowController::previousSize() const
{
    std::lock_guard lock(m_mutex);
    return m_previousSize;
}

void KwZyScreenWindowController::onMain(std::function<void()> work)
{
    // Work is dropped when the controller is gone by the time it runs. This is what allows the
    // posted lambdas to capture a plain this, so view work from a callback should go through here.
    QPointer<KwZyScreenWindowController> self(this);
    core::MainQueue::async([self, work = std::move(work)] {
        if (self)
            work();
    });
}

// MARK: - Window

QWidget *KwZyScreenWindowController::window()
{
    if (!m_window)
        windowDidLoad();
    return m_window.get();
}

// Builds the views once, on the GUI thread. The page is added later, when the engine check
// answers, so other code has to cope with m_webView being null while the window is already
// visible.
void KwZyScreenWindowController::windowDidLoad()
{
    m_window = std::make_unique<QWidget>(nullptr, Qt::Window);
    QWidget *w = m_window.get();
    w->setObjectName(QStringLiteral("KwZyScreenWindowController"));
    // Closing this window must not count as closing the application's last window, which would end
    // the application.
    w->setAttribute(Qt::WA_QuitOnClose, false);
    QPalette palette = w->palette();
    palette.setColor(QPalette::Window, Qt::black);
    palette.setColor(QPalette::WindowText, QColor(0xcc, 0xcc, 0xcc));
    w->setPalette(palette);
    w->setAutoFillBackground(true);

    auto *grid = new QGridLayout(w);
    grid->setContentsMargins(0, 0, 0, 0);
    grid->setSpacing(0);
    m_zyscreenLabel = new QLabel(w);
    m_zyscreenLabel->setObjectName(QStringLiteral("zyscreenLabel"));
    m_zyscreenLabel->setAlignment(Qt::AlignCenter);
    m_zyscreenLabel->setTextFormat(Qt::PlainText);
    QFont font = m_zyscreenLabel->font();
    font.setPointSize(font.pointSize() * 2);
    m_zyscreenLabel->setFont(font);
    m_videolayerView = new QWidget(w);
    m_videolayerView->setObjectName(QStringLiteral("videolayerView"));
    m_videolayerView->setAttribute(Qt::WA_OpaquePaintEvent);
    // The join code senders must type, over the page at the foot of the window; hidden while
    // a stream is shown (whoever streams has joined).
    m_joinCodeLabel = new QLabel(w);
    m_joinCodeLabel->setObjectName(QStringLiteral("joinCodeLabel"));
    m_joinCodeLabel->setTextFormat(Qt::PlainText);
    m_joinCodeLabel->setAlignment(Qt::AlignCenter);
    m_joinCodeLabel->setAutoFillBackground(true);
    m_joinCodeLabel->setContentsMargins(12, 6, 12, 6);
    QFont codeFont = m_joinCodeLabel->font();
    // Multiplies before dividing because this is integer arithmetic: 9 points become 27 / 2 = 13,
    // while 3 / 2 on its own would be 1 and leave the size unchanged.
    codeFont.setPointSize(codeFont.pointSize() * 3 / 2);
    m_joinCodeLabel->setFont(codeFont);
    // One cell for all three: the label under the page, the video over both.
    grid->addWidget(m_zyscreenLabel, 0, 0);
    grid->addWidget(m_videolayerView, 0, 0);
    grid->addWidget(m_joinCodeLabel, 0, 0, Qt::AlignHCenter | Qt::AlignBottom);
    m_joinCodeLabel->raise();
    showJoinCode();

    w->installEventFilter(this);
    m_videolayerView->installEventFilter(this);
    // An explicit hide keeps the view hidden when the window itself is shown; otherwise Qt would
    // show it along with its parent. A successful stream handshake shows it.
    m_videolayerView->hide();
    {
        // A script kept from before this window existed is dropped, so that it does not run in the
        // new page. Scripts that arrive from here on are kept until the page has loaded.
        std::lock_guard lock(m_mutex);
        m_webviewLoadCompleteBlock = nullptr;
        m_webviewLoadCompleteScript.clear();
    }
    // The page goes under the video once the web engine is known to start in this process; an
    // engine that cannot start would end the application with it. Without it the window shows
    // the receiver's name and its video all the same.
    webview::EngineCheck::instance().whenKnown(this, [this, window = QPointer<QWidget>(w)](bool usable) {
        // The answer may come after the window has been destroyed, hence the weak pointer. The
        // check of m_webView keeps a repeated answer from adding a second page.
        auto *cell = window ? qobject_cast<QGridLayout *>(window->layout()) : nullptr;
        if (!usable || m_webView || !cell)
            return;
        m_webView = new webview::WebView(window);
        m_webView->setObjectName(QStringLiteral("webView"));
        cell->addWidget(m_webView, 0, 0);
        m_webView->hide();
        // A new child widget starts on top of its siblings. Placing it directly under the video
        // view gives the order name label, page, video, join code, from bottom to top.
        m_webView->stackUnder(m_videolayerView);
        // Connected before load() so that the end of the first load cannot be missed, as the kept
        // script depends on it.
        connect(m_webView.data(), &QWebEngineView::loadFinished, this,
                &KwZyScreenWindowController::webViewDidFinishLoadForFrame);
        m_webView->load(KwZyScreenService::webPageURL());
    });
    const QString name = screenName();
    // A name set before the window existed is applied now. With none, the label stays empty until
    // the service reports its name on start.
    if (!name.isEmpty()) {
        m_zyscreenLabel->setText(name);
        w->setWindowTitle(name);
    }
    if (m_parentController)
        observeParent();
}

void KwZyScreenWindowController::observeParent()
{
    // The same parent is not watched again. For a new one the filter moves over, so closing the
    // former parent no longer closes this window; a null parent just ends the watching.
    if (m_observedParent == m_parentController)
        return;
    if (m_observedParent)
        m_observedParent->removeEventFilter(this);
    m_observedParent = m_parentController;
    if (m_observedParent)
        m_observedParent->installEventFilter(this);
}

bool KwZyScreenWindowController::eventFilter(QObject *watched, QEvent *event)
{
    // The filter only observes: every event is passed on, so the widgets still handle it
    // themselves. The close event is seen here before the window handles it, which means the
    // service is stopped while the window is still up.
    if (m_window && watched == m_window.get()) {
        if (event->type() == QEvent::Resize)
            windowDidResize();
        else if (event->type() == QEvent::Close)
            windowWillClose();
    } else if (watched == m_videolayerView && event->type() == QEvent::Resize) {
        layoutVideolayer();
    } else if (watched == m_videolayerView && (event->type() == QEvent::Show || event->type() == QEvent::Hide)) {
        // Whether the join code is visible depends on the video view, so both of its transitions
        // lead here, including those caused by showing or hiding the whole window.
        showJoinCode();
    } else if (m_observedParent && watched == m_observedParent && event->type() == QEvent::Close) {
        // A close can still be refused: act once it went through and the parent is gone.
        QPointer<QWidget> parent = m_observedParent;
        // A parent deleted by its close leaves the pointer null and counts as closed, just like
        // one that is merely hidden. One that refused the close is still visible, and nothing
        // happens.
        QMetaObject::invokeMethod(this, [this, parent] {
            if (!parent || !parent->isVisible())
                parentWindowWillClose();
        }, Qt::QueuedConnection);
    }
    return QObject::eventFilter(watched, event);
}

void KwZyScreenWindowController::showScreenView(QObject *)
{
    // May be called from any thread, since making the window and starting the service are both
    // posted to the GUI thread.
    onMain([this] {
        QWidget *w = window();
        if (w->isVisible())
            return;
        w->setMinimumSize(kMinimumWidth, kMinimumHeight);
        w->resize(kMinimumWidth, kMinimumHeight);
        // Changing the flags of a visible window hides it in Qt, so they are set before show().
        w->setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint
                          | Qt::WindowMinMaxButtonsHint);
        w->show();
        startService();
    });
}

void KwZyScreenWindowController::closeScreenView(QObject *)
{
    onMain([this] {
        // Tests m_window instead of calling window(), so that closing never creates a window. The
        // close event comes back through eventFilter, where windowWillClose stops the service.
        if (m_window && m_window->isVisible())
            m_window->close();
    });
}

void KwZyScreenWindowController::parentWindowWillClose() { closeScreenView(nullptr); }

void KwZyScreenWindowController::windowDidResize()
{
    // The resize is already on the GUI thread: the layer follows at once, without animation.
    layoutVideolayer();
}

void KwZyScreenWindowController::layoutVideolayer()
{
    // There is no layer before the first successful handshake; reinitVideolayer gives a new one
    // its geometry itself.
    if (m_videolayer && m_videolayerView)
        m_videolayer->setGeometry(m_videolayerView->rect());
}

// The window, its page and its views are kept for the next showing; only the service and the media
// endpoint are shut down.
void KwZyScreenWindowController::windowWillClose()
{
    stopService();
    if (m_webView)
        m_webView->hide();
    // The last sender's picture is not shown again when the window reopens.
    if (m_videolayerView)
        m_videolayerView->hide();
}

// Prepares everything the service needs before start(): the configuration with its passcode, then
// the media endpoint, so that both are in place when the first sender arrives.
void KwZyScreenWindowController::startService()
{
    if (m_screenServer->isRunning())
        return;
    KwZyScreenConfig config = serviceConfig();
    // Senders join with a code made afresh at every start (unless one is configured), checked
    // by the service's challenge and its limit on wrong attempts.
    if (config.passcode.isEmpty())
        config.passcode = QStringLiteral("%1").arg(QRandomGenerator::system()->bounded(10000), 4, 10, QLatin1Char('0'));
    {
        std::lock_guard lock(m_mutex);
        m_joinCode = config.passcode;
    }
    showJoinCode();
    m_screenServer->setConfig(config);
    // The endpoint listens on the same address as the service, so a loopback limit covers the
    // media stream too. If it cannot be made, this is only logged and the service still starts,
    // with m_endpoint left null.
    auto endpoint = KwMediaStreamEndpoint::attach(m_screenServer.get(), QHostAddress(config.bindAddress));
    if (endpoint)
        endpoint->receiver().setWantsPictures(true);
    else
        qCWarning(lcScreenReceiver) << "the media stream cannot listen on" << config.bindAddress;
    {
        std::lock_guard lock(m_mutex);
        m_endpoint = endpoint;
    }
    m_screenServer->start();
}

QString KwZyScreenWindowController::joinCode() const
{
    std::lock_guard lock(m_mutex);
    return m_joinCode;
}

void KwZyScreenWindowController::showJoinCode()
{
    // The code and the visibility of the video are read when the posted work runs, not when it is
    // posted, so several requests in a row all end in the current state. The label stays hidden
    // while there is no code, as before the first start.
    onMain([this] {
        if (!m_joinCodeLabel)
            return;
        const QString code = joinCode();
        m_joinCodeLabel->setText(tr("Join code: %1").arg(code));
        m_joinCodeLabel->setVisible(!code.isEmpty() && !(m_videolayerView && m_videolayerView->isVisible()));
    });
}

// Can be called when nothing is running, as the destructor does after the window was closed; the
// endpoint is then already null.
void KwZyScreenWindowController::stopService()
{
    std::shared_ptr<KwMediaStreamEndpoint> endpoint;
    {
        std::lock_guard lock(m_mutex);
        // The endpoint is taken out under the lock but released outside it. Ending its threads may
        // have to wait for a callback in progress, and such a callback can itself need m_mutex, so
        // releasing it under the lock could deadlock.
        endpoint = std::move(m_endpoint);
        m_endpoint.reset();
    }
    // The service lets go of the endpoint before the reference here is dropped, so that it does
    // not keep using one that is shutting down.
    m_screenServer->setStreamEndpoint(nullptr);
    endpoint.reset(); // stops the media connections and their threads
    m_screenServer->stop();
}

// MARK: - Page scripts

void KwZyScreenWindowController::executeJavaScript(const QString &script)
{
    // Without a page the immediate run does nothing, and the kept copy delivers the script once a
    // page has loaded. Both runs go through onMain, so this can be called from any thread.
    std::function<void()> block = [this, script] {
        onMain([this, script] {
            if (!m_webView)
                return;
            m_webView->webPage()->evaluateJavaScript(script);
            m_webView->update();
        });
    };
    {
        // Stored before the first run, so a load that finishes in between still finds the script.
        // There is a single slot: after two calls during one load, both scripts are run at once
        // but only the second is run again after the load.
        std::lock_guard lock(m_mutex);
        m_webviewLoadCompleteBlock = block;
        m_webviewLoadCompleteScript = script;
    }
    block();
}

QString KwZyScreenWindowController::webviewLoadCompleteScript() const
{
    std::lock_guard lock(m_mutex);
    return m_webviewLoadCompleteScript;
}

void KwZyScreenWindowController::webViewDidFinishLoadForFrame(bool ok)
{
    std::function<void()> block;
    {
        std::lock_guard lock(m_mutex);
        // Taken out and cleared in one step under the lock, so each kept script is repeated for
        // one load only and a later reload does not replay it. A failed load uses it up as well.
        block = std::move(m_webviewLoadCompleteBlock);
        m_webviewLoadCompleteBlock = nullptr;
        m_webviewLoadCompleteScript.clear();
    }
    if (block)
        block();
    emit webViewDidFinishLoad(ok);
}

void KwZyScreenWindowController::displayUrl(const QString &url)
{
    // Shows the page but leaves the video view alone. As the page lies under the video, a
    // displayed address becomes visible only once the video view is hidden.
    onMain([this] {
        if (m_webView)
            m_webView->show();
    });
    executeJavaScript(KwScreenScripts::updateDisplay(url));
}

void KwZyScreenWindowController::playVideo(const QString &mediaURL, const QString &callback)
{
    executeJavaScript(KwScreenScripts::playVideo(mediaURL, callback));
}

// MARK: - Display layer

void KwZyScreenWindowController::reinitVideolayer()
{
    // The video view is made with the window and goes with it; without it there is nothing to put
    // a layer in.
    if (!m_videolayerView)
        return;
    auto *layer = new KwSampleBufferDisplayLayer(m_videolayerView);
    layer->setGeometry(m_videolayerView->rect());
    layer->show();
    // The old layer is remembered and deleted only after the slot points to the new surface,
    // because the media thread may be enqueuing through the slot meanwhile.
    QPointer<KwSampleBufferDisplayLayer> previous = m_videolayer;
    m_videolayer = layer;
    m_layerSlot.set(layer->surface());
    if (previous)
        previous->deleteLater();
}

// MARK: - Service callbacks (service and media threads)

void KwZyScreenWindowController::screenServiceDidStart(KwZyScreenService *service)
{
    // The name is read here, during the callback, so that the posted work does not need the
    // service pointer.
    const QString name = service->screenDisplayName();
    onMain([this, name] {
        // Stored as well as shown, so that a window made later starts with this name.
        setScreenName(name);
        if (m_zyscreenLabel)
            m_zyscreenLabel->setText(name);
        if (m_window)
            m_window->setWindowTitle(name);
        auto &defaults = core::UserDefaults::standard();
        defaults.setString(kLocalScreenServiceKey, name);
        defaults.synchronize();
    });
}

void KwZyScreenWindowController::screenServiceDidReceiveConnect(KwZyScreenService *)
{
    {
        std::lock_guard lock(m_mutex);
        // Forgets the last sender's size. Otherwise a new sender with the same size, say 1920 x
        // 1080 again, would be taken for a repeat and the window would not be fitted to its
        // stream.
        m_previousSize = QSize(0, 0);
    }
    onMain([this] {
        if (m_webView)
            m_webView->show();
    });
}

void KwZyScreenWindowController::screenServiceDidReceiveDisconnect(KwZyScreenService *)
{
    // Hides only the page; the video view is hidden when the stream socket ends.
    onMain([this] {
        if (m_webView)
            m_webView->hide();
    });
}

void KwZyScreenWindowController::screenServiceDidTimeout(KwZyScreenService *service)
{
    screenServiceDidReceiveDisconnect(service);
}

void KwZyScreenWindowController::screenServiceDidReceiveDisplay(KwZyScreenService *, const QString &url)
{
    displayUrl(url);
}

void KwZyScreenWindowController::screenServiceDidReceiveStopDisplay(KwZyScreenService *)
{
    executeJavaScript(KwScreenScripts::standby());
    onMain([this] {
        if (m_videolayerView)
            m_videolayerView->hide();
        if (m_window)
            m_window->setSizeIncrement(1, 1);
    });
}

// Nothing to show yet: the video view waits for the handshake that follows without error.
void KwZyScreenWindowController::screenServiceDidReceiveStream(KwZyScreenService *) {}

void KwZyScreenWindowController::screenServiceDidStreamHandShaked(KwZyScreenService *, const core::OptionalError &error,
                                                                  double)
{
    if (error) {
        qCInfo(lcScreenReceiver) << "stream handshake failed:" << error->description;
        return;
    }
    // Showing the view also hides the join code, through eventFilter. Each successful handshake
    // gets a fresh layer, so neither a picture nor a failed state carries over from an earlier
    // stream.
    onMain([this] {
        if (!m_videolayerView)
            return;
        m_videolayerView->show();
        m_videolayerView->raise();
        reinitVideolayer();
    });
}

void KwZyScreenWindowController::screenServiceDidStreamSocketDisconnect(KwZyScreenService *, const core::OptionalError &)
{
    // Runs with or without an error, since either way no more pictures come over this socket. The
    // old layer stays in the hidden view until the next handshake replaces it.
    onMain([this] {
        if (m_videolayerView)
            m_videolayerView->hide();
        if (m_window)
            m_window->setSizeIncrement(1, 1);
    });
}

void KwZyScreenWindowController::screenServiceDidReceiveStreamSampleBuffer(KwZyScreenService *,
                                                                           const KwMediaSampleBuffer &buffer, int, double)
{
    // Enqueued on the calling (media) thread; a failed layer is replaced once, on the GUI thread.
    if (m_layerSlot.enqueue(buffer) != KwSampleBufferLayerSlot::Outcome::Failed)
        return;
    qCInfo(lcScreenReceiver) << "the display layer failed; making a new one";
    onMain([this] { reinitVideolayer(); });
}

void KwZyScreenWindowController::screenServiceDidUpdateVideoFormatDescription(KwZyScreenService *, const QSize &size)
{
    // A size with a zero or negative side is ignored and leaves the last valid one in place.
    if (size.isEmpty())
        return;
    {
        std::lock_guard lock(m_mutex);
        // A repeated size is not applied again, so a window the user has resized keeps its size
        // while the stream's format stays the same.
        if (size == m_previousSize)
            return;
        m_previousSize = size;
    }
    // The window does not go below the minimum set in showScreenView: a 640 x 360 stream still
    // gets a 960 x 540 window, while the proportions keep the stream's own size.
    onMain([this, size] {
        m_contentAspectRatio = size;
        if (!m_window)
            return;
        // The content matches the stream pixel for pixel; the title bar is the system's.
        m_window->resize(size);
        // Called directly because a window that already has this size gets no resize event.
        layoutVideolayer();
    });
}

void KwZyScreenWindowController::screenServiceDidReceiveMediaPlay(KwZyScreenService *, const QString &mediaURL,
                                                                  const QString &callback)
{
    // The video view lies over the page and would cover the player, so it is hidden first. It
    // stays hidden until another stream handshake succeeds.
    onMain([this] {
        if (m_videolayerView)
            m_videolayerView->hide();
        if (m_webView)
            m_webView->show();
    });
    playVideo(mediaURL, callback);
}

void KwZyScreenWindowController::screenServiceDidReceiveMediaPause(KwZyScreenService *)
{
    executeJavaScript(KwScreenScripts::pauseVideo());
}

void KwZyScreenWindowController::screenServiceDidReceiveMediaResume(KwZyScreenService *)
{
    executeJavaScript(KwScreenScripts::resumeVideo());
}

void KwZyScreenWindowController::screenServiceDidReceiveMediaStop(KwZyScreenService *)
{
    executeJavaScript(KwScreenScripts::stopVideo());
}

void KwZyScreenWindowController::screenServiceDidReceiveMediaSeek(KwZyScreenService *, double seconds)
{
    executeJavaScript(KwScreenScripts::seek(seconds));
}

void KwZyScreenWindowController::screenServiceDidReceiveMediaIncreaseVolume(KwZyScreenService *)
{
    // Called directly on the service's thread, as no view or page is involved.
    SystemVolumeControl::changeVolume(kVolumeStep);
}

void KwZyScreenWindowController::screenServiceDidReceiveMediaDecreaseVolume(KwZyScreenService *)
{
    SystemVolumeControl::changeVolume(-kVolumeStep);
}
