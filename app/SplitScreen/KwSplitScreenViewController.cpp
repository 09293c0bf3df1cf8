/*
 * Offers seven places on a receiver's display, sends the chosen one as a screen number and
 * position, and turns the receiver's reports back into a mode. A click passes from a matrix cell
 * to setSplitModePosition(), which keeps the mode, disables the controls and sends the place.
 * Reports arrive through a connection made in viewWillAppear(), hop to the main queue and end in
 * showReceiverState(), which stores without sending. m_splitModePosition is the shared state that
 * the three matrices mirror.
 */
#include "SplitScreen/KwSplitScreenViewController.h"
#include "Beamwright/KwDeviceController.h"
#include "Shell/KwSubViewIdentifiers.h"
#include "core/Dispatch.h"
#include <QHBoxLayout>
#include <QLabel>
#include <QLoggingCategory>
#include <QPainter>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

Q_LOGGING_CATEGORY(lcSplitScreen, "tavlo.app.splitscreen")

namespace {

// A place as the split screen controller takes it: how many parts the display is divided into, and
// which of them, counted from 1.
struct SplitPlace
{
    quint16 screenNumber;
    quint16 position;
};

// What each mode asks of the receiver; 0 and unknown modes ask for no place.
SplitPlace placeForMode(int mode)
{
    switch (mode) {
    // For the quarters the mode is also the position, so mode 3 becomes {4, 3}.
    // enumValueFromScreenNumber() is the inverse of this table, and the two must change together.
    case 1: case 2: case 3: case 4: return {4, quint16(mode)};
    case 5: return {2, 1};
    case 6: return {2, 2};
    case 7: return {1, 1};
    default: return {0, 0};
    }
}

// The part of a screen rectangle that a mode covers.
QRectF partOfScreen(int mode, const QRectF &screen)
{
    const qreal w = screen.width(), h = screen.height();
    switch (mode) {
    case 1: return {screen.left(), screen.top(), w / 2, h / 2};
    case 2: return {screen.left() + w / 2, screen.top(), w / 2, h / 2};
    case 3: return {screen.left(), screen.top() + h / 2, w / 2, h / 2};
    case 4: return {screen.left() + w / 2, screen.top() + h / 2, w / 2, h / 2};
    case 5: return {screen.left(), screen.top(), w / 2, h};
    case 6: return {screen.left() + w / 2, screen.top(), w / 2, h};
    case 7: return screen;
    default: return {};
    }
}

} // namespace

namespace splitscreen {

QPixmap placePicture(int mode, const QSize &size, qreal devicePixelRatio)
{
    // The pixmap is allocated in device pixels but drawn in logical ones: 96 by 60 at a ratio of 2
    // allocates 192 by 120.
    QPixmap pixmap(size * devicePixelRatio);
    pixmap.setDevicePixelRatio(devicePixelRatio);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    // The inset leaves room for the outline, whose pen is 2 wide and centred on the edge.
    const QRectF screen = QRectF(QPointF(0, 0), QSizeF(size)).adjusted(2, 2, -2, -2);
    p.setPen(QPen(QColor(0x55, 0x5b, 0x66), 2));
    p.setBrush(QColor(0xf2, 0xf4, 0xf7));
    p.drawRoundedRect(screen, 3, 3);
    // The division of the receiver's display this group belongs to.
    p.setPen(QPen(QColor(0xb0, 0xb6, 0xc0), 1, Qt::DashLine));
    // Halves get the vertical line only, quarters both lines, and the full screen none.
    if (mode >= 1 && mode <= 6)
        p.drawLine(QPointF(screen.center().x(), screen.top()), QPointF(screen.center().x(), screen.bottom()));
    if (mode >= 1 && mode <= 4)
        p.drawLine(QPointF(screen.left(), screen.center().y()), QPointF(screen.right(), screen.center().y()));
    // At 96 by 60 the screen is 92 by 56 from (2, 2); mode 2 covers 46 by 28 from (48, 2), and the
    // inset leaves 40 by 22 from (51, 5). An unknown mode gives an empty rectangle, so only the
    // screen outline is drawn.
    const QRectF part = partOfScreen(mode, screen).adjusted(3, 3, -3, -3);
    if (!part.isEmpty()) {
        p.setPen(Qt::NoPen);
        p.setBrush(QColor(0x2a, 0x7d, 0xe1));
        p.drawRoundedRect(part, 2, 2);
    }
    return pixmap;
}

PlaceMatrix::PlaceMatrix(const QString &objectName, const QList<int> &modes, QWidget *parent)
    : QWidget(parent), m_modes(modes)
{
    setObjectName(objectName);
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(12);
    for (int mode : modes) {
        auto *cell = new QToolButton(this);
        cell->setObjectName(QStringLiteral("splitPlace%1").arg(mode));
        // The mode travels with the button as a property; selectMode(), selectedMode() and
        // cellForMode() read it back from there.
        cell->setProperty("splitMode", mode);
        cell->setCheckable(true);
        cell->setAutoRaise(true);
        cell->setIconSize(QSize(96, 60));
        cell->setIcon(QIcon(placePicture(mode, QSize(96, 60), devicePixelRatioF())));
        cell->setFocusPolicy(Qt::NoFocus);
        // The cell's own toggling is undone by selectMode(), which the owner calls with the
        // mode it keeps after each choice.
        connect(cell, &QToolButton::clicked, this, [this, mode] {
            emit modeChosen(mode);
        });
        row->addWidget(cell);
        m_cells.append(cell);
    }
    row->addStretch(1);
}

// A mode that is not in this row, 0 included, clears every cell. setChecked() does not emit
// clicked(), so modeChosen() is not sent again from here.
void PlaceMatrix::selectMode(int mode)
{
    for (QToolButton *cell : std::as_const(m_cells))
        cell->setChecked(cell->property("splitMode").toInt() == mode);
}

// Answers 0 when no cell is checked.
int PlaceMatrix::selectedMode() const
{
    for (QToolButton *cell : m_cells) {
        if (cell->isChecked())
            return cell->property("splitMode").toInt();
    }
    return 0;
}

QToolButton *PlaceMatrix::cellForMode(int mode) const
{
    for (QToolButton *cell : m_cells) {
        if (cell->property("splitMode").toInt() == mode)
            return cell;
    }
    return nullptr;
}

} // namespace splitscreen

KwSplitScreenViewController::KwSplitScreenViewController(QObject *delegateObject,
                                                         KwTavloWindowedCustomViewControllerDelegate *delegate)
    : KwTavloWindowedSubViewController(QStringLiteral("KwSplitScreenViewController"), delegateObject, delegate)
{
    buildView();
}

KwSplitScreenViewController::~KwSplitScreenViewController()
{
    // The observation is a direct connection that runs on the kit's thread, so it is cut before
    // the members are destroyed.
    stopObserving();
}

void KwSplitScreenViewController::buildView()
{
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(24, 16, 24, 24);
    column->setSpacing(14);

    auto *top = new QHBoxLayout;
    m_backButton = new QPushButton(tr("Back"), this);
    m_backButton->setObjectName(QStringLiteral("backButtonClicked"));
    connect(m_backButton, &QPushButton::clicked, this, &KwSplitScreenViewController::backButtonClicked);
    top->addWidget(m_backButton);
    auto *title = new QLabel(tr("Split Screen"), this);
    title->setObjectName(QStringLiteral("titleLabel"));
    QFont titleFont = title->font();
    titleFont.setPointSizeF(titleFont.pointSizeF() * 1.4);
    title->setFont(titleFont);
    top->addWidget(title, 1, Qt::AlignCenter);
    // Balances the back button on the left, so that the title sits near the middle of the full
    // width.
    top->addSpacing(m_backButton->sizeHint().width());
    column->addLayout(top);

    m_splitScreenMatrixQuad = new splitscreen::PlaceMatrix(QStringLiteral("splitScreenMatrixQuad"), {1, 2, 3, 4}, this);
    m_splitScreenMatrixDuo = new splitscreen::PlaceMatrix(QStringLiteral("splitScreenMatrixDuo"), {5, 6}, this);
    m_splitScreenMatrixSolo = new splitscreen::PlaceMatrix(QStringLiteral("splitScreenMatrixSolo"), {7}, this);
    // Sets the order on screen, from full screen to quarters, which differs from the order of
    // creation.
    for (splitscreen::PlaceMatrix *matrix : {m_splitScreenMatrixSolo.data(), m_splitScreenMatrixDuo.data(),
                                             m_splitScreenMatrixQuad.data()}) {
        connect(matrix, &splitscreen::PlaceMatrix::modeChosen, this, [this](int mode) {
            setSplitModePosition(mode);
            // Needed for a click on the cell already chosen: the click has unchecked it, and
            // setSplitModePosition() returns early for an unchanged mode without refreshing. This
            // call checks it again.
            showSelectedPlace();
        });
        column->addWidget(matrix);
    }
    column->addStretch(1);

    m_disconnectAllButton = new QPushButton(tr("Disconnect All"), this);
    m_disconnectAllButton->setObjectName(QStringLiteral("disconnectAllButton"));
    connect(m_disconnectAllButton, &QPushButton::clicked, this, &KwSplitScreenViewController::disconnectAll);
    column->addWidget(m_disconnectAllButton, 0, Qt::AlignHCenter);
    showSelectedPlace();
}

// Each mode belongs to one matrix, so passing it to all three also clears the other two: mode 5
// checks the left half and empties the quarter and full screen rows.
void KwSplitScreenViewController::showSelectedPlace()
{
    for (splitscreen::PlaceMatrix *matrix : {m_splitScreenMatrixSolo.data(), m_splitScreenMatrixDuo.data(),
                                             m_splitScreenMatrixQuad.data()}) {
        if (matrix)
            matrix->selectMode(m_splitModePosition);
    }
}

void KwSplitScreenViewController::stopObserving()
{
    if (m_observation)
        QObject::disconnect(m_observation);
    // Reset so that a second call finds nothing to disconnect.
    m_observation = {};
}

// Asks the device controller anew instead of using m_dataTransmitter, so a click reaches the
// transmitter of that moment, even if it changed since the view appeared.
KwSplitScreenController *KwSplitScreenViewController::currentSplitController() const
{
    const KwDataTransmitterPtr transmitter = KwDeviceController::sharedDeviceController().transmitter();
    return transmitter ? transmitter->splitScreenController() : nullptr;
}

void KwSplitScreenViewController::viewWillAppear()
{
    m_deviceController = &KwDeviceController::sharedDeviceController();
    m_dataTransmitter = m_deviceController->transmitter();

    KwSplitScreenController *split = m_dataTransmitter ? m_dataTransmitter->splitScreenController() : nullptr;
    const bool displayOn = m_dataTransmitter && m_dataTransmitter->isWIFIDisplayOn();
    // Without a transmitter or split controller both numbers are 0, which maps to mode 0 and no
    // checked cell.
    const uint screenNumber = split ? split->screenNumber() : 0;
    const uint position = split ? split->screenPosition() : 0;
    showReceiverState(enumValueFromScreenNumber(screenNumber, position));

    // The mapping above may already have queued an enable. The call made here is queued later and
    // so decides: a reported {2, 1} with the display off queues enable, then disable, and ends
    // disabled.
    if (displayOn) {
        setSplitScreenControlsEnable(true);
    } else {
        if (KwTavloWindowedCustomViewControllerDelegate *d = delegate())
            d->windowWillShowInidcatorText(tr("Split screen is disabled when app isn't projecting"), true, this);
        setSplitScreenControlsEnable(false);
    }

    // One observation at a time, on the transmitter of this appearance. The kit reports on its
    // own thread: the place is read there, and everything else happens on the main queue.
    stopObserving();
    if (KwDataTransmitter *transmitter = m_dataTransmitter.get()) {
        const QPointer<KwSplitScreenViewController> self(this);
        // Weak, because the lambda is stored in the transmitter's own connection: a strong pointer
        // would let the transmitter keep itself alive.
        const std::weak_ptr<KwDataTransmitter> observed = m_dataTransmitter;
        m_observation = connect(
            transmitter, &KwDataTransmitter::screenPositionChanged, this,
            [self, transmitter, observed](int) {
                // The raw pointer is used only while the sender is emitting. The numbers are
                // copied here, so the queued step works with the place of this report and not of a
                // later one.
                KwSplitScreenController *controller = transmitter->splitScreenController();
                const uint number = controller ? controller->screenNumber() : 0;
                const uint pos = controller ? controller->screenPosition() : 0;
                core::MainQueue::async([self, observed, number, pos] {
                    // The transmitter or this view may be gone by the time the step runs; the
                    // report is then dropped.
                    const KwDataTransmitterPtr object = observed.lock();
                    if (self && object)
                        self->observeValueForKeyPath(QStringLiteral("screenPosition"), object.get(), number, pos);
                });
            },
            Qt::DirectConnection);
    }
}

// Maps a receiver's place to a mode: {4, 3} gives 3, {2, 2} gives 6, {1, 1} gives 7, and a place
// without a mode gives 0.
int KwSplitScreenViewController::enumValueFromScreenNumber(uint screenNumber, uint position)
{
    if (screenNumber == 1 && position == 1)
        return 7;
    if (screenNumber < 2 || position < 1)
        return 0;
    // A side effect on the controls: a division into two or more parts enables them even when no
    // mode matches, as with {3, 1}. The full screen and the empty place return before this.
    setSplitScreenControlsEnable(true);
    if (screenNumber == 4 && position >= 1 && position <= 4)
        return int(position);
    if (screenNumber == 2 && position == 1)
        return 5;
    if (screenNumber == 2 && position == 2)
        return 6;
    return 0;
}

void KwSplitScreenViewController::setSplitModePosition(int mode)
{
    // The same mode again sends nothing, so repeated clicks do not ask the receiver twice.
    if (mode == m_splitModePosition)
        return;
    m_splitModePosition = mode;
    showSelectedPlace();
    // This value is kept and shown like any other but is never sent to the receiver.
    if (mode == kSplitModeStoredOnly)
        return;
    // The controls wait for the receiver's report of the new place.
    setSplitScreenControlsEnable(false);
    const SplitPlace place = placeForMode(mode);
    // Mode 6 goes out as {2, 2}; when the receiver reports {2, 2} back, the mapping gives 6 again
    // and the controls are enabled.
    if (KwSplitScreenController *split = currentSplitController())
        split->setSplitControlWithScreenNumber(place.screenNumber, place.position);
    else
        qCDebug(lcSplitScreen) << "no receiver takes the split place" << mode;
}

// Takes effect on the main queue, not on return, so of several calls the last one made wins. The
// back button is left out, which lets the user leave while the controls wait.
void KwSplitScreenViewController::setSplitScreenControlsEnable(bool enable)
{
    const QPointer<KwSplitScreenViewController> self(this);
    core::MainQueue::async([self, enable] {
        if (!self)
            return;
        // The list type is spelled out because the entries are of different types that convert to
        // QWidget pointers.
        for (QWidget *control : std::initializer_list<QWidget *>{
                 self->m_splitScreenMatrixQuad, self->m_splitScreenMatrixDuo, self->m_splitScreenMatrixSolo,
                 self->m_disconnectAllButton}) {
            if (control)
                control->setEnabled(enable);
        }
    });
}

void KwSplitScreenViewController::backButtonClicked()
{
    // The delegate reads as null once its window controller is gone, and the click then does
    // nothing.
    if (KwTavloWindowedCustomViewControllerDelegate *d = delegate())
        d->showViewController(kWindowedSubViewPortalGrid, this);
}

void KwSplitScreenViewController::disconnectAll()
{
    // Only passes the request on; the kept mode and the checked cell are not changed here.
    if (KwSplitScreenController *split = currentSplitController())
        split->disconnectAllWifiDisplay();
}

void KwSplitScreenViewController::observeValueForKeyPath(const QString &keyPath, const KwDataTransmitter *object,
                                                         uint screenNumber, uint position)
{
    // A report queued before the view appeared again with another transmitter no longer matches
    // m_dataTransmitter and is ignored.
    if (keyPath != QLatin1String("screenPosition") || !object || object != m_dataTransmitter.get())
        return;
    // Every accepted report ends the wait, including the full screen and the empty place, for
    // which the mapping below enables nothing.
    setSplitScreenControlsEnable(true);
    showReceiverState(enumValueFromScreenNumber(screenNumber, position));
}

// Once a mode is stored here, a click on its cell counts as unchanged in setSplitModePosition()
// and sends no request.
void KwSplitScreenViewController::showReceiverState(int mode)
{
    // What the receiver holds is shown as it is: sending it back would ask the receiver for
    // the place it reported (or, for a state without a mode, for no place at all) and hold the
    // controls until it answered.
    m_splitModePosition = mode;
    showSelectedPlace();
}
