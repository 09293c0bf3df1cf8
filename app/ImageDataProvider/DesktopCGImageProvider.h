#pragma once
// The still-image source: a still image of the display taken on a timer of its own (on the
// global queue), converted into a new pixel buffer whenever the capture session asks.
#include "ImageDataProvider/KwImageDataProvider.h"
#include "core/Dispatch.h"
#include <QImage>
#include <QMutex>

class DesktopCGImageProvider : public KwImageDataProvider
{
public:
    DesktopCGImageProvider();
    ~DesktopCGImageProvider() override;

    KwPixelBufferRef getCurrentImage() override;
    qint64 width() const override;
    void setWidth(qint64 width) override;
    qint64 height() const override;
    void setHeight(qint64 height) override;
    double videoCaptureFPS() const override;
    // Restarts the timer only when the rate differs from the stored one.
    void setVideoCaptureFPS(double fps) override;
    std::optional<AbstractCaptureDevice> activeVideoDevice() const override;
    void setActiveVideoDevice(const std::optional<AbstractCaptureDevice> &device) override;

    quint32 currentDisplay() const;
    // The newest still image (a null image before the first one).
    QImage getCurrentCGImage() const;
    // A new BGRA pixel buffer with the image's pixels, opaque; null for a null image.
    static KwPixelBufferRef pixelBufferFromCGImage(const QImage &image);

    bool setupDisplayStream();
    bool stopDisplayStream();
    // The grab timer, null while stopped.
    core::DispatchTimerPtr timer() const;

private:
    struct Grab;
    mutable QRecursiveMutex m_lock;
    std::shared_ptr<Grab> m_grab;
    core::DispatchTimerPtr m_timer;
    quint32 m_currentDisplay = 0;
    double m_fps = 24;
    std::optional<AbstractCaptureDevice> m_device;
    qint64 m_width = 0;
    qint64 m_height = 0;
};
