#include "TavloSSOProxy/Classes/TavloSSOMasking.h"
#include <QJsonArray>
#include <QJsonDocument>
#include <QUrl>

namespace tavlo::sso {

QString maskedText(const QString &text, const QStringList &secrets)
{
    QString result = text;
    for (const QString &secret : secrets) {
        if (secret.isEmpty())
            continue;
        // The forms a secret takes in text: percent-encoded, as a URL shows it in a query
        // (spaces, non-ASCII letters and the like decoded, the rest encoded) and as it is.
        const QByteArray encoded = QUrl::toPercentEncoding(secret);
        QUrl shown;
        shown.setQuery(QString::fromLatin1("s=" + encoded), QUrl::StrictMode);
        result.replace(QString::fromLatin1(encoded), kMask);
        result.replace(shown.query(QUrl::PrettyDecoded).mid(2), kMask);
        result.replace(secret, kMask);
    }
    return result;
}

namespace {
QJsonValue masked(const QJsonValue &value)
{
    if (value.isObject()) {
        QJsonObject object = value.toObject();
        for (auto it = object.begin(); it != object.end(); ++it) {
            if (it.key() == QLatin1String("token") || it.key().endsWith(QLatin1String("Token"))
                || it.key().endsWith(QLatin1String("_token")))
                it.value() = kMask;
            else
                it.value() = masked(it.value());
        }
        return object;
    }
    if (value.isArray()) {
        QJsonArray array = value.toArray();
        for (auto it = array.begin(); it != array.end(); ++it)
            *it = masked(*it);
        return array;
    }
    return value;
}
} // namespace

QString maskedJSONText(const QJsonObject &object, const QStringList &secrets)
{
    const QJsonObject clean = masked(object).toObject();
    return maskedText(QString::fromUtf8(QJsonDocument(clean).toJson(QJsonDocument::Compact)), secrets);
}

} // namespace tavlo::sso
