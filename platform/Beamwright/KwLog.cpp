/*
 * Hands each log line to Qt's logging category and then to the registered loggers. The list is
 * shared between threads behind one mutex, held while it is changed or copied.
 */
#include "Beamwright/KwLog.h"
#include "core/Log.h"
#include <QMutex>
#include <vector>

Q_LOGGING_CATEGORY(lcBeamwright, "tavlo.beamwright")

namespace {
QMutex g_mutex;
std::vector<std::shared_ptr<KwLogger>> &loggers()
{
    static std::vector<std::shared_ptr<KwLogger>> list;
    return list;
}
} // namespace

void KwLogConsoleLogger::logMessage(const QString &line) { core::consoleLine(line); }

void KwLog::addLogger(std::shared_ptr<KwLogger> logger)
{
    if (!logger)
        return;
    QMutexLocker lock(&g_mutex);
    loggers().push_back(std::move(logger));
}

void KwLog::removeAllLoggers()
{
    QMutexLocker lock(&g_mutex);
    loggers().clear();
}

void KwLog::log(const QString &line)
{
    // Loggers run from a copy, outside the lock, so one may itself add or remove loggers without
    // deadlock.
    std::vector<std::shared_ptr<KwLogger>> copy;
    {
        QMutexLocker lock(&g_mutex);
        copy = loggers();
    }
    qCDebug(lcBeamwright).noquote() << line;
    for (auto &l : copy)
        l->logMessage(line);
}
