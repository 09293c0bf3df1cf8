#pragma once
// The kit's log: loggers added with addLogger() receive every line; KwLogConsoleLogger writes
// them to the console. Safe from any thread.
#include <QLoggingCategory>
#include <QString>
#include <memory>

Q_DECLARE_LOGGING_CATEGORY(lcBeamwright)

class KwLogger
{
public:
    virtual ~KwLogger() = default;
    virtual void logMessage(const QString &line) = 0;
};

class KwLogConsoleLogger : public KwLogger
{
public:
    void logMessage(const QString &line) override;
};

class KwLog
{
public:
    static void addLogger(std::shared_ptr<KwLogger> logger);
    static void removeAllLoggers();
    static void log(const QString &line);
};
