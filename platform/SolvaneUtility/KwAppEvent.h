#pragma once
// One application event: made with the tracker that takes it (usually a compound tracker),
// given a name and parameters, and committed. Each commitEvent() reports the event once; an
// event without a name or without a tracker reports nothing.
#include "SolvaneUtility/KwUsageTracker.h"

class KwAppEvent
{
public:
    explicit KwAppEvent(KwUsageTrackerPtr tracker); // initWithTracker:
    KwAppEvent(KwUsageTrackerPtr tracker, QString eventName, QVariantMap parameters = {});

    KwUsageTrackerPtr tracker() const { return m_tracker; }
    QString eventName() const { return m_eventName; }
    void setEventName(const QString &name) { m_eventName = name; }
    QVariantMap parameters() const { return m_parameters; }
    void setParameters(const QVariantMap &parameters) { m_parameters = parameters; }

    // True when the event went to the tracker.
    bool commitEvent() const;

private:
    KwUsageTrackerPtr m_tracker;
    QString m_eventName;
    QVariantMap m_parameters;
};
