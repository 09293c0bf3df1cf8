#pragma once
// The system's output volume: the default output device and its volume, through the sound
// server (PulseAudio, through the output switch's client). Every call waits for the server's
// answer (a few milliseconds) and may be made from any thread; without a server everything
// reads as absent.
//
// - defaultOutputDeviceID(): the default sink, as its server index plus one; 0 when there is
//   none (or no server).
// - volume(): the default output's volume, 0...1 (the average over its channels); 0 when there
//   is no device or it cannot be read. A sink amplified past 100 % reads as 1.
// - setVolume(v): nothing for v outside 0...1 or without a device. Below 0.001 the output is
//   muted and its volume left as it is; any other value becomes the volume and unmutes it.
#include <QString>
#include <cstdint>

class SystemVolumeControl
{
public:
    static std::uint32_t defaultOutputDeviceID();
    static float volume();
    static void setVolume(float volume);
    // setVolume(volume() + step), over one connection to the server.
    static void changeVolume(float step);

    // Below this a volume means silence: setVolume() mutes instead.
    static constexpr float kMuteThreshold = 0.001f;
};
