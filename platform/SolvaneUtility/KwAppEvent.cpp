/*
 * Keeps an event's name and parameters until commit; committing clears nothing, so the same object
 * can be reported again.
 */
#include "SolvaneUtility/KwAppEvent.h"
#include "SolvaneUtility/KwUtilityLog.h"

KwAppEvent::KwAppEvent(KwUsageTrackerPtr tracker) : m_tracker(std::move(tracker)) {}

KwAppEvent::KwAppEvent(KwUsageTrackerPtr tracker, QString eventName, QVariantMap parameters)
    : m_tracker(std::move(tracker)), m_eventName(std::move(eventName)), m_parameters(std::move(parameters))
{
}

bool KwAppEvent::commitEvent() const
{
    if (!m_tracker || m_eventName.isEmpty()) {
        // The tracker is looked at first, so an event lacking both is logged as lacking a tracker.
        qCWarning(lcSolvaneUtility) << "application event without" << (m_tracker ? "a name" : "a tracker") << "not reported";
        return false;
    }
    m_tracker->trackEvent(m_eventName, m_parameters);
    return true;
}
