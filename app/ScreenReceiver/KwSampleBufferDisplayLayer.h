#pragma once
// The layer that shows a sender's video stream: a display surface (the newest decoded picture,
// ready or not for more, failed when a buffer could not be shown) drawn aspect-fit on black.
//
// The surface is shared with the media thread, which enqueues pictures on it; the widget is
// the GUI thread's and repaints when a new picture arrives. A failed layer stays failed: the
// owner replaces it with a new one.
#include "ZyScreenService/KwMediaDisplaySurface.h"
#include <QWidget>
#include <memory>
#include <mutex>

class KwSampleBufferDisplayLayer : public QWidget
{
    Q_OBJECT
public:
    explicit KwSampleBufferDisplayLayer(QWidget *parent = nullptr);

    std::shared_ptr<KwMediaDisplaySurface> surface() const { return m_surface; }

    // The rectangle the picture takes inside the layer (aspect fit, centred); empty without one.
    QRect videoRect() const;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    std::shared_ptr<KwMediaDisplaySurface> m_surface;
};

// The display layer of a receiver view, as the media thread sees it: the current layer's
// surface, swapped by the GUI thread when a new layer is made.
class KwSampleBufferLayerSlot
{
public:
    void set(std::shared_ptr<KwMediaDisplaySurface> surface);
    std::shared_ptr<KwMediaDisplaySurface> get() const;

    enum class Outcome { Enqueued, Dropped, Failed };
    // Enqueues the buffer when the layer is ready for more; Failed when the layer failed (once
    // per layer: the caller replaces it with set(), and until then the buffers are dropped),
    // Dropped otherwise (no layer, or not ready).
    Outcome enqueue(const KwMediaSampleBuffer &buffer);

private:
    mutable std::mutex m_mutex;
    std::shared_ptr<KwMediaDisplaySurface> m_surface;
    bool m_replacementAsked = false;
};
