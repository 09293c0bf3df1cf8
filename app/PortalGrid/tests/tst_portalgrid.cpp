// The portal's grids: item layouts and sizes, the tile drawing geometry, reuse, clicks, and
// the touch view.
#include "Palettor/Classes/Palettor.h"
#include "Palettor/Classes/ThemeTavloSummitDefault.h"
#include "PortalGrid/KwGridViewItem.h"
#include "PortalGrid/PortalGridIcons.h"
#include "PortalGrid/KwTouchView.h"
#include "PortalGrid/PortalGridDataSource.h"
#include "TestSupport.h"
#include <QApplication>
#include <QMouseEvent>
#include <QPainter>
#include <QScrollBar>
#include <QtTest>

namespace {

// Differs from the default theme only in naming a left background image.
// leftBackgroundFollowsTheme installs it under the default theme's own id to reach the case where
// left rows turn clear.
class LeftImageTheme : public ThemeTavloSummitDefault
{
public:
    QString leftBackgroundImage() const override { return QStringLiteral("peaceful-ocean-background"); }
};

// Builds the data for one tile without a receiver. The hover colour is fixed to green so that a
// test can tell the hover layout's fill from the default one, and an empty colour stands for a
// tile with no fill.
KwPortalCellDataPtr cell(const QString &label, QString icon = QString(), QString color = QString())
{
    KwPortalCellDataPtr c = KwPortalCellData::create();
    c->bitmask = label.toLower();
    c->labelString = label;
    c->enabledIconName = icon;
    c->colorHexString = color;
    c->hoverColorHexString = QStringLiteral("00ff00");
    return c;
}

// Writes each delegate call as "down:" or "up:" plus the view's object name, so one string list
// proves which view called, how often and in what order.
class Listener : public QObject, public KwTouchViewDelegate
{
public:
    QStringList calls;
    void touchViewDidTouchDown(KwTouchView *v) override { calls << QStringLiteral("down:") + v->objectName(); }
    void touchViewDidTouchUp(KwTouchView *v) override { calls << QStringLiteral("up:") + v->objectName(); }
};

// Delivers the event straight to the target and returns once it has been handled. Because the
// pointer's real place plays no part, a test can release at a point outside the widget, as happens
// when a drag ends elsewhere.
void sendMouse(QWidget *target, QEvent::Type type, QPoint local)
{
    // The button argument is the one that changed and the buttons argument is what is still held
    // afterwards. A press therefore reports the left button in both, while a release reports it
    // only as the changed one.
    QMouseEvent e(type, QPointF(local), target->mapToGlobal(QPointF(local)), Qt::LeftButton,
                  type == QEvent::MouseButtonRelease ? Qt::NoButton : Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(target, &e);
}

} // namespace

// Qt Test runs the private slots in the order they are declared. A slot whose name ends in _data
// fills the table for the test of the same name, which then runs once per row. Grids and items are
// built afresh in each test, but process-wide state such as Palettor's theme carries over from one
// to the next.
class TestPortalGrid : public QObject
{
    Q_OBJECT
private slots:
    void appearance()
    {
        PortalGridDataSource source;
        source.setupGridViewAppearance();
        // The inset is read from the class, not from one grid. newItems finds the same 5 in the
        // centre tile's layouts, while left rows carry an inset of 1.
        QCOMPARE(PortalGridView::sharedContentInset(), 5u);
        QCOMPARE(source.centerGridView()->itemSize(), QSize(188, 164));
        QCOMPARE(source.leftPanelGridView()->itemSize(), QSize(158, 60));
        for (PortalGridView *g : {source.centerGridView(), source.leftPanelGridView()}) {
            QVERIFY(!g->allowsSelection());
            QVERIFY(!g->allowsMultipleSelection());
        }
        QCOMPARE(source.centerGridView()->objectName(), QStringLiteral("centerGridView"));
        QCOMPARE(source.leftPanelGridView()->objectName(), QStringLiteral("leftPanelGridView"));
    }

    void layouts()
    {
        const KwGridViewItemLayoutPtr d = PortalGridDataSource::defaultLayout();
        const PortalGridTitleAttributes &a = d->itemTitleTextAttributes;
        QCOMPARE(a.font.pixelSize(), 18);
        QCOMPARE(a.font.weight(), QFont::Light);
        QCOMPARE(a.foregroundColor, QColor(Qt::white));
        QCOMPARE(a.shadowBlurRadius, 5.0);
        QCOMPARE(a.shadowOffset, QPointF(0, 0));
        QCOMPARE(a.shadowColor, QColor(Qt::darkGray));
        // The alignment may hold a vertical flag as well, so only the horizontal centre bit is
        // tested.
        QVERIFY(a.alignment & Qt::AlignHCenter);
        QCOMPARE(d->itemBorderRadius, 0u);
        QCOMPARE(d->backgroundColor, QColor(Qt::white));
        // Only the alpha is compared: a ring with alpha 0 is invisible whatever its red, green and
        // blue are.
        QCOMPARE(d->selectionRingColor.alpha(), 0);
        // The mask picks what a tile shows: 1 is the image, 2 the title and 3 both, with the title
        // below the image. Left rows use 7, which puts the image at the left instead;
        // drawingGeometry has a row for each.
        QCOMPARE(d->visibleContentMask, 3);
        QCOMPARE(PortalGridDataSource::selectionLayout()->selectionRingColor.alpha(), 0);
        // Each call makes a new object: items never share a layout.
        QVERIFY(PortalGridDataSource::hoverLayout() != PortalGridDataSource::hoverLayout());
    }

    void counts()
    {
        PortalGridDataSource source;
        source.centerGridData() = {cell("Music"), cell("Video")};
        source.leftPanelGridData() = {cell("Update")};
        // A grid the source does not own. The source tells its two grids apart by pointer, so this
        // one and null both count as empty and yield no item.
        PortalGridView other;
        QCOMPARE(source.numberOfItemsInSection(source.centerGridView(), 0), 2);
        QCOMPARE(source.numberOfItemsInSection(source.leftPanelGridView(), 0), 1);
        QCOMPARE(source.numberOfItemsInSection(&other, 0), 0);
        QCOMPARE(source.numberOfItemsInSection(nullptr, 0), 0);
        QVERIFY(!source.itemAtIndex(&other, 0, 0));
        // Index 5 is past the two centre entries and must give null, not a read beyond the end of
        // the list.
        QVERIFY(!source.itemAtIndex(source.centerGridView(), 5, 0));
    }

    void newItems()
    {
        PortalGridDataSource source;
        source.setupGridViewAppearance();
        source.centerGridData() = {cell("Music", "portal_mirror", "ff0000")};
        source.leftPanelGridData() = {cell("Up", "portal_mirror", "")};
        // Asking the source directly, before any grid has loaded, makes a fresh view that no grid
        // has placed. The test therefore owns it and deletes it at the end.
        auto *c = qobject_cast<KwGridViewItem *>(source.itemAtIndex(source.centerGridView(), 0, 0));
        QVERIFY(c);
        QCOMPARE(c->reuseIdentifier(), QStringLiteral("central"));
        QCOMPARE(c->textFieldHeight(), 20u);
        QCOMPARE(c->imageInset(), 8u);
        QCOMPARE(c->textFieldInset(), 14u);
        QCOMPARE(c->defaultLayout()->contentInset, 5u);
        QCOMPARE(c->hoverLayout()->contentInset, 5u);
        // The area outside the content rectangle is clear in centre tiles, so the portal's
        // background shows between them. The tile's own colour goes into contentBackgroundColor,
        // checked below.
        QCOMPARE(c->defaultLayout()->backgroundColor.alpha(), 0);
        QCOMPARE(c->itemTitle(), QStringLiteral("Music"));
        QCOMPARE(c->itemImageSize(), QSize(60, 60));
        // The item hands its layouts out as the base type, and the content colour exists only in
        // KwGridViewItemLayout, hence the cast. It holds because the source fills its items with
        // that layout type.
        QCOMPARE(static_cast<KwGridViewItemLayout *>(c->defaultLayout().get())->contentBackgroundColor, QColor(255, 0, 0));
        QCOMPARE(static_cast<KwGridViewItemLayout *>(c->hoverLayout().get())->contentBackgroundColor, QColor(0, 255, 0));
        QVERIFY(c->selectionLayout());
        auto *l = qobject_cast<KwGridViewItem *>(source.itemAtIndex(source.leftPanelGridView(), 0, 0));
        QVERIFY(l);
        QCOMPARE(l->reuseIdentifier(), QStringLiteral("left"));
        QCOMPARE(l->textFieldInset(), 2u);
        QCOMPARE(l->textFieldHeight(), 22u);
        QCOMPARE(l->defaultLayout()->contentInset, 1u);
        QCOMPARE(l->defaultLayout()->visibleContentMask, 7);
        QCOMPARE(l->hoverLayout()->visibleContentMask, 7);
        QCOMPARE(l->itemImageSize(), QSize(30, 30));
        // No colour: nothing is filled, not black.
        QCOMPARE(static_cast<KwGridViewItemLayout *>(l->defaultLayout().get())->contentBackgroundColor.alpha(), 0);
        delete c;
        delete l;
    }

    void leftBackgroundFollowsTheme_data()
    {
        QTest::addColumn<bool>("themeImage");
        QTest::addColumn<int>("alpha");
        QTest::newRow("no left image: white") << false << 255;
        QTest::newRow("left image: clear") << true << 0;
    }
    void leftBackgroundFollowsTheme()
    {
        QFETCH(bool, themeImage);
        QFETCH(int, alpha);
        Palettor &p = Palettor::sharedPalettor();
        // The theme mapping and the current id belong to the shared Palettor. Both are copied here
        // and written back in the last lines, because the tests that follow in this process read
        // the same theme.
        const QMap<int, ThemePtr> saved = p.themeMapping();
        const int savedID = Palettor::currentThemeID();
        if (themeImage) {
            QMap<int, ThemePtr> m = saved;
            // Replacing the entry under the default id leaves the id itself alone, so the two rows
            // differ in nothing but the left image name.
            m.insert(ThemeEnumTavloSummitDefault, std::make_shared<LeftImageTheme>());
            p.setThemeMapping(m);
        }
        // The theme is chosen before the source exists, so the grids, layouts and item made below
        // are all built under it.
        Palettor::setThemeID(ThemeEnumTavloSummitDefault);
        PortalGridDataSource source;
        source.leftPanelGridData() = {cell("Row")};
        std::unique_ptr<PortalGridItemView> item(source.itemAtIndex(source.leftPanelGridView(), 0, 0));
        QCOMPARE(item->defaultLayout()->backgroundColor.alpha(), alpha);
        QCOMPARE(item->hoverLayout()->backgroundColor.alpha(), alpha);
        // Qt::white is opaque, and QColor's comparison includes the alpha. The clear background of
        // the other row could never equal it, so the full colour is compared only when the row
        // expects an opaque one.
        if (alpha)
            QCOMPARE(item->defaultLayout()->backgroundColor, QColor(Qt::white));
        p.setThemeMapping(saved);
        Palettor::setThemeID(savedID);
    }

    void titleSize_data()
    {
        QTest::addColumn<bool>("center");
        QTest::addColumn<QString>("title");
        QTest::addColumn<qreal>("size");
        QTest::addColumn<uint>("inset");
        // The rows sit on both sides of each limit. A centre title of 10 characters keeps 18
        // pixels and inset 14, and the 11th drops it to 16 and 4. A left title changes after 5
        // characters, from 18 and 2 to 13 and 4.
        QTest::newRow("centre 10 characters") << true << "ABCDEFGHIJ" << 18.0 << 14u;
        QTest::newRow("centre 11 characters") << true << "ABCDEFGHIJK" << 16.0 << 4u;
        QTest::newRow("left 5 characters") << false << "ABCDE" << 18.0 << 2u;
        QTest::newRow("left 6 characters") << false << "ABCDEF" << 13.0 << 4u;
        // Eleven characters is where centre tiles shrink. Left rows have already shrunk at six and
        // take no second step here.
        QTest::newRow("left 11 characters") << false << "Split Scree" << 13.0 << 4u;
    }
    void titleSize()
    {
        QFETCH(bool, center);
        QFETCH(QString, title);
        QFETCH(qreal, size);
        QFETCH(uint, inset);
        PortalGridDataSource source;
        const KwPortalCellDataPtr data = cell(title);
        // This must be a reference: the append has to reach the source's own list, which
        // itemAtIndex reads, and not a copy of it.
        QList<KwPortalCellDataPtr> &grid = center ? source.centerGridData() : source.leftPanelGridData();
        grid.append(data);
        std::unique_ptr<KwGridViewItem> item(qobject_cast<KwGridViewItem *>(
            source.itemAtIndex(center ? source.centerGridView() : source.leftPanelGridView(), 0, 0)));
        // The table holds the size as a real number while a font's pixel size is an int, so it is
        // rounded first. Both layouts are checked because a title that shrank in only one of them
        // would jump on hover.
        QCOMPARE(item->defaultLayout()->itemTitleTextAttributes.font.pixelSize(), qRound(size));
        QCOMPARE(item->hoverLayout()->itemTitleTextAttributes.font.pixelSize(), qRound(size));
        QCOMPARE(item->textFieldInset(), inset);
        // The rest of the attributes stay.
        QCOMPARE(item->defaultLayout()->itemTitleTextAttributes.foregroundColor, QColor(Qt::white));
    }

    // The content rectangle is moved by the inset and made smaller by it once, so it reaches the
    // right and bottom edges: 188 x 164 with inset 5 gives (5, 5, 183, 159). The centre title
    // keeps 3 pixels free on each side, x 8 and width 183 - 6 = 177. The image is centred on whole
    // pixels: 5 + (183 - 60) / 2 = 66.5 becomes 67.
    void drawingGeometry_data()
    {
        QTest::addColumn<int>("mask");
        QTest::addColumn<QSize>("bounds");
        QTest::addColumn<uint>("inset");
        QTest::addColumn<QSize>("image");
        QTest::addColumn<QRectF>("content");
        QTest::addColumn<QRectF>("imageRect");
        QTest::addColumn<QRectF>("titleRect");
        // Centre tile: text field 20, inset 14, image inset 8.
        QTest::newRow("3 centre") << 3 << QSize(188, 164) << 5u << QSize(60, 60) << QRectF(5, 5, 183, 159)
                                  << QRectF(67, 23, 60, 60) << QRectF(8, 119, 177, 20);
        // Left row: text field 22, inset 2.
        QTest::newRow("7 left") << 7 << QSize(158, 60) << 1u << QSize(30, 30) << QRectF(1, 1, 157, 59)
                                << QRectF(13, 16, 30, 30) << QRectF(38, 17.5, 115, 22);
        // Without a title the image is centred vertically too: 5 + (159 - 60) / 2 = 54.5, which
        // becomes 55.
        QTest::newRow("1 image only") << 1 << QSize(188, 164) << 5u << QSize(60, 60) << QRectF(5, 5, 183, 159)
                                      << QRectF(67, 55, 60, 60) << QRectF();
        // The title keeps its usual left edge, width and height and only moves up to the middle,
        // while the image rectangle stays null.
        QTest::newRow("2 title only") << 2 << QSize(188, 164) << 5u << QSize(60, 60) << QRectF(5, 5, 183, 159)
                                      << QRectF() << QRectF(8, 69.5, 177, 20);
        // A mask that selects no content still has a content rectangle, since the fill is drawn
        // there whatever the tile shows.
        QTest::newRow("other mask") << 0 << QSize(188, 164) << 5u << QSize(60, 60) << QRectF(5, 5, 183, 159)
                                    << QRectF() << QRectF();
        // A missing image must not pull the title up. Its rectangle equals the one in the "3
        // centre" row, so titles stay in line across a grid when one icon is absent.
        QTest::newRow("3 without image") << 3 << QSize(188, 164) << 5u << QSize() << QRectF(5, 5, 183, 159)
                                         << QRectF() << QRectF(8, 119, 177, 20);
    }
    void drawingGeometry()
    {
        QFETCH(int, mask);
        QFETCH(QSize, bounds);
        QFETCH(uint, inset);
        QFETCH(QSize, image);
        QFETCH(QRectF, content);
        QFETCH(QRectF, imageRect);
        QFETCH(QRectF, titleRect);
        auto layout = std::make_shared<KwGridViewItemLayout>();
        layout->contentInset = inset;
        layout->visibleContentMask = mask;
        KwGridViewItem item(layout, QStringLiteral("x"));
        item.resize(bounds);
        // Text height and insets are properties of the item, not of its layout, so the test sets
        // the left row's values for mask 7 and the centre tile's values for the other masks.
        if (mask == 7) {
            item.setTextFieldHeight(22);
            item.setTextFieldInset(2);
        } else {
            item.setTextFieldHeight(20);
            item.setTextFieldInset(14);
            item.setImageInset(8);
        }
        // A default QSize is invalid and marks the row whose item never receives an image.
        if (image.isValid()) {
            // The picture is 120 x 90, unlike any size in the table. The expected rectangles then
            // hold only if the geometry uses the size passed to setItemImage and not the picture's
            // own.
            QImage img(120, 90, QImage::Format_ARGB32);
            img.fill(Qt::red);
            item.setItemImage(img, image);
        }
        item.setItemTitle(QStringLiteral("Title"));
        const KwGridViewItem::Geometry g = item.geometry();
        QCOMPARE(g.content, content);
        QCOMPARE(g.image, imageRect);
        QCOMPARE(g.title, titleRect);
        // It draws (a nil image included) without trouble.
        QVERIFY(!item.grab().isNull());
    }

    // A title whose font is taller than its field keeps its descenders: the glyphs are drawn
    // whole, not cut at the field's edges.
    void titleTallerThanItsFieldIsDrawnWhole()
    {
        auto layout = std::make_shared<KwGridViewItemLayout>();
        layout->visibleContentMask = 2; // title only, vertically centred
        // Both backgrounds are black and the title is white, so brightness alone separates the
        // glyphs from the rest when the pixels are scanned below.
        layout->backgroundColor = QColor(Qt::black);
        layout->contentBackgroundColor = QColor(Qt::black);
        layout->itemTitleTextAttributes = PortalGridDataSource::defaultLayout()->itemTitleTextAttributes;
        // The usual shadow is dark grey, with a grey value of 128. That is above the limit of 96
        // used in the scan, so a shadow left on would be counted as text.
        layout->itemTitleTextAttributes.shadowColor = QColor(); // ink is the text only
        KwGridViewItem item(layout, QStringLiteral("x"));
        item.resize(188, 164);
        item.setTextFieldHeight(14); // the item's own default: less than an 18 pixel font's line
        const QString title = QStringLiteral("gypsy jpq");
        item.setItemTitle(title);
        const QRectF field = item.geometry().title;
        const QFontMetricsF fm(layout->itemTitleTextAttributes.font);
        QVERIFY(fm.height() > field.height());
        // The line box is centred on the field, so a taller line starts above it. A 24 pixel line
        // in a 14 pixel field, for instance, begins 5 pixels above the field's top, and the
        // baseline lies one ascent below that.
        const qreal baseline = field.top() + (field.height() - fm.height()) / 2 + fm.ascent();
        // tightBoundingRect measures from the baseline with y growing downwards, so its bottom is
        // the depth of the descenders and is added.
        const qreal glyphBottom = baseline + fm.tightBoundingRect(title).bottom();
        QVERIFY(glyphBottom > field.bottom() + 1); // the case at hand: descenders reach below

        const QImage shot = item.grab().toImage();
        // Rows are scanned from top to bottom, so the last assignment is the lowest row with ink.
        // If nothing was drawn the value stays -1 and the check below fails.
        int lowestInk = -1;
        for (int y = 0; y < shot.height(); ++y)
            for (int x = 0; x < shot.width(); ++x)
                if (qGray(shot.pixel(x, y)) > 96)
                    lowestInk = y;
        // One pixel of slack is allowed, because the antialiased last row of a descender can be
        // too faint to pass the limit of 96.
        QVERIFY2(lowestInk >= int(glyphBottom) - 1,
                 qPrintable(QStringLiteral("ink ends at %1, the glyphs at %2").arg(lowestInk).arg(glyphBottom)));
    }

    // The title's shadow is a soft glow around the glyphs that fades out, not a solid outline.
    void titleShadowIsSoft()
    {
        PortalGridTitleAttributes a = PortalGridDataSource::defaultLayout()->itemTitleTextAttributes;
        const QRectF field(0, 0, 177, 20);
        // Receives the place of the shadow image's top left corner in the field's coordinates. It
        // is negative here, since the blur needs room to the left of and above a field that starts
        // at (0, 0).
        QPointF origin;
        const QImage shadow = KwGridViewItem::titleShadow(QStringLiteral("Music"), a, field,
                                                          int(a.alignment) | Qt::TextSingleLine | Qt::TextDontClip, 1,
                                                          &origin);
        QVERIFY(!shadow.isNull());
        QVERIFY(origin.x() < field.left() && origin.y() < field.top()); // it spreads around the field
        // The plain glyphs are drawn into a second image of the same size, with the field shifted
        // by the origin. An origin of (-10, -10), for example, puts the field at (10, 10). A pixel
        // then has the same coordinates in both images and the two can be compared directly.
        QImage glyphs(shadow.size(), QImage::Format_ARGB32_Premultiplied);
        glyphs.fill(Qt::transparent);
        {
            // The inner block ends the painter before the image's pixels are read.
            QPainter p(&glyphs);
            p.setFont(a.font);
            p.setPen(Qt::black);
            p.drawText(QRectF(field.topLeft() - origin, field.size()), int(a.alignment) | Qt::TextSingleLine, QStringLiteral("Music"));
        }
        int strongest = 0, shadedOutside = 0;
        // Grows to the bounding box of all pixels the glyphs touch. Uniting a rectangle with an
        // empty one gives the other rectangle, so it needs no starting value.
        QRect ink;
        for (int y = 0; y < glyphs.height(); ++y)
            for (int x = 0; x < glyphs.width(); ++x)
                if (qAlpha(glyphs.pixel(x, y)) > 0)
                    ink |= QRect(x, y, 1, 1);
        QVERIFY(!ink.isEmpty());
        for (int y = 0; y < shadow.height(); ++y) {
            for (int x = 0; x < shadow.width(); ++x) {
                const int alpha = qAlpha(shadow.pixel(x, y));
                strongest = qMax(strongest, alpha);
                // The box is widened by 2 pixels on each side, so antialiased edges or a thin hard
                // outline do not count. Only shading that really spreads beyond the glyphs does.
                if (alpha > 0 && !ink.adjusted(-2, -2, 2, 2).contains(x, y))
                    ++shadedOutside;
            }
        }
        QVERIFY2(strongest < 200, qPrintable(QString::number(strongest))); // never the full colour
        QVERIFY(strongest > 40);                                          // but plainly there
        QVERIFY(shadedOutside > 0);                                       // fading out beyond the glyphs
        // Without a blur radius it still draws (the smallest blur).
        a.shadowBlurRadius = 0;
        QVERIFY(!KwGridViewItem::titleShadow(QStringLiteral("M"), a, field, int(a.alignment), 2, &origin).isNull());
    }

    void drawsBackgroundsAndSelection()
    {
        auto layout = std::make_shared<KwGridViewItemLayout>();
        // With inset 10 the content rectangle is (10, 10, 90, 90) and runs to the tile's far
        // edges. Pixel 97 is therefore red; an inset taken from both sides would end the fill at
        // 90 and leave that pixel blue.
        layout->contentInset = 10;
        layout->backgroundColor = QColor(Qt::blue);
        layout->contentBackgroundColor = QColor(Qt::red);
        layout->visibleContentMask = 0;
        KwGridViewItem item(layout, QStringLiteral("x"));
        item.resize(100, 100);
        QImage shot = item.grab().toImage();
        QCOMPARE(QColor(shot.pixel(3, 3)), QColor(Qt::blue));   // outside the content rectangle
        QCOMPARE(QColor(shot.pixel(50, 50)), QColor(Qt::red));  // inside it
        QCOMPARE(QColor(shot.pixel(97, 97)), QColor(Qt::red));  // the inset is taken off once
        // A copy of the first layout, so the selected tile differs in its ring alone and the
        // default layout stays unchanged.
        auto selected = std::make_shared<KwGridViewItemLayout>(*layout);
        selected->selectionRingColor = QColor(Qt::green);
        selected->selectionRingLineWidth = 4;
        item.setSelectionLayout(selected);
        item.setSelected(true);
        QCOMPARE(item.currentLayout(), PortalGridItemLayoutPtr(selected));
        shot = item.grab().toImage();
        // The pixel (50, 10) lies in the middle of the content rectangle's top edge, which is
        // where the ring runs.
        QCOMPARE(QColor(shot.pixel(50, 10)), QColor(Qt::green));
    }

    void hoverSwitchesLayout()
    {
        auto def = std::make_shared<KwGridViewItemLayout>();
        auto hover = std::make_shared<KwGridViewItemLayout>();
        KwGridViewItem item(def, QStringLiteral("x"));
        item.setHoverLayout(hover);
        // Comparing the pointers shows which layout object is in use; the two layouts hold equal
        // values, so their contents could not tell.
        QCOMPARE(item.currentLayout(), PortalGridItemLayoutPtr(def));
        QEnterEvent enter(QPointF(1, 1), QPointF(1, 1), QPointF(1, 1));
        QApplication::sendEvent(&item, &enter);
        QCOMPARE(item.currentLayout(), PortalGridItemLayoutPtr(hover));
        QEvent leave(QEvent::Leave);
        QApplication::sendEvent(&item, &leave);
        QCOMPARE(item.currentLayout(), PortalGridItemLayoutPtr(def));
    }

    void reuseAfterScrolling()
    {
        PortalGridDataSource source;
        source.setupGridViewAppearance();
        PortalGridView *grid = source.centerGridView();
        grid->resize(188, 164); // one tile in sight
        grid->show();
        QVERIFY(QTest::qWaitForWindowExposed(grid));
        QList<KwPortalCellDataPtr> data;
        // At 17 characters this title is over the centre limit of 10, so the first view gets the
        // 16 pixel font that is looked for again after it is reused.
        data << cell("A very long title", "portal_mirror");
        // The labels T0 to T4 land at indexes 1 to 5, which is why index 3 shows "T2".
        for (int i = 0; i < 5; ++i)
            data << cell(QStringLiteral("T%1").arg(i), "portal_extend");
        source.centerGridData() = data;
        grid->reloadData();
        QCOMPARE(grid->numberOfItems(), 6);
        auto *first = qobject_cast<KwGridViewItem *>(grid->itemAtIndex(0));
        QVERIFY(first);
        // The grid makes views only for tiles in sight, so an index further down has none yet.
        QVERIFY(!grid->itemAtIndex(3));
        // The grid is one tile wide and each row is 164 high, so this value brings index 3 to the
        // top. Index 0 leaves the view and its item becomes free for reuse.
        grid->verticalScrollBar()->setValue(164 * 3);
        auto *reused = qobject_cast<KwGridViewItem *>(grid->itemAtIndex(3));
        QCOMPARE(reused, first); // the pooled view came back for the new index
        QCOMPARE(reused->itemTitle(), QStringLiteral("T2"));
        QCOMPARE(reused->itemImageSize(), QSize(60, 60));
        // A reused item keeps the smaller font its earlier, longer title gave it.
        QCOMPARE(reused->defaultLayout()->itemTitleTextAttributes.font.pixelSize(), 16);
        // A reload drops every view: the next ones are new.
        QPointer<PortalGridItemView> old = reused;
        grid->reloadData();
        // Deletions put off with deleteLater normally wait for the event loop. They are carried
        // out here so that the pointer can be checked at once.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QVERIFY(old.isNull());
    }

    // Scrolling under a pointer that stays put moves the hover to the item now under it.
    void scrollingMovesTheHoverWithTheItems()
    {
        PortalGridDataSource source;
        source.setupGridViewAppearance();
        PortalGridView *grid = source.leftPanelGridView();
        grid->resize(158, 120); // two rows in sight
        grid->show();
        QVERIFY(QTest::qWaitForWindowExposed(grid));
        source.leftPanelGridData() = {cell("One"), cell("Two"), cell("Three"), cell("Four"), cell("Five")};
        grid->reloadData();
        QList<QPair<int, bool>> hovers;
        grid->setHoverCallback([&](PortalGridView *, int index, bool entered) { hovers.append({index, entered}); });
        // Rows are 60 high, so y 40 falls in row 0. After the scroll by 30 the same point is at 70
        // in the content, which is row 1.
        const QPoint pointer = grid->viewport()->mapToGlobal(QPoint(79, 40));
        QCursor::setPos(pointer);
        // Some platforms ignore setPos. The grid could not find the item under the pointer there,
        // so the test is skipped and does not fail.
        if (QCursor::pos() != pointer)
            QSKIP("this platform does not move the pointer");
        PortalGridItemView *one = grid->itemAtIndex(0);
        PortalGridItemView *two = grid->itemAtIndex(1);
        QVERIFY(one && two);
        // The first hover is set by hand, since moving the cursor would deliver its enter event
        // only later, through the event loop.
        QEnterEvent enter(QPointF(79, 40), QPointF(79, 40), QPointF(pointer));
        QApplication::sendEvent(one, &enter);
        QVERIFY(one->isHovering());

        grid->verticalScrollBar()->setValue(30); // "Two" now lies under the pointer
        QVERIFY(!one->isHovering());
        QVERIFY(two->isHovering());
        // Only the presence of both reports is required: neither their order nor further reports
        // from real pointer events matter.
        QVERIFY(hovers.contains(qMakePair(0, false)));
        QVERIFY(hovers.contains(qMakePair(1, true)));
    }

    void clickReportsItemAndGrid()
    {
        PortalGridDataSource source;
        source.setupGridViewAppearance();
        PortalGridView *grid = source.leftPanelGridView();
        grid->resize(158, 200);
        grid->show();
        QVERIFY(QTest::qWaitForWindowExposed(grid));
        source.leftPanelGridData() = {cell("One"), cell("Two"), cell("Three")};
        QList<QPair<QString, PortalGridView *>> clicks;
        source.setItemClickHandler([&](const KwPortalCellDataPtr &item, PortalGridView *g) {
            clicks.append({item->labelString, g});
            g->reloadData(); // as the portal does, from inside the click
        });
        grid->reloadData();
        // This pointer is good only until the click is over. The handler reloads the grid, which
        // drops its views, so the item for the next click is looked up again afterwards.
        PortalGridItemView *second = grid->itemAtIndex(1);
        QVERIFY(second);
        sendMouse(second, QEvent::MouseButtonPress, QPoint(10, 10));
        sendMouse(second, QEvent::MouseButtonRelease, QPoint(10, 10));
        QCOMPARE(clicks.size(), 1);
        QCOMPARE(clicks.first().first, QStringLiteral("Two"));
        QCOMPARE(clicks.first().second, grid);
        QVERIFY(grid->selectedIndexes().isEmpty()); // selection is off
        // A press released outside the item is no click.
        PortalGridItemView *third = grid->itemAtIndex(2);
        sendMouse(third, QEvent::MouseButtonPress, QPoint(10, 10));
        // The point lies outside the 158 x 60 row, so the handler is not called and the count
        // stays at one.
        sendMouse(third, QEvent::MouseButtonRelease, QPoint(-50, 500));
        QCOMPARE(clicks.size(), 1);
    }

    void drawnIcons()
    {
        const QStringList names{"music", "video", "update", "preference", "setting", "zyair", "split_screen",
                                "comment", "orvex", "pravosetting", "drennel", "advanced", "zyboard",
                                "zyboard-guest", "firmware_ota", "firmware_ota_new", "zykeep", "zynote", "other"};
        // Holds the raw pixels of each icon. Two names that drew the same picture would fall into
        // one entry, and the set would end up smaller than the list of names.
        QSet<QByteArray> distinct;
        for (const QString &n : names) {
            const QImage img = PortalGridIcons::drawnIcon(n, 60);
            QCOMPARE(img.size(), QSize(60, 60));
            // The length is passed because pixel data contains zero bytes, and the constructor
            // copies the data, so the entry outlives the image of this round.
            distinct.insert(QByteArray(reinterpret_cast<const char *>(img.constBits()), img.sizeInBytes()));
        }
        QCOMPARE(distinct.size(), names.size()); // every icon is its own
        // An empty name gives a null image from both functions, not a fallback picture.
        QVERIFY(PortalGridIcons::drawnIcon({}).isNull());
        QVERIFY(PortalGridIcons::iconNamed({}).isNull());
        // An application image of that name comes first.
        const QImage stored = Palettor::imageWithSouce(QStringLiteral("portal_mirror"));
        QVERIFY(!stored.isNull());
        QCOMPARE(PortalGridIcons::iconNamed(QStringLiteral("portal_mirror")), stored);
    }

    void touchViewColours()
    {
        KwTouchView view(QRect(0, 0, 50, 50));
        QCOMPARE(view.backgroundColor(), QColor(Qt::lightGray));
        QCOMPARE(view.hoverBackgroundColor(), QColor(Qt::darkGray));
        // The layer colour is the one shown at the moment, while the other two are the stored
        // colours it switches between on enter and leave.
        QCOMPARE(view.layerBackgroundColor(), QColor(Qt::lightGray));
        view.setBackgroundColor(Qt::red);
        QCOMPARE(view.layerBackgroundColor(), QColor(Qt::red)); // at once
        view.setHoverBackgroundColor(Qt::blue);
        QCOMPARE(view.layerBackgroundColor(), QColor(Qt::red)); // only stored
        QEnterEvent enter(QPointF(1, 1), QPointF(1, 1), QPointF(1, 1));
        QApplication::sendEvent(&view, &enter);
        QCOMPARE(view.layerBackgroundColor(), QColor(Qt::blue));
        QEvent leave(QEvent::Leave);
        QApplication::sendEvent(&view, &leave);
        QCOMPARE(view.layerBackgroundColor(), QColor(Qt::red));
        QCOMPARE(QColor(view.grab().toImage().pixel(25, 25)), QColor(Qt::red));
    }

    void touchViewPressAndRelease()
    {
        KwTouchView view(QRect(0, 0, 50, 50));
        view.setObjectName(QStringLiteral("mirrorTouchView"));
        Listener listener;
        // The listener and the two blocks are separate ways to hear of a touch. Both are set here
        // to show that one does not replace the other.
        view.setEventListener(&listener);
        QStringList blocks;
        view.setTouchDownBlock([&](KwTouchView *) { blocks << QStringLiteral("down"); });
        view.setTouchUpBlock([&](KwTouchView *) { blocks << QStringLiteral("up"); });
        sendMouse(&view, QEvent::MouseButtonPress, QPoint(10, 10));
        QCOMPARE(listener.calls, QStringList{"down:mirrorTouchView"});
        QCOMPARE(blocks, QStringList{"down"});
        // The pressed state is what entitles the next release to report a touch-up. It is set on
        // the press and used up by the first release, wherever that happens.
        QVERIFY(view.isPressed());
        // Released far outside the view: the press still ends with a touch-up.
        sendMouse(&view, QEvent::MouseButtonRelease, QPoint(400, -300));
        QCOMPARE(listener.calls, (QStringList{"down:mirrorTouchView", "up:mirrorTouchView"}));
        QCOMPARE(blocks, (QStringList{"down", "up"}));
        // A release without a press reports nothing.
        sendMouse(&view, QEvent::MouseButtonRelease, QPoint(10, 10));
        QCOMPARE(listener.calls.size(), 2);
    }

    void touchViewListenerIsWeak()
    {
        KwTouchView view(QRect(0, 0, 50, 50));
        // Made on the heap so that it can be deleted while the view still lives.
        auto *listener = new Listener;
        view.setEventListener(listener);
        // Listener has two base classes, so its delegate part may lie at another address than the
        // object itself. The cast gives the pointer that the view was handed.
        QCOMPARE(view.eventListener(), static_cast<KwTouchViewDelegate *>(listener));
        delete listener;
        QVERIFY(!view.eventListener());
        sendMouse(&view, QEvent::MouseButtonPress, QPoint(10, 10)); // no call into a gone listener
        sendMouse(&view, QEvent::MouseButtonRelease, QPoint(10, 10));
    }
};

TAVLO_GUI_TEST_MAIN(TestPortalGrid)
#include "tst_portalgrid.moc"
