/*
 * Shows a short message in a rounded panel, either as a child of a window or as a frameless window
 * of its own. The mutating calls go through onMain(), which runs the matching "Now" method at once
 * on the HUD's own thread and queues it from any other. showNow() picks the host window, rebuilds
 * the panel when its parent has changed and lets place() centre it; an event filter on the host
 * repeats that on every resize. A generation counter, raised by each show and dismiss, tells a
 * delayed hide that it is out of date.
 */
#include "ui/HUD.h"

#include <QApplication>
#include <QEvent>
#include <QLabel>
#include <QPainter>
#include <QScreen>
#include <QThread>
#include <QTimer>
#include <QVBoxLayout>
#include <QWidget>
#include <QtMath>

namespace ui {

namespace {
const QColor kBoxColor(0x10, 0x12, 0x18);
} // namespace

// The spinning spokes of the busy indicator; animated only while visible.
class HUDBusyIndicator : public QWidget
{
public:
    explicit HUDBusyIndicator(QWidget *parent) : QWidget(parent)
    {
        setObjectName(QStringLiteral("hudBusyIndicator"));
        setFixedSize(32, 32);
        m_timer.setInterval(80);
        connect(&m_timer, &QTimer::timeout, this, [this] {
            // Twelve steps of 80 ms take the brightest spoke round once in 960 ms.
            m_step = (m_step + 1) % kSpokes;
            update();
        });
    }

protected:
    void showEvent(QShowEvent *) override { m_timer.start(); }
    void hideEvent(QHideEvent *) override { m_timer.stop(); }
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.translate(width() / 2.0, height() / 2.0);
        const qreal outer = qMin(width(), height()) / 2.0 - 1;
        for (int i = 0; i < kSpokes; ++i) {
            // Adding kSpokes keeps the left operand from going negative. With m_step 2, spoke 5
            // has age (2 - 5 + 12) % 12 = 9 and so alpha 1 - 0.8 * 9 / 12 = 0.4; the spoke at
            // m_step has age 0 and is fully opaque.
            const int age = (m_step - i + kSpokes) % kSpokes;
            QColor c(Qt::white);
            c.setAlphaF(1.0 - 0.8 * age / qreal(kSpokes));
            p.setPen(QPen(c, 3, Qt::SolidLine, Qt::RoundCap));
            const qreal angle = 2 * M_PI * i / kSpokes;
            p.drawLine(QPointF(qCos(angle), qSin(angle)) * outer * 0.5,
                       QPointF(qCos(angle), qSin(angle)) * outer);
        }
    }

private:
    static constexpr int kSpokes = 12;
    QTimer m_timer;
    int m_step = 0;
};

// The panel. Whether it is a child or a window of its own is settled in the constructor, so a
// change of host needs a new HUDView.
class HUDView : public QWidget
{
public:
    explicit HUDView(QWidget *parent) : QWidget(parent)
    {
        setObjectName(QStringLiteral("hud"));
        setAttribute(Qt::WA_TransparentForMouseEvents, false);
        if (!parent) {
            setWindowFlags(Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint
                           | Qt::WindowDoesNotAcceptFocus);
            // Leaves the corners outside the rounded box see-through; as a child, the panel has
            // its host behind them anyway.
            setAttribute(Qt::WA_TranslucentBackground);
            setAttribute(Qt::WA_ShowWithoutActivating);
        }
        auto *layout = new QVBoxLayout(this);
        layout->setContentsMargins(16, 12, 16, 12);
        // This stretch and the one at the end keep the content vertically centred. A hidden busy
        // indicator takes no room in the layout, so a text-only message is centred too.
        layout->addStretch();
        busy = new HUDBusyIndicator(this);
        layout->addWidget(busy, 0, Qt::AlignHCenter);
        label = new QLabel(this);
        label->setObjectName(QStringLiteral("hudText"));
        label->setAlignment(Qt::AlignCenter);
        label->setWordWrap(true);
        label->setTextFormat(Qt::PlainText);
        QPalette pal = label->palette();
        pal.setColor(QPalette::WindowText, Qt::white);
        label->setPalette(pal);
        QFont f = label->font();
        f.setPointSizeF(f.pointSizeF() * 1.2);
        label->setFont(f);
        layout->addWidget(label);
        layout->addStretch();
    }

    QLabel *label = nullptr;
    HUDBusyIndicator *busy = nullptr;

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        // Opaque: whatever lies under the box (a title, a file name) must not show through
        // the message.
        p.setBrush(kBoxColor);
        p.drawRoundedRect(QRectF(rect()), 10, 10);
    }
};

HUD &HUD::sharedInstance()
{
    // Never destroyed: it may be used until the very end of the process.
    static HUD *instance = [] {
        auto *hud = new HUD;
        // The first call may come from a worker thread. onMain() compares against thread(), so the
        // object has to live on the application's thread.
        if (QCoreApplication::instance())
            hud->moveToThread(QCoreApplication::instance()->thread());
        return hud;
    }();
    return *instance;
}

HUD::HUD(QObject *parent) : QObject(parent) {}

HUD::~HUD()
{
    if (m_window)
        m_window->removeEventFilter(this);
    // The host window may already have deleted the panel as its child; the QPointer is then null
    // and the delete does nothing.
    delete m_view.data();
}

template<typename F> void HUD::onMain(F &&f)
{
    if (QThread::currentThread() == thread()) {
        f();
        return;
    }
    // The HUD can be destroyed while the work waits in the queue, so it is held weakly and the
    // work is dropped in that case.
    core::MainQueue::async([self = QPointer<HUD>(this), f = std::forward<F>(f)]() mutable {
        if (self)
            f();
    });
}

void HUD::show(const QString &text, QWidget *window, Mode mode)
{
    QPointer<QWidget> target(window);
    onMain([this, text, target, hadWindow = window != nullptr, mode] {
        // A window that went away before we got here: show without it.
        showNow(text, hadWindow && !target ? nullptr : target.data(), mode);
    });
}

void HUD::setText(const QString &text)
{
    onMain([this, text] { setTextNow(text); });
}

void HUD::setSize(const QSize &size)
{
    onMain([this, size] { setSizeNow(size); });
}

void HUD::dismiss()
{
    onMain([this] { dismissNow(); });
}

void HUD::dismissAfter(core::Duration delay)
{
    onMain([this, delay] {
        // Read inside onMain(), after any show() the same thread queued earlier. If this reads 1
        // and another show() makes it 2, the timer finds a mismatch and leaves the panel alone.
        // setText() does not raise the counter, so the hide stays due.
        const quint64 generation = m_generation;
        core::DispatchQueue::main()->after(delay, [self = QPointer<HUD>(this), generation] {
            if (self && self->m_generation == generation)
                self->dismissNow();
        });
    });
}

QString HUD::text() const { return m_text; }
HUD::Mode HUD::mode() const { return m_mode; }
QSize HUD::size() const { return m_size; }
// Deleting the host deletes the panel but leaves m_showing true, hence the second test.
bool HUD::isShowing() const { return m_showing && m_view; }
QWidget *HUD::window() const { return isShowing() ? m_window.data() : nullptr; }
QWidget *HUD::view() const { return m_view.data(); }

void HUD::showNow(const QString &text, QWidget *window, Mode mode)
{
    QWidget *target = window ? window->window() : QApplication::activeWindow();
    // A free-standing panel can itself be the window found here, and it must not become its own
    // parent.
    if (target && target == m_view)
        target = nullptr;
    ++m_generation;
    m_text = text;
    m_mode = mode;

    if (m_window != target) {
        if (m_window)
            m_window->removeEventFilter(this);
        m_window = target;
        if (m_window)
            m_window->installEventFilter(this);
    }
    auto *view = static_cast<HUDView *>(m_view.data());
    // A child panel survives dismissal and is reused for the same host; it is rebuilt for another
    // host or when the old one took it along.
    if (!view || view->parentWidget() != target) {
        delete view;
        view = new HUDView(target);
        m_view = view;
    }
    view->label->setText(m_text);
    view->busy->setVisible(m_mode == Mode::Indeterminate);
    place();
    view->show();
    view->raise();
    m_showing = true;
    emit shown();
}

void HUD::setTextNow(const QString &text)
{
    m_text = text;
    if (auto *view = static_cast<HUDView *>(m_view.data()))
        view->label->setText(text);
}

void HUD::setSizeNow(const QSize &size)
{
    // Negative sides become 0: (-5, 40) is stored as (0, 40).
    m_size = size.expandedTo(QSize(0, 0));
    if (m_view)
        place();
}

void HUD::dismissNow()
{
    // Raised even when nothing is showing, so a pending delayed hide is cancelled in any case.
    ++m_generation;
    const bool wasShowing = isShowing();
    m_showing = false;
    if (m_window) {
        m_window->removeEventFilter(this);
        m_window = nullptr;
    }
    if (m_view) {
        m_view->hide();
        // A free-standing panel is discarded once control returns to the event loop; clearing
        // m_view now makes the next show build a new one.
        if (m_view->isWindow()) {
            m_view->deleteLater();
            m_view = nullptr;
        }
    }
    if (wasShowing)
        emit dismissed();
}

void HUD::place()
{
    if (!m_view)
        return;
    m_view->resize(m_size);
    if (m_view->isWindow()) {
        const QScreen *screen = QGuiApplication::primaryScreen();
        const QRect area = screen ? screen->availableGeometry() : QRect();
        // An area of 1920 x 1080 at (0, 0) puts the default 240 x 120 panel at (840, 480).
        m_view->move(area.x() + (area.width() - m_size.width()) / 2,
                     area.y() + (area.height() - m_size.height()) / 2);
    } else if (QWidget *parent = m_view->parentWidget()) {
        // Relative to the host: 400 x 300 gives (80, 90). A host narrower than the panel gives a
        // negative offset, so it overhangs both sides equally.
        m_view->move((parent->width() - m_size.width()) / 2,
                     (parent->height() - m_size.height()) / 2);
        m_view->raise();
    }
}

bool HUD::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == m_window && event->type() == QEvent::Resize)
        place();
    // The resize is passed on, since the host still has to handle it.
    return QObject::eventFilter(watched, event);
}

} // namespace ui
