/*
 * Plays a playlist on a connected receiver and shows the title, the times and the controls for it.
 * mediaStreamingPlay starts everything: an item with a media address goes to playOnDevice, which
 * connects, registers the receiver's callbacks and sends the address, while an item with only a
 * page address is looked up first and returns through handleLookupReply. The receiver's callbacks
 * move to the main queue and hold the view by QPointer, so one that outlives the view is dropped.
 * They change the times and flags, from which refreshView redraws. The pause, volume, seek and
 * stop controls use the transmitter taken in viewWillAppear and do nothing without it.
 */
#include "MediaStreaming/KwTavloMediaStreamingViewController.h"
#include "Beamwright/KwConstants.h"
#include "Beamwright/KwDeviceController.h"
#include "DeviceList/PasscodeAlertController.h"
#include "Images/TavloSummitImage.h"
#include "Quenrel/Pod/Classes/Core/Abathur.h"
#include "Quenrel/Pod/Classes/Core/QuenrelDictionary.h"
#include "Shell/KwAppWindows.h"
#include "Shell/KwSubViewIdentifiers.h"
#include "Shell/PortalLook.h"
#include "StartImage/StartImageDataCoordinator.h"
#include "TavloSitesManager/Classes/TavloSitesManager.h"
#include "core/Dispatch.h"
#include "core/Log.h"
#include "core/NotificationCenter.h"
#include "engine/KwAVSessionUtility/KwAVSessionUtility.h"
#include "engine/KwAVSessionUtility/KwDisplayNotifications.h"
#include <QFileDialog>
#include <QFileInfo>
#include <algorithm>
#include <QHBoxLayout>
#include <QLabel>
#include <QLoggingCategory>
#include <QPainter>
#include <QPushButton>
#include <QProxyStyle>
#include <QSlider>
#include <QStyle>
#include <QTextLayout>
#include <QTextOption>
#include <QToolButton>
#include <QVBoxLayout>
#include <cmath>

Q_LOGGING_CATEGORY(lcMediaStreaming, "tavlo.app.mediastreaming")

namespace {

// The user-cancelled code means the user cancelled only where the kit says so: its
// transmitter (the join-code prompt) and its media streaming (the receiver's end of playback).
// Another domain's 3072 is an error like any other.
bool isUserCancelled(const core::Error &error)
{
    return error.code == kKwErrorUserCancelled
        && (error.domain == kKwGenericDeviceDataTransmitterErrorDomain
            || error.domain == kKwMediaStreamingStandardErrorDomain);
}

// "m:ss", or "h:mm:ss" from an hour on.
QString timeText(qint64 seconds)
{
    // A negative time reads as zero. 125 seconds gives "2:05"; 3725 seconds gives h = 1, m = 2 and
    // s = 5, so "1:02:05".
    seconds = qMax<qint64>(0, seconds);
    const qint64 h = seconds / 3600, m = (seconds / 60) % 60, s = seconds % 60;
    if (h > 0)
        return QStringLiteral("%1:%2:%3").arg(h).arg(m, 2, 10, QLatin1Char('0')).arg(s, 2, 10, QLatin1Char('0'));
    return QStringLiteral("%1:%2").arg(m).arg(s, 2, 10, QLatin1Char('0'));
}

// Values compared for "the same item": a missing value is never equal to anything.
bool sameURL(const QUrl &a, const QUrl &b)
{
    return !a.isEmpty() && !b.isEmpty() && a.toString() == b.toString();
}

// An empty but non-null title does count as a value here, so two such titles are the same.
bool sameText(const QString &a, const QString &b)
{
    return !a.isNull() && !b.isNull() && a == b;
}

// No text becomes an empty QUrl, which the playlist items take for "no address".
QUrl urlFromText(const std::optional<QString> &text)
{
    return text ? QUrl(*text) : QUrl();
}

// The title: centred and wrapped at word boundaries, and inside a word only where one word
// alone is wider than the room (a long file name without blanks), so no title runs off both
// sides of the player. text() keeps the whole title. Plain text only.
class MediaTitleLabel : public QLabel
{
public:
    explicit MediaTitleLabel(QWidget *parent) : QLabel(parent)
    {
        setTextFormat(Qt::PlainText);
        setWordWrap(true); // asks the layout for the height at a given width
    }

    // Measures the text for the width left inside the margins, with the font and wrapping that
    // paintEvent draws with, so the height the layout reserves fits what is painted.
    int heightForWidth(int width) const override
    {
        const QMargins m = contentsMargins();
        return textHeight(width - m.left() - m.right()) + m.top() + m.bottom();
    }
    QSize minimumSizeHint() const override
    {
        // Any width will do: the text wraps inside words when it must.
        const QMargins m = contentsMargins();
        return QSize(fontMetrics().averageCharWidth() * 4 + m.left() + m.right(),
                     fontMetrics().height() + m.top() + m.bottom());
    }
    QSize sizeHint() const override
    {
        // Capped at about 60 average characters, so that a long title asks for more lines instead
        // of a wider player.
        const int width = qMin(QLabel::sizeHint().width(), fontMetrics().averageCharWidth() * 60);
        return QSize(width, heightForWidth(width));
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        // QLabel's own painting is bypassed, so the pen has to take the palette's colour here,
        // from the disabled group when the label is disabled.
        painter.setPen(palette().color(isEnabled() ? QPalette::Active : QPalette::Disabled, foregroundRole()));
        painter.setFont(font());
        painter.drawText(QRectF(contentsRect()), text(), textOption());
    }

private:
    // Shared by painting and measuring. If the two used different options, lines would break in
    // different places and the measured height would no longer fit.
    QTextOption textOption() const
    {
        QTextOption option(alignment());
        option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
        return option;
    }
    int textHeight(int width) const
    {
        // An empty title still takes one line's height, so the label does not collapse between
        // titles.
        if (text().isEmpty())
            return fontMetrics().height();
        QTextLayout layout(text(), font());
        layout.setTextOption(textOption());
        qreal height = 0;
        layout.beginLayout();
        for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
            // At least one pixel, because the margins can use up the whole of a narrow width.
            line.setLineWidth(qMax(1, width));
            line.setPosition(QPointF(0, height));
            height += line.height();
        }
        layout.endLayout();
        // Rounded up: three lines of 17.2 make 51.6 and need 52, or the last line would lose its
        // lower edge.
        return int(std::ceil(height));
    }
};

// The progress bar's style: a click on the bar puts the handle at the clicked point at once
// (and the release seeks there), instead of moving it by a page step.
class ClickToPointStyle : public QProxyStyle
{
public:
    int styleHint(StyleHint hint, const QStyleOption *option, const QWidget *widget,
                  QStyleHintReturn *returnData) const override
    {
        if (hint == QStyle::SH_Slider_AbsoluteSetButtons)
            return Qt::LeftButton;
        return QProxyStyle::styleHint(hint, option, widget, returnData);
    }
};

} // namespace

// The site is chosen once, from the test mode at creation, and is used by the extractor that
// srcExtractor makes on demand. buildView has to run before refreshView, which writes to the
// widgets it creates.
KwTavloMediaStreamingViewController::KwTavloMediaStreamingViewController(
    QObject *delegateObject, KwTavloWindowedCustomViewControllerDelegate *delegate, QWidget *parent)
    : KwTavloWindowedSubViewController(kNibName, delegateObject, delegate),
      m_site(TavloSitesManager::isTestMode() ? Quillo_Sites::test : Quillo_Sites::production)
{
    setParent(parent);
    buildView();
    refreshView();
}

KwTavloMediaStreamingViewController::~KwTavloMediaStreamingViewController()
{
    // The panel belongs to the top-level window, which can outlive this view, so it has to be
    // taken down here.
    if (m_openPanel)
        delete m_openPanel.data();
}

// ---- view ----

void KwTavloMediaStreamingViewController::buildView()
{
    // The portal's look: its dark surface, white text and its buttons.
    portallook::applySurface(this);
    // A plain QWidget subclass does not paint a style sheet's background unless this attribute is
    // set.
    setAttribute(Qt::WA_StyledBackground, true);
    // (A style sheet gives the labels their palette anew: their face is the surface too.)
    setStyleSheet(portallook::buttonStyleSheet()
                  + QStringLiteral("#%2 { background: %3; }"
                                   "QLabel { color: white; background: %3; }"
                                   "QLabel#videoPlayTime, QLabel#videoTotalTime { color: %1; }"
                                   "QToolButton#togglePlayPause { background: rgba(255,255,255,0.14);"
                                   " border: 1px solid rgba(255,255,255,0.22); border-radius: 24px; padding: 8px; }"
                                   "QToolButton#togglePlayPause:hover { background: rgba(255,255,255,0.24); }")
                        .arg(portallook::secondaryTextColor().name(), kNibName, portallook::surfaceColor().name()));
    // Four rows from top to bottom: Back and Open File, the title with equal stretch above and
    // below, the slider between its two times, and the playback controls.
    auto *root = new QVBoxLayout(this);
    root->setContentsMargins(24, 16, 24, 24);

    auto *top = new QHBoxLayout;
    auto *back = new QPushButton(style()->standardIcon(QStyle::SP_ArrowBack), tr("Back"), this);
    back->setObjectName(QStringLiteral("backButtonClicked"));
    connect(back, &QPushButton::clicked, this, [this, back] { backButtonClicked(back); });
    top->addWidget(back);
    top->addStretch(1);
    m_openFileButton = new QPushButton(style()->standardIcon(QStyle::SP_DialogOpenButton), tr("Open File"), this);
    m_openFileButton->setObjectName(QStringLiteral("mediaStreamingOpenFile"));
    connect(m_openFileButton, &QPushButton::clicked, this, [this] { mediaStreamingOpenFile(m_openFileButton); });
    top->addWidget(m_openFileButton);
    root->addLayout(top);

    root->addStretch(1);
    m_titleLabel = new MediaTitleLabel(this); // plain text: titles come from web pages
    m_titleLabel->setObjectName(QStringLiteral("displayString"));
    m_titleLabel->setAlignment(Qt::AlignCenter);
    QFont titleFont = m_titleLabel->font();
    titleFont.setPointSizeF(titleFont.pointSizeF() * 1.4);
    titleFont.setBold(true);
    m_titleLabel->setFont(titleFont);
    root->addWidget(m_titleLabel);
    root->addStretch(1);

    auto *timeRow = new QHBoxLayout;
    m_playTimeLabel = new QLabel(this);
    m_playTimeLabel->setObjectName(QStringLiteral("videoPlayTime"));
    m_slider = new QSlider(Qt::Horizontal, this);
    m_slider->setObjectName(QStringLiteral("sliderClicked"));
    m_slider->setTracking(false);
    auto *sliderStyle = new ClickToPointStyle;
    // QWidget::setStyle does not take ownership, so the style is made a child of the slider and is
    // destroyed with it.
    sliderStyle->setParent(m_slider);
    m_slider->setStyle(sliderStyle);
    connect(m_slider, &QSlider::sliderReleased, this, [this] { sliderClicked(m_slider); });
    // Serves page and single steps. The signal comes before the slider has taken over the new
    // value, so the seek is queued and reads the value afterwards. The moves of a drag arrive as
    // SliderMove and are left out, or each of them would send a seek.
    connect(m_slider, &QSlider::actionTriggered, this, [this](int action) {
        if (action != QAbstractSlider::SliderMove && action != QAbstractSlider::SliderNoAction)
            QMetaObject::invokeMethod(this, [this] { sliderClicked(m_slider); }, Qt::QueuedConnection);
    });
    m_totalTimeLabel = new QLabel(this);
    m_totalTimeLabel->setObjectName(QStringLiteral("videoTotalTime"));
    timeRow->addWidget(m_playTimeLabel);
    timeRow->addWidget(m_slider, 1);
    timeRow->addWidget(m_totalTimeLabel);
    root->addLayout(timeRow);

    auto *controls = new QHBoxLayout;
    controls->addStretch(1);
    auto *volumeDown = new QPushButton(style()->standardIcon(QStyle::SP_MediaVolume), tr("-"), this);
    volumeDown->setObjectName(QStringLiteral("mediaStreamingVolumeDown"));
    volumeDown->setToolTip(tr("Volume Down"));
    connect(volumeDown, &QPushButton::clicked, this, [this, volumeDown] { mediaStreamingVolumeDown(volumeDown); });
    m_playPrevBtn = new QPushButton(style()->standardIcon(QStyle::SP_MediaSkipBackward), QString(), this);
    m_playPrevBtn->setObjectName(QStringLiteral("playPrevBtn"));
    m_playPrevBtn->setToolTip(tr("Previous"));
    connect(m_playPrevBtn, &QPushButton::clicked, this, [this] { playPrevious(m_playPrevBtn); });
    m_togglePlayPause = new QToolButton(this);
    m_togglePlayPause->setObjectName(QStringLiteral("togglePlayPause"));
    // Checkable because the checked state stands for a pause the user asked for; refreshView reads
    // it to pick the symbol.
    m_togglePlayPause->setCheckable(true);
    m_togglePlayPause->setIconSize(QSize(32, 32));
    m_togglePlayPause->setToolTip(tr("Play/Pause"));
    // The action sets the button's state itself; the symbol follows the state.
    connect(m_togglePlayPause, &QToolButton::clicked, this, [this] { togglePlayPause(m_togglePlayPause); });
    connect(m_togglePlayPause, &QToolButton::toggled, this, [this] { refreshView(); });
    auto *stop = new QPushButton(style()->standardIcon(QStyle::SP_MediaStop), QString(), this);
    stop->setObjectName(QStringLiteral("mediaStreamingStop"));
    stop->setToolTip(tr("Stop"));
    connect(stop, &QPushButton::clicked, this, [this, stop] { mediaStreamingStop(stop); });
    m_playNextBtn = new QPushButton(style()->standardIcon(QStyle::SP_MediaSkipForward), QString(), this);
    m_playNextBtn->setObjectName(QStringLiteral("playNextBtn"));
    m_playNextBtn->setToolTip(tr("Next"));
    connect(m_playNextBtn, &QPushButton::clicked, this, [this] { playNext(m_playNextBtn); });
    auto *volumeUp = new QPushButton(style()->standardIcon(QStyle::SP_MediaVolume), tr("+"), this);
    volumeUp->setObjectName(QStringLiteral("mediaStreamingVolumeUp"));
    volumeUp->setToolTip(tr("Volume Up"));
    connect(volumeUp, &QPushButton::clicked, this, [this, volumeUp] { mediaStreamingVolumeUp(volumeUp); });
    // The order in this list is the order in the row. The casts give the initializer list one
    // common type.
    for (QWidget *w : {static_cast<QWidget *>(volumeDown), static_cast<QWidget *>(m_playPrevBtn),
                       static_cast<QWidget *>(m_togglePlayPause), static_cast<QWidget *>(stop),
                       static_cast<QWidget *>(m_playNextBtn), static_cast<QWidget *>(volumeUp)})
        controls->addWidget(w);
    controls->addStretch(1);
    root->addLayout(controls);
}

// Copies the fields to the widgets and then emits displayChanged, whether or not anything differs.
// Code that changes a shown field has to call this, directly or through one of the setters, or the
// display goes stale.
void KwTavloMediaStreamingViewController::refreshView()
{
    m_titleLabel->setText(m_displayString);
    m_playTimeLabel->setText(timeText(m_videoPlayTime));
    m_totalTimeLabel->setText(timeText(m_videoTotalTime));
    // While the user holds the handle, only the labels follow the receiver; moving the handle or
    // its range now would pull it away from the pointer.
    if (!m_slider->isSliderDown()) {
        const QSignalBlocker block(m_slider);
        // QSlider counts in int, so the seconds are clamped: -5 becomes 0 and 3000000000 becomes
        // 2147483647.
        constexpr qint64 most = std::numeric_limits<int>::max();
        // The range goes first because setValue clamps to the range in force: with an old total of
        // 60, a play time of 90 would be cut to 60.
        m_slider->setRange(0, int(qBound(qint64(0), m_videoTotalTime, most)));
        m_slider->setValue(int(qBound(qint64(0), m_videoPlayTime, most)));
    }
    // The toggle offers what a click does: pause while the receiver plays, else play. Its
    // checked state is the pause the user asked for (the receiver reports no pause back).
    const bool running = m_isPlaying && !m_isPaused && !m_togglePlayPause->isChecked();
    m_togglePlayPause->setIcon(style()->standardIcon(running ? QStyle::SP_MediaPause : QStyle::SP_MediaPlay));
    m_openFileButton->setVisible(m_isLocalMedia);
    emit displayChanged();
}

void KwTavloMediaStreamingViewController::setDisplayString(const QString &text)
{
    m_displayString = text;
    refreshView();
}

void KwTavloMediaStreamingViewController::setTimes(qint64 played, qint64 total)
{
    m_videoPlayTime = played;
    m_videoTotalTime = total;
    refreshView();
}

void KwTavloMediaStreamingViewController::setPlayingFlags(int playing, int paused)
{
    m_isPlaying = playing;
    m_isPaused = paused;
    refreshView();
}

void KwTavloMediaStreamingViewController::showIndicator(const QString &text)
{
    // Without a delegate the message is lost; the view does not show or keep it itself.
    if (auto *d = delegate())
        d->windowWillShowInidcatorText(text, true, this);
}

// ---- settings ----

void KwTavloMediaStreamingViewController::setIsVideoStreaming(bool video)
{
    m_isVideoStreaming = video;
}

void KwTavloMediaStreamingViewController::setIsLocalMedia(bool local)
{
    m_isLocalMedia = local;
    refreshView();
}

void KwTavloMediaStreamingViewController::setPlaylist(const Playlist &playlist)
{
    // Compares the shared pointers, not what they point to. The same items in the same order
    // change nothing, while new objects with equal addresses count as a new playlist.
    if (playlist == m_playlist)
        return;
    // The current index and the current item stay as they were until setPlaylistCurrentIndex is
    // called.
    m_playlist = playlist;
    // Only items of the playlist keep their place in the expansion (the playlist holds them).
    for (auto it = m_expansionDepth.begin(); it != m_expansionDepth.end();) {
        // The keys are raw pointers. An entry left behind for a destroyed item could be met again
        // by a new item allocated at the same address, which would then inherit its depth.
        const bool listed = std::any_of(m_playlist.cbegin(), m_playlist.cend(),
                                        [&](const KwMediaPlayerPlaylistObjectPtr &p) { return p.get() == it.key(); });
        it = listed ? std::next(it) : m_expansionDepth.erase(it);
    }
    updatePlaylistButtons();
}

void KwTavloMediaStreamingViewController::updatePlaylistButtons()
{
    // Hidden for exactly one item; an empty playlist leaves both buttons in place.
    const bool single = m_playlist.size() == 1;
    m_playNextBtn->setHidden(single);
    m_playPrevBtn->setHidden(single);
}

void KwTavloMediaStreamingViewController::setPlaylistCurrentIndex(std::size_t index)
{
    // An index past the end changes neither the stored index nor the current item. For an empty
    // playlist that is true of every index.
    if (index >= std::size_t(m_playlist.size()))
        return;
    m_playlistCurrentIndex = index;
    setCurrentPlayingObject(m_playlist.at(qsizetype(index)));
}

void KwTavloMediaStreamingViewController::setCurrentPlayingObject(const KwMediaPlayerPlaylistObjectPtr &item)
{
    const KwMediaPlayerPlaylistObjectPtr current = currentPlayingObject();
    // An item equal in all three values leaves the old object current and the display untouched.
    // Since a missing value never matches, an item without a page address, such as one picked in
    // the open panel, is set up anew each time.
    if (item && current && sameURL(item->mediaURL(), current->mediaURL())
        && sameURL(item->webPageURL(), current->webPageURL()) && sameText(item->title(), current->title()))
        return;
    m_currentPlayingObject = item;
    QPointer<KwTavloMediaStreamingViewController> self(this);
    // Runs later on the main queue, so a title or time the caller sets in the meantime is
    // overwritten by this reset.
    core::MainQueue::async([self] {
        if (self)
            self->setupMediaStreaming();
    });
}

std::size_t KwTavloMediaStreamingViewController::indexOfItem(const KwMediaPlayerPlaylistObjectPtr &item) const
{
    // Looks for the object itself, not for equal addresses. A null item counts as not listed.
    const qsizetype i = item ? m_playlist.indexOf(item) : -1;
    return i < 0 ? kNoItem : std::size_t(i);
}

QFileDialog *KwTavloMediaStreamingViewController::openPanel() const
{
    return m_openPanel.data();
}

std::shared_ptr<Abathur> KwTavloMediaStreamingViewController::srcExtractor()
{
    // Made on first use, so an extractor handed to setSrcExtractor earlier is used instead.
    // Setting a null one makes the next lookup build the default again.
    if (!m_srcExtractor)
        m_srcExtractor = Abathur::offlineAbathur(m_site);
    return m_srcExtractor;
}

void KwTavloMediaStreamingViewController::setSrcExtractor(std::shared_ptr<Abathur> extractor)
{
    m_srcExtractor = std::move(extractor);
}

// ---- appearing and the display ----

void KwTavloMediaStreamingViewController::viewWillAppear()
{
    // Remembers a pause that was there before this view. mediaDidStart and
    // restoreMirrorOrSendADImage both test it, so playback does not lift a pause it did not cause.
    m_isMirrorPaused = KwAVSessionUtility::isPaused();
    m_deviceController = &KwDeviceController::sharedDeviceController();
    // Taken once per appearance for the pause, volume, seek and stop controls. playOnDevice,
    // playStep and the start image ask the shared controller again each time.
    m_dataTransmitter = m_deviceController->transmitter();
    setupMediaStreaming();
    QPointer<KwTavloMediaStreamingViewController> self(this);
    core::MainQueue::async([self] {
        if (!self)
            return;
        const KwMediaPlayerPlaylistObjectPtr item = self->currentPlayingObject();
        // Only a local player with nothing to play opens the file panel. In the other cases
        // mediaStreamingPlay decides: it plays an address, looks up a page, or just logs when
        // there is no item.
        if ((!item || item->mediaURL().isEmpty()) && self->m_isLocalMedia)
            self->mediaStreamingOpenFile(self);
        else
            self->mediaStreamingPlay(self);
    });
}

// Takes down the file panel only; the media on the receiver is not stopped here.
void KwTavloMediaStreamingViewController::viewWillDisappear()
{
    if (m_openPanel)
        m_openPanel->reject(); // closes and deletes it
}

// Resets the display for the current item: its title if that is not empty, else the name of a
// local file ("song.mp3" for a file in some folder), else nothing. m_isPlaying and m_isPaused are
// left alone, so code that ends a playback sets them before calling this.
void KwTavloMediaStreamingViewController::setupMediaStreaming()
{
    const KwMediaPlayerPlaylistObjectPtr item = currentPlayingObject();
    QString text;
    if (item && !item->title().isEmpty())
        text = item->title();
    else if (item && item->mediaURL().isLocalFile())
        text = item->mediaURL().fileName();
    // Assigned without setDisplayString, because setTimes refreshes the view for the text and the
    // times together.
    m_displayString = text;
    setTimes(0, 0);
}

// ---- open file ----

void KwTavloMediaStreamingViewController::mediaStreamingOpenFile(QObject *)
{
    // One panel at a time: asking again brings the open one to the front.
    if (m_openPanel) {
        m_openPanel->raise();
        m_openPanel->activateWindow();
        return;
    }
    // The filter comes from what the connected device says it supports. With no device the list is
    // empty, no name filter is set and the panel offers all files.
    KwDevicePtr device = KwDeviceController::sharedDeviceController().connectedDevice();
    const QStringList types = device ? (m_isVideoStreaming ? device->supportedVideoFormat()
                                                           : device->supportedAudioFormat())
                                     : QStringList();
    auto *panel = new QFileDialog(window());
    panel->setObjectName(QStringLiteral("openPanel"));
    // The panel deletes itself when it closes, and m_openPanel then reads null, which lets the
    // next request open a new one.
    panel->setAttribute(Qt::WA_DeleteOnClose);
    panel->setOption(QFileDialog::DontUseNativeDialog);
    panel->setFileMode(QFileDialog::ExistingFile);
    panel->setAcceptMode(QFileDialog::AcceptOpen);
    panel->setWindowModality(Qt::NonModal);
    QStringList patterns;
    for (const QString &t : types) {
        // ".mp4" and " mp4 " both become "mp4" and give the pattern "*.mp4". Entries with a blank
        // or a star inside are dropped, since blanks separate the patterns in a name filter.
        const QString ext = t.trimmed().remove(QLatin1Char('.'));
        if (!ext.isEmpty() && !ext.contains(QLatin1Char('*')) && !ext.contains(QLatin1Char(' ')))
            patterns << QStringLiteral("*.") + ext;
    }
    if (!patterns.isEmpty())
        panel->setNameFilter(QStringLiteral("%1 (%2)").arg(m_isVideoStreaming ? tr("Video") : tr("Audio"),
                                                          patterns.join(QLatin1Char(' '))));
    m_openPanel = panel;
    QPointer<KwTavloMediaStreamingViewController> self(this);
    connect(panel, &QFileDialog::fileSelected, this, [self](const QString &file) {
        if (!self || file.isEmpty())
            return;
        // An item that already has an address may be playing, so the receiver is told to stop
        // before the new file takes over. The empty callback means the answer is not waited for.
        if (const auto item = self->currentPlayingObject(); item && !item->mediaURL().isEmpty()) {
            if (self->m_dataTransmitter)
                self->m_dataTransmitter->stopPlayingMedia({});
            self->setupMediaStreaming();
        }
        const KwMediaPlayerPlaylistObjectPtr chosen =
            KwMediaPlayerPlaylistObjectOSX::create(QUrl::fromLocalFile(file), QUrl(), QString());
        // The playlist has to take the item first: setPlaylistCurrentIndex looks the index up in
        // it, and the playlist is what keeps the item alive after this handler returns.
        self->setPlaylist(Playlist{chosen});
        self->setPlaylistCurrentIndex(0);
        self->setCurrentPlayingObject(chosen);
        // Shown at once. The reset queued by setCurrentPlayingObject comes to the same text later,
        // because the item has no title and falls back to its file name.
        self->setDisplayString(QFileInfo(file).fileName());
        self->mediaStreamingPlay(self);
    });
    // Not modal, so this returns at once; the choice arrives later through fileSelected, and
    // closing the panel without one changes nothing.
    panel->show();
}

// ---- play ----

void KwTavloMediaStreamingViewController::mediaStreamingPlay(QObject *)
{
    // A known address is played directly, a local player without one asks for a file, and a web
    // item has its page looked up first. The same method is called again once a lookup has
    // expanded into a playlist.
    const KwMediaPlayerPlaylistObjectPtr item = currentPlayingObject();
    if (item && !item->mediaURL().isEmpty()) {
        playOnDevice();
        return;
    }
    if (m_isLocalMedia) {
        QPointer<KwTavloMediaStreamingViewController> self(this);
        core::MainQueue::async([self] {
            if (self)
                self->mediaStreamingOpenFile(self);
        });
        return;
    }
    if (!item || item->webPageURL().isEmpty()) {
        qCDebug(lcMediaStreaming) << "no web page to look up";
        return;
    }
    showIndicator(tr("Loading"));
    // Weak, so that a pending lookup does not keep an item alive after the playlist has dropped
    // it; handleLookupReply then gets null from the lock.
    const std::weak_ptr<KwMediaPlayerPlaylistObject> requested = item;
    QPointer<KwTavloMediaStreamingViewController> self(this);
    srcExtractor()->getSrcForVideoURL(item->webPageURL().toString(), VideoQuality::normal, true,
                                      [self, requested](const QVariantMap &reply) {
                                          auto handle = [self, requested, reply] {
                                              if (self)
                                                  self->handleLookupReply(requested, reply);
                                          };
                                          // A reply that arrives on the main queue is handled at
                                          // once, even inside the lookup call itself; from
                                          // elsewhere it is posted, because handling it touches
                                          // widgets. The reply is captured by value, so it is
                                          // still there when the posted call runs.
                                          if (core::MainQueue::isCurrent())
                                              handle();
                                          else
                                              core::MainQueue::async(handle);
                                      });
}

void KwTavloMediaStreamingViewController::handleLookupReply(const std::weak_ptr<KwMediaPlayerPlaylistObject> &requested,
                                                            const QVariantMap &reply)
{
    // A reply for an item that a newer playlist replaced concerns nobody any more.
    const KwMediaPlayerPlaylistObjectPtr item = requested.lock();
    // An item destroyed since the request is null here and gives kNoItem too. The place is kept
    // because it is where an expansion goes in.
    const std::size_t place = indexOfItem(item);
    if (place == kNoItem) {
        qCDebug(lcMediaStreaming) << "media lookup reply for an item no longer listed: dropped";
        return;
    }
    const QuenrelDictionary dictionary(reply);
    if (dictionary.proxyError()) {
        showIndicator(tr("Cannot get media source"));
        return;
    }
    // A direct source wins over a playlist in the same reply.
    if (const auto src = dictionary.firstObjectSrc()) {
        // Once the address is stored, playing this item again goes straight to the receiver
        // without another lookup.
        item->setMediaURL(QUrl(*src));
        // The user may have moved on meanwhile; the item keeps its source for later.
        if (currentPlayingObject() == item)
            playOnDevice();
        return;
    }
    const auto entries = dictionary.playlist();
    if (entries && entries->size() > 1) {
        // A page may answer a playlist whose first entry needs a lookup again, and so on: the
        // expansion stops a few levels down, as a lookup that found nothing.
        const int depth = m_expansionDepth.value(item.get(), 0) + 1;
        // An item that did not come from an expansion counts as 0, so its entries get 1 and theirs
        // get 2. Entries at the limit itself are still listed; expanding one of them is refused.
        if (depth > kMaxPlaylistExpansionDepth) {
            qCWarning(lcMediaStreaming) << "media lookup: playlists nested deeper than" << kMaxPlaylistExpansionDepth;
            showIndicator(tr("Cannot get media source"));
            return;
        }
        Playlist replacement;
        for (const QVariant &entry : *entries) {
            const QuenrelDictionary video(entry);
            // An entry without a media address gets an empty one and is looked up in its turn when
            // it is played. The whole entry is kept as the item's user info.
            replacement << KwMediaPlayerPlaylistObjectOSX::create(urlFromText(video.videoSrcString()),
                                                                  urlFromText(video.videoPageString()),
                                                                  video.videoTitle().value_or(QString()),
                                                                  entry.toMap());
        }
        // The expanded item is about to leave the playlist, so its raw pointer has to leave the
        // map as well; the entries that replace it carry the new depth.
        m_expansionDepth.remove(item.get());
        for (const KwMediaPlayerPlaylistObjectPtr &expanded : std::as_const(replacement))
            m_expansionDepth.insert(expanded.get(), depth);
        // Puts the entries where the item was. With [A, B, C], B at place 1 and a reply of X and
        // Y, B is removed and X and Y go in at 1 and 2, giving [A, X, Y, C].
        Playlist list = m_playlist;
        list.removeAt(qsizetype(place));
        for (qsizetype i = 0; i < replacement.size(); ++i)
            list.insert(qsizetype(place) + i, replacement.at(i));
        // Assigned directly, since the depths were already brought up to date above; only the
        // buttons still need to follow the new size.
        m_playlist = list;
        updatePlaylistButtons();
        // The place now holds the first of the new entries. Playing it may start another lookup,
        // which is why the depth is counted.
        setPlaylistCurrentIndex(place);
        mediaStreamingPlay(this);
    }
}

void KwTavloMediaStreamingViewController::playOnDevice()
{
    const KwMediaPlayerPlaylistObjectPtr item = currentPlayingObject();
    if (!item || item->mediaURL().isEmpty())
        return;
    // A web item's address comes from a page. The kit serves a local file to the receiver, so
    // a page naming one would send any file of the user's out to the network: only the open
    // panel of a local player picks local files.
    if (!m_isLocalMedia && item->mediaURL().isLocalFile()) {
        qCWarning(lcMediaStreaming) << "a web item naming a local file is not played";
        showIndicator(tr("Cannot get media source"));
        return;
    }
    // Set before connecting and cleared in mediaDidEnd, so a disconnection reported after the
    // media has ended shows no alert.
    m_disconnectAction = [](KwDevicePtr) { KwAppWindows::showWifiDisplayDisconnectModalAlert(); };
    const KwDataTransmitterPtr transmitter = KwDeviceController::sharedDeviceController().transmitter();
    // With no transmitter the failure carries no error, and playOnDeviceDidFail supplies the
    // general "Connection fail".
    if (!transmitter) {
        playOnDeviceDidFail(std::nullopt);
        return;
    }
    QPointer<KwTavloMediaStreamingViewController> self(this);
    const std::weak_ptr<KwDataTransmitter> weakTransmitter = transmitter;
    // The three handlers are for connected, failed and disconnected, in that order. Each moves to
    // the main queue before it touches the view.
    transmitter->startWifiWithPasscode(
        [self, weakTransmitter] {
            core::MainQueue::async([self, weakTransmitter] {
                const KwDataTransmitterPtr t = weakTransmitter.lock();
                if (!self || !t)
                    return;
                // Registered before the play call, so that the start and time reports of this item
                // find their handlers.
                self->registerMediaCallbacks(t);
                // Read again because connecting takes time and the user may have picked another
                // item meanwhile. If the current one has no address by now, nothing is sent.
                const KwMediaPlayerPlaylistObjectPtr current = self->currentPlayingObject();
                const QUrl media = current ? current->mediaURL() : QUrl();
                if (media.isEmpty())
                    return;
                // Only video is sent with a subtitle file; that address is empty when none lies
                // beside the media.
                if (self->m_isVideoStreaming)
                    t->playVideoMedia(media, findSubtitleFileForMedia(media));
                else
                    t->playAudioMeida(media);
            });
        },
        [self](const core::OptionalError &error) {
            core::MainQueue::async([self, error] {
                if (self)
                    self->playOnDeviceDidFail(error);
            });
        },
        [self](KwDevicePtr device) {
            core::MainQueue::async([self, device] {
                // Tested when the call runs, not when it is queued: mediaDidEnd may have cleared
                // the action in between.
                if (self && self->m_disconnectAction)
                    self->m_disconnectAction(device);
            });
        },
        std::make_shared<PasscodeAlertController>());
}

void KwTavloMediaStreamingViewController::registerMediaCallbacks(const KwDataTransmitterPtr &transmitter)
{
    QPointer<KwTavloMediaStreamingViewController> self(this);
    // The transmitter holds the end handler, so a strong pointer inside it would make the
    // transmitter keep itself alive. mediaDidEnd gets null if it is gone by the time the queued
    // call runs.
    const std::weak_ptr<KwDataTransmitter> weakTransmitter = transmitter;
    transmitter->setMediaSteamingStart([self](const QUrl &url) {
        core::MainQueue::async([self, url] {
            if (self)
                self->mediaDidStart(url);
        });
    });
    transmitter->setMediaSteamingEnd([self, weakTransmitter](const QUrl &url, const core::OptionalError &error) {
        core::MainQueue::async([self, weakTransmitter, url, error] {
            if (self)
                self->mediaDidEnd(weakTransmitter.lock(), url, error);
        });
    });
    transmitter->setMediaSteamingTotalTime([self](qint64 seconds) {
        core::MainQueue::async([self, seconds] {
            if (self)
                self->mediaTotalTime(seconds);
        });
    });
    transmitter->setMediaSteamingElapseTime([self](qint64 seconds) {
        core::MainQueue::async([self, seconds] {
            if (self)
                self->mediaElapsedTime(seconds);
        });
    });
}

// ---- receiver callbacks ----

void KwTavloMediaStreamingViewController::mediaDidStart(const QUrl &)
{
    // Mirroring gives way to the media; restoreMirrorOrSendADImage posts the matching resume under
    // the same flag.
    if (!m_isMirrorPaused)
        core::NotificationCenter::defaultCenter().post(kPauseDisplayNotification, this);
    // A new start plays: a pause asked for an earlier item is over.
    {
        // Blocked so that unchecking does not call refreshView through toggled with the old flags;
        // setPlayingFlags redraws once when all three values are in place.
        const QSignalBlocker block(m_togglePlayPause);
        m_togglePlayPause->setChecked(false);
    }
    setPlayingFlags(1, 0);
}

// There are three endings. A cancel by the user stops the receiver and stays on this item, any
// other error is shown and playback moves on, and a normal end clears the display and moves on.
void KwTavloMediaStreamingViewController::mediaDidEnd(const KwDataTransmitterPtr &transmitter, const QUrl &,
                                                      const core::OptionalError &error)
{
    m_disconnectAction = nullptr;
    if (error) {
        // This alone makes refreshView offer play again, because the pause symbol needs
        // m_isPlaying set and m_isPaused clear.
        m_isPaused = 1;
        refreshView();
        if (isUserCancelled(*error)) {
            if (!transmitter)
                return;
            QPointer<KwTavloMediaStreamingViewController> self(this);
            transmitter->stopPlayingMedia([self](const QUrl &, const core::OptionalError &) {
                core::MainQueue::async([self] {
                    if (!self)
                        return;
                    // Cleared only once the receiver has answered the stop. playNextIfNeeded is
                    // not called on this path, so a cancel does not start the next item.
                    self->m_isPlaying = 0;
                    self->setupMediaStreaming();
                });
            });
            return;
        }
        showIndicator(error->description);
        playNextIfNeeded();
        return;
    }
    m_isPlaying = 0;
    m_isPaused = 1;
    setupMediaStreaming();
    playNextIfNeeded();
}

void KwTavloMediaStreamingViewController::mediaTotalTime(qint64 seconds)
{
    m_videoTotalTime = seconds;
    refreshView();
}

void KwTavloMediaStreamingViewController::mediaElapsedTime(qint64 seconds)
{
    // A report of zero or less is ignored and the last time stays on display.
    if (seconds <= 0)
        return;
    m_videoPlayTime = seconds;
    refreshView();
    // Needs an exact match: with a total of 125, a report of 125 queues the reset and 124 does
    // not. The delay leaves the full time visible for kResetAfterFullTimeMs before the display
    // goes back to zero.
    if (m_videoPlayTime == m_videoTotalTime) {
        QPointer<KwTavloMediaStreamingViewController> self(this);
        core::MainQueue::after(std::chrono::milliseconds(kResetAfterFullTimeMs), [self] {
            if (self)
                self->setupMediaStreaming();
        });
    }
}

void KwTavloMediaStreamingViewController::playOnDeviceDidFail(const core::OptionalError &error)
{
    // A failure without an error gets a general one with code -1, so that the checks below work on
    // a real error in both cases.
    const core::Error e = error ? *error
                                : core::Error(kKwMediaStreamingStandardErrorDomain, -1, tr("Connection fail"));
    if (!isUserCancelled(e))
        showIndicator(e.description);
    // Only this code from the transmitter's own domain sends the user back to the portal grid;
    // after other failures the view stays open.
    if (e.domain == kKwGenericDeviceDataTransmitterErrorDomain && e.code == kKwErrorDeviceNotConnected) {
        if (auto *d = delegate())
            d->showViewController(kWindowedSubViewPortalGrid, this);
    }
}

// ---- controls ----

void KwTavloMediaStreamingViewController::togglePlayPause(QAbstractButton *button)
{
    // The click has already flipped the checkable button, so its state is only logged. The
    // transmitter's own state decides what happens, and the button is then set to match: checked
    // after a pause, unchecked after a resume or a new start.
    const int state = button && button->isChecked() ? 1 : 0;
    core::consoleLine(QStringLiteral("[button.value boolValue]:%1").arg(state));
    const KwDataTransmitterPtr t = m_dataTransmitter;
    if (t && t->isMediaStreamingPlaying()) {
        t->pausePlayingMedia();
        if (button)
            button->setChecked(true);
    } else if (t && t->isMediaStreamingPause()) {
        t->resumePlayingMedia();
        if (button)
            button->setChecked(false);
    } else {
        // Neither playing nor paused, or no transmitter yet, so the item starts afresh, with a
        // lookup if it needs one.
        mediaStreamingPlay(button);
        if (button)
            button->setChecked(false);
    }
}

// Unlike togglePlayPause, this and mediaStreamingResume leave the toggle's checked state alone, so
// the symbol does not follow them.
void KwTavloMediaStreamingViewController::mediaStreamingPause(QObject *)
{
    if (m_dataTransmitter)
        m_dataTransmitter->pausePlayingMedia();
}

void KwTavloMediaStreamingViewController::mediaStreamingResume(QObject *)
{
    if (m_dataTransmitter)
        m_dataTransmitter->resumePlayingMedia();
}

void KwTavloMediaStreamingViewController::mediaStreamingVolumeUp(QObject *)
{
    if (m_dataTransmitter)
        m_dataTransmitter->volumeUp();
}

void KwTavloMediaStreamingViewController::mediaStreamingVolumeDown(QObject *)
{
    if (m_dataTransmitter)
        m_dataTransmitter->volumeDown();
}

void KwTavloMediaStreamingViewController::sliderClicked(QAbstractSlider *slider)
{
    // refreshView sets the slider's range in seconds, so the value needs no conversion.
    if (slider && m_dataTransmitter)
        m_dataTransmitter->seekToTime(qint64(slider->value()));
}

void KwTavloMediaStreamingViewController::mediaStreamingStop(QObject *)
{
    if (!m_dataTransmitter)
        return;
    QPointer<KwTavloMediaStreamingViewController> self(this);
    // The flag and the display change only after the receiver has answered. Unlike the stop after
    // a cancel in mediaDidEnd, this one also brings back the mirror or the start image.
    m_dataTransmitter->stopPlayingMedia([self](const QUrl &, const core::OptionalError &) {
        core::MainQueue::async([self] {
            if (!self)
                return;
            self->m_isPlaying = 0;
            self->setupMediaStreaming();
            self->restoreMirrorOrSendADImage();
        });
    });
}

void KwTavloMediaStreamingViewController::backButtonClicked(QObject *)
{
    // The index has to be reset while the playlist still has items; on an empty one the call would
    // be ignored and the old index would remain. Emptying the playlist also makes the reply to a
    // lookup still under way go unused.
    setPlaylistCurrentIndex(0);
    setPlaylist({});
    auto *d = delegate();
    // Leaving the view stops the playback only when the delegate says it is the main window.
    if (d && d->isMainWindow())
        mediaStreamingStop(this);
    if (d)
        d->showViewController(kWindowedSubViewPortalGrid, this);
}

void KwTavloMediaStreamingViewController::playStep(std::size_t index)
{
    // An index past the end leaves the current item in place, and that item is then played again.
    setPlaylistCurrentIndex(index);
    const KwDataTransmitterPtr t = KwDeviceController::sharedDeviceController().transmitter();
    if (t && t->isMediaStreaming()) {
        QPointer<KwTavloMediaStreamingViewController> self(this);
        // While media is streaming, the new item starts only in the answer to the stop, so the two
        // do not overlap on the receiver.
        t->stopPlayingMedia([self](const QUrl &, const core::OptionalError &) {
            core::MainQueue::async([self] {
                if (self)
                    self->mediaStreamingPlay(self);
            });
        });
    } else {
        mediaStreamingPlay(this);
    }
}

void KwTavloMediaStreamingViewController::playPrevious(QObject *)
{
    const std::size_t count = std::size_t(m_playlist.size());
    std::size_t index;
    // Wraps around: of three items, 0 goes to 2 and 2 goes to 1. An empty playlist gives kNoItem,
    // which setPlaylistCurrentIndex ignores.
    if (m_playlistCurrentIndex == 0)
        index = count == 0 ? kNoItem : count - 1;
    else
        index = m_playlistCurrentIndex - 1; // from "no item" this stays past the end
    playStep(index);
}

void KwTavloMediaStreamingViewController::playNext(QObject *)
{
    const std::size_t count = std::size_t(m_playlist.size());
    // Of three items, 0 goes to 1 and 2 wraps to 0; "no item" starts at 0 as well. kNoItem is
    // tested first, so that one is not added to the marker.
    std::size_t index = 0;
    if (m_playlistCurrentIndex != kNoItem && m_playlistCurrentIndex + 1 < count)
        index = m_playlistCurrentIndex + 1;
    playStep(index);
}

void KwTavloMediaStreamingViewController::playNextIfNeeded()
{
    const std::size_t count = std::size_t(m_playlist.size());
    // Of three items index 2 is the last, and with an empty playlist any index counts as last.
    // playNext would wrap around to the first item, so without m_isRepeat the end of the list has
    // to be caught here and turned into a stop.
    const bool isLast = m_playlistCurrentIndex == kNoItem || m_playlistCurrentIndex + 1 >= count;
    if (!isLast || m_isRepeat != 0)
        playNext(this);
    else
        mediaStreamingStop(this);
}

// ---- subtitle and after playback ----

QUrl KwTavloMediaStreamingViewController::findSubtitleFileForMedia(const QUrl &media)
{
    // The search looks for files beside the media on disk, so a stream's address gives an empty
    // result.
    if (!media.isLocalFile())
        return {};
    const QString path = media.toLocalFile();
    const QFileInfo info(path);
    // The path without its extension ("a.b.mp4" -> "a.b"; "movie" stays "movie").
    QString base = path;
    // Takes off the suffix and its dot. A name such as ".mp4" is nothing but a suffix and is kept
    // whole, or only the folder would remain.
    if (!info.suffix().isEmpty() && info.fileName() != QLatin1Char('.') + info.suffix())
        base.chop(info.suffix().size() + 1);
    // The first hit in this order wins: with both "movie.srt" and "movie.ssa" present, "movie.srt"
    // is returned. A folder with such a name is passed over.
    for (const char *ext : {"srt", "smi", "ssa", "cdg"}) {
        const QString candidate = base + QLatin1Char('.') + QLatin1String(ext);
        const QFileInfo c(candidate);
        if (c.exists() && !c.isDir())
            return QUrl::fromLocalFile(candidate);
    }
    return {};
}

void KwTavloMediaStreamingViewController::restoreMirrorOrSendADImage()
{
    // A running mirror that was not already paused when the view appeared is resumed. Otherwise
    // the receiver gets the start image, so that a pause from before this view stays in force.
    if (KwAVSessionUtility::sharedInstance().isRunning() && !m_isMirrorPaused) {
        core::NotificationCenter::defaultCenter().post(kResumeDisplayNotification, this);
        return;
    }
    // With no start image, or one that cannot be encoded, the data is empty and nothing is sent.
    const QByteArray jpeg = tavloimage::jpegData(StartImageDataCoordinator::sharedInstance().current());
    if (jpeg.isEmpty())
        return;
    if (const KwDataTransmitterPtr t = KwDeviceController::sharedDeviceController().transmitter())
        t->sendImageWithData(jpeg);
}
