/*
 * Logs an event's name with its parameters as compact JSON; noquote() keeps the stream from
 * quoting and escaping that text.
 */
#include "SolvaneUtility/KwLogTracker.h"
#include "SolvaneUtility/KwUtilityLog.h"
#include <QJsonDocument>
#include <QJsonObject>

void KwLogTracker::trackEvent(const QString &eventName, const QVariantMap &parameters)
{
    const QByteArray json = QJsonDocument(QJsonObject::fromVariantMap(parameters)).toJson(QJsonDocument::Compact);
    qCInfo(lcSolvaneUtility).noquote() << "event" << eventName << QString::fromUtf8(json);
}
