#pragma once
// Whether the web engine can start in this process, asked of a child process first. The engine
// ends the process it runs in when it cannot start (it cannot find its helper process, it
// refuses its sandbox, its libraries are broken): a child that starts it and loads about:blank
// finds that out without risking the application. Until the child answered, no web engine is
// made here; when it failed, web views are not made at all and their windows say so.
//
// The child is this program itself, run with kArgument: main() hands it to runCommand() first.
// A program that never starts the check (a test, a tool) makes its web views as before.
// GUI thread only.
#include <QObject>
#include <QPointer>
#include <QString>
#include <functional>
#include <optional>
#include <vector>

class QProcess;
class QTimer;

namespace webview {

class EngineCheck : public QObject
{
    Q_OBJECT
public:
    enum class State { NotChecked, Checking, Usable, Failed };

    // The hidden argument that makes the program the check's child.
    static const char *const kArgument;
    // How long the child may take before the engine counts as failed.
    static constexpr int kDefaultTimeoutMs = 20000;

    // The process's check, the one web views ask.
    static EngineCheck &instance();
    // A check of its own (tests).
    explicit EngineCheck(QObject *parent = nullptr) : QObject(parent) {}

    // Starts the child, asynchronously (nothing waits for it); once only. `program` defaults to
    // this program's own file.
    void start(const QString &program = QString(), int timeoutMs = kDefaultTimeoutMs);
    State state() const { return m_state; }

    // Runs `then(usable)` once it is known whether web views may be made: at once when it is
    // known (or never checked: usable), else when the child answered; not at all once `context`
    // is gone.
    void whenKnown(QObject *context, std::function<void(bool usable)> then);

    // The child's side: with kArgument as the first argument, starts the web engine, loads
    // about:blank and answers the exit status (0: usable). Without it, nothing.
    static std::optional<int> runCommand(int argc, char **argv);

signals:
    void answered(bool usable);

private:
    void finish(bool usable, const QString &why);

    State m_state = State::NotChecked;
    QProcess *m_process = nullptr;
    QTimer *m_timer = nullptr;
    std::vector<std::pair<QPointer<QObject>, std::function<void(bool)>>> m_waiting;
};

} // namespace webview
