#pragma once
// Forwards every event to each of its trackers, in the order given (null entries are skipped).
// The list is fixed when the compound tracker is made.
#include "SolvaneUtility/KwUsageTracker.h"
#include <QList>

class KwCompoundTracker : public KwUsageTracker
{
public:
    explicit KwCompoundTracker(QList<KwUsageTrackerPtr> trackers); // initWithTrackers:
    QList<KwUsageTrackerPtr> trackers() const { return m_trackers; }

    QString className() const override { return QStringLiteral("KwCompoundTracker"); }
    void trackEvent(const QString &eventName, const QVariantMap &parameters) override;

private:
    const QList<KwUsageTrackerPtr> m_trackers;
};
