// tavlo-receiver: a headless receiver for demos and end-to-end tests.
//   tavlo-receiver --config <file.json> [--record <file.jsonl>] [--control <socket path>]
#include "ReceiverTool.h"
#include <QCommandLineParser>
#include <QFile>
#include <QGuiApplication>
#include <QJsonDocument>
#include <QTimer>
#include <csignal>
#include <cstdio>

// The only thing the signal handler touches. Qt calls are not allowed inside a signal handler, so
// it sets this flag and a timer in main() acts on it.
static volatile std::sig_atomic_t g_stop = 0;
static void onSignal(int) { g_stop = 1; }

// Exits with 2 for an unusable configuration, 1 when the receiver does not start, and otherwise
// with the event loop's code.
int main(int argc, char **argv)
{
    // Must happen before QGuiApplication is built, since that is when the platform plugin is
    // chosen. A value already set, such as xcb, is kept.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    QCommandLineParser parser;
    parser.addHelpOption();
    parser.addOption({QStringLiteral("config"), QStringLiteral("JSON configuration file."), QStringLiteral("file")});
    parser.addOption({QStringLiteral("record"), QStringLiteral("Record of what is received (JSON lines)."), QStringLiteral("file")});
    parser.addOption({QStringLiteral("control"), QStringLiteral("Local control socket path."), QStringLiteral("path")});
    parser.process(app);

    QJsonObject config;
    if (parser.isSet(QStringLiteral("config"))) {
        QFile f(parser.value(QStringLiteral("config")));
        // The size is checked before readAll(), so a file over 4 MiB is never loaded.
        if (!f.open(QIODevice::ReadOnly) || f.size() > 4 * 1024 * 1024) {
            std::fprintf(stderr, "cannot read the configuration\n");
            return 2;
        }
        QJsonParseError err;
        const QJsonDocument doc = QJsonDocument::fromJson(f.readAll(), &err);
        if (!doc.isObject()) {
            std::fprintf(stderr, "the configuration is not a JSON object: %s\n", qPrintable(err.errorString()));
            return 2;
        }
        config = doc.object();
    }
    // Declared after `app`, so it is destroyed first, while the application object still exists.
    // Options not given arrive as empty strings.
    ReceiverTool tool(config, parser.value(QStringLiteral("record")), parser.value(QStringLiteral("control")));
    if (!tool.start())
        return 1;
    std::signal(SIGTERM, onSignal);
    std::signal(SIGINT, onSignal);
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, &app, [] {
        if (g_stop)
            QCoreApplication::quit();
    });
    // A signal is noticed within about 50 ms; exec() then returns and shutdown() runs in normal
    // code.
    poll.start(50);
    const int rc = app.exec();
    tool.shutdown();
    return rc;
}
