#include "ScreenReceiver/KwScreenScripts.h"
#include <QJsonArray>
#include <QJsonDocument>
#include <cmath>

namespace KwScreenScripts {

QString quoted(const QString &text)
{
    // JSON's string form is a valid script literal; the two line separators that older script
    // engines refuse inside literals, and "</" (harmless here, but never needed), are escaped too.
    QString json = QString::fromUtf8(QJsonDocument(QJsonArray{text}).toJson(QJsonDocument::Compact));
    json = json.mid(1, json.size() - 2); // without the array's brackets
    json.replace(QChar(0x2028), QLatin1String("\\u2028"));
    json.replace(QChar(0x2029), QLatin1String("\\u2029"));
    json.replace(QLatin1String("</"), QLatin1String("<\\/"));
    return json;
}

QString updateDisplay(const QString &url) { return QLatin1String("updateDisplay(") + quoted(url) + QLatin1String(");"); }

QString playVideo(const QString &mediaURL, const QString &callback)
{
    return QLatin1String("playVideo(") + quoted(mediaURL) + QLatin1String(", ") + quoted(callback) + QLatin1String(");");
}

QString standby() { return QStringLiteral("standby()"); }
QString pauseVideo() { return QStringLiteral("pauseVideo()"); }
QString resumeVideo() { return QStringLiteral("resumeVideo()"); }
QString stopVideo() { return QStringLiteral("stopVideo()"); }

QString seek(double seconds)
{
    if (!std::isfinite(seconds))
        seconds = 0;
    return QString::asprintf("seek(%f)", seconds);
}

} // namespace KwScreenScripts
