/*
 * Lays out item widgets of one size in a vertically scrolled grid and asks for only those in view.
 * A resize, a scroll, a new item size and a reload all end in updateLayout(), which pools items
 * that left the view, gets the missing ones from the data source and positions the rest. Selection
 * is kept as indexes, so it outlives the item that showed it. Items report clicks and hover by
 * signal, and the grid passes them on as callbacks with the index. setDataSource() only stores its
 * functions; reloadData() must follow before their items appear.
 */
#include "PortalGrid/PortalGridView.h"
#include <QApplication>
#include <QCursor>
#include <QEnterEvent>
#include <QMouseEvent>
#include <QScrollBar>
#include <atomic>

namespace {
// Setting this redraws no grid; a new value shows only where it is read again.
std::atomic<uint> g_sharedContentInset{0};
}

PortalGridItemLayout::~PortalGridItemLayout() = default;

// MARK: - Item view

PortalGridItemView::PortalGridItemView(PortalGridItemLayoutPtr layout, const QString &reuseIdentifier, QWidget *parent)
    : QWidget(parent)
    , m_reuseIdentifier(reuseIdentifier)
    , m_defaultLayout(layout ? std::move(layout) : std::make_shared<PortalGridItemLayout>())
{
    setAttribute(Qt::WA_Hover, true);
    setMouseTracking(true);
}

PortalGridItemView::~PortalGridItemView() = default;

void PortalGridItemView::setItemImage(const QImage &image, QSize drawSize)
{
    m_itemImage = image;
    // For a 120 by 120 image, a drawSize of 48 by 48 is kept, while {} or 48 by 0 gives 120 by
    // 120: QSize::isEmpty() is true once either side is below 1.
    m_itemImageSize = image.isNull() ? QSize() : (drawSize.isEmpty() ? image.size() : drawSize);
    update();
}

QSize PortalGridItemView::itemImageSize() const
{
    return m_itemImage.isNull() ? QSize() : m_itemImageSize;
}

void PortalGridItemView::setItemTitle(const QString &title)
{
    m_itemTitle = title;
    update();
}

void PortalGridItemView::setDefaultLayout(PortalGridItemLayoutPtr layout)
{
    // Null is ignored, and the constructor fills in a plain layout, so currentLayout() can rely on
    // m_defaultLayout.
    if (layout)
        m_defaultLayout = std::move(layout);
    update();
}

void PortalGridItemView::setHoverLayout(PortalGridItemLayoutPtr layout)
{
    // Null is accepted here, unlike for the default layout, and switches the hover look off.
    m_hoverLayout = std::move(layout);
    update();
}

void PortalGridItemView::setSelectionLayout(PortalGridItemLayoutPtr layout)
{
    m_selectionLayout = std::move(layout);
    update();
}

PortalGridItemLayoutPtr PortalGridItemView::currentLayout() const
{
    // Selection wins over hover; a selected item without a selection layout can still show its
    // hover layout.
    if (m_selected && m_selectionLayout)
        return m_selectionLayout;
    if (m_hovering && m_hoverLayout)
        return m_hoverLayout;
    return m_defaultLayout;
}

void PortalGridItemView::setSelected(bool selected)
{
    if (m_selected == selected)
        return;
    m_selected = selected;
    update();
}

void PortalGridItemView::setHovering(bool hovering)
{
    // Enter events, scrolling and pooling all call this; the early return keeps hoverChanged to
    // one signal per real change.
    if (m_hovering == hovering)
        return;
    m_hovering = hovering;
    update();
    emit hoverChanged(this, hovering);
}

void PortalGridItemView::enterEvent(QEnterEvent *event)
{
    QWidget::enterEvent(event);
    setHovering(true);
}

void PortalGridItemView::leaveEvent(QEvent *event)
{
    QWidget::leaveEvent(event);
    setHovering(false);
}

void PortalGridItemView::mousePressEvent(QMouseEvent *event)
{
    if (event->button() == Qt::LeftButton) {
        // Accepting the press makes this item the mouse grabber, so the release arrives here even
        // when the pointer has left the item.
        m_pressed = true;
        event->accept();
        return;
    }
    QWidget::mousePressEvent(event);
}

void PortalGridItemView::mouseReleaseEvent(QMouseEvent *event)
{
    if (event->button() == Qt::LeftButton && m_pressed) {
        // Cleared before clicked() goes out, since the click may reload the grid and retire this
        // item.
        m_pressed = false;
        event->accept();
        // A press that ends outside the item is no click.
        if (rect().contains(event->position().toPoint()))
            emit clicked(this);
        return;
    }
    QWidget::mouseReleaseEvent(event);
}

// MARK: - Grid

PortalGridView::PortalGridView(QWidget *parent)
    : QAbstractScrollArea(parent)
{
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    viewport()->setAutoFillBackground(false);
    setAutoFillBackground(false);
}

PortalGridView::~PortalGridView() = default;

uint PortalGridView::sharedContentInset()
{
    return g_sharedContentInset.load();
}

void PortalGridView::setSharedContentInset(uint inset)
{
    g_sharedContentInset = inset;
}

void PortalGridView::setItemSize(QSize size)
{
    // Empty sizes are refused, so both sides of m_itemSize stay at least 1.
    if (size.isEmpty() || size == m_itemSize)
        return;
    m_itemSize = size;
    updateLayout();
}

void PortalGridView::setAllowsSelection(bool allows)
{
    m_allowsSelection = allows;
    if (!allows) {
        // Selected indexes out of sight have no item here; poolItem() has already cleared the look
        // of theirs.
        for (int i : std::as_const(m_selected))
            if (PortalGridItemView *item = itemAtIndex(i))
                item->setSelected(false);
        m_selected.clear();
    }
}

void PortalGridView::setAllowsMultipleSelection(bool allows)
{
    m_allowsMultipleSelection = allows;
}

void PortalGridView::setDataSource(NumberOfItemsFunction numberOfItems, ItemAtIndexFunction itemAtIndex)
{
    m_numberOfItems = std::move(numberOfItems);
    m_itemAtIndex = std::move(itemAtIndex);
}

void PortalGridView::reloadData()
{
    // Items go later, not at once: a click on one of them may be what reloads the grid.
    const auto drop = [this](PortalGridItemView *item) {
        if (!item)
            return;
        // Cut off first, so an item that waits for its deletion can no longer reach the grid's
        // callbacks.
        disconnect(item, nullptr, this, nullptr);
        item->hide();
        item->m_index = -1;
        item->deleteLater();
    };
    for (const QPointer<PortalGridItemView> &item : std::as_const(m_visible))
        drop(item.data());
    m_visible.clear();
    for (const auto &list : std::as_const(m_pool))
        for (const QPointer<PortalGridItemView> &item : list)
            drop(item.data());
    m_pool.clear();
    m_selected.clear();
    // A missing function or a negative count gives an empty grid. The grid has one section, so the
    // section passed is 0.
    m_count = m_numberOfItems ? qMax(0, m_numberOfItems(this, 0)) : 0;
    updateLayout();
}

void PortalGridView::redrawVisibleItems()
{
    for (const QPointer<PortalGridItemView> &item : std::as_const(m_visible))
        if (item)
            item->update();
}

PortalGridItemView *PortalGridView::dequeueReusableItem(const QString &identifier)
{
    auto it = m_pool.find(identifier);
    if (it == m_pool.end())
        return nullptr;
    while (!it->isEmpty()) {
        // The pool holds QPointers, which turn null when an item is deleted elsewhere; such
        // entries are thrown away until a live item turns up.
        QPointer<PortalGridItemView> item = it->takeLast();
        if (item)
            return item.data();
    }
    return nullptr;
}

int PortalGridView::numberOfColumns() const
{
    const int width = viewport()->width();
    // A width of 350 with items 100 wide gives 3 columns; an item wider than the viewport still
    // gets one.
    return qMax(1, width / qMax(1, m_itemSize.width()));
}

PortalGridItemView *PortalGridView::itemAtIndex(int index) const
{
    return m_visible.value(index).data();
}

QList<int> PortalGridView::selectedIndexes() const
{
    return m_selected;
}

QRect PortalGridView::rectForItem(int index) const
{
    const int columns = numberOfColumns();
    const int used = columns * m_itemSize.width();
    // Centres the columns: 350 wide with 3 columns of 100 leaves 50, so left is 25. Index 7 is
    // then row 2, column 1, at x 125 and y 200 less the scroll value.
    const int left = qMax(0, (viewport()->width() - used) / 2);
    const int row = index / columns, column = index % columns;
    return QRect(QPoint(left + column * m_itemSize.width(), row * m_itemSize.height() - verticalScrollBar()->value()),
                 m_itemSize);
}

void PortalGridView::poolItem(PortalGridItemView *item)
{
    item->hide();
    // Reset before setHovering(false), because the hover connection made in updateLayout() drops
    // reports from items with a negative index.
    item->m_index = -1;
    item->setSelected(false);
    item->setHovering(false);
    m_pool[item->reuseIdentifier()].append(item);
}

void PortalGridView::updateLayout()
{
    // setRange() below can move the scroll value or resize the viewport, and both lead back here;
    // the guard ends such nested calls.
    if (m_layingOut)
        return;
    m_layingOut = true;
    const int columns = numberOfColumns();
    // Rounds up: 10 items in 3 columns give 12 / 3 = 4 rows.
    const int rows = (m_count + columns - 1) / columns;
    const int contentHeight = rows * m_itemSize.height();
    verticalScrollBar()->setRange(0, qMax(0, contentHeight - viewport()->height()));
    verticalScrollBar()->setPageStep(viewport()->height());
    verticalScrollBar()->setSingleStep(qMax(1, m_itemSize.height() / 4));

    // Read after setRange(), which may have pulled the value back into a shorter range.
    const int top = verticalScrollBar()->value();
    const int firstRow = top / qMax(1, m_itemSize.height());
    // The last pixel row counts, not the one after it. With rows of 100, top 150 and a viewport
    // height of 300, the rows are 1 to 449 / 100 = 4; 3 columns and 10 items then give indexes 3
    // up to, but not including, 10.
    const int lastRow = (top + qMax(1, viewport()->height()) - 1) / qMax(1, m_itemSize.height());
    const int first = qBound(0, firstRow * columns, m_count);
    const int last = qBound(0, (lastRow + 1) * columns, m_count); // one past

    // Items out of sight go to the pool first, so the data source can reuse them.
    for (auto it = m_visible.begin(); it != m_visible.end();) {
        // The item was deleted elsewhere; without its entry, the loop below asks the data source
        // for a new one.
        if (!it.value()) {
            it = m_visible.erase(it);
        } else if (it.key() < first || it.key() >= last) {
            poolItem(it.value());
            it = m_visible.erase(it);
        } else {
            ++it;
        }
    }
    for (int i = first; i < last; ++i) {
        PortalGridItemView *item = m_visible.value(i).data();
        if (!item && m_itemAtIndex) {
            item = m_itemAtIndex(this, i, 0);
            // A null item leaves its cell empty, and the next layout asks for it again.
            if (!item)
                continue;
            item->setParent(viewport());
            item->m_index = i;
            // A reused item still has the connections of its earlier place; without this, one
            // click would be reported twice.
            disconnect(item, &PortalGridItemView::clicked, this, nullptr);
            disconnect(item, &PortalGridItemView::hoverChanged, this, nullptr);
            connect(item, &PortalGridItemView::clicked, this, &PortalGridView::itemClicked);
            connect(item, &PortalGridItemView::hoverChanged, this, [this](PortalGridItemView *v, bool on) {
                // The index is read when the report comes, not captured, since the item may by
                // then stand elsewhere.
                if (m_hover && v->index() >= 0)
                    m_hover(this, v->index(), on);
            });
            // Brings back the selection of an index that was scrolled out of sight, and clears it
            // on a reused item.
            item->setSelected(m_selected.contains(i));
            m_visible.insert(i, item);
        }
        if (!item)
            continue;
        item->setGeometry(rectForItem(i));
        item->show();
    }
    m_layingOut = false;
}

void PortalGridView::itemClicked(PortalGridItemView *item)
{
    const int index = item ? item->index() : -1;
    if (index < 0 || index >= m_count)
        return;
    if (m_allowsSelection) {
        if (!m_allowsMultipleSelection) {
            for (int i : std::as_const(m_selected))
                if (PortalGridItemView *other = itemAtIndex(i))
                    other->setSelected(false);
            m_selected.clear();
        }
        if (!m_selected.contains(index))
            m_selected.append(index);
        item->setSelected(true);
    }
    // Comes last, since the callback may reload the grid, which clears the selection set above.
    if (m_click)
        m_click(this, index);
}

void PortalGridView::resizeEvent(QResizeEvent *event)
{
    QAbstractScrollArea::resizeEvent(event);
    updateLayout();
}

void PortalGridView::scrollContentsBy(int, int)
{
    // Item positions include the scroll value, so each scroll lays out again; hover is worked out
    // afterwards, from the new positions.
    updateLayout();
    updateHoverFromPointer();
}

void PortalGridView::updateHoverFromPointer()
{
    // Scrolling moves the items under a pointer that stays put, and no enter or leave event
    // follows until the pointer moves: the item now under it is the hovered one.
    QWidget *under = QApplication::widgetAt(QCursor::pos());
    for (const QPointer<PortalGridItemView> &item : std::as_const(m_visible)) {
        // A child widget of the item may be the one under the pointer, and counts as the item.
        if (item)
            item->setHovering(under && (under == item || item->isAncestorOf(under)));
    }
}

bool PortalGridView::viewportEvent(QEvent *event)
{
    return QAbstractScrollArea::viewportEvent(event);
}
