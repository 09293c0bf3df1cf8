#pragma once
// The portal's two grids and their data: the centre grid of large tiles (icon above title)
// and the left panel of small rows (icon beside title), the grids' settings, the item layouts
// and the making of each item view from its KwPortalCellData.
//
// The portal places centerGridView() and leftPanelGridView() in its panels and calls
// setupGridViewAppearance() each time it is shown. GUI thread only.
#include "KwPortalCellData/KwPortalCellData.h"
#include "PortalGrid/KwGridViewItem.h"
#include "PortalGrid/KwGridViewItemLayout.h"
#include "PortalGrid/PortalGridView.h"
#include <QObject>
#include <QPointer>
#include <functional>

class PortalGridDataSource : public QObject
{
    Q_OBJECT
public:
    // Called with the clicked item and the grid it is in.
    using ItemClickHandler = std::function<void(const KwPortalCellDataPtr &item, PortalGridView *grid)>;

    explicit PortalGridDataSource(QObject *parent = nullptr);
    ~PortalGridDataSource() override;

    // The grids (made here, without a parent; the portal adopts them into its layout).
    PortalGridView *centerGridView() const { return m_centerGridView.data(); }
    PortalGridView *leftPanelGridView() const { return m_leftPanelGridView.data(); }

    // The grids' data, in display order.
    QList<KwPortalCellDataPtr> &centerGridData() { return m_centerGridData; }
    QList<KwPortalCellDataPtr> &leftPanelGridData() { return m_leftPanelGridData; }

    void setItemClickHandler(ItemClickHandler handler) { m_click = std::move(handler); }

    // The grids' shared content inset 5; centre items 188 by 164, left rows 158 by 60;
    // selection and multiple selection off.
    void setupGridViewAppearance(QObject *sender = nullptr);

    static KwGridViewItemLayoutPtr defaultLayout();
    static KwGridViewItemLayoutPtr hoverLayout();
    static KwGridViewItemLayoutPtr selectionLayout();
    // The titles' "Helvetica-Light" at a size in the grid's own units: the item sizes above
    // are device-independent pixels, so the title sizes are too (a point size would come out a
    // third larger on a 96 dpi screen and no longer fit the title's field).
    static QFont titleFont(qreal size);

    int numberOfItemsInSection(PortalGridView *grid, int section) const;
    PortalGridItemView *itemAtIndex(PortalGridView *grid, int index, int section);

    static inline const QString kCentralReuseIdentifier = QStringLiteral("central");
    static inline const QString kLeftReuseIdentifier = QStringLiteral("left");

private:
    QList<KwPortalCellDataPtr> m_centerGridData;
    QList<KwPortalCellDataPtr> m_leftPanelGridData;
    QPointer<PortalGridView> m_centerGridView;
    QPointer<PortalGridView> m_leftPanelGridView;
    ItemClickHandler m_click;
};
