#pragma once
// main() for Qt WebEngine tests: the private test environment of TestSupport, shared OpenGL
// contexts set before the QApplication exists (WebEngine needs it), then the QtTest class.
// Started as the web engine's check (webview::EngineCheck), the program is that check.
#include "TestSupport.h"
#include "webview/EngineCheck.h"
#include <QApplication>
#include <QtWebEngineCore/qtwebenginecoreglobal.h>

#define TAVLO_WEB_TEST_MAIN(TestObject)                                                        \
    int main(int argc, char **argv)                                                            \
    {                                                                                          \
        if (const std::optional<int> status = webview::EngineCheck::runCommand(argc, argv))    \
            return *status;                                                                    \
        testsupport::prepareTestEnvironment();                                                 \
        QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);                            \
        QApplication app(argc, argv);                                                          \
        TestObject tc;                                                                         \
        QTEST_SET_MAIN_SOURCE_PATH                                                             \
        return QTest::qExec(&tc, argc, argv);                                                  \
    }
