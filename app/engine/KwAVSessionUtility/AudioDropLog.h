#pragma once
// Counts audio that had to be let go (a chunk that did not fit the encoder's ring, PCM that a
// slow receiver could not take) and says so in the engine's log at most once a second, with
// how much went since the last line. Thread-safe.
#include "ImageDataProvider/EngineLog.h"
#include "core/Dispatch.h"
#include <QString>
#include <atomic>
#include <mutex>
#include <optional>

class AudioDropLog
{
public:
    // `what` names the dropped things in the log line ("captured chunks did not fit the ring").
    explicit AudioDropLog(QString what) : m_what(std::move(what)) {}

    // One more dropped, of `bytes` bytes.
    void count(qint64 bytes)
    {
        m_total.fetch_add(1);
        std::lock_guard lock(m_mutex);
        ++m_pending;
        m_pendingBytes += bytes;
        const core::Duration now = core::now();
        if (m_lastLine && now - *m_lastLine < std::chrono::seconds(1))
            return;
        qCWarning(lcEngine).noquote() << QStringLiteral("audio: %1 %2 (%3 bytes) since the last report")
                                             .arg(m_pending).arg(m_what).arg(m_pendingBytes);
        m_lastLine = now;
        m_pending = 0;
        m_pendingBytes = 0;
    }
    // How many were dropped in all.
    quint64 total() const { return m_total.load(); }

private:
    const QString m_what;
    std::atomic<quint64> m_total {0};
    std::mutex m_mutex;
    quint64 m_pending = 0;
    qint64 m_pendingBytes = 0;
    std::optional<core::Duration> m_lastLine;
};
