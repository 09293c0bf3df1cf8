#pragma once
// Writes each event to the kit's log category ("tavlo.SolvaneUtility", info level):
//   event <name> <parameters as compact JSON>
// It sends nothing anywhere.
#include "SolvaneUtility/KwUsageTracker.h"

class KwLogTracker : public KwUsageTracker
{
public:
    QString className() const override { return QStringLiteral("KwLogTracker"); }
    void trackEvent(const QString &eventName, const QVariantMap &parameters) override;
};
