#pragma once
// The grid view the portal shows its items in: items of one size laid out in rows (as many
// columns as fit), scrolled vertically, made by a data source, reused by identifier, with
// default, hover and selection layouts and click and hover callbacks.
//
// Only the visible items exist; an item that scrolls out of sight goes to the reuse pool of
// its identifier, where dequeueReusableItem() finds it. reloadData() drops every item and the
// pool, so after a reload every item is new. GUI thread only.
#include <QAbstractScrollArea>
#include <QColor>
#include <QFont>
#include <QHash>
#include <QImage>
#include <QMap>
#include <QPointF>
#include <QPointer>
#include <QWidget>
#include <functional>
#include <memory>

// How an item draws its title.
struct PortalGridTitleAttributes
{
    QFont font;
    QColor foregroundColor = Qt::black;
    QPointF shadowOffset;
    qreal shadowBlurRadius = 0;
    QColor shadowColor;                 // invalid: no shadow
    Qt::Alignment alignment = Qt::AlignLeft;
};

// The look of an item in one of its states (default, hover, selection).
class PortalGridItemLayout
{
public:
    virtual ~PortalGridItemLayout();
    QColor backgroundColor = Qt::transparent;
    QColor selectionRingColor = QColor(0x3d, 0x80, 0xdf);
    qreal selectionRingLineWidth = 2;
    uint contentInset = 0;      // points
    uint itemBorderRadius = 0;  // points
    PortalGridTitleAttributes itemTitleTextAttributes;
    int visibleContentMask = 3; // image at the top and title below
};
using PortalGridItemLayoutPtr = std::shared_ptr<PortalGridItemLayout>;

class PortalGridView;

// One item view of the grid: an image, a title and the three layouts.
class PortalGridItemView : public QWidget
{
    Q_OBJECT
public:
    PortalGridItemView(PortalGridItemLayoutPtr layout, const QString &reuseIdentifier, QWidget *parent = nullptr);
    ~PortalGridItemView() override;

    QString reuseIdentifier() const { return m_reuseIdentifier; }

    QImage itemImage() const { return m_itemImage; }
    // The image and the size it is drawn at (its own size when empty).
    void setItemImage(const QImage &image, QSize drawSize = {});
    // The size the image is drawn at; empty without an image.
    QSize itemImageSize() const;
    QString itemTitle() const { return m_itemTitle; }
    void setItemTitle(const QString &title);

    PortalGridItemLayoutPtr defaultLayout() const { return m_defaultLayout; }
    void setDefaultLayout(PortalGridItemLayoutPtr layout);
    PortalGridItemLayoutPtr hoverLayout() const { return m_hoverLayout; }
    void setHoverLayout(PortalGridItemLayoutPtr layout);
    PortalGridItemLayoutPtr selectionLayout() const { return m_selectionLayout; }
    void setSelectionLayout(PortalGridItemLayoutPtr layout);
    // The layout in force: the selection layout while selected, the hover layout while the
    // pointer is over the item, else the default layout (each falling back to the default).
    PortalGridItemLayoutPtr currentLayout() const;

    bool isSelected() const { return m_selected; }
    void setSelected(bool selected);
    bool isHovering() const { return m_hovering; }
    void setHovering(bool hovering);

    // The index the grid shows the item at (-1 while pooled).
    int index() const { return m_index; }

signals:
    void clicked(PortalGridItemView *item);
    void hoverChanged(PortalGridItemView *item, bool hovering);

protected:
    void enterEvent(QEnterEvent *event) override;
    void leaveEvent(QEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;

private:
    friend class PortalGridView;
    QString m_reuseIdentifier;
    QImage m_itemImage;
    QSize m_itemImageSize;
    QString m_itemTitle;
    PortalGridItemLayoutPtr m_defaultLayout, m_hoverLayout, m_selectionLayout;
    bool m_selected = false;
    bool m_hovering = false;
    bool m_pressed = false;
    int m_index = -1;
};

class PortalGridView : public QAbstractScrollArea
{
    Q_OBJECT
public:
    using NumberOfItemsFunction = std::function<int(PortalGridView *grid, int section)>;
    using ItemAtIndexFunction = std::function<PortalGridItemView *(PortalGridView *grid, int index, int section)>;
    using ClickCallback = std::function<void(PortalGridView *grid, int index)>;
    using HoverCallback = std::function<void(PortalGridView *grid, int index, bool entered)>;

    explicit PortalGridView(QWidget *parent = nullptr);
    ~PortalGridView() override;

    // The content inset every grid's items share (points).
    static uint sharedContentInset();
    static void setSharedContentInset(uint inset);

    QSize itemSize() const { return m_itemSize; }
    void setItemSize(QSize size);
    bool allowsSelection() const { return m_allowsSelection; }
    void setAllowsSelection(bool allows);
    bool allowsMultipleSelection() const { return m_allowsMultipleSelection; }
    void setAllowsMultipleSelection(bool allows);

    void setDataSource(NumberOfItemsFunction numberOfItems, ItemAtIndexFunction itemAtIndex);
    void setClickCallback(ClickCallback callback) { m_click = std::move(callback); }
    void setHoverCallback(HoverCallback callback) { m_hover = std::move(callback); }

    // Drops every item and the reuse pool and asks the data source again.
    void reloadData();
    // Redraws the visible items as they are (their data unchanged).
    void redrawVisibleItems();
    // A pooled item of that identifier, taken out of the pool; null when there is none.
    PortalGridItemView *dequeueReusableItem(const QString &identifier);

    int numberOfItems() const { return m_count; }
    int numberOfColumns() const;
    // The item shown at that index; null when it is out of sight or out of range.
    PortalGridItemView *itemAtIndex(int index) const;
    QList<int> selectedIndexes() const;
    // The item's rectangle in the viewport's coordinates.
    QRect rectForItem(int index) const;

protected:
    void resizeEvent(QResizeEvent *event) override;
    void scrollContentsBy(int dx, int dy) override;
    bool viewportEvent(QEvent *event) override;

private:
    void updateLayout();
    void updateHoverFromPointer();
    void itemClicked(PortalGridItemView *item);
    void poolItem(PortalGridItemView *item);

    QSize m_itemSize{100, 100};
    bool m_allowsSelection = true;
    bool m_allowsMultipleSelection = false;
    NumberOfItemsFunction m_numberOfItems;
    ItemAtIndexFunction m_itemAtIndex;
    ClickCallback m_click;
    HoverCallback m_hover;
    int m_count = 0;
    QMap<int, QPointer<PortalGridItemView>> m_visible;
    QHash<QString, QList<QPointer<PortalGridItemView>>> m_pool;
    QList<int> m_selected;
    bool m_layingOut = false;
};
