#pragma once
// Helpers of the application's end-to-end tests.
#include "Shell/KwAppDelegate.h"
#include "ZyScreenService/testing/ReceiverFixture.h"
#include "core/Http.h"
#include "core/UserDefaults.h"
#include "ui/Alert.h"
#include <QImage>
#include <QJsonValue>
#include <QTest>
#include <QString>
#include <QWidget>
#include <memory>

namespace apptest {

// With TAVLO_SCREENSHOT_DIR set, saves the window there as <name>.png (the tests do at their
// main steps).
inline void screenshot(QWidget *window, const QString &name)
{
    const QString dir = qEnvironmentVariable("TAVLO_SCREENSHOT_DIR");
    if (!dir.isEmpty())
        window->grab().save(dir + QLatin1Char('/') + name + QStringLiteral(".png"));
}

// Launches the application as it starts, with every alert going to the returned presenter and
// the cloud's address on a closed port of this computer (nothing leaves it).
inline std::shared_ptr<ui::ScriptedAlertPresenter> launchApplication()
{
    auto alerts = std::make_shared<ui::ScriptedAlertPresenter>();
    ui::AlertPresenter::setCurrent(alerts);
    core::UserDefaults::standard().setString(QStringLiteral("TavloSSOProxy.HomeProductionHost"),
                                             QStringLiteral("http://127.0.0.1:1"));
    KwAppDelegate::init().applicationDidFinishLaunching();
    return alerts;
}

// One of receiver `index`'s media counters ("framesDecoded", "audioPackets", …); -1 without it.
inline qint64 mediaCounter(const ReceiverFixture &rx, int index, const char *counter)
{
    const QJsonValue v = rx.media(index).value(QLatin1String(counter));
    return v.isDouble() ? qint64(v.toDouble()) : -1;
}

// What receiver `index` shows now, as its snapshot endpoint answers (a null image when it
// does not answer within 10 s).
inline QImage receiverSnapshot(const ReceiverFixture &rx, int index)
{
    QByteArray snapshot;
    bool answered = false;
    core::HttpRequest request;
    request.url = QUrl(rx.webRoot(index).toString() + QStringLiteral("/cgi-bin/get_jpg.cgi"));
    request.method = "POST";
    request.body = "room-1";
    core::Http::send(request, [&](const core::HttpResponse &r) {
        snapshot = r.body;
        answered = true;
    });
    if (!QTest::qWaitFor([&] { return answered; }, 10000))
        return {};
    return QImage::fromData(snapshot);
}

} // namespace apptest
