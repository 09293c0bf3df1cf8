/*
 * Lets the user drag a rectangle over half-transparent windows, then captures that rectangle on a
 * timer. On the GUI thread setDisplayAndCropRect opens the windows, and a view reports to
 * drawMouseBoxView, which installs a new grabber, stores the size and closes the windows. The
 * timer runs captureOutput on the output queue, which keeps the newest sample for getCurrentImage
 * and passes it to the sample handler. After creation the grabber belongs to that queue, while
 * m_lock guards the sample, sizes, rate and timer. No thread may wait for the queue while holding
 * m_lock, because captureOutput takes it.
 */
#include "ImageDataProvider/CropDesktopProvider.h"
#include "ImageDataProvider/EngineLog.h"
#include "ImageDataProvider/X11ScreenGrabber.h"
#include "ImageDataProvider/X11Support.h"
#include "core/Log.h"

#include <QApplication>
#include <QGuiApplication>
#include <QScreen>
#include <QWidget>
#include <cmath>

namespace {

// Marks a widget as a selection window, so closeSelectionWindows can find it among the top-level
// widgets.
const char *kWindowLevelProperty = "tavloWindowLevel";

QString rectText(const QRect &r)
{
    return QStringLiteral("{{%1, %2}, {%3, %4}}").arg(r.x()).arg(r.y()).arg(r.width()).arg(r.height());
}

} // namespace

std::unique_ptr<CropDesktopProvider> CropDesktopProvider::create()
{
    const std::optional<x11::DisplayInfo> main = x11::displayInfo(x11::mainDisplayID());
    if (!main)
        return nullptr;
    std::unique_ptr<CropDesktopProvider> provider(new CropDesktopProvider);
    provider->m_cropRect = main->bounds;
    provider->m_width = main->bounds.width();
    provider->m_height = main->bounds.height();
    provider->m_grabber = X11ScreenGrabber::create(main->bounds);
    if (!provider->m_grabber)
        return nullptr; // the input cannot be added
    return provider;
}

CropDesktopProvider::CropDesktopProvider()
    : m_outputQueue(core::DispatchQueue::create(QStringLiteral("captureOutputQueue")))
{
}

CropDesktopProvider::~CropDesktopProvider()
{
    stopRecording();
    closeSelectionWindows();
    // An empty block waits its turn on the output queue, so a captureOutput call still running
    // there ends before the members it uses are destroyed.
    m_outputQueue->sync([] {});
}

void CropDesktopProvider::setDisplayAndCropRect(ResolutionHandler resolutionHandler)
{
    closeSelectionWindows();
    m_resolutionHandler = std::move(resolutionHandler);
    for (QScreen *screen : QGuiApplication::screens()) {
        auto *window = new QWidget(nullptr, Qt::Window | Qt::FramelessWindowHint
                                                | Qt::WindowStaysOnTopHint);
        window->setObjectName(QStringLiteral("CropSelectionWindow"));
        window->setAttribute(Qt::WA_DeleteOnClose);
        window->setProperty(kWindowLevelProperty, kSelectionWindowLevel);
        window->setWindowOpacity(0.5);
        window->setGeometry(screen->geometry());
        auto *view = new DrawMouseBoxView(window);
        view->setGeometry(QRect(QPoint(0, 0), screen->geometry().size()));
        view->setDelegate(this);
        window->show();
        m_windows.append(window);
    }
    if (!m_cursorPushed) {
        QGuiApplication::setOverrideCursor(Qt::CrossCursor);
        m_cursorPushed = true;
    }
}

QList<QWidget *> CropDesktopProvider::selectionWindows() const
{
    QList<QWidget *> windows;
    for (const QPointer<QWidget> &w : m_windows)
        if (w)
            windows.append(w);
    return windows;
}

void CropDesktopProvider::closeSelectionWindows()
{
    // Every window of the application at the selection level goes.
    for (QWidget *w : QApplication::topLevelWidgets()) {
        // A widget without the property yields an invalid variant, which reads as 0 and does not
        // match 1020.
        if (w->property(kWindowLevelProperty).toInt() == kSelectionWindowLevel) {
            // Closing deletes the window later, so the view is detached first and cannot report to
            // a provider that has gone by then.
            for (auto *view : w->findChildren<DrawMouseBoxView *>())
                view->clearDelegate();
            w->close();
        }
    }
    m_windows.clear();
    // Override cursors form a stack in Qt, so one pop has to follow each push; the flag keeps a
    // repeated close from popping somebody else's cursor.
    if (m_cursorPushed) {
        QGuiApplication::restoreOverrideCursor();
        m_cursorPushed = false;
    }
}

void CropDesktopProvider::drawMouseBoxView(DrawMouseBoxView *view, const QRect &didSelectRect)
{
    QWidget *window = view ? view->window() : nullptr;
    // The view reports window coordinates but the grabber needs screen coordinates: a selection at
    // (100, 50) in a window placed at (1920, 0) becomes (2020, 50), its size unchanged.
    const QRect selected = didSelectRect.translated(window ? window->geometry().topLeft() : QPoint());
    if (selected.width() > 0 && selected.height() > 0) {
        // The input's crop rectangle: a grabber for it, swapped in on the output queue.
        std::unique_ptr<X11ScreenGrabber> grabber = X11ScreenGrabber::create(selected);
        if (!grabber)
            core::consoleLine(QStringLiteral("Crop Capture - the rectangle %1 cannot be captured")
                                  .arg(rectText(selected)));
        // Done before m_lock is taken: waiting on the queue with the lock held would deadlock with
        // a captureOutput call that wants it. A null grabber is swapped in as well, and
        // captureOutput then delivers nothing.
        m_outputQueue->sync([this, &grabber] { m_grabber = std::move(grabber); });
        QMutexLocker lock(&m_lock);
        // The old sample shows the previous rectangle and no longer fits the new size.
        m_currentSample.reset();
        m_cropRect = selected;
        m_width = selected.width();
        m_height = selected.height();
    }
    // Copied because the handler may start another selection, which replaces m_resolutionHandler
    // during the call.
    const ResolutionHandler handler = m_resolutionHandler;
    closeSelectionWindows();
    if (handler && selected.width() > 0 && selected.height() > 0)
        handler(selected.width(), selected.height());
}

void CropDesktopProvider::startRecording()
{
    QMutexLocker lock(&m_lock);
    if (m_timer) {
        core::consoleLine(QStringLiteral("Capture Session is running"));
        return;
    }
    core::consoleLine(QStringLiteral("Minimum Frame Duration: %1, Crop Rect: %2, Scale Factor: %3, "
                                     "Capture Mouse Clicks: %4, Capture Mouse Cursor: %5, "
                                     "Remove Duplicate Frames: %6")
                          .arg(QString::asprintf("%f", m_minFrameDuration), rectText(m_cropRect),
                               QString::asprintf("%f", 1.0), QStringLiteral("No"),
                               QStringLiteral("Yes"), QStringLiteral("Yes")));
    m_timer = core::DispatchTimer::create(m_outputQueue);
    m_timer->setEventHandler([this] { captureOutput(); });
    // Without a stored duration the timer runs at 60 frames per second, although maxFrameRate
    // answers 0.
    const double frameDuration = m_minFrameDuration > 0 ? m_minFrameDuration : 1.0 / 60.0;
    m_timer->schedule(core::Duration::zero(),
                      std::chrono::duration_cast<core::Duration>(
                          std::chrono::duration<double>(frameDuration)));
    m_timer->resume();
}

void CropDesktopProvider::stopRecording()
{
    QMutexLocker lock(&m_lock);
    if (!m_timer)
        return;
    m_timer->cancel();
    m_timer.reset();
}

bool CropDesktopProvider::isRecording() const
{
    QMutexLocker lock(&m_lock);
    return m_timer != nullptr;
}

void CropDesktopProvider::captureOutput()
{
    // On the output queue: the grabber is only replaced there.
    if (!m_grabber)
        return;
    // Null leaves the previous sample current and the handler uncalled.
    const KwPixelBufferRef sample = m_grabber->grabIfChanged();
    if (!sample)
        return;
    // The handler is copied under the lock and called after its release, so a slow one does not
    // block the getters.
    SampleBufferHandler handler;
    {
        QMutexLocker lock(&m_lock);
        m_currentSample = sample;
        handler = m_sampleBufferHandler;
    }
    if (handler)
        handler(sample);
}

void CropDesktopProvider::setSampleBufferHandler(SampleBufferHandler handler)
{
    QMutexLocker lock(&m_lock);
    m_sampleBufferHandler = std::move(handler);
}

QRect CropDesktopProvider::cropRect() const
{
    QMutexLocker lock(&m_lock);
    return m_cropRect;
}

KwPixelBufferRef CropDesktopProvider::getCurrentImage()
{
    QMutexLocker lock(&m_lock);
    return m_currentSample;
}

qint64 CropDesktopProvider::width() const { QMutexLocker l(&m_lock); return m_width; }
void CropDesktopProvider::setWidth(qint64 width) { QMutexLocker l(&m_lock); m_width = width; }
qint64 CropDesktopProvider::height() const { QMutexLocker l(&m_lock); return m_height; }
void CropDesktopProvider::setHeight(qint64 height) { QMutexLocker l(&m_lock); m_height = height; }

double CropDesktopProvider::videoCaptureFPS() const
{
    return maxFrameRate();
}

void CropDesktopProvider::setVideoCaptureFPS(double fps)
{
    QMutexLocker lock(&m_lock);
    // 25 frames per second is stored as 0.04 s; a zero, negative or non-finite rate stores 0,
    // meaning no minimum. Only startRecording turns the value into a timer period, so a running
    // timer keeps its own.
    m_minFrameDuration = fps > 0 && std::isfinite(fps) ? 1.0 / fps : 0;
}

double CropDesktopProvider::maxFrameRate() const
{
    QMutexLocker lock(&m_lock);
    return m_minFrameDuration > 0 ? 1.0 / m_minFrameDuration : 0;
}

std::optional<AbstractCaptureDevice> CropDesktopProvider::activeVideoDevice() const
{
    QMutexLocker lock(&m_lock);
    return m_device;
}

void CropDesktopProvider::setActiveVideoDevice(const std::optional<AbstractCaptureDevice> &device)
{
    QMutexLocker lock(&m_lock);
    m_device = device;
}
