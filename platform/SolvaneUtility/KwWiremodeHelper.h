#pragma once
// The wired connection: finds the receiver on the far end of a USB network link and hands it
// to the connection block, or calls the time-out block when none answers in time.
//
// The link's receiver address is the setting kKwWiremodeDeviceAddress (registered default: the
// wired receiver's fixed link address, 192.168.169.1); the search probes that address as the
// direct link does (see KwVeltrinHelper.h for the search, the blocks and their queue). A
// setting that holds no usable IPv4 address ends in the time-out block at once.
#include "Beamwright/KwDevice.h"
#include "core/Dispatch.h"
#include <functional>
#include <memory>

namespace solvane {
class LinkFinder;
}

class KwWiremodeHelper
{
public:
    using ConnectionBlock = std::function<void(KwDevicePtr device)>;
    using TimeoutBlock = std::function<void()>;

    static constexpr core::Duration kConnectionTimeout = std::chrono::seconds(8);

    KwWiremodeHelper();
    ~KwWiremodeHelper();
    KwWiremodeHelper(const KwWiremodeHelper &) = delete;
    KwWiremodeHelper &operator=(const KwWiremodeHelper &) = delete;

    void setConnectionBlock(ConnectionBlock block);
    void setConnectionTimeoutBlock(TimeoutBlock block);

    void connectToWireDevice();
    bool isSearching() const;

    // The link address the next search probes (empty when the setting holds none).
    static QString wireDeviceAddress();

private:
    std::unique_ptr<solvane::LinkFinder> m_finder;
};
