#pragma once
// Opens the media channel of a control session once its display is on, and closes it when
// the display stops or the link goes. Installed as the kit's stream attachment when the kit
// is loaded; the transmitter's media calls find their channel here.
#include "Beamwright/KwDataTransmitter.h"
#include "Beamwright/KwMediaChannel.h"
#include <memory>

class KwMediaStreamAttachment : public KwStreamAttachment
{
public:
    // The options of channels opened from now on (windows, limits).
    static void setChannelOptions(const KwMediaChannel::Options &options);
    static KwMediaChannel::Options channelOptions();

    // The open channel of a session, null when none.
    static KwMediaChannelPtr channelFor(const KwControlSession *session);

    void displayDidStart(const std::shared_ptr<KwControlSession> &session,
                         std::function<void(const core::OptionalError &)> ready) override;
    void displayDidStop(const std::shared_ptr<KwControlSession> &session) override;
};
