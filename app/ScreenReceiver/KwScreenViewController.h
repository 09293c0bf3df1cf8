#pragma once
// The receiver as a sub-view of the main window (sub-view kWindowedSubViewZyScreen): the same
// service, page and display layer as the receiver window, without a window of its own. The
// main window makes it with its other sub-views; nothing switches to it.
//
// On its first appearance without a service it makes one (it is its delegate and connection
// listener) and starts it. Differences to the window: a connect puts the page on standby, the
// video view appears with the first picture a layer takes, a time-out stops the page loading,
// displayed addresses and played media only call the page, and the stream's size does not
// change anything around the view.
#include "ScreenReceiver/KwSampleBufferDisplayLayer.h"
#include "Shell/KwTavloWindowedSubViewController.h"
#include "ZyScreenService/KwMediaStreamEndpoint.h"
#include "ZyScreenService/KwZyScreenService.h"
#include "webview/WebView.h"
#include <QLabel>
#include <QPointer>
#include <QUrl>
#include <functional>
#include <atomic>
#include <memory>
#include <mutex>


class KwScreenViewController : public KwTavloWindowedSubViewController,
                               public KwZyScreenServiceDelegate,
                               public KwZyScreenServiceConnectionDelegate
{
    Q_OBJECT
public:
    KwScreenViewController(QObject *delegateObject, KwTavloWindowedCustomViewControllerDelegate *delegate);
    ~KwScreenViewController() override;

    // The page: the application's "web_page/tavlo.html" when it carries one, else the service's.
    static QUrl pageURL();

    // The service (made on first appearance when none was set); setting one makes this view
    // its delegate and connection listener.
    void setScreenServer(std::shared_ptr<KwZyScreenService> service);
    KwZyScreenService *screenServer() const;
    // How a service made here presents itself (default: the receiver window's default).
    void setServiceConfig(const KwZyScreenConfig &config);
    std::shared_ptr<KwMediaStreamEndpoint> streamEndpoint() const;

    QWidget *videolayerView() const { return m_videolayerView; }
    // Made on first use.
    webview::WebView *webView() const;
    QLabel *zyscreenLabel() const { return m_zyscreenLabel; }
    KwSampleBufferDisplayLayer *videolayer() const { return m_videolayer; }

    void executeJavaScript(const QString &script);
    QString webviewLoadCompleteScript() const;
    void reinitVideolayer();

    void viewWillAppear() override;

    // KwZyScreenServiceConnectionDelegate
    void screenServiceDidReceiveConnect(KwZyScreenService *service) override;
    void screenServiceDidReceiveDisconnect(KwZyScreenService *service) override;
    void screenServiceDidTimeout(KwZyScreenService *service) override;
    // KwZyScreenServiceDelegate
    void screenServiceDidStart(KwZyScreenService *service) override;
    void screenServiceDidReceiveDisplay(KwZyScreenService *service, const QString &url) override;
    void screenServiceDidReceiveStopDisplay(KwZyScreenService *service) override;
    void screenServiceDidStreamHandShaked(KwZyScreenService *service, const core::OptionalError &error,
                                          double timestamp) override;
    void screenServiceDidStreamSocketDisconnect(KwZyScreenService *service, const core::OptionalError &error) override;
    void screenServiceDidReceiveStreamSampleBuffer(KwZyScreenService *service, const KwMediaSampleBuffer &buffer,
                                                   int status, double timestamp) override;
    void screenServiceDidReceiveMediaPlay(KwZyScreenService *service, const QString &mediaURL,
                                          const QString &callback) override;
    void screenServiceDidReceiveMediaPause(KwZyScreenService *service) override;
    void screenServiceDidReceiveMediaResume(KwZyScreenService *service) override;
    void screenServiceDidReceiveMediaStop(KwZyScreenService *service) override;
    void screenServiceDidReceiveMediaSeek(KwZyScreenService *service, double seconds) override;
    void screenServiceDidReceiveMediaIncreaseVolume(KwZyScreenService *service) override;
    void screenServiceDidReceiveMediaDecreaseVolume(KwZyScreenService *service) override;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void onMain(std::function<void()> work);
    void hideVideo();
    void detachService();

    std::shared_ptr<KwZyScreenService> m_screenServer;
    KwZyScreenConfig m_config;
    QPointer<QWidget> m_videolayerView;
    QPointer<webview::WebView> m_webView;
    QPointer<QLabel> m_zyscreenLabel;
    QPointer<KwSampleBufferDisplayLayer> m_videolayer;
    KwSampleBufferLayerSlot m_layerSlot;
    std::atomic<bool> m_videoShowAsked {false};

    mutable std::mutex m_mutex;
    std::shared_ptr<KwMediaStreamEndpoint> m_endpoint;
    std::function<void()> m_webviewLoadCompleteBlock;
    QString m_webviewLoadCompleteScript;
};
