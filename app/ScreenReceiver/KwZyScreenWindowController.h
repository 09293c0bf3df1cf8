#pragma once
// The window in which this computer shows other senders' screens and media (the application
// acting as a receiver). It owns one receiver service and the service's media stream endpoint,
// shows the sender's video stream in a display layer sized to the stream, and the service's web
// page for everything else (standby screen, displayed web addresses, played videos), driving the
// page with short script calls. Volume steps from a sender change the system output volume.
//
// Threads: the service calls its delegate methods on its own threads (sample buffers on the
// media thread, where they are also enqueued); every change of a view or the window is moved to
// the GUI thread; scripts are always evaluated there. The window and its views are the GUI
// thread's and are made on first use (windowDidLoad).
//
// Display states: idle (page and video hidden), connected (page shown), streaming (video view
// shown after a handshake without error), back to the page on stop display, stream socket end
// or media play; the page is hidden again on disconnect or time-out, and when the window closes.
#include "ScreenReceiver/KwSampleBufferDisplayLayer.h"
#include "ScreenReceiver/KwZyScreenRXUIProtocol.h"
#include "ZyScreenService/KwMediaStreamEndpoint.h"
#include "ZyScreenService/KwZyScreenService.h"
#include <QObject>
#include "webview/WebView.h"
#include <QLabel>
#include <QPointer>
#include <QSize>
#include <functional>
#include <memory>
#include <mutex>


class KwZyScreenWindowController : public QObject, public KwZyScreenRXUIProtocol
{
    Q_OBJECT
public:
    // The window controller of the process, made on first use with a new service; it is the
    // service's delegate and connection listener, and the service runs embedded in the
    // application (not standalone).
    static KwZyScreenWindowController &sharedInstance();

    // A controller with a service of its own, set up as the shared one is.
    explicit KwZyScreenWindowController(QObject *parent = nullptr);
    ~KwZyScreenWindowController() override;

    // How the service presents itself to senders, applied at each start. The default: this
    // computer's host name, a device id derived from the machine, the kit's discovery port, and
    // every address (only loopback when discovery is limited to loopback).
    static KwZyScreenConfig defaultServiceConfig();
    void setServiceConfig(const KwZyScreenConfig &config);
    KwZyScreenConfig serviceConfig() const;

    // KwZyScreenRXUIProtocol
    // Shows the window at 960 x 540 (its minimum) where it stands and starts the service; a
    // visible window stays as it is and its service is not restarted.
    void showScreenView(QObject *sender) override;
    void closeScreenView(QObject *sender) override;
    void setParentController(QWidget *parent) override;
    QWidget *parentController() const override;
    void setScreenName(const QString &name) override;
    QString screenName() const override;
    KwZyScreenService *screenServer() const override;

    // The window and its views (made on first use).
    QWidget *window();
    bool isWindowLoaded() const { return m_window != nullptr; }
    QWidget *videolayerView() const { return m_videolayerView; }
    webview::WebView *webView() const { return m_webView; }
    QLabel *zyscreenLabel() const { return m_zyscreenLabel; }
    // The code senders must give to join: four digits made when the service starts (a
    // configured passcode instead, when there is one); shown in joinCodeLabel.
    QString joinCode() const;
    QLabel *joinCodeLabel() const { return m_joinCodeLabel; }
    KwSampleBufferDisplayLayer *videolayer() const { return m_videolayer; }
    // The media stream endpoint while the service runs; null otherwise.
    std::shared_ptr<KwMediaStreamEndpoint> streamEndpoint() const;

    // The last stream size applied to the window (empty after a connect).
    QSize previousSize() const;
    // The window's content proportions (the stream's width : height); empty before a stream.
    QSize contentAspectRatio() const { return m_contentAspectRatio; }

    // Script calls on the service's page. The script runs at once and again, once, when the page
    // next finishes loading; a later call replaces the one kept for the load.
    void executeJavaScript(const QString &script);
    // The script kept for the next page load; empty when none.
    QString webviewLoadCompleteScript() const;
    void displayUrl(const QString &url);
    void playVideo(const QString &mediaURL, const QString &callback);
    // A new display layer in the video view, in place of the current one (GUI thread).
    void reinitVideolayer();

    // KwZyScreenServiceConnectionDelegate
    void screenServiceDidReceiveConnect(KwZyScreenService *service) override;
    void screenServiceDidReceiveDisconnect(KwZyScreenService *service) override;
    void screenServiceDidTimeout(KwZyScreenService *service) override;
    // KwZyScreenServiceDelegate
    void screenServiceDidStart(KwZyScreenService *service) override;
    void screenServiceDidReceiveDisplay(KwZyScreenService *service, const QString &url) override;
    void screenServiceDidReceiveStopDisplay(KwZyScreenService *service) override;
    void screenServiceDidReceiveStream(KwZyScreenService *service) override;
    void screenServiceDidStreamHandShaked(KwZyScreenService *service, const core::OptionalError &error,
                                          double timestamp) override;
    void screenServiceDidStreamSocketDisconnect(KwZyScreenService *service, const core::OptionalError &error) override;
    void screenServiceDidReceiveStreamSampleBuffer(KwZyScreenService *service, const KwMediaSampleBuffer &buffer,
                                                   int status, double timestamp) override;
    void screenServiceDidUpdateVideoFormatDescription(KwZyScreenService *service, const QSize &size) override;
    void screenServiceDidReceiveMediaPlay(KwZyScreenService *service, const QString &mediaURL,
                                          const QString &callback) override;
    void screenServiceDidReceiveMediaPause(KwZyScreenService *service) override;
    void screenServiceDidReceiveMediaResume(KwZyScreenService *service) override;
    void screenServiceDidReceiveMediaStop(KwZyScreenService *service) override;
    void screenServiceDidReceiveMediaSeek(KwZyScreenService *service, double seconds) override;
    void screenServiceDidReceiveMediaIncreaseVolume(KwZyScreenService *service) override;
    void screenServiceDidReceiveMediaDecreaseVolume(KwZyScreenService *service) override;

    // The minimum and first content size of the window.
    static constexpr int kMinimumWidth = 960;
    static constexpr int kMinimumHeight = 540;
    // One volume step of a sender's volume request.
    static constexpr float kVolumeStep = 0.1f;

signals:
    // The page finished loading (after the kept script ran again).
    void webViewDidFinishLoad(bool ok);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void showJoinCode();
    void windowDidLoad();
    void windowDidResize();
    void windowWillClose();
    void parentWindowWillClose();
    void webViewDidFinishLoadForFrame(bool ok);
    void observeParent();
    void layoutVideolayer();
    void startService();
    void stopService();
    void onMain(std::function<void()> work);

    std::unique_ptr<KwZyScreenService> m_screenServer;
    KwZyScreenConfig m_config;
    QPointer<QWidget> m_parentController;
    QPointer<QWidget> m_observedParent;
    QString m_screenName;

    std::unique_ptr<QWidget> m_window;
    QPointer<QWidget> m_videolayerView;
    QPointer<webview::WebView> m_webView;
    QPointer<QLabel> m_zyscreenLabel;
    QPointer<QLabel> m_joinCodeLabel;
    QPointer<KwSampleBufferDisplayLayer> m_videolayer;
    KwSampleBufferLayerSlot m_layerSlot;
    QSize m_contentAspectRatio;

    mutable std::mutex m_mutex; // guards the members below (any thread)
    std::shared_ptr<KwMediaStreamEndpoint> m_endpoint;
    QString m_joinCode;
    QString m_webviewLoadCompleteScript;
    std::function<void()> m_webviewLoadCompleteBlock;
    QSize m_previousSize;
};
