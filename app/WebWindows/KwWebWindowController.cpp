/*
 * Runs a browser window around one web page: the toolbar and address field, loading, and the
 * bridges through which the page talks to the application. The constructor builds the window at
 * once, but the page is made only when the engine check answers, and attachPage() runs as soon as
 * both the page and windowDidLoad() are there, in either order. Answers from scripts, sign-in and
 * the cloud arrive later, in callbacks that hold the controller by QPointer because it may be gone
 * by then. The toolbar item, the close button, the page's back link and the board's end all leave
 * through mainWindow(), which sets m_hasLeft and schedules the deletion.
 */
#include "WebWindows/KwWebWindowController.h"
#include "Beamwright/KwDeviceController.h"
#include "Images/TavloSummitImage.h"
#include "Quenrel/Pod/Classes/Core/Abathur.h"
#include "SolvaneUtility/SolvaneUtilityKeys.h"
#include "StartImage/StartImageDataCoordinator.h"
#include "TavloSSOProxy/Classes/GoogleAuth.h"
#include "TavloSSOProxy/Classes/TavloHTTPCookieStorage.h"
#include "TavloSSOProxy/Classes/TavloSSOSharedData.h"
#include "TavloSitesManager/Classes/TavloSitesManager.h"
#include "WebWindows/KwDownloadWindowController.h"
#include "WebWindows/KwWebWindowPage.h"
#include "WebWindows/KwWebWindowSeams.h"
#include "WebWindows/WebWindowsLog.h"
#include "WebWindows/ZyBoardAppScript.h"
#include "core/AppInfo.h"
#include "core/Dispatch.h"
#include "core/NotificationCenter.h"
#include "core/UrlQueries.h"
#include "core/UserDefaults.h"
#include "ui/Alert.h"
#include "engine/KwAVSessionUtility/KwAVSessionUtility.h"
#include "webview/EngineCheck.h"
#include "webview/ScriptBridgeAdapter.h"
#include "engine/KwAVSessionUtility/KwDisplayNotifications.h"
#include <QApplication>
#include <QCloseEvent>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QStyle>
#include <QToolBar>
#include <QUrlQuery>
#include <QVBoxLayout>
#include <QWebEngineCookieStore>
#include <QWebEngineHistory>
#include <QWebEngineProfile>
#include <QWebEngineView>
#include <QWidgetAction>

namespace {

// One runner serves all controllers of the process. While it is empty, runOpenPanelForFileButton()
// shows the real file dialog.
KwWebWindowController::OpenPanelRunner &openPanelRunner()
{
    static KwWebWindowController::OpenPanelRunner runner;
    return runner;
}

// A page's flag as the platform reads a dictionary value as a boolean: a true boolean, a
// non-zero number, or a text that starts (after blanks) with Y, T or a digit 1-9.
bool isTrue(const QVariant &value)
{
    switch (value.typeId()) {
    case QMetaType::Bool:
        return value.toBool();
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
    case QMetaType::Double:
    case QMetaType::Float:
        return value.toDouble() != 0.0;
    case QMetaType::QString: {
        const QString text = value.toString().trimmed();
        // One sign and any leading zeros are skipped before the deciding character: "+007" is
        // judged by its "7" and is true, "000" runs out of text and is false, and "0.5" stops at
        // the "." and is false.
        int i = 0;
        if (i < text.size() && (text[i] == QLatin1Char('+') || text[i] == QLatin1Char('-')))
            ++i;
        while (i < text.size() && text[i] == QLatin1Char('0'))
            ++i;
        if (i >= text.size())
            return false;
        const QChar c = text[i].toUpper();
        return c == QLatin1Char('Y') || c == QLatin1Char('T') || (c >= QLatin1Char('1') && c <= QLatin1Char('9'));
    }
    default:
        return false;
    }
}

// Data that is not a map gives an empty one, so callers can look up keys without a check: a
// missing flag is then an invalid value, which isTrue() reads as false.
QVariantMap pageDictionary(const QVariant &data)
{
    return data.typeId() == QMetaType::QVariantMap ? data.toMap() : QVariantMap();
}

QIcon toolbarIcon(QStyle::StandardPixmap pixmap)
{
    return QApplication::style()->standardIcon(pixmap);
}

// The default profile and its cookie store are shared by all web windows, so the first window
// attaches the store and later ones find the flag set.
void attachCookieStoreOnce()
{
    static bool attached = false;
    if (attached)
        return;
    attached = true;
    TavloHTTPCookieStorage::attachWebEngineCookieStore(QWebEngineProfile::defaultProfile()->cookieStore());
}

} // namespace

KwWebWindowController::KwWebWindowController(QObject *parent) : KwWindowController(parent)
{
    buildWindow();
}

// Can run after mainWindow() or when an owner deletes the controller directly, so it detaches by
// itself what could still call back: the host-control listener, the download sheet, the page's
// signals and the sign-in proxy's delegate.
KwWebWindowController::~KwWebWindowController()
{
    // Set by windowDidLoad(), so a window that never loaded does not leave a list it never joined.
    if (m_listeningToHostControl)
        KwWebWindowHostControl::removeListener(this);
    if (m_downloadWindowController)
        m_downloadWindowController->disconnect(this);
    if (m_page) {
        m_page->triggerAction(QWebEnginePage::Stop);
        disconnect(m_page, nullptr, this, nullptr);
    }
    if (m_ssoProxy)
        m_ssoProxy->setDelegate(nullptr);
    // The sign-in proxy's page probe may still answer; its evaluator stays valid a while.
    if (m_ssoEvaluator)
        core::MainQueue::after(std::chrono::seconds(30), [keep = m_ssoEvaluator] {});
    // A call of the page may still be waiting in a local event loop (a media link's HEAD
    // request, a confirm alert): its view then leaves the window and goes once it returned.
    if (m_webview && m_page && m_page->isAnswering()) {
        QWebEngineView *view = m_webview;
        view->hide();
        // Without a parent the view is no longer destroyed along with the window, which would pull
        // the page from under the call that is still running.
        view->setParent(nullptr);
        m_page->deleteViewWhenIdle(view);
    } else {
        // The pointer is null when the page was never made, and deleting null does nothing.
        delete m_webview.data();
    }
}

void KwWebWindowController::buildWindow()
{
    QMainWindow *win = window();
    win->setObjectName(QStringLiteral("KwWebWindow"));
    win->resize(1024, 720);
    // Lets eventFilter() see the window's close event before the window handles it.
    win->installEventFilter(this);

    m_toolbar = new QToolBar(win);
    m_toolbar->setObjectName(QStringLiteral("toolbar"));
    m_toolbar->setMovable(false);
    m_toolbar->setFloatable(false);
    win->addToolBar(Qt::TopToolBarArea, m_toolbar);

    // The identifier becomes the action's object name, by which toolbarItem() and
    // validateToolbarItem() recognise it. The action passes itself as the sender, so that
    // refreshStop() can change the icon of the very item that was clicked.
    auto addItem = [this](const QString &identifier, const QString &title, const QIcon &icon,
                          void (KwWebWindowController::*action)(QObject *)) {
        QAction *item = m_toolbar->addAction(icon, title);
        item->setObjectName(identifier);
        item->setToolTip(title);
        connect(item, &QAction::triggered, this, [this, item, action] { (this->*action)(item); });
        return item;
    };
    addItem(kToolbarItemMainWindow, tr("Back to Tavlo"), toolbarIcon(QStyle::SP_ArrowUp), &KwWebWindowController::mainWindow);
    addItem(kToolbarItemGoBack, tr("Back"), toolbarIcon(QStyle::SP_ArrowBack), &KwWebWindowController::goBack);
    addItem(kToolbarItemGoForward, tr("Forward"), toolbarIcon(QStyle::SP_ArrowForward), &KwWebWindowController::goForward);
    QAction *refresh = addItem(kToolbarItemRefreshStop, tr("Reload"), toolbarIcon(QStyle::SP_BrowserReload),
                               &KwWebWindowController::refreshStop);
    // Names the icon now shown. refreshStop() and validateToolbarItem() change this property
    // together with the icon, so the two must stay in step.
    refresh->setProperty("imageName", kImageRefresh);

    m_addressBarContainerView = new QWidget;
    m_addressBarContainerView->setObjectName(QStringLiteral("addressBarContainerView"));
    auto *barLayout = new QHBoxLayout(m_addressBarContainerView);
    barLayout->setContentsMargins(0, 0, 0, 0);
    m_addressField = new QLineEdit(m_addressBarContainerView);
    m_addressField->setObjectName(QStringLiteral("addressField"));
    m_addressField->setPlaceholderText(tr("Enter a web address or search"));
    barLayout->addWidget(m_addressField);
    connect(m_addressField, &QLineEdit::returnPressed, this, [this] { didEnterURL(m_addressField); });

    auto *fieldItem = new QWidgetAction(m_toolbar);
    fieldItem->setObjectName(kToolbarItemAddressTextField);
    // The widget action takes ownership of the container here and deletes it with itself.
    fieldItem->setDefaultWidget(m_addressBarContainerView);
    m_toolbar->addAction(fieldItem);
    m_textFieldToolbarItem = fieldItem;

    // There is no view yet, so this first pass disables Back and Forward and leaves the other
    // items enabled.
    validateToolbarItems();

    // The page is made once the web engine is known to start in this process; an engine that
    // cannot start would end the application with it. Until then the window shows no page.
    webview::EngineCheck::instance().whenKnown(this, [this](bool usable) {
        if (usable)
            makePage();
        else
            showPageFailed();
    });
}

// Makes the view and the page at most once. The engine check may answer after the user has left,
// and then nothing is made for a window that is going away.
void KwWebWindowController::makePage()
{
    if (m_page || m_hasLeft)
        return;
    m_webview = new QWebEngineView(windowTargetView());
    m_webview->setObjectName(QStringLiteral("webview"));
    m_page = new KwWebWindowPage(this, m_webview);
    m_webview->setPage(m_page);
    if (auto *layout = qobject_cast<QVBoxLayout *>(windowTargetView()->layout()))
        layout->insertWidget(0, m_webview);

    connect(m_page, &QWebEnginePage::loadStarted, this, [this] { setLoading(true); });
    connect(m_page, &QWebEnginePage::loadFinished, this, [this](bool ok) {
        // Comes before didFinishLoad(), so that receivers of pageDidFinishLoad find the loading
        // flag already cleared.
        setLoading(false);
        didFinishLoad(ok);
    });
    // The history can also change without a full load, for example when a link only moves to
    // another fragment, so Back and Forward are checked on URL changes too.
    connect(m_page, &QWebEnginePage::urlChanged, this, [this] { validateToolbarItems(); });
    // The page's process failed to start or ended abnormally: the window says so, and the
    // application goes on.
    connect(m_page, &QWebEnginePage::renderProcessTerminated, this,
            [this](QWebEnginePage::RenderProcessTerminationStatus status, int code) {
                // A normal end, or one that follows mainWindow(), is part of closing the page and
                // needs no message.
                if (status == QWebEnginePage::NormalTerminationStatus || m_hasLeft)
                    return;
                qCWarning(lcWebWindows) << "the page's process ended:" << status << code;
                showPageFailed();
            });
    connect(m_page, &QWebEnginePage::titleChanged, this, [this](const QString &title) {
        if (QMainWindow *w = window())
            w->setWindowTitle(title);
    });
    validateToolbarItems();
    // windowDidLoad() may have run while the engine check was still pending; it then had no page
    // to attach, and that step is made up for here.
    if (m_windowLoaded)
        attachPage();
}

// Reached with no view when the engine cannot start, and with a view to hide when the page's
// process ended. The label is made on the first failure and reused after that.
void KwWebWindowController::showPageFailed()
{
    QWidget *target = windowTargetView();
    if (!target)
        return;
    if (!m_pageFailedLabel) {
        m_pageFailedLabel = new QLabel(tr("This page cannot be shown."), target);
        m_pageFailedLabel->setObjectName(QStringLiteral("pageFailedLabel"));
        m_pageFailedLabel->setAlignment(Qt::AlignCenter);
        m_pageFailedLabel->setWordWrap(true);
        if (auto *layout = qobject_cast<QVBoxLayout *>(target->layout()))
            layout->addWidget(m_pageFailedLabel);
    }
    if (m_webview)
        m_webview->hide();
    m_pageFailedLabel->show();
}

// Null until makePage() has run, so callers must expect a window without a page.
webview::WebPage *KwWebWindowController::webPage() const
{
    return m_page;
}

QAction *KwWebWindowController::toolbarItem(const QString &identifier) const
{
    if (!m_toolbar)
        return nullptr;
    const QList<QAction *> items = m_toolbar->actions();
    for (QAction *item : items) {
        if (item->objectName() == identifier)
            return item;
    }
    return nullptr;
}

// Returns a copy made under the lock that setUrl() also takes, so reading on one thread while
// another sets the URL never sees a half-written value.
QUrl KwWebWindowController::url() const
{
    QMutexLocker lock(&m_urlMutex);
    return m_url;
}

// Only stores the address and does not navigate: windowDidLoad() shows it and attachPage() loads
// it, so it has to be set before those run.
void KwWebWindowController::setUrl(const QUrl &url)
{
    QMutexLocker lock(&m_urlMutex);
    m_url = url;
}

// The toolbar action and its container are switched together. The flag is kept as well, because
// windowDidLoad() applies it once more.
void KwWebWindowController::setIsAddressFieldHidden(bool hidden)
{
    m_isAddressFieldHidden = hidden;
    if (m_textFieldToolbarItem)
        m_textFieldToolbarItem->setVisible(!hidden);
    if (m_addressBarContainerView)
        m_addressBarContainerView->setHidden(hidden);
}

// Takes effect once. A second pass would register the host-control listener again and build a
// second set of bridges on the same page.
void KwWebWindowController::windowDidLoad()
{
    if (m_windowLoaded)
        return;
    m_windowLoaded = true;

    const QUrl pageURL = url();
    if (!pageURL.isEmpty())
        m_addressField->setText(pageURL.toString(QUrl::FullyEncoded));

    m_addressBarContainerView->setMinimumSize(200, 22);
    m_addressBarContainerView->setMaximumSize(1000, 22);

    setIsAddressFieldHidden(m_isAddressFieldHidden);

    KwWebWindowHostControl::addListener(this);
    m_listeningToHostControl = true;
    validateToolbarItems();
    if (m_page)
        attachPage();
}

// Called by whichever of makePage() and windowDidLoad() comes second, and thus once; m_page must
// exist. The load comes last, so that the handlers are in place before the page's first script can
// call them.
void KwWebWindowController::attachPage()
{
    attachCookieStoreOnce();

    // One script bridge for the page; the page forwards the other callbacks to this controller.
    m_bridge = m_page->bridge();
    m_evaluator = m_page->evaluator();

    // The web-channel bridge object first, then the sign-in proxy on the same bridge: the
    // bridge keeps the later handler per name, so the proxy answers "appLog" and "bridgeInited".
    const Quillo_Sites site = TavloSitesManager::isTestMode() ? Quillo_Sites::test : Quillo_Sites::production;
    const QString pushToken = core::UserDefaults::standard().stringForKey(kKwAppPushNotificationToken);
    // A token that was never stored is a null string and is passed on as nullopt; a stored but
    // empty one is passed as an empty string.
    m_abathur = Abathur::create(m_bridge, m_evaluator, site,
                                pushToken.isNull() ? std::nullopt : std::optional<QString>(pushToken));
    m_abathurDelegate = std::make_shared<AbathurDelegate>();
    m_abathur->setDelegate(m_abathurDelegate);

    // The proxy has its own bridge and evaluator interfaces. These adapters wrap the page's
    // existing bridge and evaluator in them, so no second channel to the page is opened.
    m_ssoBridge = std::make_shared<webview::ScriptBridgeAdapter<tavlo::sso::TavloScriptBridge>>(m_bridge);
    m_ssoEvaluator = std::make_shared<webview::ScriptEvaluatorAdapter<tavlo::sso::TavloScriptEvaluator>>(m_evaluator);
    m_ssoProxy = TavloSSOProxy::create(m_ssoBridge);
    m_ssoProxy->setDelegate(this);
    // The origin test is Abathur's own function, so a change to it reaches the sign-in proxy too.
    m_ssoProxy->setServedPageOrigins(&Abathur::isAllowedPageOrigin);

    const QUrl pageURL = url();
    if (!pageURL.isEmpty())
        m_page->load(pageURL);
}

void KwWebWindowController::mainWindow(QObject *)
{
    if (m_hasLeft)
        return;
    // Set before anything else, because the steps below can lead back here, for instance through a
    // close event raised while dismissing. The flag turns such a nested call into a no-op and lets
    // eventFilter() pass the close event on.
    m_hasLeft = true;
    qCInfo(lcWebWindows) << "leaving the web window";

    // 1. Stop and close the page.
    if (m_page) {
        m_page->triggerAction(QWebEnginePage::Stop);
        // Stop only halts loading. Navigating to a blank page is what unloads the document, with
        // its scripts and its media.
        m_page->setUrl(QUrl(QStringLiteral("about:blank")));
    }
    // 2. Media that a page started on the receiver stops with the window.
    const KwDataTransmitterPtr transmitter = KwDeviceController::sharedDeviceController().transmitter();
    if (transmitter)
        transmitter->stopPlayingMedia({});
    // 3. Mirroring resumes, or the receiver shows the start image again.
    if (KwAVSessionUtility::sharedInstance().isRunning()) {
        core::NotificationCenter::defaultCenter().post(kResumeDisplayNotification, this);
    } else if (transmitter) {
        const QByteArray jpeg = tavloimage::jpegData(StartImageDataCoordinator::sharedInstance().current());
        // An image that yields no JPEG bytes is not sent.
        if (!jpeg.isEmpty())
            transmitter->sendImageWithData(jpeg);
    }
    // 4. A Google sign-in of the page ends with it.
    GoogleAuth::cancelExistingAuth();
    // 5. Back to where the window was opened from.
    if (m_dismissWindow)
        m_dismissWindow();
    // Hidden at once because the deletion comes later: callers further up the stack, such as the
    // toolbar action's signal or the close event, still use the window when this method returns.
    if (QMainWindow *w = window())
        w->hide();
    // A call of the page may be waiting in a local event loop (a media link's HEAD request, a
    // confirm alert) with this controller and its window on the stack: they go once it returned.
    if (m_page && m_page->isAnswering())
        connect(m_page, &KwWebWindowPage::answeringFinished, this, &QObject::deleteLater);
    else
        deleteLater();
}

void KwWebWindowController::goBack(QObject *)
{
    if (m_webview)
        m_webview->back();
}

void KwWebWindowController::goForward(QObject *)
{
    if (m_webview)
        m_webview->forward();
}

// One button with two meanings, chosen by m_isLoading. The icon is switched here without waiting
// for the page's load signals, which set it again through validateToolbarItems().
void KwWebWindowController::refreshStop(QObject *sender)
{
    // A sender that is not an action, null included, falls back to the toolbar's own item, so the
    // icon follows calls made from code as well.
    QAction *item = qobject_cast<QAction *>(sender);
    if (!item)
        item = toolbarItem(kToolbarItemRefreshStop);
    if (!m_page)
        return;
    if (m_isLoading) {
        m_page->triggerAction(QWebEnginePage::Stop);
        if (item) {
            item->setProperty("imageName", kImageRefresh);
            item->setIcon(toolbarIcon(QStyle::SP_BrowserReload));
        }
    } else {
        m_page->triggerAction(QWebEnginePage::Reload);
        if (item) {
            item->setProperty("imageName", kImageStopLoading);
            item->setIcon(toolbarIcon(QStyle::SP_BrowserStop));
        }
    }
}

// A missing and an empty setting both fall back to the built-in host; searchHostGlobal() works the
// same way.
QString KwWebWindowController::searchHostChina()
{
    const QString host = core::UserDefaults::standard().stringForKey(kSearchHostChinaKey);
    return host.isEmpty() ? QStringLiteral("www.baidu.com") : host;
}

QString KwWebWindowController::searchHostGlobal()
{
    const QString host = core::UserDefaults::standard().stringForKey(kSearchHostGlobalKey);
    return host.isEmpty() ? QStringLiteral("www.google.com") : host;
}

QString KwWebWindowController::searchURLStringForText(const QString &text, bool china)
{
    // The text is one query value: "&", "#" and "=" in it stay part of what is searched for.
    QUrl search;
    search.setScheme(QStringLiteral("http"));
    // As an authority, unlike a bare host, the stored setting may also carry a port.
    search.setAuthority(china ? searchHostChina() : searchHostGlobal());
    search.setPath(china ? QStringLiteral("/s") : QStringLiteral("/m"));
    QUrlQuery query;
    QString value = text;
    value.replace(QLatin1Char('%'), QStringLiteral("%25"));
    value.replace(QLatin1Char('&'), QStringLiteral("%26"));
    value.replace(QLatin1Char('#'), QStringLiteral("%23"));
    // Servers commonly read a bare plus in a query as a space, so "c++" is sent as "c%2B%2B".
    value.replace(QLatin1Char('+'), QStringLiteral("%2B"));
    value.replace(QLatin1Char('='), QStringLiteral("%3D"));
    query.addQueryItem(china ? QStringLiteral("wd") : QStringLiteral("q"), value);
    search.setQuery(query);
    return search.toString(QUrl::PrettyDecoded);
}

QUrl KwWebWindowController::urlForEnteredText(const QString &entered, bool china)
{
    QString text = entered;
    if (!core::isValidWebURL(text))
        text = searchURLStringForText(text, china);
    if (!text.startsWith(QLatin1String("http://")) && !text.startsWith(QLatin1String("https://")))
        text = QStringLiteral("http://%1").arg(text);
    return QUrl(text, QUrl::TolerantMode);
}

void KwWebWindowController::didEnterURL(QObject *)
{
    if (!m_addressField || !m_page)
        return;
    if (m_isLoading)
        m_page->triggerAction(QWebEnginePage::Stop);
    const QUrl target = urlForEnteredText(m_addressField->text(), core::isChina());
    // The field is rewritten with the real target, so a search term gives way to the search
    // address it led to.
    m_addressField->setText(target.toString(QUrl::PrettyDecoded));
    m_page->load(target);
}

// Answers whether the item is enabled, and for the refresh item also sets the Reload or Stop icon,
// so each validation brings the icon back in line with m_isLoading. An action with an unknown
// identifier, or none, is disabled.
bool KwWebWindowController::validateToolbarItem(QAction *item) const
{
    if (!item)
        return false;
    const QString identifier = item->objectName();
    if (identifier == kToolbarItemMainWindow || identifier == kToolbarItemAddressTextField)
        return true;
    if (identifier == kToolbarItemGoBack)
        return m_webview && m_webview->history()->canGoBack();
    if (identifier == kToolbarItemGoForward)
        return m_webview && m_webview->history()->canGoForward();
    if (identifier == kToolbarItemRefreshStop) {
        item->setProperty("imageName", m_isLoading ? kImageStopLoading : kImageRefresh);
        item->setIcon(toolbarIcon(m_isLoading ? QStyle::SP_BrowserStop : QStyle::SP_BrowserReload));
        return true;
    }
    return false;
}

void KwWebWindowController::validateToolbarItems()
{
    if (!m_toolbar)
        return;
    const QList<QAction *> items = m_toolbar->actions();
    for (QAction *item : items)
        item->setEnabled(validateToolbarItem(item));
}

// The flag must change before the validation, which picks the refresh item's icon from it.
void KwWebWindowController::setLoading(bool loading)
{
    m_isLoading = loading;
    validateToolbarItems();
}

void KwWebWindowController::downloadURL(const QUrl &url)
{
    // An ended sheet is no longer needed and goes once control is back in the event loop. One that
    // is still running is left alone: it stays a child of this controller, and only the pointer
    // moves on to the new sheet.
    if (m_downloadWindowController && m_downloadWindowController->hasEnded())
        m_downloadWindowController->deleteLater();
    auto *sheet = new KwDownloadWindowController(this);
    sheet->setURL(url);
    m_downloadWindowController = sheet;
    // Connected before the sheet begins, since a download may fail right away, for instance on an
    // unsupported scheme. The lambda captures its own sheet, so an older sheet that ends late
    // reports its own error and not that of the newest one.
    connect(sheet, &KwDownloadWindowController::sheetDidEnd, this,
            [this, sheet](int returnCode) { downloadSheetDidEnd(sheet, returnCode); });
    sheet->beginSheet(window());
}

// Speaks up only for a failure that carries an error; a saved or cancelled download ends without
// an alert.
void KwWebWindowController::downloadSheetDidEnd(KwDownloadWindowController *sheet, int returnCode)
{
    if (returnCode != KwDownloadWindowController::kSheetReturnError || !sheet->error())
        return;
    ui::runModal(ui::Alert::fromError(*sheet->error()));
}

// Serves two commands, "/download" and "/back". Another scheme, authority or path is ignored
// without a message.
void KwWebWindowController::handleTavloScheme(const QUrl &url)
{
    if (url.scheme() != kTavloScheme || url.authority() != kTavloSchemeAuthority)
        return;
    const QString path = url.path();
    if (path == QLatin1String("/download")) {
        // queryDictionary gives the value percent-decoded already.
        const QString value = core::queryDictionary(url).value(QStringLiteral("url")).toString();
        const QString corrected = core::correctedURLString(value);
        const QUrl target(corrected, QUrl::StrictMode);
        // A missing or unusable address still opens the sheet, but with an empty URL; it then
        // stays idle until the user cancels it.
        downloadURL(corrected.isEmpty() || !target.isValid() ? QUrl() : target);
    } else if (path == QLatin1String("/back")) {
        mainWindow(nullptr);
    }
}

// Describes a bare media link as a playlist with one entry. "page" is whatever text the address
// field shows at that moment, and "src" is left out when the URL is empty.
QVariantMap KwWebWindowController::handleJustMediaFile(const QUrl &url) const
{
    QVariantMap item;
    item.insert(QStringLiteral("page"), m_addressField ? m_addressField->text() : QString());
    const QString src = url.toString(QUrl::FullyEncoded);
    if (!src.isEmpty())
        item.insert(QStringLiteral("src"), src);
    const QString last = url.fileName(QUrl::FullyDecoded);
    // A file name counts as a title from ten characters on, extension included: "video.mp4" has
    // nine and gives an empty title, "movie1.mp4" has ten and is kept.
    item.insert(QStringLiteral("title"), last.size() >= 10 ? last : QString());
    return {{QStringLiteral("playlist"), QVariantList{item}}};
}

// An empty token is ignored, so a cloud reply without a "token" text does not wipe the stored one.
// Clearing is left to tavloSSOUserSignOut(), which sets nullopt.
void KwWebWindowController::updateUGCTokenToApp(const QString &token)
{
    if (token.isEmpty())
        return;
    TavloSSOSharedData data(TavloSitesManager::CloudAPINode());
    data.setUgcToken(token);
}

bool KwWebWindowController::decidePolicyForNavigation(const QUrl &, QWebEnginePage::NavigationType, bool)
{
    return true;
}

// Hands back the page the window already has instead of making a second one; null before
// makePage() has run.
QWebEnginePage *KwWebWindowController::createWebView()
{
    return m_page;
}

// Injects the scripts after each successful load, because a new document starts without those of
// the one before. A failed load, or one that ends after leaving, gets no scripts, but
// pageDidFinishLoad is emitted in either case.
void KwWebWindowController::didFinishLoad(bool ok)
{
    validateToolbarItems();
    if (!ok || m_hasLeft || !m_evaluator) {
        emit pageDidFinishLoad(ok);
        return;
    }
    Abathur::injectUtilityJS(m_evaluator);
    Abathur::injectVureJS(m_evaluator);
    TavloSSOProxy::injectJS(m_ssoEvaluator.get());
    injectBoardFrontEnd();
    emit pageDidFinishLoad(ok);
}

// Works in steps, each started from the answer to the one before: it asks the page for its board
// version, sends the board script if that is empty, then waits for the board to end. The probe
// tests with typeof because naming an undeclared variable directly would throw.
void KwWebWindowController::injectBoardFrontEnd()
{
    QPointer<KwWebWindowController> self(this);
    // The callback holds its own reference, so the evaluator outlives this controller until the
    // answer has come.
    const std::shared_ptr<webview::ScriptEvaluator> evaluator = m_evaluator;
    evaluator->evaluateJavaScript(
        QStringLiteral("(typeof ZyBoardAppProxyVersion === 'undefined' || ZyBoardAppProxyVersion === null)"
                       " ? '' : String(ZyBoardAppProxyVersion)"),
        [self, evaluator](const QVariant &result) {
            // No answer: the page is gone; an answer with text: the page has its board already.
            if (!self || !result.isValid() || !result.toString().isEmpty())
                return;
            const QString script = zyBoardAppScript();
            if (script.isEmpty()) {
                qCCritical(lcWebWindows) << "File not found exception."
                                         << "ZyBoardApp.js was removed from the application's resources.";
                return;
            }
            evaluator->evaluateJavaScript(script);
            if (!self->m_abathur)
                return;
            // Must follow the script above, which brings the board this call addresses. The answer
            // to the call is what closes the window.
            self->m_abathur->sayMyName(QStringLiteral("ZyBoard.endZyBoard"), [self](const QVariant &, const webview::Reply &) {
                if (self)
                    self->mainWindow(nullptr);
            });
        });
}

void KwWebWindowController::runJavaScriptAlertPanel(const QString &message)
{
    ui::Alert alert;
    alert.messageText = message;
    alert.addButton(tr("OK"));
    ui::runModal(alert);
}

bool KwWebWindowController::runJavaScriptConfirmPanel(const QString &message)
{
    ui::Alert alert;
    alert.style = ui::AlertStyle::Informational;
    alert.messageText = tr("Warning");
    alert.informativeText = message;
    alert.addButton(tr("OK"));
    alert.addButton(tr("Cancel"));
    // Buttons are numbered in the order they were added, so OK is the first one; any other
    // response counts as a refusal.
    return ui::runModal(alert).response == ui::AlertFirstButtonReturn;
}

// Replaces the runner for all web windows of the process; an empty one brings the real file dialog
// back.
void KwWebWindowController::setOpenPanelRunner(OpenPanelRunner runner)
{
    openPanelRunner() = std::move(runner);
}

// Returns an empty list when nothing was chosen, when there is no view, or when the window went
// away in the meantime.
QStringList KwWebWindowController::runOpenPanelForFileButton(bool allowsMultipleSelection)
{
    QWidget *carrier = m_webview ? m_webview->window() : nullptr;
    if (!carrier)
        return {};
    if (const OpenPanelRunner &runner = openPanelRunner())
        return runner(carrier, allowsMultipleSelection);
    // The window (and the panel with it) may go while the panel is open: the panel is not
    // owned here.
    QPointer<QFileDialog> panel = new QFileDialog(carrier);
    panel->setObjectName(QStringLiteral("openPanel"));
    panel->setWindowModality(Qt::WindowModal);
    panel->setFileMode(allowsMultipleSelection ? QFileDialog::ExistingFiles : QFileDialog::ExistingFile);
    const int result = panel->exec();
    // exec() runs a nested event loop in which the window can be destroyed, and the panel with it.
    // The QPointer is then null, and neither the selection may be read nor the panel deleted.
    if (!panel)
        return {};
    const QStringList files = result == QDialog::Accepted ? panel->selectedFiles() : QStringList();
    delete panel.data();
    return files;
}

// Only queues the work, so the role is read when the task runs and not when the notice arrived.
// Without a transmitter or a conference controller the page is told "guest".
void KwWebWindowController::hostControlRoleDidChange(QObject *)
{
    QPointer<KwWebWindowController> self(this);
    core::MainQueue::async([self] {
        if (!self || !self->m_abathur)
            return;
        bool isHost = false;
        if (const KwDataTransmitterPtr t = KwDeviceController::sharedDeviceController().transmitter()) {
            if (KwConferenceController *conference = t->conferenceController())
                isHost = conference->isHost();
        }
        self->m_abathur->sayHisName(QStringLiteral("handleAppRoleChanged"),
                                    QVariantMap{{QStringLiteral("role"), isHost ? QStringLiteral("host")
                                                                                : QStringLiteral("guest")}},
                                    webview::Reply());
    });
}

// Returns before the token is fetched, so true says nothing about its outcome. The window closes
// only after the token was handed over; after a failed fetch it stays open even if the page asked
// for closing.
bool KwWebWindowController::tavloSSOUserSignIn(TavloSSOProxy *, const QVariant &userInfo)
{
    if (!core::AppInfo::isTavloSSOEnable())
        return true;
    const QVariantMap info = pageDictionary(userInfo);
    const QString ssoToken = info.value(QStringLiteral("ssoToken")).toString();
    const bool closeCurrentTab = isTrue(info.value(QStringLiteral("closeCurrentTab")));
    QPointer<KwWebWindowController> self(this);
    TavloSitesManager::CloudAPINode().getUGCToken(ssoToken, [self, closeCurrentTab](const std::optional<QJsonObject> &json) {
        if (!self || !json)
            return;
        const QJsonValue status = json->value(QStringLiteral("status"));
        // Only a JSON boolean true counts as success; a number 1 or the text "true" does not.
        if (!status.isBool() || !status.toBool())
            return;
        self->updateUGCTokenToApp(json->value(QStringLiteral("token")).toString());
        if (closeCurrentTab)
            self->mainWindow(nullptr);
    });
    return true;
}

// When the page reports an error, the stored token is kept, yet a request to close the window is
// still honoured.
bool KwWebWindowController::tavloSSOUserSignOut(TavloSSOProxy *, const QVariant &userInfo)
{
    const QVariantMap info = pageDictionary(userInfo);
    if (!info.contains(QStringLiteral("error"))) {
        TavloSSOSharedData data(TavloSitesManager::CloudAPINode());
        data.setUgcToken(std::nullopt);
    }
    if (isTrue(info.value(QStringLiteral("closeCurrentTab"))))
        mainWindow(nullptr);
    return true;
}

bool KwWebWindowController::getGoogleAuthTokens(TavloSSOProxy *, const Callback &callback)
{
    QPointer<KwWebWindowController> self(this);
    // Raising the window needs this controller, but the answer to the page does not: the callback
    // is captured by itself and still runs when the controller is gone. It is called only when the
    // sign-in gave a result.
    GoogleAuth::launchAuth(GoogleAuth::configuredClientID(), GoogleAuth::configuredClientSecret(),
                           [self, callback](const std::optional<QVariantMap> &result) {
                               // Back to the front from the browser.
                               if (self && self->window()) {
                                   self->window()->raise();
                                   self->window()->activateWindow();
                               }
                               if (result && callback)
                                   callback(*result);
                           });
    return true;
}

bool KwWebWindowController::eventFilter(QObject *watched, QEvent *event)
{
    // The window's close button leaves the window as the toolbar item does.
    if (watched == window() && event->type() == QEvent::Close && !m_hasLeft) {
        // Ignoring the event and returning true keep the window from closing on its own, since
        // mainWindow() hides it and schedules the deletion. Once m_hasLeft is set, close events
        // take the normal path.
        event->ignore();
        mainWindow(nullptr);
        return true;
    }
    return KwWindowController::eventFilter(watched, event);
}
