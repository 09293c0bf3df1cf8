/*
 * Keeps the newest still image of one display and converts it to a pixel buffer on request.
 * Choosing a device, or changing the rate while one is chosen, replaces the timer together with
 * its Grab; each fire runs takeStill, which stores the image that getCurrentCGImage hands out and
 * getCurrentImage converts. m_lock guards the provider's settings and Grab::mutex guards the
 * image. Readers release the first before taking the second, so a slow grab does not hold up the
 * setters.
 */
#include "ImageDataProvider/DesktopCGImageProvider.h"
#include "ImageDataProvider/CreateDispatchTimer.h"
#include "ImageDataProvider/EngineLog.h"
#include "ImageDataProvider/KwDesktopImageProvider.h"
#include "ImageDataProvider/X11ScreenGrabber.h"
#include "ImageDataProvider/X11Support.h"

#include <cmath>
#include <cstring>

// What the timer works on: the display's grabber and the newest still image. The timer holds
// it until the timer is stopped.
struct DesktopCGImageProvider::Grab
{
    mutable QMutex mutex;
    quint32 display = 0;
    std::unique_ptr<X11ScreenGrabber> grabber;
    QImage image;

    void takeStill()
    {
        QMutexLocker lock(&mutex);
        // Cleared first so that a failed grab leaves a null image instead of an old one. Readers
        // wait on the mutex and do not see the gap in between.
        image = QImage();
        // Created at the first fire and then reused; after a failure the next fire tries again.
        if (!grabber) {
            const std::optional<x11::DisplayInfo> info = x11::displayInfo(display);
            if (!info)
                return;
            grabber = X11ScreenGrabber::create(info->bounds);
            if (!grabber)
                return;
            grabber->setShowCursor(false); // a display image has no pointer
        }
        KwPixelBufferRef frame = grabber->grab();
        if (!frame)
            return;
        // The image shares the frame's memory and keeps a reference until it goes away.
        auto *keep = new KwPixelBufferRef(frame);
        image = QImage(frame->baseAddress(), frame->width(), frame->height(),
                       frame->bytesPerRow(), QImage::Format_RGB32,
                       [](void *info) { delete static_cast<KwPixelBufferRef *>(info); }, keep);
    }
};

DesktopCGImageProvider::DesktopCGImageProvider() = default;

DesktopCGImageProvider::~DesktopCGImageProvider()
{
    stopDisplayStream();
}

qint64 DesktopCGImageProvider::width() const { QMutexLocker l(&m_lock); return m_width; }
void DesktopCGImageProvider::setWidth(qint64 width) { QMutexLocker l(&m_lock); m_width = width; }
qint64 DesktopCGImageProvider::height() const { QMutexLocker l(&m_lock); return m_height; }
void DesktopCGImageProvider::setHeight(qint64 height) { QMutexLocker l(&m_lock); m_height = height; }
double DesktopCGImageProvider::videoCaptureFPS() const { QMutexLocker l(&m_lock); return m_fps; }
quint32 DesktopCGImageProvider::currentDisplay() const { QMutexLocker l(&m_lock); return m_currentDisplay; }
core::DispatchTimerPtr DesktopCGImageProvider::timer() const { QMutexLocker l(&m_lock); return m_timer; }

std::optional<AbstractCaptureDevice> DesktopCGImageProvider::activeVideoDevice() const
{
    QMutexLocker lock(&m_lock);
    return m_device;
}

void DesktopCGImageProvider::setVideoCaptureFPS(double fps)
{
    QMutexLocker lock(&m_lock);
    if (fps == m_fps)
        return;
    m_fps = fps;
    // Without a display only the rate is stored; choosing a device later starts the timer with it.
    if (m_currentDisplay != 0)
        setupDisplayStream();
}

void DesktopCGImageProvider::setActiveVideoDevice(const std::optional<AbstractCaptureDevice> &device)
{
    QMutexLocker lock(&m_lock);
    stopDisplayStream();
    // No device only stops the timer: the previous device, display and size stay stored.
    if (!device)
        return;
    m_device = device;
    m_currentDisplay = device->captureDevice();
    const QSize size = displayPixelSize(m_currentDisplay);
    m_width = size.width();
    m_height = size.height();
    setupDisplayStream();
}

bool DesktopCGImageProvider::setupDisplayStream()
{
    QMutexLocker lock(&m_lock);
    stopDisplayStream();
    auto grab = std::make_shared<Grab>();
    grab->display = m_currentDisplay;
    // 24 frames per second gives about 0.0417 s. A rate of 0 gives infinity, which
    // CreateDispatchTimer refuses along with negative periods. The handler owns the Grab and knows
    // nothing of the provider, so a late fire does not touch a destroyed provider.
    m_timer = CreateDispatchTimer(core::DispatchQueue::global(), [grab] { grab->takeStill(); },
                                  1.0 / m_fps);
    if (!m_timer) {
        qCWarning(lcEngine) << "still-image timer refused at" << m_fps << "frames per second";
        return false;
    }
    m_grab = grab;
    return true;
}

bool DesktopCGImageProvider::stopDisplayStream()
{
    QMutexLocker lock(&m_lock);
    if (m_timer) {
        m_timer->cancel();
        m_timer.reset();
    }
    // Drops only this reference: a takeStill in progress holds its own and finishes on the old
    // Grab.
    m_grab.reset();
    return true;
}

QImage DesktopCGImageProvider::getCurrentCGImage() const
{
    std::shared_ptr<Grab> grab;
    {
        QMutexLocker lock(&m_lock);
        grab = m_grab;
    }
    if (!grab)
        return QImage();
    // Waits for a grab in progress; the returned image shares its pixels and can outlive the Grab.
    QMutexLocker lock(&grab->mutex);
    return grab->image;
}

KwPixelBufferRef DesktopCGImageProvider::getCurrentImage()
{
    const QImage image = getCurrentCGImage();
    if (image.isNull())
        return nullptr;
    return pixelBufferFromCGImage(image);
}

KwPixelBufferRef DesktopCGImageProvider::pixelBufferFromCGImage(const QImage &image)
{
    if (image.isNull())
        return nullptr;
    KwPixelBufferRef buffer = KwPixelBuffer::create(image.width(), image.height());
    if (!buffer)
        return nullptr;
    // Drawn with the alpha channel skipped: every pixel of the buffer is opaque.
    const QImage source = image.format() == QImage::Format_RGB32
                              ? image
                              : image.convertToFormat(QImage::Format_RGB32);
    // Copied row by row because the image and the buffer may pad their rows differently.
    for (int y = 0; y < source.height(); ++y) {
        const auto *src = reinterpret_cast<const std::uint32_t *>(source.constScanLine(y));
        auto *dst = reinterpret_cast<std::uint32_t *>(buffer->row(y));
        // The unused top byte of a Format_RGB32 pixel is forced to full: 0x00336699 becomes
        // 0xFF336699.
        for (int x = 0; x < source.width(); ++x)
            dst[x] = src[x] | 0xFF000000u;
    }
    return buffer;
}
