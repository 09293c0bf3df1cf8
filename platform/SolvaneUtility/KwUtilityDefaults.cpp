/*
 * Adds the kit's fallback settings to the standard defaults on the first call; later calls do
 * nothing, and a thread calling meanwhile waits until registration is done. Code that reads one of
 * these settings has to call it first.
 */
#include "SolvaneUtility/KwUtilityDefaults.h"
#include "SolvaneUtility/SolvaneUtilityKeys.h"
#include "core/UserDefaults.h"
#include <mutex>

namespace solvane {

void ensureUtilityDefaults()
{
    static std::once_flag once;
    std::call_once(once, [] {
        auto &defaults = core::UserDefaults::standard();
        const QVariantMap registered = defaults.registeredDefaults();
        QVariantMap mine;
        // A value someone registered before us stays.
        if (!registered.contains(kKwWireNoticeLearnMoreURL))
            mine.insert(kKwWireNoticeLearnMoreURL, kDefaultWireNoticeLearnMoreURL);
        if (!registered.contains(kKwWiremodeDeviceAddress))
            mine.insert(kKwWiremodeDeviceAddress, kDefaultWiremodeDeviceAddress);
        if (!mine.isEmpty())
            defaults.registerDefaults(mine);
    });
}

} // namespace solvane
