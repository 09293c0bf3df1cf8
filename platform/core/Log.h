#pragma once
// Logging. Diagnostics go through a QLoggingCategory per library (declare with
// Q_DECLARE_LOGGING_CATEGORY / Q_LOGGING_CATEGORY), named "tavlo.<library>[.<part>]" in lower
// case, each name defined once; doc/develop.md lists them.
// Console lines whose exact text matters (tests match them) go through consoleLine(), which
// writes the text as it stands plus a newline to stderr, and to any installed sink.
#include <QLoggingCategory>
#include <QString>
#include <QStringList>
#include <functional>

namespace core {

// platform/core's own diagnostics ("tavlo.core").
Q_DECLARE_LOGGING_CATEGORY(lcCore)

void consoleLine(const QString &text);

// Test hook: every consoleLine() is also handed to the sink (from any thread).
// Returns a token for removeConsoleSink.
quint64 addConsoleSink(std::function<void(const QString &)> sink);
void removeConsoleSink(quint64 token);

// Collects console lines while alive (tests). Safe to read while other threads log.
class ConsoleCapture
{
public:
    ConsoleCapture();
    ~ConsoleCapture();
    ConsoleCapture(const ConsoleCapture &) = delete;
    ConsoleCapture &operator=(const ConsoleCapture &) = delete;
    QStringList lines() const;
    bool contains(const QString &line) const;
    void clear();

private:
    struct Impl;
    Impl *d;
};

} // namespace core
