/*
 * Feeds two grids from two lists of cell data and passes clicks back as cells. The grids call in
 * through callbacks: for the number of items, for the view at an index, and on a click, and the
 * grid pointer decides which list is meant. A view is set up for its grid once, when it is made,
 * and filled from its cell on every request. The lists are handed out by reference, so changing
 * one does not in itself tell its grid.
 */
#include "PortalGrid/PortalGridDataSource.h"
#include "KwColor/KwColor.h"
#include "Palettor/Classes/Palettor.h"
#include "PortalGrid/PortalGridIcons.h"

namespace {

// A tile colour from a theme's hex text; no colour (transparent) when it is empty or not one.
QColor tileColor(const QString &hex)
{
    const QColor c = KwColor::colorWithCSS(hex);
    return c.isValid() ? c : QColor(Qt::transparent);
}

} // namespace

PortalGridDataSource::PortalGridDataSource(QObject *parent)
    : QObject(parent)
    , m_centerGridView(new PortalGridView)
    , m_leftPanelGridView(new PortalGridView)
{
    m_centerGridView->setObjectName(QStringLiteral("centerGridView"));
    m_leftPanelGridView->setObjectName(QStringLiteral("leftPanelGridView"));
    for (PortalGridView *grid : {m_centerGridView.data(), m_leftPanelGridView.data()}) {
        grid->setDataSource([this](PortalGridView *g, int section) { return numberOfItemsInSection(g, section); },
                            [this](PortalGridView *g, int index, int section) { return itemAtIndex(g, index, section); });
        grid->setClickCallback([this](PortalGridView *g, int index) {
            const QList<KwPortalCellDataPtr> &data = g == m_centerGridView ? m_centerGridData : m_leftPanelGridData;
            // The list can be changed from outside at any time, so the grid's index may no longer
            // fit it.
            if (index < 0 || index >= data.size() || !m_click)
                return;
            // Copied, because a reference into the list could dangle if the handler changed the
            // list.
            const KwPortalCellDataPtr item = data.at(index);
            m_click(item, g);
        });
    }
}

PortalGridDataSource::~PortalGridDataSource()
{
    // The grids may live on in the portal's layout; their callbacks must not reach this
    // object any more.
    for (PortalGridView *grid : {m_centerGridView.data(), m_leftPanelGridView.data()}) {
        // A grid that was destroyed along with its parent has already turned null here.
        if (!grid)
            continue;
        grid->setDataSource({}, {});
        grid->setClickCallback({});
        // Without a parent no one else deletes the grid; an adopted one is left to its parent.
        if (!grid->parent())
            delete grid;
    }
}

void PortalGridDataSource::setupGridViewAppearance(QObject *)
{
    // Has to come before the first centre item is made: itemAtIndex copies this value into a new
    // item's layouts, and items that already exist do not follow a later change.
    PortalGridView::setSharedContentInset(5);
    if (m_centerGridView)
        m_centerGridView->setItemSize(QSize(188, 164));
    if (m_leftPanelGridView)
        m_leftPanelGridView->setItemSize(QSize(158, 60));
    for (PortalGridView *grid : {m_centerGridView.data(), m_leftPanelGridView.data()}) {
        if (!grid)
            continue;
        grid->setAllowsSelection(false);
        grid->setAllowsMultipleSelection(false);
    }
}

QFont PortalGridDataSource::titleFont(qreal size)
{
    QFont font(QStringLiteral("Helvetica"));
    font.setWeight(QFont::Light);
    // A font's pixel size must be above zero, hence the lower limit of 1.
    font.setPixelSize(qMax(1, qRound(size)));
    return font;
}

KwGridViewItemLayoutPtr PortalGridDataSource::defaultLayout()
{
    // A new object on each call, because itemAtIndex writes colours and fonts of single cells into
    // the layouts; a shared one would carry them over to other tiles.
    auto layout = std::make_shared<KwGridViewItemLayout>();
    PortalGridTitleAttributes &a = layout->itemTitleTextAttributes;
    a.font = titleFont(18);
    a.shadowOffset = QPointF(0, 0);
    a.shadowBlurRadius = 5;
    a.shadowColor = QColor(Qt::darkGray);
    a.foregroundColor = QColor(Qt::white);
    a.alignment = Qt::AlignHCenter | Qt::AlignVCenter;
    layout->itemBorderRadius = 0;
    layout->backgroundColor = QColor(Qt::white);
    layout->selectionRingColor = QColor(Qt::transparent);
    return layout;
}

KwGridViewItemLayoutPtr PortalGridDataSource::hoverLayout()
{
    return defaultLayout();
}

KwGridViewItemLayoutPtr PortalGridDataSource::selectionLayout()
{
    KwGridViewItemLayoutPtr layout = defaultLayout();
    layout->selectionRingColor = QColor(Qt::transparent);
    return layout;
}

int PortalGridDataSource::numberOfItemsInSection(PortalGridView *grid, int) const
{
    // The test for null matters: once a grid is destroyed its guarded pointer is null, and a null
    // argument would otherwise match it.
    if (grid && grid == m_centerGridView)
        return int(m_centerGridData.size());
    if (grid && grid == m_leftPanelGridView)
        return int(m_leftPanelGridData.size());
    return 0;
}

PortalGridItemView *PortalGridDataSource::itemAtIndex(PortalGridView *grid, int index, int)
{
    const bool center = grid && grid == m_centerGridView;
    const bool left = grid && grid == m_leftPanelGridView;
    if (!center && !left)
        return nullptr;
    const QList<KwPortalCellDataPtr> &data = center ? m_centerGridData : m_leftPanelGridData;
    // Checked before an item is dequeued, so that no reusable view is taken out for a cell that
    // cannot be shown.
    if (index < 0 || index >= data.size() || !data.at(index))
        return nullptr;
    const KwPortalCellDataPtr cell = data.at(index);
    const QString identifier = center ? kCentralReuseIdentifier : kLeftReuseIdentifier;

    // The two identifiers keep centre tiles and left rows apart, as their sizes, insets and masks
    // are set only on creation. A null result or a view of another class leads to a new item.
    auto *item = qobject_cast<KwGridViewItem *>(grid->dequeueReusableItem(identifier));
    if (!item) {
        item = new KwGridViewItem(defaultLayout(), identifier);
        const KwGridViewItemLayoutPtr hover = hoverLayout();
        item->setHoverLayout(hover);
        const PortalGridItemLayoutPtr def = item->defaultLayout();
        if (center) {
            item->setTextFieldHeight(20);
            item->setImageInset(8);
            item->setTextFieldInset(14);
            for (const PortalGridItemLayoutPtr &l : {def, PortalGridItemLayoutPtr(hover)}) {
                l->contentInset = PortalGridView::sharedContentInset();
                l->backgroundColor = QColor(Qt::transparent);
            }
        } else {
            item->setTextFieldInset(2);
            item->setTextFieldHeight(22);
            // With a left background image the rows are transparent outside their content,
            // otherwise white. This is read when a row is made, so a reused row keeps its earlier
            // choice.
            const bool themed = !Palettor::sharedPalettor().leftBackgroundImage().isEmpty();
            for (const PortalGridItemLayoutPtr &l : {def, PortalGridItemLayoutPtr(hover)}) {
                l->contentInset = 1;
                l->visibleContentMask = 7;
                l->backgroundColor = themed ? QColor(Qt::transparent) : QColor(Qt::white);
            }
        }
    }

    // From here on new and reused items are treated alike, since a reused one still shows the
    // title, icon and fills of its former cell.
    item->setItemTitle(cell->labelString);
    const QSize imageSize = center ? QSize(60, 60) : QSize(30, 30);
    item->setItemImage(PortalGridIcons::iconNamed(cell->iconName()), imageSize);
    if (auto *l = dynamic_cast<KwGridViewItemLayout *>(item->defaultLayout().get()))
        l->contentBackgroundColor = tileColor(cell->colorHexString);
    if (auto *l = dynamic_cast<KwGridViewItemLayout *>(item->hoverLayout().get()))
        l->contentBackgroundColor = tileColor(cell->hoverColorHexString);

    // Longer titles get a smaller font by their count of UTF-16 units, not by measured width. In
    // the centre 10 units keep 18 pixels and 11 get 16; on the left 5 keep 18 and 6 get 13. The
    // text field inset becomes 4 as well, which moves a title below an icon down by 10 (from 14)
    // and one beside an icon down by 2 (from 2).
    const qsizetype length = cell->labelString.size();
    qreal smaller = 0;
    if (length >= 11 && center)
        smaller = 16;
    else if (length >= 6 && left)
        smaller = 13;
    if (smaller > 0) {
        item->setTextFieldInset(4);
        PortalGridTitleAttributes attributes = item->defaultLayout()->itemTitleTextAttributes;
        attributes.font = titleFont(smaller);
        item->defaultLayout()->itemTitleTextAttributes = attributes;
        // Both layouts get the same attributes, so the title does not change size when the pointer
        // enters.
        if (item->hoverLayout())
            item->hoverLayout()->itemTitleTextAttributes = attributes;
    }
    item->setSelectionLayout(selectionLayout());
    item->update();
    return item;
}
