#pragma once
// The direct link: finds a receiver from a typed IPv4 address or Veltrin code and hands it to
// the connection block, or calls the time-out block when no receiver answers in time.
//
//   auto helper = std::make_shared<KwVeltrinHelper>();
//   helper->setConnectionBlock([](KwDevicePtr device) { ...connect(device)... });
//   helper->setConnectionTimeoutBlock([] { ...tell the user... });
//   if (!helper->connectToAddress(text)) { ...invalid input... }
//
// Input: an IPv4 address in dotted-quad form ("192.168.1.20"), or a Veltrin code: the address
// written as 7 characters of Crockford's base 32 ("0123456789ABCDEFGHJKMNPQRSTVWXYZ"), most
// significant first, carrying the 32 address bits and a 3-bit check (the address folded by
// exclusive-or in groups of 3 bits, from the lowest). Codes are read case-insensitively,
// spaces and hyphens are ignored, and I, L are read as 1, O as 0. Addresses that name no
// single host (0.0.0.0, 255.255.255.255, multicast) are refused like other invalid input.
//
// The search sends discovery probes (PROTOCOL.md) to that address on the device controller's
// discovery port; the first announcement from the address is made into a device. Exactly one
// block is called per search: the connection block, or the time-out block after
// kConnectionTimeout on the process clock. A new connectToAddress() replaces the search under
// way, and destroying the helper ends it without a call (a call already running may finish).
// Blocks are called on a queue of the kit's own, never on the GUI thread.
#include "Beamwright/KwDevice.h"
#include "core/Dispatch.h"
#include <QString>
#include <functional>
#include <memory>
#include <optional>

namespace solvane {
class LinkFinder;
}

class KwVeltrinHelper
{
public:
    using ConnectionBlock = std::function<void(KwDevicePtr device)>;
    using TimeoutBlock = std::function<void()>;

    static constexpr core::Duration kConnectionTimeout = std::chrono::seconds(5);

    KwVeltrinHelper();
    ~KwVeltrinHelper();
    KwVeltrinHelper(const KwVeltrinHelper &) = delete;
    KwVeltrinHelper &operator=(const KwVeltrinHelper &) = delete;

    void setConnectionBlock(ConnectionBlock block);
    void setConnectionTimeoutBlock(TimeoutBlock block);

    // False (and no search) for input that is neither an IPv4 address nor a Veltrin code.
    bool connectToAddress(const QString &input);
    bool isSearching() const;

    // The dotted-quad address that the input (address or code) stands for; nullopt when it is
    // neither, or names no single host.
    static std::optional<QString> addressFromInput(const QString &input);
    // The Veltrin code of a dotted-quad address; empty when the text is no IPv4 address.
    static QString codeForAddress(const QString &address);
    // The dotted-quad address of a Veltrin code; nullopt for a malformed code or a failed check.
    static std::optional<QString> addressForCode(const QString &code);

private:
    std::unique_ptr<solvane::LinkFinder> m_finder;
};
