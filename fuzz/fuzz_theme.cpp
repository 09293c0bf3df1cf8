// The receiver's theme document (GET /theme/theme.json) as the sender takes it in: parsed, its
// image paths resolved against the receiver (nothing listens there, so every download fails at
// once), stored, and read back by the firmware theme.
#include "Palettor/Classes/ThemePelmoro.h"
#include "Palettor/Classes/ThemeTavloFirmware.h"
#include <QCoreApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QThread>
#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    static QTemporaryDir home;
    qputenv("HOME", home.path().toUtf8());
    qputenv("XDG_CONFIG_HOME", (home.path() + QStringLiteral("/config")).toUtf8());
    qputenv("XDG_DATA_HOME", (home.path() + QStringLiteral("/data")).toUtf8());
    qputenv("XDG_CACHE_HOME", (home.path() + QStringLiteral("/cache")).toUtf8());
    static QCoreApplication app(*argc, *argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const QJsonDocument doc = QJsonDocument::fromJson(QByteArray::fromRawData(reinterpret_cast<const char *>(data), qsizetype(size)));
    if (!doc.isObject())
        return 0;
    const QVariantMap json = doc.object().toVariantMap();
    (void)ThemePelmoro::checkValidityDict(json);
    ThemePelmoro parser;
    parser.setHost(QUrl(QStringLiteral("http://127.0.0.1:1/theme/")));
    bool done = false;
    parser.parseJson(json, [&](std::shared_ptr<ThemeTavloFirmware> theme, const core::OptionalError &) {
        if (theme) {
            (void)theme->tavloMirrorColor();
            (void)theme->colorFor(QStringLiteral("audio"));
            (void)theme->leftBackgroundImage();
            (void)theme->iconForDongleType(QStringLiteral("3"));
            (void)theme->ThemeObjectForKey(QStringLiteral("audio"));
        }
        done = true;
    });
    for (int i = 0; !done && i < 2000; ++i) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        if (!done)
            QThread::msleep(1);
    }
    if (!done)
        __builtin_trap(); // a theme document must always come to an end
    (void)ThemeTavloFirmware::jsonDic();
    return 0;
}
