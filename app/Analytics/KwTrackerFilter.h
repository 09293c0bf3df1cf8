#pragma once
// Which analytics trackers may take events, from switches in the user defaults, and the one
// receiver event the portal sends on each connection to a receiver of ours.
//
// The switches are read on every call, so a change in the preferences applies to the next
// event. A tracker whose name the filter list does not hold, or whose switch is absent or not
// a Boolean, is allowed; the log tracker is not in the list and is always kept.
#include "Beamwright/KwDevice.h"
#include "SolvaneUtility/KwCompoundTracker.h"
#include <QMap>
#include <functional>
#include <memory>

class KwDataTransmitter;
class KwDataTransmitter_OTA;

inline const QString kTavloPreferenceAnalGAApp = QStringLiteral("kTavloPreferenceAnalGAApp");
inline const QString kTavloPreferenceAnalGADongle = QStringLiteral("kTavloPreferenceAnalGADongle");
inline const QString kTavloPreferenceAnalFlurry = QStringLiteral("kTavloPreferenceAnalFlurry");
inline const QString kTavloPreferenceAnalFirebase = QStringLiteral("kTavloPreferenceAnalFirebase");

class KwTrackerFilter
{
public:
    // Tracker name (its plain class name; "KwGoogleTrackerDongle" is the switch of receiver
    // events) -> the user-default key of its switch.
    static const QMap<QString, QString> &filterList();
    // Prints "<name> - true|false" when a Boolean switch decides.
    static bool allow(const QString &trackerName);
    // A compound tracker over the trackers that allow() keeps, in their order.
    static std::shared_ptr<KwCompoundTracker> compoundTrackerWithTrackers(const QList<KwUsageTrackerPtr> &trackers);
    // Over new Flurry, log and Google trackers, in that order: every application event goes
    // through a fresh one of these.
    static std::shared_ptr<KwCompoundTracker> baseCompoundTracker();
};

// The tracker the portal's application events go to: each event through a fresh base compound
// tracker, so that the switches in force at that moment decide.
class KwFilteredEventTracker : public KwUsageTracker
{
public:
    QString className() const override { return QStringLiteral("KwFilteredEventTracker"); }
    void trackEvent(const QString &eventName, const QVariantMap &parameters) override;
};

// The facts of one receiver event, in the order the Google tracker's commitDongle takes them.
struct KwDongleEvent
{
    QString hostName;  // the last 8 characters of the receiver's analytics host name
    QString ssid;      // its "deviceid" parameter, or "Unknown_device_ID"
    QString version;   // its version, or "Unknown_version"
    QString appPlatform = QStringLiteral("mac");
    quint64 screenWidth = 0, screenHeight = 0; // the main screen in points
    QString language;  // the user's first preferred language
    QString otaVendor; // the firmware vendor, or "none" when it could not be read
};

// Sends the receiver event for a newly connected receiver (the portal calls it on every change
// of the connected receiver). Nothing is sent unless both are given, the receiver is one of
// ours, the main screen has a usable size, a preferred language is known, the transmitter has
// firmware operations and the receiver-event switch allows it. The vendor lookup runs first;
// the event is committed when it settles, with "none" when it failed.
void sendGADongleEvent(const KwDevicePtr &device, KwDataTransmitter *transmitter);
void sendGADongleEvent(const KwDevicePtr &device, KwDataTransmitter_OTA *transmitter);

// Test hook: where receiver events go (default: KwGoogleTracker::commitDongle). Empty restores.
void setDongleEventSink(std::function<void(const KwDongleEvent &)> sink);
