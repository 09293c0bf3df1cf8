#pragma once
// The media player: the receiver plays a media file or stream by itself while this sub-view
// drives it. The sender turns the wireless display on for media, hands the receiver the media
// address (local files go through the kit's local file server) and then only sends the
// playback controls; the receiver reports start, end, total and elapsed time.
//
// The main window has two of these, for local audio and for local video files picked in an
// open panel; a web window hosts one for the playlists of web video pages its page sends. A
// web item gets its playable address from the page's media lookup, run by a bridge object
// over a hidden page (the source extractor).
//
// While the receiver plays, the screen capture is paused ("pauseDisplay"); after playback it is
// resumed ("resumeDisplay") when it was running and not paused before, otherwise the
// receiver is given the start image.
//
// Threads: hosts and the controls call on the GUI thread. The kit's callbacks arrive on its
// threads and are carried to the GUI thread before they touch the player, so every property
// below is read and written there only.
#include "MediaStreaming/KwMediaPlayerPlaylistObject.h"
#include "Shell/KwTavloWindowedSubViewController.h"
#include "Beamwright/KwDataTransmitter.h"
#include "Beamwright/KwDevice.h"
#include "core/Error.h"
#include <QList>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <functional>
#include <limits>
#include <QHash>
#include <memory>

class Abathur;
class KwDeviceController;
class QAbstractButton;
class QAbstractSlider;
class QFileDialog;
class QLabel;
class QPushButton;
class QSlider;
class QToolButton;
enum class Quillo_Sites : int;

class KwTavloMediaStreamingViewController : public KwTavloWindowedSubViewController
{
    Q_OBJECT
public:
    using Playlist = QList<KwMediaPlayerPlaylistObjectPtr>;
    using DisconnectAction = std::function<void(KwDevicePtr)>;

    static inline const QString kNibName = QStringLiteral("KwTavloMediaStreamingViewController");
    // The playlist index of "no item".
    static constexpr std::size_t kNoItem = std::numeric_limits<std::size_t>::max();
    // The seconds after a full elapsed time at which the display is reset.
    static constexpr int kResetAfterFullTimeMs = 1000;

    KwTavloMediaStreamingViewController(QObject *delegateObject, KwTavloWindowedCustomViewControllerDelegate *delegate,
                                        QWidget *parent = nullptr);
    ~KwTavloMediaStreamingViewController() override;

    // ---- Settings of the hosts ----
    bool isVideoStreaming() const { return m_isVideoStreaming; }
    void setIsVideoStreaming(bool video);
    bool isLocalMedia() const { return m_isLocalMedia; }
    void setIsLocalMedia(bool local);
    // Whether mirroring was already paused when the player appeared.
    bool isMirrorPaused() const { return m_isMirrorPaused; }
    void setIsMirrorPaused(bool paused) { m_isMirrorPaused = paused; }

    Playlist playlist() const { return m_playlist; }
    // A playlist of other items is stored; with exactly one item next and previous are hidden.
    void setPlaylist(const Playlist &playlist);
    std::size_t playlistCurrentIndex() const { return m_playlistCurrentIndex; }
    // An index at or past the playlist's end changes nothing; otherwise that item becomes current.
    void setPlaylistCurrentIndex(std::size_t index);
    // Repeat the playlist after its last item (non-zero).
    qint64 isRepeat() const { return m_isRepeat; }
    void setIsRepeat(qint64 repeat) { m_isRepeat = repeat; }
    // The current item; the playlist holds it, so it is null once the playlist lets it go.
    KwMediaPlayerPlaylistObjectPtr currentPlayingObject() const { return m_currentPlayingObject.lock(); }
    // Nothing when the item's media address, page address and title all equal the current
    // item's (a missing value never counts as equal); otherwise stores it and resets the display.
    void setCurrentPlayingObject(const KwMediaPlayerPlaylistObjectPtr &item);

    // ---- What the player shows ----
    QString displayString() const { return m_displayString; }
    qint64 videoPlayTime() const { return m_videoPlayTime; }
    qint64 videoTotalTime() const { return m_videoTotalTime; }
    int isPlaying() const { return m_isPlaying; }
    int isPaused() const { return m_isPaused; }

    // The kit's objects as of the last appearance.
    KwDataTransmitterPtr dataTransmitter() const { return m_dataTransmitter; }
    // Set from a start request until the item ends.
    bool hasDisconnectAction() const { return bool(m_disconnectAction); }

    // The hidden-page bridge object of web lookups, made on first use (a player of local files
    // never needs one). A host or a test may give one of its own.
    std::shared_ptr<Abathur> srcExtractor();
    void setSrcExtractor(std::shared_ptr<Abathur> extractor);

    // ---- Outlets ----
    QPushButton *playNextBtn() const { return m_playNextBtn; }
    QPushButton *playPrevBtn() const { return m_playPrevBtn; }
    QToolButton *playPauseButton() const { return m_togglePlayPause; }
    QSlider *slider() const { return m_slider; }
    // The open panel while it is shown (named "openPanel").
    QFileDialog *openPanel() const;

    // ---- Actions ----
    void mediaStreamingPlay(QObject *sender = nullptr);
    void togglePlayPause(QAbstractButton *button);
    void mediaStreamingPause(QObject *sender = nullptr);
    void mediaStreamingResume(QObject *sender = nullptr);
    void mediaStreamingStop(QObject *sender = nullptr);
    void mediaStreamingVolumeUp(QObject *sender = nullptr);
    void mediaStreamingVolumeDown(QObject *sender = nullptr);
    void sliderClicked(QAbstractSlider *slider);
    void backButtonClicked(QObject *sender = nullptr);
    void playPrevious(QObject *sender = nullptr);
    void playNext(QObject *sender = nullptr);
    void mediaStreamingOpenFile(QObject *sender = nullptr);

    // ---- Inner operations ----
    // Resets the display: the current item's title (or its file's name), times 0.
    void setupMediaStreaming();
    // Starts the wireless display for media and plays the current item once it is on. A web
    // player plays no local file (only a local player's open panel picks those): it shows
    // "Cannot get media source" instead and starts nothing.
    void playOnDevice();
    // The subtitle beside a local media file: the same name with "srt", "smi", "ssa" or "cdg",
    // the first that is a file; an empty URL when there is none or the media is not a file.
    static QUrl findSubtitleFileForMedia(const QUrl &media);
    // After an item: the next one, the first again when repeating, else stop.
    void playNextIfNeeded();
    // After playback: resume mirroring when it ran and was not paused before, else show the
    // start image on the receiver.
    void restoreMirrorOrSendADImage();
    // The wireless display did not start (an empty error: the connection failed).
    void playOnDeviceDidFail(const core::OptionalError &error);

    // KwTavloWindowedSubViewController
    void viewWillAppear() override;
    // Closes a file panel still open: a file chosen after the player has gone would play with
    // no player on screen to stop it.
    void viewWillDisappear() override;

signals:
    // Any of the shown values changed.
    void displayChanged();

private:
    void buildView();
    void refreshView();
    void setDisplayString(const QString &text);
    void setTimes(qint64 played, qint64 total);
    void setPlayingFlags(int playing, int paused);
    void showIndicator(const QString &text);
    void handleLookupReply(const std::weak_ptr<KwMediaPlayerPlaylistObject> &requested, const QVariantMap &reply);
    void registerMediaCallbacks(const KwDataTransmitterPtr &transmitter);
    void playStep(std::size_t index);
    void mediaDidStart(const QUrl &url);
    void mediaDidEnd(const KwDataTransmitterPtr &transmitter, const QUrl &url, const core::OptionalError &error);
    void mediaTotalTime(qint64 seconds);
    void mediaElapsedTime(qint64 seconds);
    void updatePlaylistButtons();
    std::size_t indexOfItem(const KwMediaPlayerPlaylistObjectPtr &item) const;

    bool m_isVideoStreaming = false;
    bool m_isLocalMedia = false;
    bool m_isMirrorPaused = false;
    Playlist m_playlist;
    std::size_t m_playlistCurrentIndex = kNoItem;
    qint64 m_isRepeat = 0;
    std::weak_ptr<KwMediaPlayerPlaylistObject> m_currentPlayingObject;
    QString m_displayString;
    qint64 m_videoPlayTime = 0;
    qint64 m_videoTotalTime = 0;
    int m_isPlaying = 0;
    int m_isPaused = 0;
    KwDeviceController *m_deviceController = nullptr;
    KwDataTransmitterPtr m_dataTransmitter;
    DisconnectAction m_disconnectAction;
    std::shared_ptr<Abathur> m_srcExtractor;
    // How many lookups' playlists an item came out of (items of the playlist only).
    QHash<const KwMediaPlayerPlaylistObject *, int> m_expansionDepth;
    static constexpr int kMaxPlaylistExpansionDepth = 3;
    Quillo_Sites m_site;

    QLabel *m_titleLabel = nullptr;
    QLabel *m_playTimeLabel = nullptr;
    QLabel *m_totalTimeLabel = nullptr;
    QSlider *m_slider = nullptr;
    QToolButton *m_togglePlayPause = nullptr;
    QPushButton *m_playNextBtn = nullptr;
    QPushButton *m_playPrevBtn = nullptr;
    QPushButton *m_openFileButton = nullptr;
    QPointer<QFileDialog> m_openPanel;
};
