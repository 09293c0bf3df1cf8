/*
 * Defines the logging category and small helpers without state of their own. Raw integers become
 * enum values after a check against the known cases, so an unknown number gives nothing. Random
 * text draws from the system generator, and the script version is cut out by a pattern.
 */
#include "Quenrel/Pod/Classes/Core/QuenrelUtilities.h"
#include "Quenrel/Pod/Classes/Core/QuenrelLog.h"
#include <QRandomGenerator>
#include <QRegularExpression>

namespace quenrel {
Q_LOGGING_CATEGORY(lcQuenrel, "tavlo.quenrel")
}

std::optional<Quillo_Sites> Quillo_SitesFromRawValue(int raw)
{
    if (raw == 0 || raw == 1)
        return static_cast<Quillo_Sites>(raw);
    return std::nullopt;
}

std::optional<OSPlatform> OSPlatformFromRawValue(int raw)
{
    if (raw == 0 || raw == 1)
        return static_cast<OSPlatform>(raw);
    return std::nullopt;
}

std::optional<VideoQuality> VideoQualityFromRawValue(int raw)
{
    if (raw == 0 || raw == 1)
        return static_cast<VideoQuality>(raw);
    return std::nullopt;
}

namespace quenrel {

QString randomAlphaNumericString(int length)
{
    static const QString alphabet = QStringLiteral("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789");
    QString text;
    if (length <= 0)
        return text;
    text.reserve(length);
    QRandomGenerator *random = QRandomGenerator::system();
    // The index runs from 0 to 61, one for each character of the alphabet.
    for (int i = 0; i < length; ++i)
        text.append(alphabet.at(int(random->bounded(quint32(alphabet.size())))));
    return text;
}

QString vureVersion(const QString &text)
{
    if (text.isEmpty())
        return QString();
    // The lazy group stops at the first semicolon: "kw_javascript_version : 1.2; x;" gives "1.2".
    static const QRegularExpression marker(QStringLiteral("KW_JAVASCRIPT_VERSION\\s*:\\s*(.*?);"),
                                           QRegularExpression::CaseInsensitiveOption);
    const QString prefix = text.left(200);
    const QRegularExpressionMatch match = marker.match(prefix);
    return match.hasMatch() ? match.captured(1) : QString();
}

} // namespace quenrel
