#pragma once
// A two-part switch (segment 0 off or low, segment 1 on or high) drawn as joined buttons.
#include <QButtonGroup>
#include <QStringList>
#include <QWidget>

class KwSegmentedControl : public QWidget
{
    Q_OBJECT
public:
    explicit KwSegmentedControl(const QStringList &labels, QWidget *parent = nullptr);
    int selectedSegment() const;
    // Selects without emitting clicked().
    void setSelectedSegment(int segment);
    QAbstractButton *segmentButton(int segment) const;
    // Selects the segment as a click of the user would (emits clicked()).
    void clickSegment(int segment);

signals:
    void clicked(int segment);

private:
    QButtonGroup m_group;
};
