/*
 * Packs the tracker's class name, the event name and the parameters into one JSON object and hands
 * it to the shared collector function.
 */
#include "SolvaneUtility/KwFlurryTracker.h"
#include "SolvaneUtility/KwTrackerCollector.h"
#include "SolvaneUtility/SolvaneUtilityKeys.h"
#include <QJsonObject>

void KwFlurryTracker::trackEvent(const QString &eventName, const QVariantMap &parameters)
{
    solvane::postToCollector(kKwFlurryTrackerCollectorURL,
                             QJsonObject{{"tracker", className()},
                                         {"event", eventName},
                                         {"parameters", QJsonObject::fromVariantMap(parameters)}});
}
