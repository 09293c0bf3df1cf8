#pragma once
// A usage tracker takes application events: a name and string-keyed parameters.
// Trackers may be called from any thread and never block on the network.
#include <QString>
#include <QVariantMap>
#include <memory>

class KwUsageTracker
{
public:
    virtual ~KwUsageTracker() = default;
    // The plain class name ("KwGoogleTracker", "KwFlurryTracker", ...), by which the
    // application's tracker filter decides whether the tracker may take events.
    virtual QString className() const = 0;
    virtual void trackEvent(const QString &eventName, const QVariantMap &parameters) = 0;
};

using KwUsageTrackerPtr = std::shared_ptr<KwUsageTracker>;
