#pragma once
// Transmitters: one per connected receiver, made by the device controller for the registered
// transmitter class. The generic transmitter speaks the control channel of PROTOCOL.md: wireless
// display start and stop with the join code, keys, HID input, conference and host control,
// split screen, media playback, still images and firmware. The demo transmitter stands for "no
// receiver" and does nothing.
//
// Threads: every callback, delegate and listener call comes from the kit's threads (the network
// thread, or the prompt thread for the join code), never from the GUI thread. Methods may be
// called from any thread. Listeners and delegates are not owned: remove them before they go.
#include "Beamwright/KwConstants.h"
#include "Beamwright/KwDevice.h"
#include "Beamwright/KwPasscode.h"
#include "core/Error.h"
#include <QByteArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QMutex>
#include <QObject>
#include <QPointF>
#include <QSizeF>
#include <QUrl>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

class KwDataTransmitter;
class KwControlSession;
class KwMediaSocketStatus;
class KwDataTransmitter_Hydra;
using KwDataTransmitterPtr = std::shared_ptr<KwDataTransmitter>;

// A reply of the receiver to a request.
struct KwJSONRPCResponse
{
    QJsonValue result;        // undefined when the reply was an error
    QString JSONRPCMessage;   // the error's message, empty otherwise
    int errorCode = 0;        // 0 on success
};

class KwRemoteHostMessageListenerProtocol
{
public:
    virtual ~KwRemoteHostMessageListenerProtocol() = default;
    virtual void didReceiveMessage(const QString &message, const KwRemoteHost *remoteHost) = 0;
};

class GenericDeviceHIDEventListener
{
public:
    virtual ~GenericDeviceHIDEventListener() = default;
    virtual void mousePluggedIn() {}
    virtual void mousePluggedOut() {}
    virtual void mouseMoveDetected(QPointF delta) {}
    virtual void leftMouseDragged(QPointF delta) {}
    virtual void LeftMouseDownDetected() {}
    virtual void LeftMouseUpDetected() {}
    virtual void RightMouseDownDetected() {}
    virtual void RightMouseUpDetected() {}
    virtual void touchEventConvertedToSingleMouseEvent_Down(QPointF point, QSizeF screenBase) {}
    virtual void touchEventConvertedToSingleMouseEvent_Up(QPointF point, QSizeF screenBase) {}
    virtual void touchEventConvertedToSingleMouseEvent_Dragged(QPointF point, QSizeF screenBase) {}
};

// The host-control delegate. Every method is optional: the defaults behave like an absent one.
class KwDataTransmitterHostControlDelegate
{
public:
    using Answer = std::function<void(bool allowed, int mode)>;
    virtual ~KwDataTransmitterHostControlDelegate() = default;
    virtual void transmitterHostControlRoleDidChange(KwDataTransmitter *) {}
    virtual void transmitterHostControlWaitForResponse(KwDataTransmitter *) {}
    virtual void transmitterHostControlHostDidAcceptRequest(KwDataTransmitter *) {}
    virtual void transmitterHostControlDenyFromHost(KwDataTransmitter *) {}
    // Answers NO when answered at once, YES when the answer comes later through `completion`.
    // Absent: the request is refused with (NO, 2).
    virtual bool transmitterHostControlDidReceiveAskRequestStream(KwDataTransmitter *, const QString &guest,
                                                                   const QString &name, Answer completion)
    {
        if (completion)
            completion(false, 2);
        return false;
    }
    virtual void transmitterHostControlDidReceiveCancelRequestStream(KwDataTransmitter *, const QString &guest) {}
    virtual void transmitterHostControlDidAskedToDisconnect(KwDataTransmitter *) {}
    virtual void hostControlDidReceiveAskFullscreen(KwDataTransmitter *, const QString &guest, const QString &name,
                                                    Answer completion)
    {
        if (completion)
            completion(false, 2);
    }
    // JPEG bytes to show for an automatic display; empty for none.
    virtual QByteArray hostControlDidAskedToAutoWifiDisplay(KwDataTransmitter *) { return {}; }
    virtual void hostControlAutoWifiDisplayDidDisconnected(KwDataTransmitter *) {}
    virtual void transmitterHostControlDidParseJRPCMessageFailed(KwDataTransmitter *, const core::Error &) {}
    virtual void transmitterProjectorDidNotifyDisconnect(KwDataTransmitter *) {}
};

// Sends receiver key codes and vendor keys; forwards the receiver's text messages.
class KwKeySender
{
public:
    explicit KwKeySender(KwDataTransmitter *t) : m_t(t) {}
    void sendKey(int keyCode);
    // A UTF-16 code unit, or -1 for delete.
    void sendVendorKey(int unit);
    void addMessageListener(KwRemoteHostMessageListenerProtocol *listener);
    void removeMessageListener(KwRemoteHostMessageListenerProtocol *listener);

private:
    friend class KwDataTransmitter;
    KwDataTransmitter *m_t;
};

class KwHIDEventController
{
public:
    explicit KwHIDEventController(KwDataTransmitter *t) : m_t(t) {}
    void setEnableHIDControl(bool enable);
    bool isHIDControlEnabled() const;
    void addHIDEventListener(GenericDeviceHIDEventListener *listener);
    void removeHIDEventListener(GenericDeviceHIDEventListener *listener);

private:
    KwDataTransmitter *m_t;
};

// Conference and host control (the protocol KwDataTransmitter_ConferenceControl).
class KwConferenceController
{
public:
    explicit KwConferenceController(KwDataTransmitter *t) : m_t(t) {}
    int currentRole() const;   // 0 host, 1 guest, 2 none
    bool isHost() const { return currentRole() == TransmitterRoleHost; }
    QString version() const;   // the conference version, "0" when unknown
    void setHostName(const QString &name);
    void cancelRequest();
    void setHostControlDelegate(KwDataTransmitterHostControlDelegate *delegate);
    KwDataTransmitterHostControlDelegate *hostControlDelegate() const;

private:
    KwDataTransmitter *m_t;
};
using KwDataTransmitter_ConferenceControl = KwConferenceController;

class KwSplitScreenController
{
public:
    explicit KwSplitScreenController(KwDataTransmitter *t) : m_t(t) {}
    quint16 screenNumber() const;
    quint16 screenPosition() const;
    void setSplitControlWithScreenNumber(quint16 screenNumber, quint16 position);
    void disconnectAllWifiDisplay();
    void setPauseBlock(std::function<void()> block);
    void setResumeBlock(std::function<void()> block);

private:
    KwDataTransmitter *m_t;
};

// Firmware operations; tested with dynamic_cast on a transmitter.
class KwDataTransmitter_OTA
{
public:
    virtual ~KwDataTransmitter_OTA() = default;
    // Blocking (time-out 10 s; not on the network thread): the version published at the
    // firmware description address, nullopt when none could be read.
    virtual std::optional<QString> getOTAUpdateVersion(const QUrl &descriptionURL) = 0;
    // Starts the receiver's update: progress(total or -1, written) as it goes, ready(ok) once.
    virtual void setDeviceOTAReady(std::function<void(bool ok)> ready,
                                   std::function<void(qint64 total, qint64 written)> progress) = 0;
    // Asks the receiver for its firmware description; the block runs once with the reply, or
    // with nullopt when no reply came.
    virtual void getDeviceOTADescription(std::function<void(std::optional<KwJSONRPCResponse>)> completion) = 0;
};

class KwDataTransmitter : public QObject
{
    Q_OBJECT
    Q_PROPERTY(int screenPosition READ screenPositionValue NOTIFY screenPositionChanged)
public:
    using MediaURLBlock = std::function<void(const QUrl &)>;
    using MediaEndBlock = std::function<void(const QUrl &, const core::OptionalError &)>;
    using SecondsBlock = std::function<void(qint64 seconds)>;
    using DisplayStartBlock = std::function<void(const core::OptionalError &)>;

    ~KwDataTransmitter() override;
    KwDevicePtr connectedDevice() const;

    KwKeySender *keySender() { return &m_keySender; }
    KwHIDEventController *hidEventController() { return &m_hid; }
    // Null when the receiver offers no conference / split screen (the demo transmitter).
    virtual KwConferenceController *conferenceController() { return nullptr; }
    virtual KwSplitScreenController *splitScreenController() { return nullptr; }

    bool isWIFIDisplayOn() const;
    // Starts the wireless display: asks the prompt for the join code when the receiver wants
    // one, then turns the display on. `done` runs once (error: kKwErrorUserCancelled when the
    // prompt ended without a code, kKwErrorDeviceNotConnected without a receiver).
    void startWifiDisplay(std::shared_ptr<PasscodeProtocol> prompt, DisplayStartBlock done,
                          std::function<void()> disconnected);
    void stopWifiDisplay();
    // Media playback start: success, failure(error), disconnect(device).
    void startWifiWithPasscode(std::function<void()> success, std::function<void(const core::OptionalError &)> failure,
                               std::function<void(KwDevicePtr)> disconnect, std::shared_ptr<PasscodeProtocol> passcode);
    // The join code alone (the remote host's check): success once accepted.
    void validatePasscode(std::shared_ptr<PasscodeProtocol> prompt, std::function<void()> success);

    void setMediaSteamingStart(MediaURLBlock block);
    void setMediaSteamingEnd(MediaEndBlock block);
    void setMediaSteamingTotalTime(SecondsBlock block);
    void setMediaSteamingElapseTime(SecondsBlock block);
    void playVideoMedia(const QUrl &media, const QUrl &subtitle = {});
    void playAudioMeida(const QUrl &media);
    void stopPlayingMedia(MediaEndBlock completion);
    void pausePlayingMedia();
    void resumePlayingMedia();
    void volumeUp();
    void volumeDown();
    void seekToTime(qint64 seconds);
    bool isMediaStreaming() const;
    bool isMediaStreamingPlaying() const;
    bool isMediaStreamingPause() const;

    // Shows a JPEG still image on the receiver.
    void sendImageWithData(const QByteArray &jpeg);

    // Media channel (KwDataTransmitterMedia.cpp). Sends go out only while the wireless display
    // is on and the channel is open; ask socketStatus() before each frame and skip it when
    // not ready.
    void sendH264Data(const QByteArray &data, int width, int height); // one Annex-B unit
    void sendAACData(const QByteArray &packet);  // one low-delay audio packet (Opus, 10 ms)
    void sendPCMData(const QByteArray &pcm);     // 16-bit stereo at 48 kHz
    std::shared_ptr<KwMediaSocketStatus> socketStatus() const; // null without a channel
    // The receiver takes the kit's low-delay audio (and the application enabled it).
    bool supportAACELD() const;
    int currentState() const;                    // a KwMediaState
    // Several receivers: null unless a hydra was set (KwMediaHydra.h).
    std::shared_ptr<KwDataTransmitter_Hydra> hydra() const;
    void setHydra(std::shared_ptr<KwDataTransmitter_Hydra> hydra);

    // The control session (null for the demo transmitter); the media channel attaches here.
    std::shared_ptr<KwControlSession> session() const { return m_session; }

    int screenPositionValue() const;
    void cancelRequest();

    // The kit's own wiring (device controller): not for application code.
    void attachSession(std::shared_ptr<KwControlSession> session);
    void handleLinkLost();
    // Another receiver took this link's place: the receiver is told the display ends, the
    // link closes, and this transmitter's listeners hear it as a lost link (the wireless
    // display's disconnect callback, the link-lost message), as when the receiver ends it.
    void closeReplacedLink(const QString &reason);

signals:
    void screenPositionChanged(int position);

protected:
    explicit KwDataTransmitter(KwDevicePtr device);

private:
    friend class KwKeySender;
    friend class KwHIDEventController;
    friend class KwConferenceController;
    friend class KwSplitScreenController;
    friend class KwGenericDeviceDataTransmitter;
    friend class KwControlSession;
    struct State;
    void onNotification(const QString &method, const QJsonObject &params);
    void onRequest(const QString &method, const QJsonObject &params, qint64 id);
    void runPasscode(std::shared_ptr<PasscodeProtocol> prompt, std::function<void(const core::OptionalError &)> next);
    void startDisplayKind(const QString &kind, std::shared_ptr<PasscodeProtocol> prompt,
                          std::function<void(const core::OptionalError &)> done);
    void playMedia(const QString &kind, const QUrl &media, const QUrl &subtitle);
    void endMedia(const QUrl &url, const core::OptionalError &error);
    void sendRequest(const QString &method, const QJsonObject &params,
                     std::function<void(const QJsonValue &, const core::OptionalError &)> done = {});

    KwDevicePtr m_device;
    std::shared_ptr<KwControlSession> m_session;
    KwKeySender m_keySender{this};
    KwHIDEventController m_hid{this};
    std::unique_ptr<State> d;
};

class KwGenericDeviceDataTransmitter : public KwDataTransmitter, public KwDataTransmitter_OTA
{
    Q_OBJECT
public:
    explicit KwGenericDeviceDataTransmitter(KwDevicePtr device);
    KwConferenceController *conferenceController() override { return &m_conference; }
    KwSplitScreenController *splitScreenController() override { return &m_split; }

    std::optional<QString> getOTAUpdateVersion(const QUrl &descriptionURL) override;
    void setDeviceOTAReady(std::function<void(bool ok)> ready,
                           std::function<void(qint64 total, qint64 written)> progress) override;
    void getDeviceOTADescription(std::function<void(std::optional<KwJSONRPCResponse>)> completion) override;

    // The application's AAC-ELD switch (audio goes as Opus on our wire; kept for callers).
    static void appEnableAACELD();
    static bool isAACELDEnabled();

private:
    KwConferenceController m_conference{this};
    KwSplitScreenController m_split{this};
};

// A computer receiver: the stream handshake completes when the receiver accepts the stream.
class KwScreenDataTransmitter : public KwDataTransmitter
{
    Q_OBJECT
public:
    explicit KwScreenDataTransmitter(KwDevicePtr device);
    // Runs completion once the display is on and the stream side is ready (or with the error).
    void h264HandShaking(bool restart, std::function<void(const core::OptionalError &)> completion);
};

class KwDemoDataTransmitter : public KwDataTransmitter
{
    Q_OBJECT
public:
    explicit KwDemoDataTransmitter(KwDevicePtr device);
};

// The stream side's seam: something that, once the display is on, opens the media channel of
// a session and reports when it is ready. Installed once by the media channel's code.
class KwStreamAttachment
{
public:
    virtual ~KwStreamAttachment() = default;
    // Called on the network thread after `display.start` succeeded; call ready() once (with an
    // error when the channel could not be opened).
    virtual void displayDidStart(const std::shared_ptr<KwControlSession> &session,
                                 std::function<void(const core::OptionalError &)> ready) = 0;
    // The display stopped or the link went: close the channel.
    virtual void displayDidStop(const std::shared_ptr<KwControlSession> &session) = 0;
    static void install(std::shared_ptr<KwStreamAttachment> attachment);
    static std::shared_ptr<KwStreamAttachment> installed();
};
