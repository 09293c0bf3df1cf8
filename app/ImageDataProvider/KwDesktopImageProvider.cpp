/*
 * Captures one display on a timer and keeps the newest frame for getCurrentImage.
 * setupDisplayStream stops the old stream and builds a new Stream, whose timer handler grabs and
 * calls deliver; a change of device or rate goes through that same restart. m_lock guards the
 * source's fields, and Stream::mutex guards the grabber and owner of a running stream. The handler
 * takes the stream's mutex first and m_lock second, so the other methods release m_lock before
 * they take the stream's mutex; the opposite order could deadlock.
 */
#include "ImageDataProvider/KwDesktopImageProvider.h"
#include "ImageDataProvider/EngineLog.h"
#include "ImageDataProvider/X11ScreenGrabber.h"
#include "ImageDataProvider/X11Support.h"

#include <cmath>

QSize displayPixelSize(quint32 displayID)
{
    const std::optional<x11::DisplayInfo> info = x11::displayInfo(displayID);
    if (!info)
        return QSize(0, 0);
    // A scale that is not positive counts as 1. 1366 x 768 at scale 1.25 gives 1707.5 x 960,
    // truncated to 1707 x 960.
    const double scale = info->scale > 0 ? info->scale : 1.0;
    return QSize(int(info->bounds.width() * scale), int(info->bounds.height() * scale));
}

// The running stream: its grabber and timer. The timer's handler reaches the source only
// through a weak reference, so a late fire after the source is gone does nothing.
struct KwDesktopImageProvider::Stream
{
    QMutex mutex; // held while grabbing; stopping waits for a grab in progress
    std::unique_ptr<X11ScreenGrabber> grabber;
    core::DispatchTimerPtr timer;
    // Cleared under the mutex by stopDisplayStream; the handler checks it before delivering.
    KwDesktopImageProvider *owner = nullptr;
};

KwDesktopImageProvider::KwDesktopImageProvider()
    : m_captureQueue(core::DispatchQueue::create(QStringLiteral("Desktop Capture Queue")))
{
}

KwDesktopImageProvider::~KwDesktopImageProvider()
{
    stopDisplayStream();
}

QList<AbstractCaptureDevice> KwDesktopImageProvider::availableVideoDevices()
{
    QList<AbstractCaptureDevice> devices;
    for (const x11::DisplayInfo &info : x11::activeDisplays(15)) {
        devices.append(AbstractCaptureDevice(info.name.isEmpty() ? QStringLiteral("????")
                                                                 : info.name,
                                             info.displayID,
                                             QStringLiteral("%1d").arg(info.displayID)));
    }
    return devices;
}

KwPixelBufferRef KwDesktopImageProvider::getCurrentImage()
{
    QMutexLocker lock(&m_lock);
    return m_currentFrame;
}

qint64 KwDesktopImageProvider::width() const { QMutexLocker l(&m_lock); return m_width; }
void KwDesktopImageProvider::setWidth(qint64 width) { QMutexLocker l(&m_lock); m_width = width; }
qint64 KwDesktopImageProvider::height() const { QMutexLocker l(&m_lock); return m_height; }
void KwDesktopImageProvider::setHeight(qint64 height) { QMutexLocker l(&m_lock); m_height = height; }
double KwDesktopImageProvider::videoCaptureFPS() const { QMutexLocker l(&m_lock); return m_fps; }
bool KwDesktopImageProvider::showCursor() const { QMutexLocker l(&m_lock); return m_showCursor; }
quint32 KwDesktopImageProvider::currentDisplay() const { QMutexLocker l(&m_lock); return m_currentDisplay; }
quint64 KwDesktopImageProvider::deliveredFrames() const { QMutexLocker l(&m_lock); return m_delivered; }

void KwDesktopImageProvider::setShowCursor(bool show)
{
    std::shared_ptr<Stream> stream;
    {
        QMutexLocker lock(&m_lock);
        m_showCursor = show;
        stream = m_stream;
    }
    // The shared reference keeps the stream alive after m_lock is released; its grabber may be
    // gone by now if a stop came in between.
    if (stream) {
        QMutexLocker streamLock(&stream->mutex);
        if (stream->grabber)
            stream->grabber->setShowCursor(show);
    }
}

void KwDesktopImageProvider::setVideoCaptureFPS(double fps)
{
    {
        QMutexLocker lock(&m_lock);
        m_fps = fps;
    }
    // Called with m_lock released, since the restart waits for a grab that may itself be waiting
    // for m_lock in deliver.
    setupDisplayStream();
}

std::optional<AbstractCaptureDevice> KwDesktopImageProvider::activeVideoDevice() const
{
    QMutexLocker lock(&m_lock);
    return m_device;
}

void KwDesktopImageProvider::setActiveVideoDevice(const std::optional<AbstractCaptureDevice> &device)
{
    if (!device) {
        // The previous device is kept; only the stream stops.
        stopDisplayStream();
        return;
    }
    {
        QMutexLocker lock(&m_lock);
        m_device = device;
        m_currentDisplay = device->captureDevice();
        const QSize size = displayPixelSize(m_currentDisplay);
        m_width = size.width();
        m_height = size.height();
    }
    setupDisplayStream();
}

bool KwDesktopImageProvider::isStreaming() const
{
    QMutexLocker lock(&m_lock);
    return m_stream != nullptr;
}

bool KwDesktopImageProvider::setupDisplayStream()
{
    // Stopping comes before the lock: m_lock is recursive, so the release inside stopDisplayStream
    // would not free it if this method already held it.
    stopDisplayStream();
    QMutexLocker lock(&m_lock);
    if (m_currentDisplay == 0)
        return false;
    const std::optional<x11::DisplayInfo> info = x11::displayInfo(m_currentDisplay);
    if (!info) {
        qCWarning(lcEngine) << "display" << m_currentDisplay << "is not active";
        return false;
    }
    auto stream = std::make_shared<Stream>();
    stream->grabber = X11ScreenGrabber::create(info->bounds);
    if (!stream->grabber) {
        qCWarning(lcEngine) << "display" << m_currentDisplay << "cannot be captured";
        return false;
    }
    // The stream's mutex is not needed yet: the timer has not been started and no other thread
    // knows the stream.
    stream->grabber->setShowCursor(m_showCursor);

    // A zero, negative or non-finite rate falls back to 30, about 33.3 ms between fires; m_fps
    // itself is left as set.
    const double fps = m_fps > 0 && std::isfinite(m_fps) ? m_fps : 30.0;
    const auto minimumFrameTime = std::chrono::duration_cast<core::Duration>(
        std::chrono::duration<double>(1.0 / float(fps)));
    stream->timer = core::DispatchTimer::create(m_captureQueue);
    // The stream owns the timer and the timer its handler, so a strong capture would form a cycle
    // that keeps the stream alive.
    std::weak_ptr<Stream> weakStream = stream;
    stream->owner = this;
    stream->timer->setEventHandler([weakStream] {
        std::shared_ptr<Stream> s = weakStream.lock();
        if (!s)
            return;
        // The stream's mutex is held until the frame is delivered: stopping waits for it, and
        // clears the owner, so no fire reaches a source that stopped or went away.
        QMutexLocker grabLock(&s->mutex);
        if (!s->grabber || !s->owner)
            return;
        KwPixelBufferRef frame = s->grabber->grabIfChanged();
        if (frame)
            s->owner->deliver(frame);
    });
    stream->timer->schedule(core::Duration::zero(), minimumFrameTime);
    // Stored before the timer starts. The first fire is due at once, but its deliver waits until
    // this method releases m_lock.
    m_stream = stream;
    stream->timer->resume();
    return true;
}

void KwDesktopImageProvider::deliver(const KwPixelBufferRef &frame)
{
    QMutexLocker lock(&m_lock);
    m_currentFrame = frame;
    ++m_delivered;
}

bool KwDesktopImageProvider::stopDisplayStream()
{
    std::shared_ptr<Stream> stream;
    {
        QMutexLocker lock(&m_lock);
        m_currentFrame.reset();
        // Taken out under the lock, so of two concurrent stops only one gets the stream to tear
        // down.
        stream = std::move(m_stream);
        m_stream.reset();
        m_delivered = 0;
    }
    if (stream) {
        // A fire already past the weak reference may still be waiting for the mutex after the
        // cancel; it then finds no owner and returns.
        stream->timer->cancel();
        QMutexLocker grabLock(&stream->mutex); // waits for a grab in progress
        stream->owner = nullptr;
        stream->grabber.reset();
    }
    return true;
}
