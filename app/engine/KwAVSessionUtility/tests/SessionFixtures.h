/*
 * Feeds the capture session pictures and records what it sends, with no screen or network
 * involved. A test gives the session a FakeTransmitters as its source, and the session finds a
 * RecordingReceiver there through `single` or `heads`. The receiver answers from flags the test
 * sets and keeps the sent data for the test to read back. Those flags are atomic and the sent data
 * sits behind a mutex, so a test may use them while the session works on other threads. The
 * picture provider's plain fields have no such protection and are set beforehand.
 */
#pragma once
// Stand-ins for the session's edges in unit tests: a screen source with a fixed picture, and
// receivers whose readiness the test sets.
#include "Beamwright/KwH264TestPattern.h"
#include "engine/KwAVSessionUtility/KwAVSessionUtility.h"
#include <QMutex>
#include <atomic>

class FixedPictureProvider : public KwImageDataProvider
{
public:
    explicit FixedPictureProvider(QSize size) : m_size(size) {}
    KwPixelBufferRef getCurrentImage() override
    {
        // Counted before the active check, so a request that gets no picture still shows in
        // `requests`.
        ++requests;
        if (!m_active)
            return nullptr;
        if (changing) {
            // A new busy picture every time: grain all over, as much as an encoder can be given.
            auto frame = KwPixelBuffer::create(m_size.width(), m_size.height());
            kwh264::TestPattern pattern;
            pattern.noise = true;
            pattern.paint(*frame, requests.load());
            return frame;
        }
        // The still picture is painted once and the same buffer is returned from then on, so a
        // later change to captureTime has no effect.
        if (!m_frame) {
            m_frame = KwPixelBuffer::create(m_size.width(), m_size.height());
            m_frame->setCaptureTime(captureTime);
            for (int y = 0; y < m_size.height(); ++y)
                std::fill_n(reinterpret_cast<std::uint32_t *>(m_frame->row(y)), m_size.width(),
                            0xFF336699u);
        }
        return m_frame;
    }
    qint64 width() const override { return m_width; }
    void setWidth(qint64 w) override { m_width = w; }
    qint64 height() const override { return m_height; }
    void setHeight(qint64 h) override { m_height = h; }
    double videoCaptureFPS() const override { return m_fps; }
    void setVideoCaptureFPS(double fps) override { m_fps = fps; }
    std::optional<AbstractCaptureDevice> activeVideoDevice() const override { return m_device; }
    void setActiveVideoDevice(const std::optional<AbstractCaptureDevice> &device) override
    {
        // Passing nullopt stops the pictures but leaves m_device as it was, so activeVideoDevice()
        // still answers the last device. Setting a device also puts width and height back to the
        // picture's size, replacing what setWidth() and setHeight() stored.
        m_active = device.has_value();
        if (device) {
            m_device = device;
            m_width = m_size.width();
            m_height = m_size.height();
        }
    }
    std::atomic<int> requests {0};
    std::int64_t captureTime = 0; // of the picture (set before the first request)
    bool changing = false; // set before the capture starts

private:
    QSize m_size;
    KwPixelBufferRef m_frame;
    bool m_active = false;
    std::optional<AbstractCaptureDevice> m_device;
    qint64 m_width = 0, m_height = 0;
    double m_fps = 0;
};

class RecordingReceiver : public KwAVSessionReceiver
{
public:
    explicit RecordingReceiver(KwDevicePtr device = {}) : m_device(std::move(device)) {}
    const void *transmitterIdentity() const override { return this; }
    KwDevicePtr connectedDevice() const override { return m_device; }
    std::optional<bool> readyToSendH264() const override
    {
        // No value means the receiver has no status at all, which is a different answer from "not
        // ready".
        if (!hasStatus)
            return std::nullopt;
        return ready.load();
    }
    bool isWIFIDisplayOn() const override { return displayOn; }
    int currentState() const override { return state; }
    void sendH264Data(const QByteArray &data, int width, int height) override
    {
        QMutexLocker lock(&m_mutex);
        units.append(data);
        lastSize = QSize(width, height);
    }
    int sentUnits() const { QMutexLocker lock(&m_mutex); return units.size(); }
    // An index past the end gives an empty array instead of an assertion.
    QByteArray sentUnit(int i) const { QMutexLocker lock(&m_mutex); return units.value(i); }
    QSize sentSize() const { QMutexLocker lock(&m_mutex); return lastSize; }
    bool wantsKeyFrame() const override { return keyFrameWanted; }

    std::atomic<bool> keyFrameWanted {false};
    std::atomic<bool> hasStatus {true};
    std::atomic<bool> ready {true};
    std::atomic<bool> displayOn {true};
    std::atomic<int> state {0};

private:
    KwDevicePtr m_device;
    mutable QMutex m_mutex;
    QList<QByteArray> units;
    QSize lastSize;
};

class FakeTransmitters : public KwAVSessionTransmitterSource
{
public:
    KwAVSessionReceiverPtr transmitter() override { return single; }
    std::optional<std::vector<KwAVSessionHead>> hydra() override { return heads; }
    bool addScreenPositionObserver(std::function<void()> changed) override
    {
        // Without a split screen the callback is refused and not counted. An accepted one replaces
        // the observer before it.
        if (!splitScreen)
            return false;
        QMutexLocker lock(&m_mutex);
        m_observer = std::move(changed);
        ++observersAdded;
        return true;
    }
    void removeScreenPositionObserver() override
    {
        QMutexLocker lock(&m_mutex);
        m_observer = nullptr;
    }
    void moveScreenPosition()
    {
        // The observer is copied under the lock and called after it is released. The mutex is not
        // recursive, so an observer that adds or removes itself would deadlock if it were called
        // with the lock held.
        std::function<void()> observer;
        {
            QMutexLocker lock(&m_mutex);
            observer = m_observer;
        }
        if (observer)
            observer();
    }
    bool isObserved() const { QMutexLocker lock(&m_mutex); return bool(m_observer); }
    int splitScreenNumber() override
    {
        // The hook runs before the number is read, so a change it makes to screenNumber is already
        // in this answer.
        if (whileSplitIsRead)
            whileSplitIsRead();
        return screenNumber;
    }

    KwAVSessionReceiverPtr single;
    std::optional<std::vector<KwAVSessionHead>> heads;
    bool splitScreen = false;
    int observersAdded = 0;
    int screenNumber = 0;
    // Runs each time the session reads the split screen (the moment a user's button may come).
    std::function<void()> whileSplitIsRead;

private:
    mutable QMutex m_mutex;
    std::function<void()> m_observer;
};
