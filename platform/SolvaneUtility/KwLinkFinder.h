#pragma once
// The shared working of the direct-link and wired helpers: one search at a time for a receiver
// at one address; the search ends in exactly one call, the connection block with the device
// or the time-out block, unless a newer search or the owner's end cancels it first.
//
// Blocks are called on the kit's serial queue "SolvaneUtility.link" (never the GUI thread).
// The time-out runs on the process clock (core::clock()).
#include "Beamwright/KwDevice.h"
#include "core/Dispatch.h"
#include <QHostAddress>
#include <QMutex>
#include <functional>
#include <memory>

namespace solvane {

class ReceiverProbe;

class LinkFinder
{
public:
    using ConnectionBlock = std::function<void(KwDevicePtr device)>;
    using TimeoutBlock = std::function<void()>;

    LinkFinder();
    ~LinkFinder();
    LinkFinder(const LinkFinder &) = delete;
    LinkFinder &operator=(const LinkFinder &) = delete;

    void setConnectionBlock(ConnectionBlock block);
    void setConnectionTimeoutBlock(TimeoutBlock block);

    // Starts a search at the address (cancelling any earlier one). A null address ends at once
    // in the time-out block.
    void search(const QHostAddress &address, core::Duration timeout);
    // Ends the current search without calling a block.
    void cancel();
    bool isSearching() const;

    static core::DispatchQueuePtr queue();

    struct State;

private:
    std::shared_ptr<State> m_state;
};

} // namespace solvane
