#pragma once
// The note window's slide list: one column of slide cells, a click on the selected slide
// deselects it, selected rows are painted "ff9999", and the images of a list in delete mode
// wiggle.
#include "ui/ElidingLabel.h"
#include <QLabel>
#include <QStyledItemDelegate>
#include <QTableWidget>

// The image of a slide cell, which can wiggle (a slight rotation and bounce).
class NoteSlideImageView : public QLabel
{
    Q_OBJECT
public:
    using QLabel::QLabel;
    void setWiggle(double rotationRadians, double bounce);
    double rotation() const { return m_rotation; }
    double bounce() const { return m_bounce; }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    double m_rotation = 0;
    double m_bounce = 0;
};

// The sticker text of a slide cell: one line, cut with an ellipsis where the cell is too
// narrow (text() keeps all of it), so a long text never needs more than the cell's width.
class NoteSlideTextView : public ui::ElidingLabel
{
    Q_OBJECT
public:
    using ui::ElidingLabel::ElidingLabel;
    QSize minimumSizeHint() const override;
    QSize sizeHint() const override;
};

class NoteTableView : public QTableWidget
{
    Q_OBJECT
public:
    explicit NoteTableView(QWidget *parent = nullptr);

    // Starts the wiggle of a cell's view: animations named "rotation" and "bounce", each with a
    // period drawn anew, forever.
    static void addWiggleAnimationToCell(QWidget *cell);
    static void removeAllAnimations(QWidget *cell);
    static bool isWiggling(QWidget *cell);
    // interval + variance * (r - 500) / 500 with r drawn uniformly from 0..999.
    static double randomizeInterval(double interval, double variance);

protected:
    void mousePressEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;

private:
    bool m_deselectOnRelease = false;
};

// Paints every row; a selected one in "ff9999" over its whole rectangle.
class NoteRowView : public QStyledItemDelegate
{
    Q_OBJECT
public:
    using QStyledItemDelegate::QStyledItemDelegate;
    static QColor selectedColor();
    void paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const override;
};
