#pragma once
// A value that several threads read and replace, behind its own lock: the process-wide hooks
// (factories, openers, sinks) that tests and the application install at start. get() hands
// out a copy, so a hook is called outside the lock.
#include <QMutex>
#include <QMutexLocker>
#include <utility>

namespace core {

template<typename T>
class Guarded
{
public:
    Guarded() = default;
    explicit Guarded(T value) : m_value(std::move(value)) {}

    void set(T value)
    {
        QMutexLocker lock(&m_mutex);
        m_value = std::move(value);
    }
    T get() const
    {
        QMutexLocker lock(&m_mutex);
        return m_value;
    }

private:
    mutable QMutex m_mutex;
    T m_value {};
};

} // namespace core
