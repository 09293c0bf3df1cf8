/*
 * Runs the note: a canvas that shows either pictures arriving over time or one stored slide, a
 * list of slides with sticker texts, and the note's export. With no slide selected a timer keeps
 * asking for pictures, which come in through setCanvasImage; selecting a slide stops it and puts
 * that slide on the canvas. A row number addresses the same slide in the list and in the ZyNote
 * store, so both must change together. Delete mode, the new-note form and shouldEnableSnap decide
 * which buttons are on. An upload without a token waits for the sign-in.
 */
#include "ZyNote/ZyNoteViewController.h"
#include "Palettor/Classes/Palettor.h"
#include "Shell/PortalLook.h"
#include <QCloseEvent>
#include "KwColor/KwColor.h"
#include "ZyNote/Classes/ZyNoteFileManager.h"
#include "ZyNote/Classes/ZyZipArchiver.h"
#include "ZyNote/NoteTableView.h"
#include "core/Guarded.h"
#include "core/Log.h"
#include "ui/Alert.h"
#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMutex>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QShowEvent>
#include <QStringDecoder>
#include <QVBoxLayout>
#include <utility>

namespace {
// Shared by every controller in the process. While it is empty, exportToLocal opens a QFileDialog.
core::Guarded<ZyNoteViewController::SavePanel> g_savePanel;

void setBackgroundColor(QWidget *view, const QColor &color)
{
    // A child widget paints no background of its own unless auto-fill is on. Window and Base are
    // both set because labels and plain widgets fill with the one, fields and lists with the
    // other.
    view->setAutoFillBackground(true);
    QPalette pal = view->palette();
    pal.setColor(QPalette::Window, color);
    pal.setColor(QPalette::Base, color);
    view->setPalette(pal);
}

QPushButton *button(const QString &name, const QString &title, QWidget *parent)
{
    auto *b = new QPushButton(title, parent);
    b->setObjectName(name);
    return b;
}

QLabel *label(const QString &name, QWidget *parent)
{
    auto *l = new QLabel(parent);
    l->setObjectName(name);
    // Titles and locations are typed by the user: as plain text, angle brackets in them show as
    // typed instead of being taken for markup.
    l->setTextFormat(Qt::PlainText);
    return l;
}

// The exportDoneHandler in force until an owner sets another. It only logs; whether an upload
// counts as done is for uploadSucceeded to say.
void printExportDone(const std::optional<QByteArray> &data, const std::optional<core::HttpResponse> &response,
                     const core::OptionalError &error)
{
    core::consoleLine(QStringLiteral("Export-done"));
    if (data && !error) {
        // A reply without a status (no HTTP exchange) has no status line to judge.
        if (response && response->status != 0 && response->status != 200) {
            core::consoleLine(QStringLiteral("statusCode should be 200, but is %1").arg(response->status));
            core::consoleLine(QStringLiteral("response = { URL: %1 } { Status Code: %2 }")
                                  .arg(response->finalUrl.toString())
                                  .arg(response->status));
        }
        // A reply is printed only when it is valid UTF-8. Stateless makes a sequence cut off at
        // the end count as an error instead of being kept for a next call.
        QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
        const QString text = utf8(*data);
        if (!utf8.hasError())
            core::consoleLine(QStringLiteral("responseString = ") + text);
    } else {
        core::consoleLine(QStringLiteral("error=") + (error ? error->toString() : QString()));
    }
}
} // namespace

// The owner's values are not there yet, so defaults come first, then widgets and connections, and
// viewDidLoad last, since it styles the widgets and fills the list.
ZyNoteViewController::ZyNoteViewController(QWidget *parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("ZyNoteViewController"));
    exportBeginningHandler = [](const core::HttpRequest &) { core::consoleLine(QStringLiteral("Export-begin")); };
    exportDoneHandler = printExportDone;
    zymeetingHost = QStringLiteral("https://meeting.korvane.com/api/upload/package");

    // Toolbar.
    m_toolbar = new QWidget(this);
    m_toolbar->setObjectName(QStringLiteral("toolbar"));
    m_backButton = button(QStringLiteral("backButton"), tr("Back"), m_toolbar);
    m_snapButton = button(QStringLiteral("snapButton"), tr("Snap"), m_toolbar);
    m_editButton = button(QStringLiteral("editButton"), tr("Note"), m_toolbar);
    m_backToViewerButton = button(QStringLiteral("backToViewerButton"), tr("Live"), m_toolbar);
    m_newNoteButton = button(QStringLiteral("newNoteButton"), tr("New Note"), m_toolbar);
    m_exportButton = button(QStringLiteral("exportButton"), tr("Export"), m_toolbar);
    auto *tools = new QHBoxLayout(m_toolbar);
    tools->setContentsMargins(10, 6, 10, 6);
    tools->addWidget(m_backButton);
    tools->addStretch();
    for (QPushButton *b : {m_snapButton, m_editButton, m_backToViewerButton, m_newNoteButton, m_exportButton})
        tools->addWidget(b);

    // Meeting info.
    m_meetingInfo = new QWidget(this);
    m_meetingInfo->setObjectName(QStringLiteral("meetingInfo"));
    m_titleLabel = label(QStringLiteral("titleLabel"), m_meetingInfo);
    m_locationLabel = label(QStringLiteral("locationLabel"), m_meetingInfo);
    m_timeLabel = label(QStringLiteral("timeLabel"), m_meetingInfo);
    m_dateLabel = label(QStringLiteral("dateLabel"), m_meetingInfo);
    auto *info = new QHBoxLayout(m_meetingInfo);
    info->setContentsMargins(12, 6, 12, 6);
    for (QLabel *l : {m_titleLabel, m_locationLabel, m_dateLabel, m_timeLabel})
        info->addWidget(l, 1);

    // Canvas with the sticker editor over its foot.
    auto *canvasArea = new QWidget(this);
    m_canvasImageView = label(QStringLiteral("canvasImageView"), canvasArea);
    m_canvasImageView->setAlignment(Qt::AlignCenter);
    m_canvasImageView->setMinimumSize(480, 270);
    // The label's size must not follow its picture. showCanvasImage scales to the label, so a size
    // hint taken from the pixmap would feed back into the layout; the minimum above is what holds
    // the space open.
    m_canvasImageView->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Ignored);
    // The label can change size without this widget doing so, for example when the sticker row
    // below it opens, hence a filter on the label and not a resizeEvent here.
    m_canvasImageView->installEventFilter(this);
    m_noteView = new QWidget(canvasArea);
    m_noteView->setObjectName(QStringLiteral("noteView"));
    m_noteTextField = new QLineEdit(m_noteView);
    m_noteTextField->setObjectName(QStringLiteral("noteTextField"));
    m_noteTextField->setPlaceholderText(tr("Write a note for this slide"));
    m_noteOKButton = button(QStringLiteral("noteOKButton"), tr("OK"), m_noteView);
    m_noteCancelButton = button(QStringLiteral("noteCancelButton"), tr("Cancel"), m_noteView);
    auto *noteRow = new QHBoxLayout(m_noteView);
    noteRow->addWidget(m_noteTextField, 1);
    noteRow->addWidget(m_noteCancelButton);
    noteRow->addWidget(m_noteOKButton);
    auto *canvasLayout = new QVBoxLayout(canvasArea);
    canvasLayout->setContentsMargins(0, 0, 0, 0);
    canvasLayout->addWidget(m_canvasImageView, 1);
    canvasLayout->addWidget(m_noteView);

    // New-note form, over the canvas area when open.
    m_newNoteView = new QWidget(this);
    m_newNoteView->setObjectName(QStringLiteral("newNoteView"));
    m_newNoteNameTextField = new QLineEdit(m_newNoteView);
    m_newNoteNameTextField->setObjectName(QStringLiteral("newNoteNameTextField"));
    m_newNoteNameTextField->setPlaceholderText(tr("Title"));
    m_newNoteLocationTextField = new QLineEdit(m_newNoteView);
    m_newNoteLocationTextField->setObjectName(QStringLiteral("newNoteLocationTextField"));
    m_newNoteLocationTextField->setPlaceholderText(tr("Location"));
    m_newNoteDateLabel = label(QStringLiteral("newNoteDateLabel"), m_newNoteView);
    m_newNoteTimeLabel = label(QStringLiteral("newNoteTimeLabel"), m_newNoteView);
    m_newNoteOK = button(QStringLiteral("newNoteOK"), tr("OK"), m_newNoteView);
    m_newNoteCancel = button(QStringLiteral("newNoteCancel"), tr("Cancel"), m_newNoteView);
    auto *form = new QVBoxLayout(m_newNoteView);
    form->setContentsMargins(24, 18, 24, 18);
    form->addWidget(new QLabel(tr("New note"), m_newNoteView));
    form->addWidget(m_newNoteNameTextField);
    form->addWidget(m_newNoteLocationTextField);
    auto *when = new QHBoxLayout;
    when->addWidget(m_newNoteDateLabel);
    when->addWidget(m_newNoteTimeLabel);
    when->addStretch();
    form->addLayout(when);
    auto *formButtons = new QHBoxLayout;
    formButtons->addStretch();
    formButtons->addWidget(m_newNoteCancel);
    formButtons->addWidget(m_newNoteOK);
    form->addLayout(formButtons);

    // Slides.
    m_snapItemsView = new QWidget(this);
    m_snapItemsView->setObjectName(QStringLiteral("snapItemsView"));
    // 220 less the 8 pixel margins leaves the list 204, and less the cell's 6 pixel margins 192:
    // room for the 190 pixel pictures of viewForRow while no scroll bar shows.
    m_snapItemsView->setFixedWidth(220);
    m_snapDeleteButton = button(QStringLiteral("snapDeleteButton"), tr("Delete"), m_snapItemsView);
    // The checked state is what the code reads as delete mode. setChecked does not emit clicked,
    // so code that changes the state must call snapDeleteClicked as well.
    m_snapDeleteButton->setCheckable(true);
    m_snapItemsList = new NoteTableView(m_snapItemsView);
    m_snapItemsList->setObjectName(QStringLiteral("snapItemsList"));
    auto *slides = new QVBoxLayout(m_snapItemsView);
    slides->setContentsMargins(8, 8, 8, 8);
    slides->addWidget(m_snapDeleteButton, 0, Qt::AlignRight);
    slides->addWidget(m_snapItemsList, 1);

    auto *centre = new QVBoxLayout;
    centre->setSpacing(0);
    centre->addWidget(canvasArea, 1);
    centre->addWidget(m_newNoteView);
    auto *body = new QHBoxLayout;
    body->setSpacing(0);
    body->addLayout(centre, 1);
    body->addWidget(m_snapItemsView);
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(m_toolbar);
    layout->addWidget(m_meetingInfo);
    layout->addLayout(body, 1);

    connect(m_snapButton, &QPushButton::clicked, this, &ZyNoteViewController::snapClicked);
    connect(m_backToViewerButton, &QPushButton::clicked, this, &ZyNoteViewController::backToViewerClicked);
    connect(m_snapDeleteButton, &QPushButton::clicked, this, &ZyNoteViewController::snapDeleteClicked);
    connect(m_backButton, &QPushButton::clicked, this, &ZyNoteViewController::backClicked);
    connect(m_editButton, &QPushButton::clicked, this, &ZyNoteViewController::editClicked);
    connect(m_noteOKButton, &QPushButton::clicked, this, &ZyNoteViewController::noteOKClicked);
    connect(m_noteCancelButton, &QPushButton::clicked, this, &ZyNoteViewController::noteCancelClicked);
    connect(m_newNoteButton, &QPushButton::clicked, this, &ZyNoteViewController::newNoteClicked);
    connect(m_newNoteOK, &QPushButton::clicked, this, &ZyNoteViewController::newNoteOKClicked);
    connect(m_newNoteCancel, &QPushButton::clicked, this, &ZyNoteViewController::newNoteCancelClicked);
    connect(m_exportButton, &QPushButton::clicked, this, &ZyNoteViewController::exportClicked);
    // This one signal switches the canvas between the pictures fed in and a slide. Code that
    // rearranges the list blocks it, or the canvas could flip in passing.
    connect(m_snapItemsList, &QTableWidget::itemSelectionChanged, this, &ZyNoteViewController::tableViewSelectionDidChange);

    viewDidLoad();
}

ZyNoteViewController::~ZyNoteViewController()
{
    stopImageTimer();
}

// Runs once, from the constructor. The form's colour is set after initBGColor because the style
// sheet installed there gives the widgets their palette anew.
void ZyNoteViewController::viewDidLoad()
{
    initBGColor();
    initInfoLabels();
    m_noteView->hide();
    m_newNoteView->hide();
    QColor form = portallook::surfaceColor().lighter(135);
    form.setAlphaF(0.95);
    setBackgroundColor(m_newNoteView, form);
    // The folder the notes are really kept in.
    core::consoleLine(ZyNote::noteDirPath());
    reloadData();
}

void ZyNoteViewController::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    // Spontaneous events come from the window system, such as minimising and restoring. Those
    // leave the timer, the selection and delete mode as they are.
    if (!event->spontaneous())
        viewWillAppear();
}

void ZyNoteViewController::hideEvent(QHideEvent *event)
{
    QWidget::hideEvent(event);
    if (!event->spontaneous())
        viewWillDisappear();
}

void ZyNoteViewController::viewWillAppear()
{
    // The sign-in page takes this window's place and gives it back when it closes.
    signInPageClosed();
    m_snapButton->setEnabled(shouldEnableSnap);
    m_editButton->setEnabled(shouldEnableSnap);
    backToViewerClicked();
    // Clearing a selection has started the timer through the selection signal; with nothing
    // selected no signal came, so it is started here too. If it already runs, this call returns at
    // once.
    startImageTimer();
}

void ZyNoteViewController::viewWillDisappear()
{
    // Leaving delete mode starts the timer, so stopImageTimer has to come after it, or a hidden
    // note would go on asking for pictures.
    if (m_snapDeleteButton->isChecked()) {
        m_snapDeleteButton->setChecked(false);
        snapDeleteClicked();
    }
    stopImageTimer();
}

void ZyNoteViewController::injectedValuesDidChange()
{
    if (!isVisible())
        return; // viewWillAppear applies them
    // Delete mode and the new-note form hold both buttons; they restore them when they end.
    const bool held = m_snapDeleteButton->isChecked() || !m_newNoteView->isHidden();
    m_snapButton->setEnabled(!held && shouldEnableSnap);
    // A slide that exists may be edited even where snapping is off: with shouldEnableSnap false
    // and row 2 selected, Snap stays off and Note is on.
    m_editButton->setEnabled(!held && (shouldEnableSnap || selectedRow() >= 0));
    // The handler may have been set only now, so a running timer asks at once instead of at its
    // next tick. While the timer is stopped for a selected slide nothing is fetched.
    if (isImageTimerRunning())
        imageTimerTriggered();
}

void ZyNoteViewController::setCanvasImage(const QImage &image)
{
    // The unscaled picture is kept because snapClicked stores it and showCanvasImage scales from
    // it. A null image empties the canvas.
    m_canvasImage = image;
    showCanvasImage();
}

void ZyNoteViewController::showCanvasImage()
{
    if (m_canvasImage.isNull()) {
        m_canvasImageView->clear();
        return;
    }
    // The picture grows or shrinks to fit: 800 x 600 in a label of 480 x 270 becomes 360 x 270. A
    // label without a size yet shows it unscaled.
    const QSize area = m_canvasImageView->size().isEmpty() ? m_canvasImage.size() : m_canvasImageView->size();
    m_canvasImageView->setPixmap(
        QPixmap::fromImage(m_canvasImage).scaled(area, Qt::KeepAspectRatio, Qt::SmoothTransformation));
}

bool ZyNoteViewController::eventFilter(QObject *watched, QEvent *event)
{
    // The canvas fits its picture to whatever size it is given: a new size draws the picture
    // anew from the image itself, not from the copy scaled for the old size.
    if (watched == m_canvasImageView && event->type() == QEvent::Resize && !m_canvasImage.isNull())
        showCanvasImage();
    // The resize is only watched; the label still gets its event.
    return QWidget::eventFilter(watched, event);
}

// MARK: - Timer

void ZyNoteViewController::startImageTimer()
{
    // Calling this again while the timer runs changes nothing, which lets the selection, delete
    // mode and viewWillAppear each ask for it.
    if (m_timer && !m_timer->isCancelled())
        return;
    m_timer = core::DispatchTimer::create(core::DispatchQueue::main());
    QPointer<ZyNoteViewController> self(this);
    m_timer->setEventHandler([self] {
        if (self)
            self->imageTimerTriggered();
    });
    // getImageCycle counts in seconds, so 0.5 is 500 ms. It is read at the start, and a new value
    // takes effect at the next start after a stop.
    const auto interval = std::chrono::duration_cast<core::Duration>(std::chrono::duration<double>(getImageCycle));
    m_timer->schedule(interval, interval);
    m_timer->resume();
    // The first image is asked for at once.
    imageTimerTriggered();
}

// Only asks; the picture comes separately through setCanvasImage. Without a handler a tick does
// nothing.
void ZyNoteViewController::imageTimerTriggered()
{
    if (getImageHandler)
        getImageHandler();
}

void ZyNoteViewController::stopImageTimer()
{
    if (m_timer)
        m_timer->cancel();
    // Dropped after the cancel, so the next startImageTimer makes a new timer.
    m_timer.reset();
}

// MARK: - Slides

int ZyNoteViewController::numberOfRows() const
{
    // Counted in the store, not in the list: reloadData uses it to build the list from nothing.
    return int(ZyNote::snapFileList().size());
}

// Builds a fresh cell from what the store holds for the row, in the look of the current mode. The
// cell has no parent yet; the list takes it over in setCellWidget. A changed sticker gets a new
// cell instead of an updated one.
QWidget *ZyNoteViewController::viewForRow(int row)
{
    auto *cell = new QWidget;
    cell->setObjectName(QStringLiteral("snapCell"));
    auto *image = new NoteSlideImageView(cell);
    image->setObjectName(QStringLiteral("tag100"));
    image->setProperty("tag", 100);
    image->setAlignment(Qt::AlignCenter);
    // A click on the picture or the text has to reach the list, or the row could be selected only
    // in the gaps between them.
    image->setAttribute(Qt::WA_TransparentForMouseEvents);
    auto *text = new NoteSlideTextView(cell);
    text->setObjectName(QStringLiteral("tag101"));
    text->setTextFormat(Qt::PlainText);
    text->setProperty("tag", 101);
    text->setAttribute(Qt::WA_TransparentForMouseEvents);
    auto *remove = button(QStringLiteral("tag102"), tr("Delete"), cell);
    remove->setProperty("tag", 102);
    auto *layout = new QVBoxLayout(cell);
    layout->setContentsMargins(6, 4, 6, 4);
    layout->setSpacing(2);
    layout->addWidget(image, 1);
    auto *foot = new QHBoxLayout;
    foot->addWidget(text, 1);
    foot->addWidget(remove);
    layout->addLayout(foot);

    // A 1920 x 1080 slide becomes 152 x 86. Of the 118 pixel row, margins and spacing take 10,
    // which leaves 22 for the text and button below. A slide whose picture cannot be read still
    // gets its row, so row numbers keep matching the store.
    if (const std::optional<QImage> slide = ZyNote::imageForIndexPath(row))
        image->setPixmap(QPixmap::fromImage(slide->scaled(QSize(190, 86), Qt::KeepAspectRatio, Qt::SmoothTransformation)));
    const QString sticker = ZyNote::readJsonTextField(ZyNote::imagePathForIndexPath(row));
    text->setText(sticker);
    // The label lets the mouse through to the list: the cell carries the whole text.
    cell->setToolTip(sticker);
    // The button is passed, not the row: rows shift when slides are added or removed, so the
    // number is looked up at the click.
    connect(remove, &QPushButton::clicked, this, [this, remove] { snapItemDeleteClicked(remove); });
    if (m_snapDeleteButton->isChecked()) {
        remove->show();
        NoteTableView::addWiggleAnimationToCell(image);
    } else {
        remove->hide();
        NoteTableView::removeAllAnimations(image);
    }
    return cell;
}

void ZyNoteViewController::insertSlideRow(int row)
{
    // viewForRow reads the store by this number, so the slide must already stand there at that
    // index before its row is added.
    m_snapItemsList->insertRow(row);
    m_snapItemsList->setCellWidget(row, 0, viewForRow(row));
}

void ZyNoteViewController::reloadData()
{
    // Read before the rows go, since emptying the list loses the selection. The blocker keeps that
    // loss from reaching tableViewSelectionDidChange, which would start the timer although the
    // slide is selected again a moment later.
    const int selected = selectedRow();
    const QSignalBlocker block(m_snapItemsList);
    m_snapItemsList->setRowCount(0);
    // With row 2 selected before and 5 slides now, row 2 is selected again; with 0 slides the last
    // test below holds instead. With -1 before, neither applies.
    const int rows = numberOfRows();
    for (int r = 0; r < rows; ++r)
        insertSlideRow(r);
    // Through the selection model: in delete mode the list takes no selection from the user,
    // yet the slide selected before stays selected.
    if (selected >= 0 && selected < rows)
        m_snapItemsList->selectionModel()->select(m_snapItemsList->model()->index(selected, 0),
                                                  QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    // The selected slide is gone (a new note): the list is without a selection now, and the
    // canvas goes back to the live picture as after any deselection.
    if (selected >= rows)
        tableViewSelectionDidChange();
}

bool ZyNoteViewController::shouldSelectRow(int) const
{
    return !m_snapDeleteButton->isChecked();
}

int ZyNoteViewController::selectedRow() const
{
    // -1 stands for no selection. Single selection leaves at most one row, so the first is the
    // only one.
    const QModelIndexList rows = m_snapItemsList->selectionModel()->selectedRows();
    return rows.isEmpty() ? -1 : rows.first().row();
}

void ZyNoteViewController::tableViewSelectionDidChange()
{
    const int row = selectedRow();
    if (row < 0) {
        startImageTimer();
    } else {
        stopImageTimer();
        // An unreadable slide gives a null image, which empties the canvas instead of leaving the
        // previous picture there under the new selection.
        setCanvasImage(ZyNote::imageForIndexPath(row).value_or(QImage()));
        if (const std::optional<QString> path = ZyNote::imagePathForIndexPath(row))
            m_noteTextField->setText(ZyNote::readJsonTextField(path));
    }
    // With snapping off, Note can only edit a slide that exists, so the button follows the
    // selection. With it on, Note works without one, as editClicked snaps first.
    if (!shouldEnableSnap)
        m_editButton->setEnabled(row >= 0);
}

void ZyNoteViewController::snapClicked()
{
    // Takes what the canvas holds, which is a stored slide's picture while that slide is shown
    // there.
    if (m_canvasImage.isNull())
        return;
    const QImage image = m_canvasImage.convertToFormat(QImage::Format_ARGB32);
    if (image.isNull()) {
        core::consoleLine(QStringLiteral("snap-clicked-create-cgref-failure"));
        return;
    }
    QByteArray png;
    QBuffer buffer(&png);
    // Encoded in memory first, so a picture that cannot be encoded leaves nothing on disk.
    if (!buffer.open(QIODevice::WriteOnly) || !image.save(&buffer, "PNG") || png.isEmpty()) {
        core::consoleLine(QStringLiteral("snap-clicked-create-image-data-failure"));
        return;
    }
    const QString name = ZyNote::currentTime() + QStringLiteral(".png");
    const QString path = ZyNote::noteFilePath(name);
    core::consoleLine(QStringLiteral("snap-") + name);
    if (QFileInfo(path).isReadable())
        return; // a second snap within the same second
    // The image first, whole; only then the slide. A slide the note cannot hold (its image
    // could not be written, or there is no manifest to record it in) gets no row, and its
    // image does not stay behind.
    QString error;
    if (!zynote::createFile(path, png, true, &error)) {
        core::consoleLine(QStringLiteral("snap-clicked-write-image-failure ") + error);
        showFailure(tr("Snapshot not saved"), tr("The snapshot could not be written to the note.\n\n%1").arg(error));
        return;
    }
    if (!ZyNote::createSnapSlideJson(name)) {
        zynote::removeItem(path);
        showFailure(tr("Snapshot not saved"), tr("The note could not record the snapshot."));
        return;
    }
    const QSignalBlocker block(m_snapItemsList);
    // Adding a row above is no change of slide, and the blocker keeps it from reaching
    // tableViewSelectionDidChange. The number is read before the insertion: 2 here means row 3 is
    // selected afterwards.
    const int selected = selectedRow();
    insertSlideRow(0);
    // The selected slide moved down by one.
    if (selected >= 0)
        m_snapItemsList->selectRow(selected + 1);
}

void ZyNoteViewController::backToViewerClicked()
{
    // If a slide was selected, this brings back the timer by way of the selection signal. Text
    // typed in the sticker row is not saved.
    m_snapItemsList->clearSelection();
    m_noteView->hide();
}

void ZyNoteViewController::snapDeleteClicked()
{
    // The click has already switched the button, so this is the new state. viewWillDisappear keeps
    // to that order too: it unchecks first and then calls.
    const bool on = m_snapDeleteButton->isChecked();
    if (on) {
        for (QPushButton *b : {m_snapButton, m_backToViewerButton, m_exportButton, m_editButton, m_newNoteButton})
            b->setEnabled(false);
        m_noteView->hide();
        m_snapItemsList->setSelectionMode(QAbstractItemView::NoSelection);
    } else {
        m_snapButton->setEnabled(shouldEnableSnap);
        m_editButton->setEnabled(shouldEnableSnap);
        for (QPushButton *b : {m_backToViewerButton, m_exportButton, m_newNoteButton})
            b->setEnabled(true);
        m_snapItemsList->setSelectionMode(QAbstractItemView::SingleSelection);
        startImageTimer();
    }
    // Delete buttons and wiggle are decided when a cell is built, so a change of mode rebuilds the
    // cells.
    reloadData();
}

void ZyNoteViewController::snapItemDeleteClicked(QPushButton *sender)
{
    // Finds the row by asking which cell contains the button. If -1 is left, the button sits in no
    // cell of the list and nothing is deleted.
    int row = -1;
    for (int r = 0; r < m_snapItemsList->rowCount(); ++r)
        if (m_snapItemsList->cellWidget(r, 0) && m_snapItemsList->cellWidget(r, 0)->isAncestorOf(sender))
            row = r;
    if (row < 0)
        return;
    core::consoleLine(QStringLiteral("delete-clicked-index:%1").arg(row));
    // The store goes first, and the row follows only when the store reports the deletion.
    // Otherwise the list would be one short and later rows would address the wrong slides.
    if (ZyNote::deleteSnapCollectionItem(row))
        m_snapItemsList->removeRow(row);
}

void ZyNoteViewController::backClicked()
{
    // Order matters: the portal's closure puts off the window's deletion to the main queue, so
    // this object still exists for deallocHandler, which is called here and not from the
    // destructor.
    if (backButtonClosure)
        backButtonClosure();
    if (deallocHandler)
        deallocHandler(this);
}

// MARK: - Sticker editor

void ZyNoteViewController::editClicked()
{
    // Without a slide there is nothing to write on, so one is snapped and selected; the new slide
    // is row 0. A second snap within the same second adds no row, and row 0 is then the slide
    // already taken.
    if (selectedRow() < 0) {
        snapClicked();
        if (m_snapItemsList->rowCount() > 0)
            m_snapItemsList->selectRow(0);
    }
    // isHidden tells whether this widget itself was hidden, whatever its window does. A second
    // click on Note closes the row without saving.
    if (m_noteView->isHidden()) {
        m_noteView->show();
        // Emptied first so that the text of an earlier slide does not stay when no row is selected
        // or the slide has no path.
        m_noteTextField->clear();
        const int row = selectedRow();
        if (row < 0) {
            core::consoleLine(QStringLiteral("note-read-text-selected-row-incorrect"));
            return;
        }
        if (const std::optional<QString> path = ZyNote::imagePathForIndexPath(row))
            m_noteTextField->setText(ZyNote::readJsonTextField(path));
        m_noteTextField->setFocus();
    } else {
        m_noteView->hide();
    }
}

void ZyNoteViewController::noteOKClicked()
{
    const int row = selectedRow();
    if (row >= 0) {
        if (const std::optional<QString> path = ZyNote::imagePathForIndexPath(row)) {
            // The store first, then a new cell, because viewForRow reads the text back from it.
            // Without a selected row the text goes nowhere and the editor just closes.
            ZyNote::writeJsonNote(m_noteTextField->text(), path);
            const QSignalBlocker block(m_snapItemsList);
            m_snapItemsList->setCellWidget(row, 0, viewForRow(row));
        }
    }
    m_noteView->hide();
}

void ZyNoteViewController::noteCancelClicked()
{
    m_noteView->hide();
}

// MARK: - New note

void ZyNoteViewController::newNoteClicked()
{
    ui::Alert alert;
    alert.messageText = tr("Discard previous note?");
    alert.informativeText = tr("After creating new note, your previous note will be cleared.");
    alert.buttons = {tr("OK"), tr("Cancel")};
    alert.style = ui::AlertStyle::Informational;
    QWidget *w = window();
    // window() returns this very widget when it sits in no other window, and then there is nothing
    // to attach the sheet to.
    if (!w || w == this) {
        core::consoleLine(QStringLiteral("new-note-alert-displayer-error-no-window"));
        return;
    }
    w->raise();
    // The answer may come after the note has been deleted, so the callback holds a guarded pointer
    // instead of a bare this.
    QPointer<ZyNoteViewController> self(this);
    ui::beginSheet(alert, w, [self](const ui::AlertResult &result) {
        if (!self || result.response != ui::AlertFirstButtonReturn)
            return;
        // The stored note is still untouched here: it waits for newNoteOKClicked, so Cancel in the
        // form keeps it.
        self->m_noteView->hide();
        self->m_snapItemsList->clearSelection();
        self->enableCreateNoteView(true);
        self->m_newNoteNameTextField->clear();
        self->m_newNoteLocationTextField->clear();
        // The moment is fixed when the form opens; the labels and the created note then carry the
        // same time however long the form stays open.
        self->m_newNoteDate = QDateTime::currentDateTime();
        self->m_newNoteTimeLabel->setText(ZyNote::dateToTimeString(*self->m_newNoteDate));
        self->m_newNoteDateLabel->setText(ZyNote::dateToDayString(*self->m_newNoteDate));
    });
}

void ZyNoteViewController::enableCreateNoteView(bool enable)
{
    // The form's visibility is also what injectedValuesDidChange reads to leave the buttons off,
    // so the two change together here.
    m_newNoteView->setVisible(enable);
    m_snapButton->setEnabled(!enable && shouldEnableSnap);
    m_editButton->setEnabled(!enable && shouldEnableSnap);
    for (QPushButton *b : {m_newNoteButton, m_exportButton, m_backToViewerButton, m_snapDeleteButton, m_backButton})
        b->setEnabled(!enable);
}

void ZyNoteViewController::newNoteOKClicked()
{
    const QString title = m_newNoteNameTextField->text();
    const QString location = m_newNoteLocationTextField->text();
    // An empty field is passed as nullopt, so the store can tell a title left out from one given.
    // This call comes before the two below because they read the store.
    ZyNote::createNoteJSON(m_newNoteDate, title.isEmpty() ? std::nullopt : std::optional<QString>(title),
                           location.isEmpty() ? std::nullopt : std::optional<QString>(location));
    reloadData();
    initInfoLabels();
    enableCreateNoteView(false);
}

void ZyNoteViewController::newNoteCancelClicked()
{
    enableCreateNoteView(false);
}

// MARK: - Meeting info and colours

void ZyNoteViewController::initInfoLabels()
{
    const QMap<QString, QString> info = ZyNote::updateMeetingInfoLabels();
    if (info.contains(QStringLiteral("title")))
        m_titleLabel->setText(tr("Title: ") + info.value(QStringLiteral("title")));
    if (info.contains(QStringLiteral("meeting-location")))
        m_locationLabel->setText(tr("Location: ") + info.value(QStringLiteral("meeting-location")));
    // The date comes from the stored, locale-independent text: display text is only shown,
    // never read back.
    if (const std::optional<QDateTime> date = ZyNote::createdDate()) {
        m_timeLabel->setText(tr("Time: ") + ZyNote::dateToTimeString(*date));
        m_dateLabel->setText(tr("Date: ") + ZyNote::dateToDayString(*date));
    }
}

void ZyNoteViewController::initBGColor()
{
    // The portal's look: its dark surface with white text and its buttons; the meeting strip
    // in the theme's left colour where the theme gives one.
    portallook::applySurface(this);
    const QColor surface = portallook::surfaceColor();
    // lighter(135) raises the brightness by 35 percent and lighter(170) by 70, so panels stand out
    // from the surface and fields from the panels.
    const QColor panel = surface.lighter(135);
    // (A style sheet gives the widgets under it their palette anew: the slide list and the
    // fields are named here as well.)
    setStyleSheet(portallook::buttonStyleSheet()
                  + QStringLiteral("QLabel { color: white; }"
                                   "QAbstractScrollArea { background: %1; color: white; border: none; }"
                                   "QLineEdit { background: %2; color: white; border: 1px solid rgba(255,255,255,0.22);"
                                   " border-radius: 4px; padding: 3px 6px; }")
                        .arg(panel.name(), surface.lighter(170).name()));
    QColor strip = KwColor::colorWithCSS(Palettor::sharedPalettor().leftBackgroundFirstColor());
    // A colour that does not parse or is fully transparent counts as none; one with some alpha is
    // used as it is.
    if (!strip.isValid() || strip.alpha() == 0)
        strip = KwColor::colorWithCSS(QStringLiteral("2b3a6e"));
    // The palettes are set after the style sheet, which would otherwise replace them.
    setBackgroundColor(this, surface);
    setBackgroundColor(m_canvasImageView, panel);
    setBackgroundColor(m_toolbar, panel);
    setBackgroundColor(m_meetingInfo, strip);
    setBackgroundColor(m_snapItemsView, panel);
}

// MARK: - Export

void ZyNoteViewController::exportClicked()
{
    ui::Alert alert;
    alert.messageText = tr("Export");
    alert.informativeText = tr("Export note archive to...");
    // The answer is read by position: second is the local file, third the upload, and Cancel falls
    // through to nothing. A new order here needs the tests below changed with it.
    alert.buttons = {tr("Cancel"), tr("Local"), tr("ZyKeep")};
    QWidget *w = window();
    if (!w || w == this) {
        core::consoleLine(QStringLiteral("new-note-alert-displayer-error-no-window"));
        return;
    }
    QPointer<ZyNoteViewController> self(this);
    ui::beginSheet(alert, w, [self](const ui::AlertResult &result) {
        if (!self)
            return;
        if (result.response == ui::AlertSecondButtonReturn) {
            // The file dialog opens a third of a second after the sheet's answer, outside this
            // callback. The note may go in that time, so self is tested again.
            core::MainQueue::after(std::chrono::milliseconds(333), [self] {
                if (self)
                    self->exportToLocal();
            });
        } else if (result.response == ui::AlertThirdButtonReturn) {
            self->upload();
        }
    });
}

void ZyNoteViewController::showFailure(const QString &message, const QString &detail)
{
    // Nothing waits for the answer, so callers finish their clean-up first, as snapClicked removes
    // the image before calling.
    ui::Alert alert;
    alert.messageText = message;
    alert.informativeText = detail;
    alert.buttons = {tr("OK")};
    alert.style = ui::AlertStyle::Warning;
    QWidget *w = window();
    if (!w || w == this)
        return; // the console line has told it
    ui::beginSheet(alert, w, [](const ui::AlertResult &) {});
}

std::optional<QString> ZyNoteViewController::currentUgcToken() const
{
    // Asked anew each time, not kept, so a sign-out or a new token counts at once. No handler
    // means the same as no token.
    return getUgcTokenHandler ? getUgcTokenHandler() : std::nullopt;
}

void ZyNoteViewController::uploadWithToken(const QString &token)
{
    // When the note cannot even be sent (it cannot be zipped, the address is no address),
    // neither export handler runs: the failure is told here.
    if (!ZyNote::exportToZyMeeting(zymeetingHost, token, exportBeginningHandler, exportDoneHandler))
        showFailure(tr("Upload failed"), tr("The note could not be prepared for upload."));
}

void ZyNoteViewController::upload()
{
    // With a token the upload starts at once. Otherwise it is only prepared, and ugcTokenUpdate or
    // signInPageClosed decides what becomes of it.
    if (const std::optional<QString> token = currentUgcToken()) {
        uploadWithToken(*token);
        return;
    }
    ui::Alert alert;
    alert.informativeText = tr("Sign in Tavlo account to access ZyKeep");
    alert.buttons = {tr("Cancel"), tr("OK")};
    QPointer<ZyNoteViewController> self(this);
    ui::beginSheet(alert, window(), [self](const ui::AlertResult &result) {
        if (!self || result.response != ui::AlertSecondButtonReturn)
            return;
        // The upload waits for this sign-in only: it runs once, when its token comes, and is
        // forgotten then, or when the sign-in ends without one.
        self->ugcTokenLoginCompleteHandler = [self] {
            if (!self)
                return;
            // This may run much later, and there was no token when the closure was made, so it is
            // asked for again.
            if (const std::optional<QString> token = self->currentUgcToken())
                self->uploadWithToken(*token);
        };
        // Called after the pending upload is in place: a token could arrive before this call
        // returns, and ugcTokenUpdate would then find nothing to run.
        if (self->ugcTokenLoginHandler)
            self->ugcTokenLoginHandler();
    });
}

void ZyNoteViewController::ugcTokenUpdate()
{
    // A token update without a token (a sign-out elsewhere) leaves the upload waiting.
    if (!ugcTokenLoginCompleteHandler || !currentUgcToken())
        return;
    // Taken out before it runs: a second token update during the upload then finds nothing, so the
    // note is not sent twice. The local copy keeps the closure alive while it runs.
    const std::function<void()> pending = std::exchange(ugcTokenLoginCompleteHandler, nullptr);
    pending();
}

void ZyNoteViewController::signInPageClosed()
{
    // viewWillAppear calls this at each appearance of the note, so it must do nothing when no
    // upload is waiting.
    if (!ugcTokenLoginCompleteHandler)
        return;
    // Signed in meanwhile (its notification may still be on its way): the upload runs now,
    // once. Otherwise the sign-in was given up and the upload with it.
    if (currentUgcToken())
        ugcTokenUpdate();
    else
        ugcTokenLoginCompleteHandler = nullptr;
}

bool ZyNoteViewController::uploadSucceeded(const std::optional<core::HttpResponse> &response,
                                           const core::OptionalError &error)
{
    // 204 succeeds; 302 and 500 fail, and so do a missing response and a 200 that comes with an
    // error.
    return !error && response && response->status >= 200 && response->status < 300;
}

void ZyNoteViewController::setSavePanel(SavePanel panel)
{
    // Setting an empty panel brings back the file dialog.
    g_savePanel.set(std::move(panel));
}

void ZyNoteViewController::exportToLocal()
{
    SavePanel panel = g_savePanel.get();
    if (!panel) {
        // The default works as an injected panel has to: it calls done with the chosen path, or
        // with nullopt for a cancel. It returns before the user has chosen.
        panel = [](QWidget *window, const QString &name, std::function<void(std::optional<QString>)> done) {
            auto *dialog = new QFileDialog(window, tr("Export note archive"));
            dialog->setAcceptMode(QFileDialog::AcceptSave);
            dialog->setWindowModality(Qt::WindowModal);
            dialog->selectFile(name);
            dialog->setAttribute(Qt::WA_DeleteOnClose);
            // The choice is read here while the dialog still exists; it deletes itself after
            // closing.
            QObject::connect(dialog, &QFileDialog::finished, dialog, [dialog, done](int result) {
                const QStringList files = dialog->selectedFiles();
                done(result == QDialog::Accepted ? std::optional<QString>(files.value(0)) : std::nullopt);
            });
            dialog->open();
        };
    }
    QPointer<ZyNoteViewController> self(this);
    panel(window(), QStringLiteral("archive.zip"), [self](std::optional<QString> chosen) {
        if (!self || !chosen)
            return;
        // A cancel is nullopt and has ended silently above. An empty path is a different case:
        // files.value(0) yields it when the dialog was accepted without a file.
        if (chosen->isEmpty()) {
            core::consoleLine(QStringLiteral("export-to-local-error-cannot-get-panel-url"));
            return;
        }
        // Written beside the destination and renamed over it in one step: a failure leaves a
        // file that was there as it was, removes what was written, and is told to the user.
        const QString destination = *chosen;
        // The archive takes in the whole note folder. An empty result is success, which is not
        // announced.
        if (const core::OptionalError error = ZyZipArchiver::zip({ZyNote::noteDirPath()}, destination)) {
            core::consoleLine(QStringLiteral("export-to-local-error:") + error->toString());
            self->showFailure(tr("Export failed"),
                              tr("The note archive could not be saved to %1.\n\n%2")
                                  .arg(QDir::toNativeSeparators(destination), error->description));
        }
    });
}

// Qt::Window makes this a top-level window even with a parent, so window() asked from the note
// returns this object and not the note itself, as the sheets need.
ZyNoteWindowController::ZyNoteWindowController(QWidget *parent) : QWidget(parent, Qt::Window)
{
    setObjectName(QStringLiteral("ZyNoteWindowController"));
    setWindowTitle(tr("ZyNote"));
    m_note = new ZyNoteViewController(this);
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(m_note);
    resize(1000, 640);
}

void ZyNoteWindowController::closeEvent(QCloseEvent *event)
{
    // Closing the window is the same as Back: Qt's own close is refused, and the window goes when
    // the portal's closure deletes it. Without a backButtonClosure it stays open.
    event->ignore();
    if (m_note)
        m_note->backClicked();
}

// hide() sends a visible note a hide event, so viewWillDisappear ends delete mode and stops the
// timer before the base class deletes the children.
ZyNoteWindowController::~ZyNoteWindowController()
{
    // The note leaves the screen (and delete mode) while the window is still whole.
    hide();
}
