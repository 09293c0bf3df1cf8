/*
 * Holds the newest picture for its views and paints it in a window. enqueue() stores the picture
 * under the mutex and emits pictureChanged(); the window's queued update() leads to paintEvent(),
 * which draws the current image and calls markPresented(). That call clears the backlog which
 * isReadyForMoreMediaData() looks at.
 */
#include "ZyScreenService/KwMediaDisplaySurface.h"

#include <QPainter>

namespace {
constexpr int kMaxPending = 3;

QImage wrapImage(const KwPixelBufferRef &image)
{
    if (!image)
        return {};
    // The image keeps the buffer alive for as long as it refers to its pixels.
    auto *hold = new KwPixelBufferRef(image);
    return QImage(image->baseAddress(), image->width(), image->height(), image->bytesPerRow(),
                  QImage::Format_RGB32, [](void *p) { delete static_cast<KwPixelBufferRef *>(p); }, hold);
}
} // namespace

bool KwMediaDisplaySurface::isReadyForMoreMediaData() const
{
    // Without a view nothing calls markPresented(), so the backlog counts only after a first paint
    // has set m_viewed. From then on a third undrawn picture makes this false.
    return m_status.load() != StatusFailed && (!m_viewed.load() || m_pending.load() < kMaxPending);
}

void KwMediaDisplaySurface::enqueue(const KwMediaSampleBuffer &buffer)
{
    if (m_status.load() == StatusFailed)
        return;
    if (!buffer.image) {
        m_status.store(StatusFailed);
        return;
    }
    {
        std::lock_guard lock(m_mutex);
        m_image = buffer.image;
        m_size = buffer.size;
    }
    m_status.store(StatusRendering);
    ++m_pending;
    ++m_enqueued;
    emit pictureChanged();
}

void KwMediaDisplaySurface::flush()
{
    std::lock_guard lock(m_mutex);
    m_image.reset();
    m_size = QSize();
    m_pending.store(0);
}

KwPixelBufferRef KwMediaDisplaySurface::currentImage() const
{
    std::lock_guard lock(m_mutex);
    return m_image;
}

QSize KwMediaDisplaySurface::currentSize() const
{
    std::lock_guard lock(m_mutex);
    return m_size;
}

QImage KwMediaDisplaySurface::snapshot() const
{
    // The wrapped image only borrows the buffer's pixels; copy() gives the caller pixels of its
    // own.
    return wrapImage(currentImage()).copy();
}

void KwMediaDisplaySurface::markPresented()
{
    m_viewed.store(true);
    // Cleared rather than counted down, since one paint shows the newest picture and so settles
    // the ones it replaced.
    m_pending.store(0);
}

KwMediaDisplayWindow::KwMediaDisplayWindow(std::shared_ptr<KwMediaDisplaySurface> surface)
    : m_surface(std::move(surface))
{
    connect(m_surface.get(), &KwMediaDisplaySurface::pictureChanged, this,
            [this] { update(); }, Qt::QueuedConnection);
}

void KwMediaDisplayWindow::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.fillRect(QRect(QPoint(), size()), Qt::black);
    const QImage image = wrapImage(m_surface->currentImage());
    if (!image.isNull()) {
        QSize fitted = image.size().scaled(size(), Qt::KeepAspectRatio);
        const QRect target(QPoint((width() - fitted.width()) / 2, (height() - fitted.height()) / 2), fitted);
        p.setRenderHint(QPainter::SmoothPixmapTransform);
        p.drawImage(target, image);
    }
    m_surface->markPresented();
}
