/*
 * Drops null trackers once, at construction, so the forwarding loop can call each entry without a
 * null check.
 */
#include "SolvaneUtility/KwCompoundTracker.h"

KwCompoundTracker::KwCompoundTracker(QList<KwUsageTrackerPtr> trackers)
    : m_trackers([&] {
          trackers.removeAll(nullptr);
          return trackers;
      }())
{
}

void KwCompoundTracker::trackEvent(const QString &eventName, const QVariantMap &parameters)
{
    for (const auto &t : m_trackers)
        t->trackEvent(eventName, parameters);
}
