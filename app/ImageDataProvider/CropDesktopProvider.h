#pragma once
// The rectangle source: a rectangle of the screen, chosen with the mouse over windows that
// cover every screen, captured at 60 frames per second on the "captureOutputQueue".
#include "ImageDataProvider/DrawMouseBoxView.h"
#include "ImageDataProvider/KwImageDataProvider.h"
#include "core/Dispatch.h"
#include <QList>
#include <QMutex>
#include <QPointer>
#include <QRect>
#include <functional>
#include <memory>

class X11ScreenGrabber;

class CropDesktopProvider : public KwImageDataProvider, public DrawMouseBoxViewDelegate
{
public:
    using ResolutionHandler = std::function<void(qint64 width, qint64 height)>;
    using SampleBufferHandler = std::function<void(const KwPixelBufferRef &sample)>;
    // The window level of the selection windows.
    static constexpr int kSelectionWindowLevel = 1020;

    // Null when the screen cannot be captured (no X server).
    static std::unique_ptr<CropDesktopProvider> create();
    ~CropDesktopProvider() override;

    // Covers every screen with a selection window; the chosen rectangle becomes the crop
    // rectangle and the resolution, and the handler gets its size. GUI thread only.
    void setDisplayAndCropRect(ResolutionHandler resolutionHandler);
    void drawMouseBoxView(DrawMouseBoxView *view, const QRect &didSelectRect) override;
    // The open selection windows (tests).
    QList<QWidget *> selectionWindows() const;

    void startRecording();
    void stopRecording();
    bool isRecording() const;
    void setSampleBufferHandler(SampleBufferHandler handler);
    QRect cropRect() const;

    KwPixelBufferRef getCurrentImage() override;
    qint64 width() const override;
    void setWidth(qint64 width) override;
    qint64 height() const override;
    void setHeight(qint64 height) override;
    double videoCaptureFPS() const override;
    void setVideoCaptureFPS(double fps) override;
    // The maximum rate the input reads back: 1 / its minimum frame duration, 0 without one.
    double maxFrameRate() const;
    std::optional<AbstractCaptureDevice> activeVideoDevice() const override;
    void setActiveVideoDevice(const std::optional<AbstractCaptureDevice> &device) override;

private:
    CropDesktopProvider();
    void closeSelectionWindows();
    void captureOutput();

    mutable QRecursiveMutex m_lock;
    core::DispatchQueuePtr m_outputQueue;
    core::DispatchTimerPtr m_timer;
    std::unique_ptr<X11ScreenGrabber> m_grabber;
    KwPixelBufferRef m_currentSample;
    SampleBufferHandler m_sampleBufferHandler;
    ResolutionHandler m_resolutionHandler;
    QList<QPointer<QWidget>> m_windows;
    bool m_cursorPushed = false;
    QRect m_cropRect;
    double m_minFrameDuration = 1.0 / 60.0;
    qint64 m_width = 0;
    qint64 m_height = 0;
    std::optional<AbstractCaptureDevice> m_device;
};
