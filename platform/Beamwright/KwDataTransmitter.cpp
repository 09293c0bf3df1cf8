/*
 * Turns calls on a transmitter into JSON requests to a receiver and turns what the receiver sends
 * back into blocks, listener calls and delegate calls. Outgoing calls go through sendRequest,
 * which moves them to the session's thread; incoming traffic arrives through the handlers that
 * attachSession sets, so a session must be attached first. Starting a display runs the join code
 * prompt, then display.start, then the installed stream attachment. Flags, blocks and listeners
 * live in one State under one mutex, shared with the small controllers near the end. Callbacks are
 * copied out under that mutex and run after it is released.
 */
#include "Beamwright/KwDataTransmitter.h"
#include "core/ThreadName.h"
#include "Beamwright/KwControlSession.h"
#include "core/JsonNumber.h"
#include "Beamwright/KwLocalFileServer.h"
#include "Beamwright/KwLog.h"
#include "Beamwright/KwJoinExchange.h"
#include <QEventLoop>
#include <QJsonArray>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QTimer>
#include <atomic>
#include <future>
#include <thread>

namespace {
// Guards the pointer below, because one thread may install an attachment while another copies it.
QMutex g_attachMutex;
std::shared_ptr<KwStreamAttachment> g_attachment;
// One switch for the whole process. It goes from false to true in appEnableAACELD and has no way
// back.
std::atomic<bool> g_aacEld{false};

// Maps the receiver's codes to the kit's own and passes the message through unchanged. Codes 2 and
// 3 both become kKwErrorWrongPasscode; a code without a case, such as -32601, becomes
// kKwErrorProtocol.
core::Error rpcToError(const KwRpcError &e)
{
    int code = kKwErrorProtocol;
    switch (e.code) {
    case -1: code = kKwErrorDeviceNotConnected; break;
    case 2: case 3: code = kKwErrorWrongPasscode; break;
    case 4: code = kKwErrorLocked; break;
    case 6: code = kKwErrorRefused; break;
    case 8: code = kKwErrorTimeout; break;
    default: break;
    }
    return core::Error(kKwGenericDeviceDataTransmitterErrorDomain, code, e.message);
}

core::Error notConnected()
{
    return core::Error(kKwGenericDeviceDataTransmitterErrorDomain, kKwErrorDeviceNotConnected,
                       QStringLiteral("No receiver is connected"));
}
} // namespace

// Replaces the attachment for all transmitters. Installing null removes it, since the callers test
// the pointer before they use it.
void KwStreamAttachment::install(std::shared_ptr<KwStreamAttachment> a)
{
    QMutexLocker l(&g_attachMutex);
    g_attachment = std::move(a);
}

// Returns a shared copy, so the attachment stays alive through the caller's use even if another
// one is installed meanwhile.
std::shared_ptr<KwStreamAttachment> KwStreamAttachment::installed()
{
    QMutexLocker l(&g_attachMutex);
    return g_attachment;
}

// All mutable state of a transmitter. The mutex is not recursive, so code that holds it must not
// call a public getter or a callback, which could lock it again and hang. Listeners and the
// delegate are raw pointers that are not owned: whoever registers one must remove it before
// destroying it.
struct KwDataTransmitter::State
{
    mutable QMutex mutex;
    std::vector<KwRemoteHostMessageListenerProtocol *> messageListeners;
    std::vector<GenericDeviceHIDEventListener *> hidListeners;
    bool hidEnabled = false;
    KwDataTransmitterHostControlDelegate *hostDelegate = nullptr;
    int role = TransmitterRoleNone;
    QString confVersion = QStringLiteral("0");
    quint16 screenNumber = 0, screenPosition = 0;
    std::function<void()> pauseBlock, resumeBlock;
    // Set when display.start succeeds. The paths that end a display read and clear it under one
    // lock, so whichever gets there first does the teardown and the others see false.
    bool displayOn = false;
    std::function<void()> displayDisconnected;
    std::function<void(KwDevicePtr)> mediaDisconnect;
    MediaURLBlock mediaStart;
    MediaEndBlock mediaEnd;
    SecondsBlock totalTime, elapsedTime;
    // The address the caller passed in, not the one sent to the receiver, so callbacks hand back a
    // URL the caller recognizes.
    QUrl currentMedia;
    // Active is set as soon as playMedia accepts an item, before the receiver has confirmed
    // anything. Pause, resume and the media notifications change the other two only while active
    // is true.
    bool mediaActive = false, mediaPlaying = false, mediaPaused = false;
    // A latch: once set it is never cleared, so the loss of the link is reported a single time per
    // transmitter.
    bool linkLost = false;
    // Taken out by whichever comes first, ota.done or a failed ota.start, so it runs once per
    // update.
    std::function<void(bool)> otaReady;
    std::function<void(qint64, qint64)> otaProgress;
};

KwDataTransmitter::KwDataTransmitter(KwDevicePtr device) : m_device(std::move(device)), d(new State) {}

// Tells the stream side to stop without looking at displayOn, so an attachment may get this call
// when no display was running.
KwDataTransmitter::~KwDataTransmitter()
{
    if (m_session) {
        if (auto a = KwStreamAttachment::installed())
            a->displayDidStop(m_session);
    }
}

KwDevicePtr KwDataTransmitter::connectedDevice() const { return m_device; }

// Stores the session, seeds role, version and split position from the hello reply, then hooks up
// the channel. The seeding comes first so that the handlers update these values rather than being
// overwritten by them. A null session, or one without a channel, is stored but gets no handlers.
void KwDataTransmitter::attachSession(std::shared_ptr<KwControlSession> session)
{
    m_session = std::move(session);
    if (!m_session || !m_session->channel())
        return;
    const QJsonObject hello = m_session->helloResult();
    {
        QMutexLocker l(&d->mutex);
        d->role = hello.value("role").toInt(TransmitterRoleNone);
        d->confVersion = QString::number(hello.value("conferenceVersion").toInt(0));
        const QJsonObject split = hello.value("split").toObject();
        // Clamped before narrowing: 70000 becomes 65535, where a bare cast would wrap it to 4464.
        // A missing value becomes 0.
        d->screenNumber = quint16(qBound(0, split.value("screenNumber").toInt(), 65535));
        d->screenPosition = quint16(qBound(0, split.value("position").toInt(), 65535));
    }
    KwRpcChannel *ch = m_session->channel();
    // The channel belongs to the session and can outlive this object, so its handlers hold a
    // QPointer that turns null on destruction and drop what arrives after that.
    QPointer<KwDataTransmitter> self(this);
    ch->setMessageHandler([self](const QString &method, const QJsonObject &params, const std::optional<qint64> &id) {
        if (!self)
            return;
        // A message with an id is a request that expects a reply under that id; one without is a
        // notification.
        if (id)
            self->onRequest(method, params, *id);
        else
            self->onNotification(method, params);
    });
    ch->setClosedHandler([self](const QString &reason, bool byPeer) {
        KwLog::log(QStringLiteral("control link closed: %1").arg(reason));
        // A close from this side is not a lost link. closeReplacedLink, which closes on purpose,
        // calls handleLinkLost itself.
        if (self && byPeer)
            self->handleLinkLost();
    });
}

// Ends everything that depended on the link: flags first, then the local file grant and the stream
// side, then the caller's blocks and listeners. When these run, the getters already report the
// display and the media as off.
void KwDataTransmitter::handleLinkLost()
{
    std::function<void()> displayGone;
    std::function<void(KwDevicePtr)> mediaGone;
    std::vector<KwRemoteHostMessageListenerProtocol *> listeners;
    bool wasDisplaying;
    {
        QMutexLocker l(&d->mutex);
        // Both a close by the peer and closeReplacedLink lead here, possibly one after the other;
        // the second finds the latch set and reports nothing.
        if (d->linkLost)
            return;
        d->linkLost = true;
        wasDisplaying = d->displayOn;
        d->displayOn = false;
        // The disconnect blocks belong to a running display, so they are fetched only if it was
        // on. Listeners hear of the loss either way.
        if (wasDisplaying) {
            displayGone = d->displayDisconnected;
            mediaGone = d->mediaDisconnect;
        }
        d->mediaActive = d->mediaPlaying = d->mediaPaused = false;
        listeners = d->messageListeners;
    }
    KwLocalFileServer::sharedInstance().revoke();
    if (wasDisplaying && m_session) {
        if (auto a = KwStreamAttachment::installed())
            a->displayDidStop(m_session);
    }
    // Called without the lock, because a block may well ask isWIFIDisplayOn, which takes the same
    // mutex.
    if (displayGone)
        displayGone();
    if (mediaGone)
        mediaGone(m_device);
    // Walks a copy, so a listener can remove itself from inside the call.
    for (auto *l : listeners)
        l->didReceiveMessage(kKwRemoteHostMessageTCPDisconnected, m_device ? m_device->remoteHost().get() : nullptr);
}

// Shuts down a link that another one takes over from. The order matters: display.stop needs a
// channel that is still up, and the closing handler ignores a local close, so the loss has to be
// raised by hand at the end. If the peer had already gone, no stop is sent and handleLinkLost
// returns at once.
void KwDataTransmitter::closeReplacedLink(const QString &reason)
{
    bool displaying;
    {
        QMutexLocker l(&d->mutex);
        displaying = d->displayOn && !d->linkLost;
    }
    if (displaying)
        sendRequest(QStringLiteral("display.stop"), {});
    if (m_session)
        m_session->close(reason);
    handleLinkLost();
}

// The common way out for requests. Without a channel, done gets the not-connected error right away
// on the caller's thread; otherwise it gets the result or the mapped error when the channel
// answers. An empty done means the caller does not care about the outcome.
void KwDataTransmitter::sendRequest(const QString &method, const QJsonObject &params,
                                    std::function<void(const QJsonValue &, const core::OptionalError &)> done)
{
    auto session = m_session;
    if (!session || !session->channel()) {
        if (done)
            done({}, notConnected());
        return;
    }
    // The block holds the session and not this transmitter, so a request already posted still goes
    // out after the transmitter is destroyed, as with display.stop.
    session->post([session, method, params, done] {
        // Looked up again, since the channel may have gone between posting the block and running
        // it.
        KwRpcChannel *ch = session->channel();
        if (!ch) {
            if (done)
                done({}, notConnected());
            return;
        }
        ch->request(method, params, [done](const QJsonValue &result, const std::optional<KwRpcError> &e) {
            if (!done)
                return;
            if (e)
                done({}, rpcToError(*e));
            else
                done(result, std::nullopt);
        });
    });
}

// ---- join code ----

namespace {
// Makes the asynchronous join exchange look like a plain blocking call for the prompt. It posts
// the exchange to the session's thread and waits, so it must run on a different thread: on the
// session's own it would block the very work it waits for.
class SessionValidator : public PasscodeValidator
{
public:
    explicit SessionValidator(std::shared_ptr<KwControlSession> s) : m_session(std::move(s)) {}
    bool accepted = false;

    int lockedSeconds() const override { return m_lockedSeconds->load(); }

    bool checkPasscode(const QString &passcode) override
    {
        // After one accepted code, further calls succeed without another exchange.
        if (accepted)
            return true;
        // Cleared before each try, so a wait reported for an earlier code is not shown for this
        // one.
        m_lockedSeconds->store(0);
        // The reply may come after the wait below has given up and this validator is gone. The
        // callback therefore shares ownership of the counter and the promise and does not touch
        // the validator.
        auto locked = m_lockedSeconds;
        // Held by shared pointer because a promise cannot be copied, while the std::function that
        // carries it must be copyable.
        auto promise = std::make_shared<std::promise<bool>>();
        auto future = promise->get_future();
        auto session = m_session;
        const QString code = passcode;
        session->post([session, promise, code, locked] {
            KwRpcChannel *ch = session->channel();
            if (!ch) {
                // Every path has to fulfil the promise, or the prompt's thread would sit out the
                // full wait.
                promise->set_value(false);
                return;
            }
            KwJoinExchange::run(ch, session->sessionToken(), code, true,
                                [session, promise, locked](const QByteArray &key, const std::optional<KwRpcError> &e) {
                                    // Locked after too many wrong codes: the reply says how
                                    // long (at least a second while it lasts).
                                    if (e && e->code == KwJoinExchange::kErrorLocked)
                                        locked->store(std::max(1, e->data.toObject().value("retryAfter").toInt()));
                                    // The key is stored before the promise is fulfilled, so it is
                                    // in place by the time checkPasscode returns true.
                                    if (!e)
                                        session->setSessionKey(key);
                                    promise->set_value(!e);
                                });
        });
        // No answer within 25 seconds counts as a code that was not accepted. The prompt may then
        // try again, which starts a new exchange with its own promise.
        if (future.wait_for(std::chrono::seconds(25)) != std::future_status::ready)
            return false;
        accepted = future.get();
        // Remembered on the session, so the next display start on it skips the prompt.
        if (accepted)
            m_session->setPasscodeVerified(true);
        return accepted;
    }

private:
    std::shared_ptr<KwControlSession> m_session;
    std::shared_ptr<std::atomic<int>> m_lockedSeconds = std::make_shared<std::atomic<int>>(0);
};
} // namespace

// Makes sure the join code is settled, then calls next once. With no session, no code needed or no
// prompt, next runs at once on the caller's thread; otherwise it runs on the prompt's thread, so
// callers must not count on a particular one.
void KwDataTransmitter::runPasscode(std::shared_ptr<PasscodeProtocol> prompt,
                                    std::function<void(const core::OptionalError &)> next)
{
    auto session = m_session;
    if (!session || !session->isOpen()) {
        next(notConnected());
        return;
    }
    // No code is needed, but a prompt that was handed in is still told to end, as it is after an
    // accepted code.
    if (!session->passcodeRequired() || session->passcodeVerified()) {
        if (prompt)
            prompt->validateEnd();
        next(std::nullopt);
        return;
    }
    // A code is needed and nobody can ask for it, which callers see as the same error code as a
    // cancelled prompt.
    if (!prompt) {
        next(core::Error(kKwGenericDeviceDataTransmitterErrorDomain, kKwErrorUserCancelled,
                         QStringLiteral("The join code was not given")));
        return;
    }
    // The prompt blocks until the user is done, so it gets a thread of its own. The thread is
    // detached and holds the session and the prompt by shared pointer, which keeps both alive
    // without this transmitter.
    std::thread([session, prompt, next] {
        core::setCurrentThreadName(QStringLiteral("kw-join-prompt"));
        // Lives on this thread's stack, so the prompt must not keep the pointer after
        // validatePasscode returns.
        SessionValidator validator(session);
        prompt->validatePasscode(&validator);
        // The validator decides the outcome. A prompt that returns without an accepted code counts
        // as cancelled, whether the user gave up or the last try got no answer.
        if (validator.accepted) {
            prompt->validateEnd();
            next(std::nullopt);
        } else {
            next(core::Error(kKwGenericDeviceDataTransmitterErrorDomain, kKwErrorUserCancelled,
                             QStringLiteral("The join code prompt was cancelled")));
        }
    }).detach();
}

// Asks for the join code without starting a display. The caller hears of success only; an error or
// a cancelled prompt ends in silence.
void KwDataTransmitter::validatePasscode(std::shared_ptr<PasscodeProtocol> prompt, std::function<void()> success)
{
    runPasscode(std::move(prompt), [success](const core::OptionalError &err) {
        if (!err && success)
            success();
    });
}

// ---- display ----

bool KwDataTransmitter::isWIFIDisplayOn() const
{
    QMutexLocker l(&d->mutex);
    return d->displayOn;
}

// Shared by mirroring and media: join code, codec choice, display.start, then the stream side.
// Here done is called without a test for empty, so callers must pass a real function; both wrap
// their optional blocks in a lambda for this.
void KwDataTransmitter::startDisplayKind(const QString &kind, std::shared_ptr<PasscodeProtocol> prompt,
                                         std::function<void(const core::OptionalError &)> done)
{
    QPointer<KwDataTransmitter> self(this);
    auto session = m_session;
    runPasscode(std::move(prompt), [self, session, kind, done](const core::OptionalError &err) {
        // The transmitter can disappear while the prompt is open. That is reported as not
        // connected, so the caller still gets an answer.
        if (err || !self) {
            done(err ? err : notConnected());
            return;
        }
        // A display that is already on counts as success, whatever kind it was started as. With
        // mirroring on, a media start succeeds at once and sends no second display.start.
        if (self->isWIFIDisplayOn()) {
            done(std::nullopt);
            return;
        }
        // PCM is the fallback; Opus is asked for only if the receiver listed it in its hello.
        QString codec = QStringLiteral("pcm");
        if (session->audioCodecs().contains(QStringLiteral("opus")))
            codec = QStringLiteral("opus");
        self->sendRequest(QStringLiteral("display.start"), QJsonObject{{"kind", kind}, {"audioCodec", codec}},
                          [self, session, codec, done](const QJsonValue &r, const core::OptionalError &e) {
                              if (e || !self) {
                                  done(e ? e : notConnected());
                                  return;
                              }
                              // A reply without a port gives 0, and the clamp below turns 70000
                              // into 65535 rather than a wrapped number.
                              const int port = r.toObject().value("mediaPort").toInt();
                              // The receiver has the last word on the codec; the one asked for
                              // stands if the reply names none. This must be stored before
                              // displayDidStart, which is handed the session.
                              session->setDisplayInfo(quint16(qBound(0, port, 65535)),
                                                      r.toObject().value("audioCodec").toString(codec));
                              {
                                  QMutexLocker l(&self->d->mutex);
                                  // Set before done can run, so a caller that checks
                                  // isWIFIDisplayOn from its callback sees true.
                                  self->d->displayOn = true;
                              }
                              KwLog::log(QStringLiteral("wireless display on"));
                              // With an attachment installed, done is passed on to it and the
                              // start is complete when the stream side says so. Without one, the
                              // receiver's reply is enough.
                              if (auto a = KwStreamAttachment::installed())
                                  a->displayDidStart(session, done);
                              else
                                  done(std::nullopt);
                          });
    });
}

void KwDataTransmitter::startWifiDisplay(std::shared_ptr<PasscodeProtocol> prompt, DisplayStartBlock done,
                                         std::function<void()> disconnected)
{
    {
        // Stored before the start, so the block is in place if the display drops right after
        // coming up.
        QMutexLocker l(&d->mutex);
        d->displayDisconnected = std::move(disconnected);
    }
    // The callback is handed on to the attachment, so this makes sure the caller hears one result,
    // the first. The flag is shared because a once_flag cannot be copied and the lambda must be.
    auto once = std::make_shared<std::once_flag>();
    startDisplayKind(QStringLiteral("mirror"), std::move(prompt), [done, once](const core::OptionalError &e) {
        std::call_once(*once, [&] {
            if (done)
                done(e);
        });
    });
}

// A stop by this side, so the disconnect block is not called. If the receiver answers with
// display.stopped, that finds displayOn already false and is ignored. A second call returns early
// for the same reason.
void KwDataTransmitter::stopWifiDisplay()
{
    bool wasOn;
    {
        QMutexLocker l(&d->mutex);
        wasOn = d->displayOn;
        d->displayOn = false;
    }
    if (!wasOn)
        return;
    // The stream side is stopped before the receiver is asked to end the display.
    if (m_session) {
        if (auto a = KwStreamAttachment::installed())
            a->displayDidStop(m_session);
    }
    sendRequest(QStringLiteral("display.stop"), {});
}

void KwDataTransmitter::startWifiWithPasscode(std::function<void()> success,
                                              std::function<void(const core::OptionalError &)> failure,
                                              std::function<void(KwDevicePtr)> disconnect,
                                              std::shared_ptr<PasscodeProtocol> passcode)
{
    {
        QMutexLocker l(&d->mutex);
        // Runs when the link is lost with the display on, or when the receiver stops the display
        // while media is active.
        d->mediaDisconnect = std::move(disconnect);
    }
    startDisplayKind(QStringLiteral("media"), std::move(passcode), [success, failure](const core::OptionalError &e) {
        if (e) {
            if (failure)
                failure(e);
        } else if (success) {
            success();
        }
    });
}

// ---- media playback ----

void KwDataTransmitter::setMediaSteamingStart(MediaURLBlock b) { QMutexLocker l(&d->mutex); d->mediaStart = std::move(b); }
// Like its neighbours, replaces the earlier block. An empty one turns the callback off, since it
// is tested before each call.
void KwDataTransmitter::setMediaSteamingEnd(MediaEndBlock b) { QMutexLocker l(&d->mutex); d->mediaEnd = std::move(b); }
void KwDataTransmitter::setMediaSteamingTotalTime(SecondsBlock b) { QMutexLocker l(&d->mutex); d->totalTime = std::move(b); }
void KwDataTransmitter::setMediaSteamingElapseTime(SecondsBlock b) { QMutexLocker l(&d->mutex); d->elapsedTime = std::move(b); }

void KwDataTransmitter::playVideoMedia(const QUrl &media, const QUrl &subtitle)
{
    playMedia(QStringLiteral("video"), media, subtitle);
}

void KwDataTransmitter::playAudioMeida(const QUrl &media) { playMedia(QStringLiteral("audio"), media, {}); }

static bool isWebURL(const QUrl &u)
{
    const QString s = u.scheme().toLower();
    return (s == QLatin1String("http") || s == QLatin1String("https")) && !u.host().isEmpty();
}

// Works out an address the receiver can fetch, then asks it to play. A local file is offered
// through the local file server; a web address is passed on as it is. Errors found here go through
// endMedia, so the caller learns of them the same way as of a failure during playback.
void KwDataTransmitter::playMedia(const QString &kind, const QUrl &media, const QUrl &subtitle)
{
    if (!m_session) {
        endMedia(media, notConnected());
        return;
    }
    QUrl wireMedia, wireSubtitle;
    if (media.isLocalFile()) {
        // The grant is made for the session's local address, the one this machine uses towards the
        // receiver. A subtitle is included only if it is a local file too.
        const auto grant = KwLocalFileServer::sharedInstance().grant(
            media.toLocalFile(), subtitle.isLocalFile() ? subtitle.toLocalFile() : QString(),
            m_session->localAddress());
        if (grant.media.isEmpty()) {
            endMedia(media, core::Error(kKwMediaStreamingStandardErrorDomain, kKwErrorBadURL,
                                        QStringLiteral("The file cannot be read")));
            return;
        }
        wireMedia = grant.media;
        wireSubtitle = grant.subtitle;
    } else if (isWebURL(media)) {
        // A web address needs no local file, so a grant left from an earlier item is withdrawn.
        KwLocalFileServer::sharedInstance().revoke();
        wireMedia = media;
    } else {
        endMedia(media, core::Error(kKwMediaStreamingStandardErrorDomain, kKwErrorBadURL,
                                    QStringLiteral("Only http and https addresses can be played")));
        return;
    }
    // A web subtitle can go with a local film or a web one. A local subtitle goes only with a
    // local film: next to an https film it ends up as null.
    if (wireSubtitle.isEmpty() && isWebURL(subtitle))
        wireSubtitle = subtitle;
    {
        // Must happen before the request, because media.started is ignored while mediaActive is
        // false.
        QMutexLocker l(&d->mutex);
        d->currentMedia = media;
        d->mediaActive = true;
        d->mediaPlaying = false;
        d->mediaPaused = false;
    }
    // Fully encoded for the wire: a space in a file name travels as %20.
    QJsonObject params{{"kind", kind}, {"url", wireMedia.toString(QUrl::FullyEncoded)}};
    // The key is present even without a subtitle, with null as its value.
    params.insert("subtitle", wireSubtitle.isEmpty() ? QJsonValue() : QJsonValue(wireSubtitle.toString(QUrl::FullyEncoded)));
    QPointer<KwDataTransmitter> self(this);
    // A good reply only means the request was taken; playback is reported by media.started. A
    // failure keeps its code but moves to the media error domain.
    sendRequest(QStringLiteral("media.play"), params, [self, media](const QJsonValue &, const core::OptionalError &e) {
        if (e && self)
            self->endMedia(media, core::Error(kKwMediaStreamingStandardErrorDomain, e->code, e->description));
    });
}

// The common end of an item: a bad address, a refused request or media.ended. An empty error means
// it ended normally.
void KwDataTransmitter::endMedia(const QUrl &url, const core::OptionalError &error)
{
    MediaEndBlock end;
    {
        QMutexLocker l(&d->mutex);
        d->mediaActive = d->mediaPlaying = d->mediaPaused = false;
        end = d->mediaEnd;
    }
    // Comes before the callback, which may start the next item with playMedia. Revoking afterwards
    // would take away the grant just made for that item.
    KwLocalFileServer::sharedInstance().revoke();
    if (end)
        end(url, error);
}

void KwDataTransmitter::stopPlayingMedia(MediaEndBlock completion)
{
    QUrl url;
    {
        QMutexLocker l(&d->mutex);
        // Read now, so the completion names the item that was current at the call, even if another
        // has started by the time the reply comes.
        url = d->currentMedia;
    }
    QPointer<KwDataTransmitter> self(this);
    sendRequest(QStringLiteral("media.stop"), {}, [self, url, completion](const QJsonValue &, const core::OptionalError &e) {
        // The flags are cleared when the reply arrives, also when it is an error. The file grant
        // and the completion are dealt with even if the transmitter is gone by then.
        if (self) {
            QMutexLocker l(&self->d->mutex);
            self->d->mediaActive = self->d->mediaPlaying = self->d->mediaPaused = false;
        }
        KwLocalFileServer::sharedInstance().revoke();
        if (completion)
            completion(url, e);
    });
}

// The flags change at once, without waiting for the receiver. With nothing active they stay as
// they are, but the request is still sent.
void KwDataTransmitter::pausePlayingMedia()
{
    {
        QMutexLocker l(&d->mutex);
        if (d->mediaActive) {
            d->mediaPlaying = false;
            d->mediaPaused = true;
        }
    }
    sendRequest(QStringLiteral("media.pause"), {});
}

void KwDataTransmitter::resumePlayingMedia()
{
    {
        QMutexLocker l(&d->mutex);
        if (d->mediaActive) {
            d->mediaPlaying = true;
            d->mediaPaused = false;
        }
    }
    sendRequest(QStringLiteral("media.resume"), {});
}

// Sends a relative step, 1 or -1; no volume level is kept on this side.
void KwDataTransmitter::volumeUp() { sendRequest(QStringLiteral("media.volume"), QJsonObject{{"step", 1}}); }
void KwDataTransmitter::volumeDown() { sendRequest(QStringLiteral("media.volume"), QJsonObject{{"step", -1}}); }
void KwDataTransmitter::seekToTime(qint64 seconds)
{
    // A negative position is sent as 0, so -5 seeks to the start. The number goes out as a double,
    // which is exact for whole seconds up to 2^53.
    sendRequest(QStringLiteral("media.seek"), QJsonObject{{"seconds", double(qMax<qint64>(0, seconds))}});
}
bool KwDataTransmitter::isMediaStreaming() const { QMutexLocker l(&d->mutex); return d->mediaActive; }
bool KwDataTransmitter::isMediaStreamingPlaying() const { QMutexLocker l(&d->mutex); return d->mediaPlaying; }
bool KwDataTransmitter::isMediaStreamingPause() const { QMutexLocker l(&d->mutex); return d->mediaPaused; }

void KwDataTransmitter::sendImageWithData(const QByteArray &jpeg)
{
    // Larger or empty pictures are dropped without a word. At the limit, 6291456 bytes grow to
    // 8388608 characters in Base64, since 3 bytes become 4 characters.
    if (jpeg.isEmpty() || jpeg.size() > 6 * 1024 * 1024)
        return;
    sendRequest(QStringLiteral("image.show"), QJsonObject{{"jpeg", QString::fromLatin1(jpeg.toBase64())}});
}

int KwDataTransmitter::screenPositionValue() const
{
    QMutexLocker l(&d->mutex);
    return d->screenPosition;
}

void KwDataTransmitter::cancelRequest() { sendRequest(QStringLiteral("conference.cancelRequest"), {}); }

// ---- receiver events ----

void KwDataTransmitter::onNotification(const QString &method, const QJsonObject &p)
{
    // Fetches the delegate under the lock and releases it before the call, because the delegate
    // may ask for the role or the version, which lock again.
    auto delegate = [this] {
        QMutexLocker l(&d->mutex);
        return d->hostDelegate;
    };
    if (method == QLatin1String("message")) {
        const QString text = KwPeerText(p.value("text").toString(), 1024);
        if (text.isEmpty() || text.compare(kKwRemoteHostMessageTCPDisconnected, Qt::CaseInsensitive) == 0)
            return; // link loss is only ever raised locally
        std::vector<KwRemoteHostMessageListenerProtocol *> ls;
        {
            QMutexLocker l(&d->mutex);
            // Copied so that a listener can be added or removed from inside a call without
            // upsetting the loop.
            ls = d->messageListeners;
        }
        for (auto *l : ls)
            l->didReceiveMessage(text, m_device->remoteHost().get());
    } else if (method == QLatin1String("display.stopped")) {
        std::function<void()> gone;
        std::function<void(KwDevicePtr)> mediaGone;
        {
            QMutexLocker l(&d->mutex);
            // Already off: this side stopped the display or the link loss dealt with it, and the
            // blocks must not run for that.
            if (!d->displayOn)
                return;
            d->displayOn = false;
            gone = d->displayDisconnected;
            // Stricter than on link loss: here the media disconnect block runs only if an item was
            // active.
            mediaGone = d->mediaActive ? d->mediaDisconnect : nullptr;
        }
        if (auto a = KwStreamAttachment::installed())
            a->displayDidStop(m_session);
        if (gone)
            gone();
        if (mediaGone)
            mediaGone(m_device);
    } else if (method == QLatin1String("hid.mouse") || method == QLatin1String("hid.touch")) {
        std::vector<GenericDeviceHIDEventListener *> ls;
        {
            QMutexLocker l(&d->mutex);
            // Events still on their way after HID control was turned off end here.
            if (!d->hidEnabled)
                return;
            ls = d->hidListeners;
        }
        if (method == QLatin1String("hid.mouse")) {
            const QString ev = p.value("event").toString();
            // Movements are limited to 100000 either way, so a dx of 250000 arrives as 100000; a
            // missing one is 0. An event name not in the list below is ignored.
            const QPointF delta(qBound(-1e5, p.value("dx").toDouble(), 1e5), qBound(-1e5, p.value("dy").toDouble(), 1e5));
            for (auto *l : ls) {
                if (ev == QLatin1String("move")) l->mouseMoveDetected(delta);
                else if (ev == QLatin1String("drag")) l->leftMouseDragged(delta);
                else if (ev == QLatin1String("leftDown")) l->LeftMouseDownDetected();
                else if (ev == QLatin1String("leftUp")) l->LeftMouseUpDetected();
                else if (ev == QLatin1String("rightDown")) l->RightMouseDownDetected();
                else if (ev == QLatin1String("rightUp")) l->RightMouseUpDetected();
                else if (ev == QLatin1String("pluggedIn")) l->mousePluggedIn();
                else if (ev == QLatin1String("pluggedOut")) l->mousePluggedOut();
            }
        } else {
            const QString phase = p.value("phase").toString();
            const QPointF pt(p.value("x").toDouble(), p.value("y").toDouble());
            const QSizeF base(p.value("baseWidth").toDouble(), p.value("baseHeight").toDouble());
            // The base must be above zero and under a million in both directions. A missing size
            // reads as 0 and drops the event, which spares a listener that scales the point by the
            // base from dividing by zero.
            if (!(base.width() > 0 && base.height() > 0 && base.width() < 1e6 && base.height() < 1e6))
                return;
            for (auto *l : ls) {
                if (phase == QLatin1String("down")) l->touchEventConvertedToSingleMouseEvent_Down(pt, base);
                else if (phase == QLatin1String("up")) l->touchEventConvertedToSingleMouseEvent_Up(pt, base);
                else if (phase == QLatin1String("drag")) l->touchEventConvertedToSingleMouseEvent_Dragged(pt, base);
            }
        }
    } else if (method == QLatin1String("conference.role")) {
        {
            QMutexLocker l(&d->mutex);
            const int role = p.value("role").toInt(TransmitterRoleNone);
            // Only 0 to 2 are taken as roles; a 3 or a missing value becomes TransmitterRoleNone.
            // The version changes only if the message carries one.
            d->role = (role >= 0 && role <= 2) ? role : TransmitterRoleNone;
            if (p.contains("version"))
                d->confVersion = QString::number(p.value("version").toInt());
        }
        if (auto *dg = delegate())
            dg->transmitterHostControlRoleDidChange(this);
    } else if (method == QLatin1String("conference.waitForResponse")) {
        if (auto *dg = delegate()) dg->transmitterHostControlWaitForResponse(this);
    } else if (method == QLatin1String("conference.accepted")) {
        if (auto *dg = delegate()) dg->transmitterHostControlHostDidAcceptRequest(this);
    } else if (method == QLatin1String("conference.denied")) {
        if (auto *dg = delegate()) dg->transmitterHostControlDenyFromHost(this);
    } else if (method == QLatin1String("conference.cancel")) {
        if (auto *dg = delegate())
            dg->transmitterHostControlDidReceiveCancelRequestStream(this, KwPeerText(p.value("guest").toString(), 64));
    } else if (method == QLatin1String("conference.disconnect")) {
        if (auto *dg = delegate()) dg->transmitterHostControlDidAskedToDisconnect(this);
    } else if (method == QLatin1String("conference.autoDisplayEnded")) {
        if (auto *dg = delegate()) dg->hostControlAutoWifiDisplayDidDisconnected(this);
    } else if (method == QLatin1String("projector.disconnect")) {
        if (auto *dg = delegate()) dg->transmitterProjectorDidNotifyDisconnect(this);
    } else if (method == QLatin1String("split.state")) {
        int pos;
        {
            QMutexLocker l(&d->mutex);
            d->screenNumber = quint16(qBound(0, p.value("screenNumber").toInt(), 65535));
            d->screenPosition = quint16(qBound(0, p.value("position").toInt(), 65535));
            // Kept in a local so that the signal goes out after the lock is released; a connected
            // slot may read the position through a getter.
            pos = d->screenPosition;
        }
        emit screenPositionChanged(pos);
    } else if (method == QLatin1String("split.pause") || method == QLatin1String("split.resume")) {
        std::function<void()> b;
        {
            QMutexLocker l(&d->mutex);
            b = method == QLatin1String("split.pause") ? d->pauseBlock : d->resumeBlock;
        }
        if (b)
            b();
    } else if (method == QLatin1String("media.started")) {
        MediaURLBlock b;
        QUrl url;
        {
            QMutexLocker l(&d->mutex);
            // A start that arrives after the item was stopped or failed must not bring its flags
            // back.
            if (!d->mediaActive)
                return;
            d->mediaPlaying = true;
            d->mediaPaused = false;
            b = d->mediaStart;
            url = d->currentMedia;
        }
        if (b)
            b(url);
    } else if (method == QLatin1String("media.ended")) {
        QUrl url;
        {
            QMutexLocker l(&d->mutex);
            // endMedia clears mediaActive, so a repeated media.ended stops here and the end block
            // runs once per item.
            if (!d->mediaActive)
                return;
            url = d->currentMedia;
        }
        core::OptionalError err;
        // Without an error object the item ended normally and err stays empty. An error without a
        // code gets -1, and its message is cut at 512 characters.
        if (p.value("error").isObject()) {
            const QJsonObject e = p.value("error").toObject();
            err = core::Error(kKwMediaStreamingStandardErrorDomain, e.value("code").toInt(-1),
                              e.value("message").toString().left(512));
        }
        endMedia(url, err);
    } else if (method == QLatin1String("media.total") || method == QLatin1String("media.elapsed")) {
        SecondsBlock b;
        {
            QMutexLocker l(&d->mutex);
            b = method == QLatin1String("media.total") ? d->totalTime : d->elapsedTime;
        }
        if (b)
            b(core::toInt64(p.value("seconds"), 0));
    } else if (method == QLatin1String("ota.progress")) {
        std::function<void(qint64, qint64)> b;
        {
            QMutexLocker l(&d->mutex);
            b = d->otaProgress;
        }
        // An unknown total is passed on as -1, so it can be told apart from a real size.
        if (b)
            b(core::toInt64(p.value("total"), -1), core::toInt64(p.value("written"), 0));
    } else if (method == QLatin1String("ota.done")) {
        std::function<void(bool)> b;
        {
            QMutexLocker l(&d->mutex);
            // Taken out under the lock so that a failed ota.start cannot run it as well. It is
            // then set to null because a moved-from std::function is left in an unspecified state.
            b = std::move(d->otaReady);
            d->otaReady = nullptr;
            d->otaProgress = nullptr;
        }
        if (b)
            b(p.value("ok").toBool());
    } else if (auto *dg = delegate()) {
        // A method no branch knows reaches the delegate as a protocol error, with the name cut at
        // 64 characters.
        dg->transmitterHostControlDidParseJRPCMessageFailed(
            this, core::Error(kKwGenericDeviceDataTransmitterErrorDomain, kKwErrorProtocol,
                              QStringLiteral("Unknown message from the receiver: %1").arg(method.left(64))));
    }
}

// Handles what the receiver wants an answer to. A conference request is answered whenever the
// delegate decides; the other branches reply before returning, if there is a channel.
void KwDataTransmitter::onRequest(const QString &method, const QJsonObject &p, qint64 id)
{
    auto session = m_session;
    KwDataTransmitterHostControlDelegate *dg;
    {
        QMutexLocker l(&d->mutex);
        dg = d->hostDelegate;
    }
    if (method == QLatin1String("conference.ask")) {
        // Copies of the answer share this flag. The first call swaps in true and gets false back,
        // so it is sent; later calls get true and do nothing, which keeps it to one reply per id.
        auto answered = std::make_shared<std::atomic<bool>>(false);
        KwDataTransmitterHostControlDelegate::Answer answer = [session, id, answered](bool allowed, int mode) {
            if (answered->exchange(true))
                return;
            // The delegate may answer much later and from another thread, so the reply is posted
            // to the session's thread and the channel is looked up there. It holds the session,
            // not the transmitter.
            session->post([session, id, allowed, mode] {
                if (auto *ch = session->channel())
                    ch->respond(id, QJsonObject{{"allowed", allowed}, {"mode", mode}});
            });
        };
        const QString guest = KwPeerText(p.value("guest").toString(), 64);
        const QString name = KwPeerText(p.value("name").toString(), 128);
        // With nobody to ask, the request is refused at once, so the receiver is not left waiting.
        if (!dg) {
            answer(false, 2);
        } else if (p.value("fullscreen").toBool()) {
            dg->hostControlDidReceiveAskFullscreen(this, guest, name, answer);
        } else {
            dg->transmitterHostControlDidReceiveAskRequestStream(this, guest, name, answer);
        }
    } else if (method == QLatin1String("conference.autoDisplayImage")) {
        // The picture is needed right here, so the delegate must return it directly. No delegate
        // or an empty picture gives a null in the reply.
        const QByteArray jpeg = dg ? dg->hostControlDidAskedToAutoWifiDisplay(this) : QByteArray();
        if (auto *ch = session ? session->channel() : nullptr)
            ch->respond(id, QJsonObject{{"jpeg", jpeg.isEmpty() ? QJsonValue() : QJsonValue(QString::fromLatin1(jpeg.toBase64()))}});
    } else {
        // The JSON-RPC standard's code for an unknown method. The receiver gets its reply first,
        // then the delegate is told.
        if (auto *ch = session ? session->channel() : nullptr)
            ch->respondError(id, -32601, QStringLiteral("method not found"));
        if (dg)
            dg->transmitterHostControlDidParseJRPCMessageFailed(
                this, core::Error(kKwGenericDeviceDataTransmitterErrorDomain, kKwErrorProtocol,
                                  QStringLiteral("Unknown request from the receiver: %1").arg(method.left(64))));
    }
}

// ---- sub-controllers ----

void KwKeySender::sendKey(int keyCode)
{
    // Codes outside 0 to 65535 are dropped without an error.
    if (keyCode < 0 || keyCode > 65535)
        return;
    m_t->sendRequest(QStringLiteral("key.send"), QJsonObject{{"code", keyCode}});
}

void KwKeySender::sendVendorKey(int unit)
{
    // Unlike sendKey, this lets -1 through as well.
    if (unit < -1 || unit > 65535)
        return;
    m_t->sendRequest(QStringLiteral("key.vendor"), QJsonObject{{"unit", unit}});
}

// Does not take ownership and does not look for duplicates: a listener added twice is called twice
// per message.
void KwKeySender::addMessageListener(KwRemoteHostMessageListenerProtocol *l)
{
    if (!l)
        return;
    QMutexLocker lock(&m_t->d->mutex);
    m_t->d->messageListeners.push_back(l);
}

void KwKeySender::removeMessageListener(KwRemoteHostMessageListenerProtocol *l)
{
    QMutexLocker lock(&m_t->d->mutex);
    auto &v = m_t->d->messageListeners;
    // Removes all entries for the listener, so one call undoes a double add. A pointer that is not
    // in the list changes nothing.
    v.erase(std::remove(v.begin(), v.end(), l), v.end());
}

// The local flag is set before the request goes out. Turning on, the first events find it true;
// turning off, late ones are dropped at once.
void KwHIDEventController::setEnableHIDControl(bool enable)
{
    {
        QMutexLocker lock(&m_t->d->mutex);
        m_t->d->hidEnabled = enable;
    }
    m_t->sendRequest(QStringLiteral("hid.enable"), QJsonObject{{"on", enable}});
}

bool KwHIDEventController::isHIDControlEnabled() const
{
    QMutexLocker lock(&m_t->d->mutex);
    return m_t->d->hidEnabled;
}

void KwHIDEventController::addHIDEventListener(GenericDeviceHIDEventListener *l)
{
    if (!l)
        return;
    QMutexLocker lock(&m_t->d->mutex);
    // As with message listeners, adding one twice doubles its calls, and the remove below takes
    // out both entries.
    m_t->d->hidListeners.push_back(l);
}

void KwHIDEventController::removeHIDEventListener(GenericDeviceHIDEventListener *l)
{
    QMutexLocker lock(&m_t->d->mutex);
    auto &v = m_t->d->hidListeners;
    v.erase(std::remove(v.begin(), v.end(), l), v.end());
}

// Starts as the value from hello and follows conference.role after that.
int KwConferenceController::currentRole() const { QMutexLocker l(&m_t->d->mutex); return m_t->d->role; }
QString KwConferenceController::version() const { QMutexLocker l(&m_t->d->mutex); return m_t->d->confVersion; }
void KwConferenceController::setHostName(const QString &name)
{
    m_t->sendRequest(QStringLiteral("conference.setHostName"), QJsonObject{{"name", name.left(128)}});
}
void KwConferenceController::cancelRequest() { m_t->cancelRequest(); }
// The delegate is not owned. Setting null is allowed and means that conference requests are
// refused from then on.
void KwConferenceController::setHostControlDelegate(KwDataTransmitterHostControlDelegate *dg)
{
    QMutexLocker l(&m_t->d->mutex);
    m_t->d->hostDelegate = dg;
}
KwDataTransmitterHostControlDelegate *KwConferenceController::hostControlDelegate() const
{
    QMutexLocker l(&m_t->d->mutex);
    return m_t->d->hostDelegate;
}

quint16 KwSplitScreenController::screenNumber() const { QMutexLocker l(&m_t->d->mutex); return m_t->d->screenNumber; }
quint16 KwSplitScreenController::screenPosition() const { QMutexLocker l(&m_t->d->mutex); return m_t->d->screenPosition; }
// Only asks the receiver. The two getters above keep their old values until split.state reports
// the new ones.
void KwSplitScreenController::setSplitControlWithScreenNumber(quint16 n, quint16 pos)
{
    m_t->sendRequest(QStringLiteral("split.set"), QJsonObject{{"screenNumber", n}, {"position", pos}});
}
void KwSplitScreenController::disconnectAllWifiDisplay() { m_t->sendRequest(QStringLiteral("split.disconnectAll"), {}); }
// Runs when the receiver sends split.pause; its partner below runs on split.resume.
void KwSplitScreenController::setPauseBlock(std::function<void()> b) { QMutexLocker l(&m_t->d->mutex); m_t->d->pauseBlock = std::move(b); }
void KwSplitScreenController::setResumeBlock(std::function<void()> b) { QMutexLocker l(&m_t->d->mutex); m_t->d->resumeBlock = std::move(b); }

// ---- concrete transmitters ----

KwGenericDeviceDataTransmitter::KwGenericDeviceDataTransmitter(KwDevicePtr device) : KwDataTransmitter(std::move(device)) {}

void KwGenericDeviceDataTransmitter::appEnableAACELD() { g_aacEld = true; }
bool KwGenericDeviceDataTransmitter::isAACELDEnabled() { return g_aacEld; }

// Fetches a small JSON description and returns its version text. It blocks the caller for up to
// about 11 seconds, so it refuses to run on the kit's thread, which the control traffic needs. A
// bad address, a failed load or a missing version all give an empty result.
std::optional<QString> KwGenericDeviceDataTransmitter::getOTAUpdateVersion(const QUrl &url)
{
    if (KwKitThread::isCurrent() || !isWebURL(url))
        return std::nullopt;
    QNetworkAccessManager nam;
    QNetworkRequest req(url);
    // This limit applies to a transfer that stands still. One that trickles on could outlast it,
    // so the 11 second timer below bounds the whole wait.
    req.setTransferTimeout(10000);
    req.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
    QNetworkReply *reply = nam.get(req);
    // The description is small: a receiver that sends more is cut off instead of buffered.
    constexpr qint64 kMaxDescription = 256 * 1024;
    // Both numbers are checked against 262144 bytes because the total is -1 when the server does
    // not announce a size. Aborting makes the reply finish with an error, which also ends the loop
    // below.
    QObject::connect(reply, &QNetworkReply::downloadProgress, reply, [reply](qint64 received, qint64 total) {
        if (received > kMaxDescription || total > kMaxDescription)
            reply->abort();
    });
    QEventLoop loop;
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    // Tied to the loop, so the timer is dropped with it when the reply comes in time.
    QTimer::singleShot(11000, &loop, &QEventLoop::quit);
    // User input is held back while waiting, so a click cannot start something else from inside
    // this call.
    loop.exec(QEventLoop::ExcludeUserInputEvents);
    std::optional<QString> out;
    // If the timer ended the loop, the reply is not finished and out stays empty.
    if (reply->isFinished() && reply->error() == QNetworkReply::NoError) {
        const QByteArray body = reply->read(kMaxDescription);
        // Invalid JSON needs no check of its own: it gives an empty object, whose version is not a
        // string.
        const QJsonValue v = QJsonDocument::fromJson(body).object().value("version");
        if (v.isString() && !v.toString().isEmpty())
            out = v.toString().left(32);
    }
    reply->abort();
    delete reply;
    return out;
}

// Starts an update on the receiver. The ready block gets the final result once, from ota.done or
// from a refused start; progress may run many times before that.
void KwGenericDeviceDataTransmitter::setDeviceOTAReady(std::function<void(bool)> ready,
                                                       std::function<void(qint64, qint64)> progress)
{
    {
        QMutexLocker l(&d->mutex);
        // Stored before the request, so an ota.done that follows quickly finds its block.
        d->otaReady = ready;
        d->otaProgress = std::move(progress);
    }
    QPointer<KwDataTransmitter> self(this);
    sendRequest(QStringLiteral("ota.start"), {}, [self](const QJsonValue &, const core::OptionalError &e) {
        // A good reply only means the update has begun, so ready stays stored until ota.done.
        if (!e || !self)
            return;
        std::function<void(bool)> b;
        {
            QMutexLocker l(&self->d->mutex);
            b = std::move(self->d->otaReady);
            self->d->otaReady = nullptr;
            self->d->otaProgress = nullptr;
        }
        if (b)
            b(false);
    });
}

// Goes to the channel directly instead of through sendRequest, because the caller wants the
// receiver's own code and message and sendRequest would map them to kit errors.
void KwGenericDeviceDataTransmitter::getDeviceOTADescription(std::function<void(std::optional<KwJSONRPCResponse>)> completion)
{
    auto session = m_session;
    if (!session || !session->channel()) {
        if (completion)
            completion(std::nullopt);
        return;
    }
    session->post([session, completion] {
        KwRpcChannel *ch = session->channel();
        if (!ch) {
            if (completion)
                completion(std::nullopt);
            return;
        }
        ch->request(QStringLiteral("ota.description"), {}, [completion](const QJsonValue &r, const std::optional<KwRpcError> &e) {
            if (!completion)
                return;
            // These are the codes rpcToError treats as not connected and timeout. Other errors did
            // come from the receiver and are handed over as a response with errorCode filled in.
            if (e && (e->code == -1 || e->code == 8)) {
                completion(std::nullopt); // no reply
                return;
            }
            KwJSONRPCResponse resp;
            if (e) {
                resp.errorCode = e->code;
                resp.JSONRPCMessage = e->message;
            } else {
                resp.result = r;
            }
            completion(resp);
        });
    });
}

KwScreenDataTransmitter::KwScreenDataTransmitter(KwDevicePtr device) : KwDataTransmitter(std::move(device)) {}

// Performs no exchange of its own: it reports whether the display is on, and the first argument is
// not used.
void KwScreenDataTransmitter::h264HandShaking(bool, std::function<void(const core::OptionalError &)> completion)
{
    if (!completion)
        return;
    if (!isWIFIDisplayOn()) {
        completion(core::Error(kKwGenericDeviceDataTransmitterErrorDomain, kKwErrorDeviceNotConnected,
                               QStringLiteral("The wireless display is off")));
        return;
    }
    // The display start already waited for the stream side (KwStreamAttachment).
    completion(std::nullopt);
}

KwDemoDataTransmitter::KwDemoDataTransmitter(KwDevicePtr device) : KwDataTransmitter(std::move(device)) {}
