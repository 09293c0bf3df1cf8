#pragma once
// The second analytics service's tracker. Events go, as an HTTP POST of JSON
// {"tracker": "KwFlurryTracker", "event": name, "parameters": {...}, "app", "appVersion",
// "time"}, to the collector address under kKwFlurryTrackerCollectorURL; without one nothing is
// sent.
#include "SolvaneUtility/KwUsageTracker.h"

class KwFlurryTracker : public KwUsageTracker
{
public:
    QString className() const override { return QStringLiteral("KwFlurryTracker"); }
    void trackEvent(const QString &eventName, const QVariantMap &parameters) override;
};
