/*
 * Builds a row of joined, checkable buttons in which a label's index is also the button's id in
 * the group, so the group alone holds the selection and each lookup goes through that id.
 */
#include "Portal/KwSegmentedControl.h"
#include <QHBoxLayout>
#include <QPushButton>

KwSegmentedControl::KwSegmentedControl(const QStringList &labels, QWidget *parent) : QWidget(parent)
{
    auto *layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    m_group.setExclusive(true);
    for (int i = 0; i < labels.size(); ++i) {
        auto *b = new QPushButton(labels.at(i), this);
        b->setObjectName(QStringLiteral("segment%1").arg(i));
        b->setCheckable(true);
        b->setCursor(Qt::PointingHandCursor);
        b->setProperty("segmentPosition", i == 0 ? "first" : (i == labels.size() - 1 ? "last" : "middle"));
        m_group.addButton(b, i);
        layout->addWidget(b);
    }
    // idClicked follows a real click or click() but not setChecked(), which keeps
    // setSelectedSegment() silent.
    connect(&m_group, &QButtonGroup::idClicked, this, &KwSegmentedControl::clicked);
}

int KwSegmentedControl::selectedSegment() const
{
    // -1 while no segment is checked.
    return m_group.checkedId();
}

void KwSegmentedControl::setSelectedSegment(int segment)
{
    // An id outside the labels finds no button and changes nothing.
    if (QAbstractButton *b = m_group.button(segment))
        b->setChecked(true);
}

QAbstractButton *KwSegmentedControl::segmentButton(int segment) const
{
    return m_group.button(segment);
}

void KwSegmentedControl::clickSegment(int segment)
{
    if (QAbstractButton *b = m_group.button(segment))
        b->click();
}
