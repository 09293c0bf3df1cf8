/*
 * Paints the picture held by a shared surface, scaled to fit and centred, and gives the media path
 * a locked way to reach that surface. The surface's change signal is queued to the widget, so
 * repaints run on the widget's own thread. The slot keeps its own shared pointer, so a surface
 * being fed outlives the deletion of its widget.
 */
#include "ScreenReceiver/KwSampleBufferDisplayLayer.h"
#include <QPainter>

namespace {
QImage wrap(const KwPixelBufferRef &image)
{
    if (!image)
        return {};
    // The image keeps the buffer alive for as long as it refers to its pixels.
    auto *hold = new KwPixelBufferRef(image);
    return QImage(image->baseAddress(), image->width(), image->height(), image->bytesPerRow(), QImage::Format_RGB32,
                  [](void *p) { delete static_cast<KwPixelBufferRef *>(p); }, hold);
}
} // namespace

KwSampleBufferDisplayLayer::KwSampleBufferDisplayLayer(QWidget *parent)
    : QWidget(parent), m_surface(std::make_shared<KwMediaDisplaySurface>())
{
    setObjectName(QStringLiteral("videolayer"));
    // Qt does not clear the background for an opaque widget, so paintEvent() must cover every
    // pixel; its black fill does that.
    setAttribute(Qt::WA_OpaquePaintEvent);
    setAutoFillBackground(false);
    connect(m_surface.get(), &KwMediaDisplaySurface::pictureChanged, this, [this] { update(); },
            Qt::QueuedConnection);
}

QRect KwSampleBufferDisplayLayer::videoRect() const
{
    const QSize picture = m_surface->currentSize();
    if (picture.isEmpty())
        return {};
    // A 1920x1080 picture in an 800x800 layer becomes 800x450 and sits at (0, 175).
    const QSize fitted = picture.scaled(size(), Qt::KeepAspectRatio);
    return QRect(QPoint((width() - fitted.width()) / 2, (height() - fitted.height()) / 2), fitted);
}

void KwSampleBufferDisplayLayer::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.fillRect(rect(), Qt::black);
    const QImage image = wrap(m_surface->currentImage());
    if (!image.isNull()) {
        const QSize fitted = image.size().scaled(size(), Qt::KeepAspectRatio);
        const QRect target(QPoint((width() - fitted.width()) / 2, (height() - fitted.height()) / 2), fitted);
        if (target.size() != image.size())
            p.setRenderHint(QPainter::SmoothPixmapTransform);
        p.drawImage(target, image);
    }
    m_surface->markPresented();
}

void KwSampleBufferLayerSlot::set(std::shared_ptr<KwMediaDisplaySurface> surface)
{
    std::lock_guard lock(m_mutex);
    m_surface = std::move(surface);
    m_replacementAsked = false;
}

std::shared_ptr<KwMediaDisplaySurface> KwSampleBufferLayerSlot::get() const
{
    std::lock_guard lock(m_mutex);
    return m_surface;
}

KwSampleBufferLayerSlot::Outcome KwSampleBufferLayerSlot::enqueue(const KwMediaSampleBuffer &buffer)
{
    // Works on a local copy so that m_mutex is not held during the calls on the surface.
    const auto surface = get();
    if (!surface)
        return Outcome::Dropped;
    if (surface->isReadyForMoreMediaData()) {
        surface->enqueue(buffer);
        return Outcome::Enqueued;
    }
    if (surface->status() != KwMediaDisplaySurface::StatusFailed)
        return Outcome::Dropped;
    std::lock_guard lock(m_mutex);
    // The surface may have been swapped since the copy was taken; a failure of the old one must
    // not ask to replace the new one.
    if (m_replacementAsked || m_surface != surface)
        return Outcome::Dropped;
    m_replacementAsked = true;
    return Outcome::Failed;
}
