#pragma once
// Logging. Diagnostics go through a QLoggingCategory per library (declare with
// Q_DECLARE_LOGGING_CATEGORY / Q_LOGGING_CATEGORY, names "tavlo.<library>").
// Console lines whose exact text matters (tests match them) go through consoleLine(), which
// writes the text as it stands plus a newline to stderr, and to any installed sink.
#include <QString>
#include <QStringList>
#include <functional>

namespace core {

void consoleLine(const QString &text);

// Test hook: every consoleLine() is also handed to the sink (from any thread).
// Returns a token for removeConsoleSink.
quint64 addConsoleSink(std::function<void(const QString &)> sink);
void removeConsoleSink(quint64 token);

// Collects console lines while alive (tests).
class ConsoleCapture
{
public:
    ConsoleCapture();
    ~ConsoleCapture();
    QStringList lines() const;
    bool contains(const QString &line) const;
    void clear();

private:
    struct Impl;
    Impl *d;
};

} // namespace core
