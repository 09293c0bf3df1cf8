/*
 * Shows a one-column list whose slide pictures can wiggle and whose selected row can be clicked
 * off again. The wiggle has no flag of its own: two named animations, children of the picture, are
 * the state, and their values pass through setWiggle to the painter. A click is judged in two
 * halves, the press noting whether it hit the selected row and the release acting on it. The
 * delegate tints the selected row instead of leaving that to the style.
 */
#include "ZyNote/NoteTableView.h"
#include "KwColor/KwColor.h"
#include <QHeaderView>
#include <QMouseEvent>
#include <QPainter>
#include <QRandomGenerator>
#include <QVariantAnimation>
#include <cmath>

void NoteSlideImageView::setWiggle(double rotationRadians, double bounce)
{
    m_rotation = rotationRadians;
    m_bounce = bounce;
    update();
}

void NoteSlideImageView::paintEvent(QPaintEvent *event)
{
    // Exactly 0 on both means at rest, and QLabel paints. While it wiggles only the pixmap is
    // drawn, not the label's text.
    if (m_rotation == 0 && m_bounce == 0) {
        QLabel::paintEvent(event);
        return;
    }
    QPainter p(this);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    // Turns about the centre, not the top left corner: the origin goes to the middle, and back
    // after the rotation. At 0.005 radians that is about 0.29 degrees.
    p.translate(width() / 2.0, height() / 2.0 + m_bounce);
    p.rotate(m_rotation * 180.0 / M_PI);
    p.translate(-width() / 2.0, -height() / 2.0);
    const QPixmap pm = pixmap();
    if (!pm.isNull()) {
        const QSize s = pm.size().scaled(size(), Qt::KeepAspectRatio);
        p.drawPixmap(QRect(QPoint((width() - s.width()) / 2, (height() - s.height()) / 2), s), pm);
    }
}

QSize NoteSlideTextView::minimumSizeHint() const
{
    return QSize(0, QLabel::minimumSizeHint().height());
}

QSize NoteSlideTextView::sizeHint() const
{
    return QSize(0, QLabel::sizeHint().height());
}

NoteTableView::NoteTableView(QWidget *parent) : QTableWidget(parent)
{
    setColumnCount(1);
    horizontalHeader()->hide();
    horizontalHeader()->setSectionResizeMode(QHeaderView::Stretch);
    verticalHeader()->hide();
    verticalHeader()->setDefaultSectionSize(118);
    setSelectionBehavior(QAbstractItemView::SelectRows);
    setSelectionMode(QAbstractItemView::SingleSelection);
    setShowGrid(false);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setFocusPolicy(Qt::NoFocus);
    setItemDelegate(new NoteRowView(this));
}

double NoteTableView::randomizeInterval(double interval, double variance)
{
    // With 0.1 and 0.005, r = 0 gives 0.095 and r = 999 gives 0.10499: the lower end is reached,
    // the upper is not.
    const int r = int(QRandomGenerator::global()->bounded(1000u));
    return interval + variance * (r - 500) / 500.0;
}

void NoteTableView::addWiggleAnimationToCell(QWidget *cell)
{
    auto *view = qobject_cast<NoteSlideImageView *>(cell);
    if (!view || isWiggling(cell))
        return;
    const auto animate = [view](const char *name, double amplitude, double period, bool rotation) {
        // The picture owns the animation, so it dies with its cell, and the name is what
        // isWiggling looks for.
        auto *a = new QVariantAnimation(view);
        a->setObjectName(QString::fromLatin1(name));
        a->setStartValue(amplitude);
        a->setEndValue(-amplitude);
        // One way per period: autoreversing, forever.
        a->setDuration(std::max(1, int(std::lround(period * 1000))));
        a->setLoopCount(-1);
        QObject::connect(a, &QVariantAnimation::currentLoopChanged, a, [a](int loop) {
            a->setDirection(loop % 2 ? QAbstractAnimation::Backward : QAbstractAnimation::Forward);
        });
        QObject::connect(a, &QVariantAnimation::valueChanged, view, [view, rotation](const QVariant &v) {
            if (rotation)
                view->setWiggle(v.toDouble(), view->bounce());
            else
                view->setWiggle(view->rotation(), v.toDouble());
        });
        a->start();
    };
    animate("rotation", 0.005, randomizeInterval(0.1, 0.005), true);
    animate("bounce", 0.5, randomizeInterval(0.12, 0.025), false);
}

void NoteTableView::removeAllAnimations(QWidget *cell)
{
    if (!cell)
        return;
    // Deleted at once, not later, so isWiggling is false on return and no further value can undo
    // the reset below.
    for (QVariantAnimation *a : cell->findChildren<QVariantAnimation *>(QString(), Qt::FindDirectChildrenOnly))
        delete a;
    if (auto *view = qobject_cast<NoteSlideImageView *>(cell))
        view->setWiggle(0, 0);
}

bool NoteTableView::isWiggling(QWidget *cell)
{
    return cell && cell->findChild<QVariantAnimation *>(QStringLiteral("rotation"), Qt::FindDirectChildrenOnly)
           && cell->findChild<QVariantAnimation *>(QStringLiteral("bounce"), Qt::FindDirectChildrenOnly);
}

void NoteTableView::mousePressEvent(QMouseEvent *event)
{
    const int clicked = rowAt(event->position().toPoint().y());
    // Read before the base class handles the press, which may change the selection. A press below
    // the last row gives -1, and so does an empty selection: the clicked >= 0 test below keeps
    // those two from matching.
    const QModelIndexList before = selectionModel()->selectedRows();
    const int selectedBefore = before.isEmpty() ? -1 : before.first().row();
    QTableWidget::mousePressEvent(event);
    // The view settles a click on a selected row when the button goes up: deselect after that.
    m_deselectOnRelease = clicked >= 0 && clicked == selectedBefore;
    if (m_deselectOnRelease && event->button() != Qt::LeftButton)
        m_deselectOnRelease = false;
}

void NoteTableView::mouseReleaseEvent(QMouseEvent *event)
{
    QTableWidget::mouseReleaseEvent(event);
    if (m_deselectOnRelease)
        clearSelection();
    m_deselectOnRelease = false;
}

QColor NoteRowView::selectedColor()
{
    return KwColor::colorWithCSS(QStringLiteral("ff9999"));
}

void NoteRowView::paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const
{
    QStyleOptionViewItem plain(option);
    // Without this flag the style paints no highlight of its own; the tint then goes over what the
    // base class drew and under the cell's widgets.
    plain.state &= ~QStyle::State_Selected;
    QStyledItemDelegate::paint(painter, plain, index);
    if (option.state & QStyle::State_Selected)
        painter->fillRect(option.rect, selectedColor());
}
