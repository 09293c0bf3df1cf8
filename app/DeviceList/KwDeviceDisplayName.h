#pragma once
// The names the application shows for receivers.
#include "Beamwright/KwConstants.h"
#include "Beamwright/KwDevice.h"
#include <QString>

// The name shown for a receiver, never null: the offline placeholder reads "No device"; a
// receiver of the Summit line reads "host-" or "guest-" before its name while this sender
// holds that conference role; any other receiver reads its name ("" without one).
QString appDisplayName(const KwPrototypeDevice &device);
// The same with the conference role given (0 host, 1 guest, anything else none).
QString appDisplayName(const KwPrototypeDevice &device, int conferenceRole);
// "host" for 0, "guest" for 1, "" otherwise.
QString TransmitterRoleStringValue(int role);
