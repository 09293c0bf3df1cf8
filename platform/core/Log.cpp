/*
 * Writes console lines to stderr and hands them to registered sinks, both under one process-wide
 * lock, so lines from several threads do not mix and sinks run one thread at a time.
 * ConsoleCapture is itself such a sink: it collects lines under its own mutex, so reading them
 * does not take the console lock.
 */
#include "core/Log.h"

#include <QMutex>
#include <QMutexLocker>

#include <cstdio>
#include <map>
#include <memory>
#include <mutex>

namespace core {

Q_LOGGING_CATEGORY(lcCore, "tavlo.core")

namespace {

using Sink = std::function<void(const QString &)>;

struct ConsoleState
{
    // Recursive: a sink may itself print a console line.
    std::recursive_mutex mutex;
    std::map<quint64, std::shared_ptr<const Sink>> sinks;
    quint64 nextToken = 1;
};

ConsoleState &state()
{
    static auto *s = new ConsoleState; // outlives every static destructor that might log
    return *s;
}

} // namespace

void consoleLine(const QString &text)
{
    QByteArray bytes = text.toUtf8();
    bytes.append('\n');
    ConsoleState &s = state();
    std::lock_guard lk(s.mutex);
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stderr);
    std::fflush(stderr);
    if (s.sinks.empty())
        return;
    // The copy shares ownership of the functions, so a sink removed by an earlier one in this pass
    // stays alive and is still called; one added now waits for the next line.
    const auto sinks = s.sinks; // a sink may add or remove sinks
    for (const auto &[token, sink] : sinks) {
        // An empty std::function can be registered, and calling it would throw.
        if (*sink)
            (*sink)(text);
    }
}

quint64 addConsoleSink(std::function<void(const QString &)> sink)
{
    ConsoleState &s = state();
    std::lock_guard lk(s.mutex);
    const quint64 token = s.nextToken++;
    s.sinks.emplace(token, std::make_shared<const Sink>(std::move(sink)));
    return token;
}

void removeConsoleSink(quint64 token)
{
    ConsoleState &s = state();
    std::lock_guard lk(s.mutex);
    s.sinks.erase(token);
}

struct ConsoleCapture::Impl
{
    mutable QMutex mutex;
    QStringList lines;
    quint64 token = 0;
};

ConsoleCapture::ConsoleCapture() : d(new Impl)
{
    // The lambda holds the bare Impl pointer, so the destructor must remove the sink before it
    // deletes the Impl.
    Impl *impl = d;
    d->token = addConsoleSink([impl](const QString &line) {
        QMutexLocker lk(&impl->mutex);
        impl->lines.append(line);
    });
}

ConsoleCapture::~ConsoleCapture()
{
    // After removal no sink call is running: consoleLine() calls sinks under the same lock.
    removeConsoleSink(d->token);
    delete d;
}

QStringList ConsoleCapture::lines() const
{
    QMutexLocker lk(&d->mutex);
    return d->lines;
}

bool ConsoleCapture::contains(const QString &line) const
{
    QMutexLocker lk(&d->mutex);
    return d->lines.contains(line);
}

void ConsoleCapture::clear()
{
    QMutexLocker lk(&d->mutex);
    d->lines.clear();
}

} // namespace core
