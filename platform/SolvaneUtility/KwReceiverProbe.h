#pragma once
// Asks one IPv4 address whether a receiver of our protocol is there: a discovery probe
// (PROTOCOL.md, "Probe") sent unicast to the address at once and every 500 ms until stopped.
// The first usable announcement that comes from that very address is made into a device and
// handed to `found`, once, on the kit's network thread. Answers from other addresses, and
// goodbyes, are ignored.
#include "Beamwright/KwDevice.h"
#include <QHostAddress>
#include <functional>
#include <memory>

namespace solvane {

class ReceiverProbe
{
public:
    using Found = std::function<void(KwDevicePtr device)>;

    // `port`: the receivers' discovery port. `bindAddress` empty: any.
    static std::shared_ptr<ReceiverProbe> start(const QHostAddress &address, quint16 port, const QString &bindAddress,
                                                Found found);
    ~ReceiverProbe();
    // Closes the socket; `found` is not called for answers that arrive later.
    void stop();

private:
    ReceiverProbe() = default;
    struct Impl;
    std::shared_ptr<Impl> d;
};

// Strict dotted-quad IPv4 ("a.b.c.d", each 0..255 in decimal); nothing else is taken (no
// shorthand forms, no host names). Null when the text is not one.
QHostAddress parseIPv4(const QString &text);
// A unicast host address: not 0.0.0.0, not 255.255.255.255, not multicast.
bool isUnicastIPv4(const QHostAddress &address);

} // namespace solvane
