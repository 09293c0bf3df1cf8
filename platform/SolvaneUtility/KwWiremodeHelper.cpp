/*
 * Searches for a receiver at the wired link's address, which is read from the settings anew for
 * each connection. wireDeviceAddress() gives an empty text when the setting is malformed or not
 * unicast, and connectToWireDevice() passes that on to the LinkFinder as a null address.
 */
#include "SolvaneUtility/KwWiremodeHelper.h"
#include "SolvaneUtility/KwLinkFinder.h"
#include "SolvaneUtility/KwReceiverProbe.h"
#include "SolvaneUtility/KwUtilityDefaults.h"
#include "SolvaneUtility/KwUtilityLog.h"
#include "SolvaneUtility/SolvaneUtilityKeys.h"
#include "core/UserDefaults.h"

KwWiremodeHelper::KwWiremodeHelper() : m_finder(std::make_unique<solvane::LinkFinder>()) {}

KwWiremodeHelper::~KwWiremodeHelper() = default;

void KwWiremodeHelper::setConnectionBlock(ConnectionBlock block)
{
    m_finder->setConnectionBlock(std::move(block));
}

void KwWiremodeHelper::setConnectionTimeoutBlock(TimeoutBlock block)
{
    m_finder->setConnectionTimeoutBlock(std::move(block));
}

QString KwWiremodeHelper::wireDeviceAddress()
{
    // Has to precede the read, or an address nobody has set might not have its default yet.
    solvane::ensureUtilityDefaults();
    const QHostAddress a = solvane::parseIPv4(core::UserDefaults::standard().stringForKey(kKwWiremodeDeviceAddress));
    if (a.isNull() || !solvane::isUnicastIPv4(a))
        return {};
    return a.toString();
}

void KwWiremodeHelper::connectToWireDevice()
{
    const QString address = wireDeviceAddress();
    if (address.isEmpty())
        qCWarning(lcSolvaneUtility) << "wired connection: the link address setting holds no IPv4 address";
    else
        qCInfo(lcSolvaneUtility) << "wired connection: looking for a receiver at" << address;
    // A null address makes search() end in the time-out block, which is how the caller learns of a
    // bad setting, as this method returns nothing.
    m_finder->search(address.isEmpty() ? QHostAddress() : QHostAddress(address), kConnectionTimeout);
}

bool KwWiremodeHelper::isSearching() const
{
    return m_finder->isSearching();
}
