#pragma once
// A web window: a window of its own with a web view, an address bar and a small toolbar, that
// the portal flips to from the main window and that flips back when it is left.
//
// The page talks to the application through one script bridge shared by the web-channel
// bridge object (Abathur) and the sign-in proxy, which registers second, so its "appLog" and
// "bridgeInited" answer. The window relays the page's sign-in events to the signed-in user
// data, runs the Google sign-in for the page, puts the board front end into pages that have
// none, tells the page its meeting role when it changes, and runs page downloads in a sheet.
//
// Life: made with url, isAddressFieldHidden and dismissWindow set, then windowDidLoad() sets
// everything up. The web view and its page are made once the web engine is known to start in
// this process (webview::EngineCheck): until then the window has none, and when the engine
// cannot start it never has one and says it cannot show the page. Leaving (mainWindow(), the toolbar item, the window's close button, the
// board's end, the application link "/back", a sign-in page's "closeCurrentTab") stops the
// page, stops media on the receiver, resumes mirroring or shows the start image, calls
// dismissWindow and then deletes the window controller (later, on the main queue, and not
// before a call of the page that waits in a local event loop has returned).
//
// GUI thread only, except hostControlRoleDidChange(), which may be called on any thread.
#include "HostControl/KwHostControlListener.h"
#include "Shell/KwWindowController.h"
#include "TavloSSOProxy/Classes/TavloSSOProxy.h"
#include "WebWindows/KwDownloadWindowController.h"
#include "WebWindows/KwWebWindowPage.h"
#include "webview/ScriptBridge.h"
#include <QAction>
#include <QLineEdit>
#include <QToolBar>
#include <QWebEngineView>
#include <QMutex>
#include <QPointer>
#include <QStringList>
#include <QUrl>
#include <QVariantMap>
#include <QWebEnginePage>
#include <functional>
#include <memory>
#include <optional>

class Abathur;
struct AbathurDelegate;
class KwWebWindowPage;

namespace webview {
class WebPage;
}
namespace tavlo::sso {
class TavloScriptEvaluator;
}

class QLabel;

class KwWebWindowController : public KwWindowController, public TavloAppSSOManagerDelegate, public KwHostControlListener
{
    Q_OBJECT
public:
    explicit KwWebWindowController(QObject *parent = nullptr);
    ~KwWebWindowController() override;

    // Toolbar item identifiers.
    static inline const QString kToolbarItemMainWindow = QStringLiteral("mainWindow");
    static inline const QString kToolbarItemGoBack = QStringLiteral("goBack");
    static inline const QString kToolbarItemGoForward = QStringLiteral("goForward");
    static inline const QString kToolbarItemRefreshStop = QStringLiteral("refreshStop");
    static inline const QString kToolbarItemAddressTextField = QStringLiteral("addressTextField");
    // Image names of the refresh/stop item (its "imageName" property).
    static inline const QString kImageRefresh = QStringLiteral("refresh");
    static inline const QString kImageStopLoading = QStringLiteral("stopLoading");

    // The application's URL scheme: "tavlo://<kTavloSchemeAuthority>/download?url=<encoded>" and
    // "tavlo://<kTavloSchemeAuthority>/back".
    static inline const QString kTavloScheme = QStringLiteral("tavlo");
    static inline const QString kTavloSchemeAuthority = QStringLiteral("summit");

    // Settings (standard user defaults): the web search hosts the address field falls back to.
    static inline const QString kSearchHostChinaKey = QStringLiteral("KwWebWindow.SearchHostChina");
    static inline const QString kSearchHostGlobalKey = QStringLiteral("KwWebWindow.SearchHostGlobal");
    static QString searchHostChina();  // default "www.baidu.com"
    static QString searchHostGlobal(); // default "www.google.com"
    // The web search for a text: http://<China host>/s?wd=<text> or http://<global host>/m?q=<text>.
    static QString searchURLStringForText(const QString &text, bool china);
    // What the address field loads for a typed text (see didEnterURL).
    static QUrl urlForEnteredText(const QString &text, bool china);

    // Properties.
    QUrl url() const;
    void setUrl(const QUrl &url);
    std::function<void()> dismissWindow() const { return m_dismissWindow; }
    void setDismissWindow(std::function<void()> block) { m_dismissWindow = std::move(block); }
    bool isAddressFieldHidden() const { return m_isAddressFieldHidden; }
    void setIsAddressFieldHidden(bool hidden);

    // Null until the page is made (see Life above).
    QWebEngineView *webview() const { return m_webview; }
    webview::WebPage *webPage() const;
    QLineEdit *addressField() const { return m_addressField; }
    QAction *textFieldToolbarItem() const { return m_textFieldToolbarItem; }
    QWidget *addressBarContainerView() const { return m_addressBarContainerView; }
    // Shown in place of the page when the web engine could not show it (the engine cannot
    // start, or its page process did not start or ended): the application goes on. Null until
    // then.
    QLabel *pageFailedLabel() const { return m_pageFailedLabel; }
    QToolBar *toolbar() const { return m_toolbar; }
    QAction *toolbarItem(const QString &identifier) const;
    std::shared_ptr<webview::ScriptBridge> bridge() const { return m_bridge; }
    std::shared_ptr<Abathur> abathur() const { return m_abathur; }
    std::shared_ptr<TavloSSOProxy> ssoProxy() const { return m_ssoProxy; }
    KwDownloadWindowController *downloadWindowController() const { return m_downloadWindowController; }

    // The set-up; runs once, later calls do nothing.
    virtual void windowDidLoad();
    bool isWindowLoaded() const { return m_windowLoaded; }
    bool isLoading() const { return m_isLoading; }
    bool hasLeft() const { return m_hasLeft; }

    // Actions.
    void mainWindow(QObject *sender = nullptr);
    void goBack(QObject *sender = nullptr);
    void goForward(QObject *sender = nullptr);
    void refreshStop(QObject *sender = nullptr);
    void didEnterURL(QObject *sender = nullptr);
    virtual bool validateToolbarItem(QAction *item) const;
    // Applies validateToolbarItem to every item (enabled state and the refresh/stop image).
    void validateToolbarItems();

    void downloadURL(const QUrl &url);
    void handleTavloScheme(const QUrl &url);
    // A one-item playlist for a media link: {"playlist": [{"page", "src", "title"}]}.
    QVariantMap handleJustMediaFile(const QUrl &url) const;
    void updateUGCTokenToApp(const QString &token);

    // The page's callbacks (the web view's page forwards them here).
    // Whether a navigation goes ahead; the base window lets everything load.
    virtual bool decidePolicyForNavigation(const QUrl &url, QWebEnginePage::NavigationType type, bool isMainFrame);
    // Pages that open new windows load in place: the window's own page.
    QWebEnginePage *createWebView();
    void didFinishLoad(bool ok);
    void runJavaScriptAlertPanel(const QString &message);
    bool runJavaScriptConfirmPanel(const QString &message);
    QStringList runOpenPanelForFileButton(bool allowsMultipleSelection);

    // Host-control listener: tells the page "handleAppRoleChanged" with {"role": "host"|"guest"}.
    void hostControlRoleDidChange(QObject *sender = nullptr);
    // Host-control listener: the role change above; the rest is the portal's.
    void hostControlRoleDidChange(KwHostControlController *) override { hostControlRoleDidChange(static_cast<QObject *>(nullptr)); }
    void needsBitmaskValidation(KwHostControlController *) override {}
    void hostControlDidDisconnect(KwHostControlController *) override {}

    // TavloAppSSOManagerDelegate
    bool tavloSSOUserSignIn(TavloSSOProxy *proxy, const QVariant &userInfo) override;
    bool tavloSSOUserSignOut(TavloSSOProxy *proxy, const QVariant &userInfo) override;
    bool getGoogleAuthTokens(TavloSSOProxy *proxy, const Callback &callback) override;

    // The open panel for a page's file button: the window to carry it and whether several
    // files may be chosen; the chosen paths, nothing when cancelled. Replaceable for tests.
    using OpenPanelRunner = std::function<QStringList(QWidget *window, bool allowsMultipleSelection)>;
    static void setOpenPanelRunner(OpenPanelRunner runner); // empty: the file dialog

signals:
    // After the page of the main frame finished loading and the scripts were put in.
    void pageDidFinishLoad(bool ok);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
    // The board front end, its probe and its native handler.
    void injectBoardFrontEnd();

private:
    void buildWindow();
    // The web view and its page, once the web engine is known to start (see EngineCheck).
    void makePage();
    // The page's half of the set-up: its script bridge users and the first load. Runs once both
    // the window was loaded and the page made.
    void attachPage();
    void setLoading(bool loading);
    void downloadSheetDidEnd(KwDownloadWindowController *sheet, int returnCode);

    mutable QMutex m_urlMutex;
    QUrl m_url;
    std::function<void()> m_dismissWindow;
    bool m_isAddressFieldHidden = false;
    bool m_windowLoaded = false;
    bool m_isLoading = false;
    bool m_hasLeft = false;

    QPointer<QWebEngineView> m_webview;
    QPointer<KwWebWindowPage> m_page;
    QPointer<QLineEdit> m_addressField;
    QPointer<QAction> m_textFieldToolbarItem;
    QPointer<QWidget> m_addressBarContainerView;
    QPointer<QLabel> m_pageFailedLabel;
    void showPageFailed();
    QPointer<QToolBar> m_toolbar;

    std::shared_ptr<webview::ScriptBridge> m_bridge;
    std::shared_ptr<webview::ScriptEvaluator> m_evaluator;
    std::shared_ptr<tavlo::sso::TavloScriptEvaluator> m_ssoEvaluator;
    std::shared_ptr<tavlo::sso::TavloScriptBridge> m_ssoBridge;
    std::shared_ptr<AbathurDelegate> m_abathurDelegate;
    std::shared_ptr<Abathur> m_abathur;
    std::shared_ptr<TavloSSOProxy> m_ssoProxy;
    QPointer<KwDownloadWindowController> m_downloadWindowController;
    bool m_listeningToHostControl = false;
};
