#pragma once
// A screen source: the current picture of one display as a pixel buffer whenever the capture
// session's timer asks for it.
#include "Beamwright/KwPixelBuffer.h"
#include "ImageDataProvider/AbstractCaptureDevice.h"
#include <QtGlobal>
#include <memory>
#include <optional>

class KwImageDataProvider
{
public:
    virtual ~KwImageDataProvider() = default;

    // The current frame, or null before the first one. The caller holds its own reference.
    virtual KwPixelBufferRef getCurrentImage() = 0;

    virtual qint64 width() const = 0;
    virtual void setWidth(qint64 width) = 0;
    virtual qint64 height() const = 0;
    virtual void setHeight(qint64 height) = 0;
    qint64 getWidth() const { return width(); }
    qint64 getHeight() const { return height(); }

    virtual double videoCaptureFPS() const = 0;
    virtual void setVideoCaptureFPS(double fps) = 0;

    // Setting a device sizes the source to its display and starts it; nullopt stops it.
    virtual std::optional<AbstractCaptureDevice> activeVideoDevice() const = 0;
    virtual void setActiveVideoDevice(const std::optional<AbstractCaptureDevice> &device) = 0;
};

using KwImageDataProviderPtr = std::shared_ptr<KwImageDataProvider>;
