#include <QApplication>
#include <QIcon>
#include <QMainWindow>

int main(int argc, char *argv[])
{
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Tavlo Summit"));
    QApplication::setDesktopFileName(QStringLiteral("tavlo-summit"));
    QApplication::setWindowIcon(QIcon(QStringLiteral(":/app/tavlo-summit.svg")));

    QMainWindow window;
    window.setObjectName(QStringLiteral("mainWindow"));
    window.setWindowTitle(QStringLiteral("Tavlo Summit"));
    window.resize(860, 560);
    window.show();
    return app.exec();
}
