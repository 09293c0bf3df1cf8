#pragma once
// The pushed display stream: a display of the X screen captured on the "Desktop Capture Queue"
// at most `videoCaptureFPS` times a second, a new frame only when the display changed (or the
// pointer moved over it). The newest frame is handed out again at every call until a newer
// one arrives, so an unchanging screen still yields a frame at every tick.
#include "ImageDataProvider/KwImageDataProvider.h"
#include "core/Dispatch.h"
#include <QList>
#include <QSize>
#include <QMutex>

class X11ScreenGrabber;

class KwDesktopImageProvider : public KwImageDataProvider
{
public:
    KwDesktopImageProvider();
    ~KwDesktopImageProvider() override;

    // One device per active display (at most 15): the display's name ("????" without one),
    // its identifier, and the identifier in decimal followed by "d" as unique identifier.
    static QList<AbstractCaptureDevice> availableVideoDevices();

    KwPixelBufferRef getCurrentImage() override;
    qint64 width() const override;
    void setWidth(qint64 width) override;
    qint64 height() const override;
    void setHeight(qint64 height) override;
    double videoCaptureFPS() const override;
    void setVideoCaptureFPS(double fps) override;
    std::optional<AbstractCaptureDevice> activeVideoDevice() const override;
    void setActiveVideoDevice(const std::optional<AbstractCaptureDevice> &device) override;

    bool showCursor() const;
    void setShowCursor(bool show);
    quint32 currentDisplay() const;

    // Start (stopping first) and stop; start answers false without a display or when the
    // display cannot be captured.
    bool setupDisplayStream();
    bool stopDisplayStream();
    bool isStreaming() const;

    // Frames the stream delivered since it started (tests and diagnostics).
    quint64 deliveredFrames() const;

private:
    struct Stream;
    void deliver(const KwPixelBufferRef &frame);

    core::DispatchQueuePtr m_captureQueue;
    mutable QRecursiveMutex m_lock;
    std::shared_ptr<Stream> m_stream;
    KwPixelBufferRef m_currentFrame;
    quint32 m_currentDisplay = 0;
    bool m_showCursor = true;
    double m_fps = 30;
    std::optional<AbstractCaptureDevice> m_device;
    qint64 m_width = 0;
    qint64 m_height = 0;
    quint64 m_delivered = 0;
};

// Pixel size of a display: its bounds times its scale, truncated (0 x 0 for an unknown display).
QSize displayPixelSize(quint32 displayID);
