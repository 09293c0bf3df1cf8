/*
 * Decides from switches in the user defaults which analytics trackers take events, and builds and
 * sends one event for a newly connected receiver. Application events pass through a compound
 * tracker built anew for each event, so the switches are consulted every time. The receiver event
 * is gathered step by step, then waits for the firmware vendor lookup before it is handed to the
 * sink or to the Google tracker. The guarded sink is the only state changed here.
 */
#include "Analytics/KwTrackerFilter.h"
#include "Beamwright/KwDataTransmitter.h"
#include "SolvaneUtility/KwFlurryTracker.h"
#include "SolvaneUtility/KwGoogleTracker.h"
#include "SolvaneUtility/KwLogTracker.h"
#include "StartImage/StartImageDataCoordinator.h"
#include "core/Log.h"
#include "core/UserDefaults.h"
#include <QGuiApplication>
#include "core/Guarded.h"
#include <QLocale>
#include "Shell/MainScreenGeometry.h"
#include <cmath>
#include <limits>

namespace {
core::Guarded<std::function<void(const KwDongleEvent &)>> g_sink;

void commit(const KwDongleEvent &e)
{
    // The sink is copied into a local first, so replacing it while the call runs does not change
    // the function being called.
    const std::function<void(const KwDongleEvent &)> sink = g_sink.get();
    if (sink) {
        sink(e);
        return;
    }
    KwGoogleTracker::commitDongle(e.hostName, e.ssid, e.version, e.appPlatform, e.screenWidth, e.screenHeight,
                                  e.language, e.otaVendor);
}

// A screen side in points as an unsigned integer; nothing when it is not a finite number in range.
std::optional<quint64> screenSide(double points)
{
    // The largest quint64 rounds up to 2^64 as a double, so the test needs >= to refuse 2^64
    // itself, which no longer fits. A side of 1440.5 gives 1440.
    if (!std::isfinite(points) || points < 0 || points >= double(std::numeric_limits<quint64>::max()))
        return std::nullopt;
    return quint64(points);
}
} // namespace

const QMap<QString, QString> &KwTrackerFilter::filterList()
{
    static const QMap<QString, QString> list{
        {QStringLiteral("KwGoogleTracker"), kTavloPreferenceAnalGAApp},
        {QStringLiteral("KwGoogleTrackerDongle"), kTavloPreferenceAnalGADongle},
        {QStringLiteral("KwFlurryTracker"), kTavloPreferenceAnalFlurry},
        {QStringLiteral("KwFireBaseTracker"), kTavloPreferenceAnalFirebase},
    };
    return list;
}

bool KwTrackerFilter::allow(const QString &trackerName)
{
    // The iterator may be compared with constEnd() because filterList() returns the same static
    // map on each call.
    const auto key = filterList().constFind(trackerName);
    if (key == filterList().constEnd())
        return true;
    const QVariant value = core::UserDefaults::standard().objectForKey(*key);
    // A stored text or number never blocks a tracker: an integer 0 has another type and is
    // allowed, while a Boolean false refuses.
    if (value.typeId() != QMetaType::Bool)
        return true;
    const bool allowed = value.toBool();
    core::consoleLine(trackerName + QStringLiteral(" - ") + (allowed ? QStringLiteral("true") : QStringLiteral("false")));
    return allowed;
}

std::shared_ptr<KwCompoundTracker> KwTrackerFilter::compoundTrackerWithTrackers(const QList<KwUsageTrackerPtr> &trackers)
{
    QList<KwUsageTrackerPtr> kept;
    // The null test comes first because className() is called on the tracker.
    for (const KwUsageTrackerPtr &tracker : trackers)
        if (tracker && allow(tracker->className()))
            kept << tracker;
    return std::make_shared<KwCompoundTracker>(kept);
}

std::shared_ptr<KwCompoundTracker> KwTrackerFilter::baseCompoundTracker()
{
    return compoundTrackerWithTrackers({std::make_shared<KwFlurryTracker>(), std::make_shared<KwLogTracker>(),
                                        std::make_shared<KwGoogleTracker>()});
}

void KwFilteredEventTracker::trackEvent(const QString &eventName, const QVariantMap &parameters)
{
    KwTrackerFilter::baseCompoundTracker()->trackEvent(eventName, parameters);
}

void setDongleEventSink(std::function<void(const KwDongleEvent &)> sink)
{
    g_sink.set(std::move(sink));
}

void sendGADongleEvent(const KwDevicePtr &device, KwDataTransmitter *transmitter)
{
    // A transmitter without firmware operations gives no event, like a missing one.
    sendGADongleEvent(device, dynamic_cast<KwDataTransmitter_OTA *>(transmitter));
}

void sendGADongleEvent(const KwDevicePtr &device, KwDataTransmitter_OTA *transmitter)
{
    if (!device || !transmitter || !device->isOfficialTavloDevice())
        return;
    KwDongleEvent e;
    const QVariant id = device->parameters().value(QStringLiteral("deviceid"));
    // Only a text counts as an id; a number 7 could be converted, but gives "Unknown_device_ID".
    e.ssid = id.typeId() == QMetaType::QString ? id.toString() : QStringLiteral("Unknown_device_ID");
    // "room-1234abcd" gives "1234abcd"; a shorter name such as "rx-12" is kept whole.
    e.hostName = device->analyticHostname().right(8);
    e.version = device->srcvers().isEmpty() ? QStringLiteral("Unknown_version") : device->srcvers();

    // Called on the kit's thread: the main screen is the GUI thread's last reading.
    if (const std::optional<MainScreenGeometry::Frame> screen = MainScreenGeometry::current()) {
        // Without a reading the sides keep their default of 0; a reading with an unusable side
        // ends the call.
        const QRectF frame = screen->geometry;
        const auto w = screenSide(frame.width()), h = screenSide(frame.height());
        if (!w || !h)
            return;
        e.screenWidth = *w;
        e.screenHeight = *h;
    }
    const QStringList languages = QLocale::system().uiLanguages();
    if (languages.isEmpty())
        return;
    e.language = languages.first();
    // Asked last, so the console names the switch only for an event that is otherwise ready, and a
    // refusal saves the vendor lookup.
    if (!KwTrackerFilter::allow(QStringLiteral("KwGoogleTrackerDongle")))
        return;
    // The continuation owns a copy of the event, since this function may have returned when the
    // lookup settles; mutable lets it fill in the vendor.
    getOTAVendor(transmitter).then([e](const OTAVendorResult &vendor) mutable {
        e.otaVendor = vendor.isFulfilled() ? *vendor.value : QStringLiteral("none");
        commit(e);
    });
}
