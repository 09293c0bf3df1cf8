/*
 * Finds out whether the web engine can start by trying it in a child process, so a crash there
 * leaves the application running. start() launches the program with a special argument,
 * runCommand() in that child loads a blank page, and the exit status comes back as the answer.
 * finish() records the first outcome, whether exit, failed start or timeout, and passes it to the
 * callbacks that whenKnown() queued meanwhile.
 */
#include "webview/EngineCheck.h"
#include "webview/WebviewLog.h"
#include <QApplication>
#include <QProcess>
#include <QTimer>
#include <QUrl>
#include <QWebEnginePage>
#include <cstring>

namespace webview {

const char *const EngineCheck::kArgument = "--tavlo-web-engine-check";

EngineCheck &EngineCheck::instance()
{
    static EngineCheck *check = new EngineCheck; // lives as long as the process
    return *check;
}

// Works once: later calls return at the state check. An empty program means the running
// executable, which must hand its arguments to runCommand() for the check to work.
void EngineCheck::start(const QString &program, int timeoutMs)
{
    if (m_state != State::NotChecked)
        return;
    m_state = State::Checking;
    m_process = new QProcess(this);
    m_process->setProcessChannelMode(QProcess::SeparateChannels);
    m_process->setStandardOutputFile(QProcess::nullDevice());
    m_timer = new QTimer(this);
    m_timer->setSingleShot(true);
    connect(m_timer, &QTimer::timeout, this, [this, timeoutMs] {
        finish(false, QStringLiteral("no answer within %1 ms").arg(timeoutMs));
    });
    // A process that fails to start emits no finished(), so that case is reported here. Other
    // errors, such as a crash, are left to the finished() handler.
    connect(m_process, &QProcess::errorOccurred, this, [this](QProcess::ProcessError error) {
        if (error == QProcess::FailedToStart)
            finish(false, QStringLiteral("the check could not start: ") + m_process->errorString());
    });
    connect(m_process, &QProcess::finished, this, [this](int code, QProcess::ExitStatus status) {
        if (status == QProcess::NormalExit && code == 0) {
            finish(true, QString());
            return;
        }
        // The engine's own words on why it could not start are the last lines it wrote.
        QStringList lines;
        for (const QString &line : QString::fromLocal8Bit(m_process->readAllStandardError()).split(QLatin1Char('\n'))) {
            if (!line.trimmed().isEmpty())
                lines << line.trimmed();
        }
        // Keeps at most three lines: of five, mid(2) gives the last three; of two, qMax turns -1
        // into 0 and both stay.
        const QString last = lines.mid(qMax(0, int(lines.size()) - 3)).join(QLatin1Char(' '));
        finish(false, (status == QProcess::CrashExit ? QStringLiteral("it crashed")
                                                     : QStringLiteral("it ended with status %1").arg(code)) +
                          (last.isEmpty() ? QString() : QStringLiteral(": ") + last));
    });
    // The check does not outlive the application.
    connect(qApp, &QCoreApplication::aboutToQuit, m_process, [this] {
        // Disconnecting first keeps the kill from being reported as a crash of the engine.
        m_process->disconnect(this);
        m_process->kill();
    });
    m_timer->start(timeoutMs);
    m_process->start(program.isEmpty() ? QCoreApplication::applicationFilePath() : program,
                     {QString::fromLatin1(kArgument)});
}

// The first outcome wins; once the state has left Checking, a late timeout or exit is ignored.
void EngineCheck::finish(bool usable, const QString &why)
{
    if (m_state != State::Checking)
        return;
    m_state = usable ? State::Usable : State::Failed;
    m_timer->stop();
    // True after a timeout, when the child is still running.
    if (m_process->state() != QProcess::NotRunning) {
        m_process->disconnect(this);
        m_process->kill();
    }
    if (!usable)
        qCWarning(lcWebview).noquote() << "The web engine cannot start, web pages are not shown:" << why;
    std::vector<std::pair<QPointer<QObject>, std::function<void(bool)>>> waiting;
    // The list is emptied and the state set before any callback runs, so a callback may call
    // whenKnown() again and is answered at once. Callbacks whose context has been destroyed are
    // dropped.
    waiting.swap(m_waiting);
    for (auto &[context, then] : waiting) {
        if (context)
            then(usable);
    }
    emit answered(usable);
}

void EngineCheck::whenKnown(QObject *context, std::function<void(bool usable)> then)
{
    if (m_state == State::Checking) {
        m_waiting.emplace_back(context, std::move(then));
        return;
    }
    // Runs the callback before returning. A check that was not started counts as usable; just a
    // failed one gives false.
    then(m_state != State::Failed);
}

// Returns nullopt when this is an ordinary start, otherwise the exit status for the child: 0 if
// the page loaded, 1 if not.
std::optional<int> EngineCheck::runCommand(int argc, char **argv)
{
    if (argc < 2 || std::strcmp(argv[1], kArgument) != 0)
        return std::nullopt;
    // Hides the check's argument from QApplication, which keeps a reference to this count, so it
    // must outlive app.
    int childArgc = 1;
    // Has to be set before the application object is created.
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    QApplication app(childArgc, argv);
    // Declared after app so that it is destroyed before it.
    QWebEnginePage page;
    int status = 1;
    QObject::connect(&page, &QWebEnginePage::loadFinished, &app, [&](bool ok) {
        status = ok ? 0 : 1;
        app.quit();
    });
    QObject::connect(&page, &QWebEnginePage::renderProcessTerminated, &app, [&] {
        status = 1;
        app.quit();
    });
    page.load(QUrl(QStringLiteral("about:blank")));
    app.exec();
    return status;
}

} // namespace webview
