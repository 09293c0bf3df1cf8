#pragma once
// Where decoded sample buffers are shown: keeps the newest picture and tells its views.
//
// - enqueue() takes a sample buffer (any thread); the newest picture replaces the previous.
// - isReadyForMoreMediaData() is false while the surface is failed or its views are more than
//   a few pictures behind; a caller then drops the buffer.
// - status() becomes Failed when a buffer cannot be shown (no picture in it). A failed surface
//   stays failed: replace it with a new one.
// KwMediaDisplayWindow shows a surface in a window of its own (aspect fit, black bars).
#include "ZyScreenService/KwMediaReceiver.h"
#include <QObject>
#include <QRasterWindow>
#include <QImage>
#include <atomic>
#include <memory>
#include <mutex>

class KwMediaDisplaySurface : public QObject
{
    Q_OBJECT
public:
    enum Status { StatusUnknown = 0, StatusRendering = 1, StatusFailed = 2 };

    KwMediaDisplaySurface() = default;

    bool isReadyForMoreMediaData() const;
    Status status() const { return Status(m_status.load()); }
    void enqueue(const KwMediaSampleBuffer &buffer);
    // Forgets the current picture.
    void flush();

    KwPixelBufferRef currentImage() const;
    QSize currentSize() const;
    std::int64_t enqueuedCount() const { return m_enqueued.load(); }
    // The current picture as an image (a copy), null when none.
    QImage snapshot() const;

    // Views call this once they drew the current picture.
    void markPresented();

signals:
    // A new picture is there (emitted from the enqueuing thread: connect queued).
    void pictureChanged();

private:
    mutable std::mutex m_mutex;
    KwPixelBufferRef m_image;
    QSize m_size;
    std::atomic<int> m_status { StatusUnknown };
    std::atomic<int> m_pending { 0 };
    std::atomic<std::int64_t> m_enqueued { 0 };
    std::atomic<bool> m_viewed { false };
};

class KwMediaDisplayWindow : public QRasterWindow
{
    Q_OBJECT
public:
    explicit KwMediaDisplayWindow(std::shared_ptr<KwMediaDisplaySurface> surface);
    std::shared_ptr<KwMediaDisplaySurface> surface() const { return m_surface; }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    std::shared_ptr<KwMediaDisplaySurface> m_surface;
};
