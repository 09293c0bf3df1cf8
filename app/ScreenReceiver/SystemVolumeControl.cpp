/*
 * Reads and changes the default output's volume through short-lived PulseControl connections. Each
 * public method connects for itself and looks up the default sink afresh, so no state is kept
 * between calls and a changed default is picked up. Both setters end in apply(), which chooses
 * between muting and setting a level.
 */
#include "ScreenReceiver/SystemVolumeControl.h"
#include "ScreenReceiver/ScreenReceiverLog.h"
#include "SolvaneOSXUtility/linux/PulseControl.h"
#include <algorithm>
#include <cmath>
#include <optional>

namespace {
constexpr double kVolumeNorm = 65536.0; // the server's 100 %

// The server's default sink, with its volume; nothing without a server or a default sink.
std::optional<solvane::PulseSink> defaultSink(solvane::PulseControl &pulse)
{
    const QString wanted = pulse.defaultSink();
    if (wanted.isEmpty())
        return std::nullopt;
    const QList<solvane::PulseSink> sinks = pulse.sinks();
    const auto it = std::find_if(sinks.cbegin(), sinks.cend(), [&](const solvane::PulseSink &s) {
        // The bound keeps index + 1 in defaultOutputDeviceID() from wrapping to 0, its value for
        // no device.
        return s.name == wanted && s.index < 0xFFFFFFFEu;
    });
    if (it == sinks.cend())
        return std::nullopt;
    return *it;
}
} // namespace

std::uint32_t SystemVolumeControl::defaultOutputDeviceID()
{
    const std::unique_ptr<solvane::PulseControl> pulse = solvane::PulseControl::connect();
    const std::optional<solvane::PulseSink> sink = pulse ? defaultSink(*pulse) : std::nullopt;
    return sink ? sink->index + 1 : 0;
}

namespace {

// Mute is not looked at: a muted sink at 32768 reads as 0.5, so a step of 0.1 sets 0.6 and unmutes
// it.
float volumeOf(const solvane::PulseSink &sink)
{
    if (sink.channels == 0)
        return 0.f;
    const double v = sink.volume / kVolumeNorm;
    if (!std::isfinite(v) || v < 0)
        return 0.f;
    // An amplified sink is at least at full volume: a step up then changes nothing, a step
    // down lands just below full.
    return float(std::min(v, 1.0));
}

void apply(solvane::PulseControl &pulse, const solvane::PulseSink &sink, float volume)
{
    // Written as a negation so that NaN is refused too. Sums from changeVolume() are dropped, not
    // clamped: 0.95 + 0.1 leaves the volume at 0.95.
    if (!(volume >= 0.f && volume <= 1.f))
        return;
    if (volume < SystemVolumeControl::kMuteThreshold) {
        pulse.setSinkMute(sink.index, true);
        return;
    }
    // 0.5 becomes 32768. Unmuting comes last, so a failed change leaves the mute state alone.
    if (!pulse.setSinkVolume(sink, std::uint32_t(std::lround(double(volume) * kVolumeNorm)))) {
        qCDebug(lcScreenReceiver) << "the output volume could not be set:" << pulse.lastError();
        return;
    }
    pulse.setSinkMute(sink.index, false);
}

} // namespace

float SystemVolumeControl::volume()
{
    const std::unique_ptr<solvane::PulseControl> pulse = solvane::PulseControl::connect();
    const std::optional<solvane::PulseSink> sink = pulse ? defaultSink(*pulse) : std::nullopt;
    return sink ? volumeOf(*sink) : 0.f;
}

void SystemVolumeControl::setVolume(float volume)
{
    // Checked before connecting, so a refused value never waits for the server.
    if (!(volume >= 0.f && volume <= 1.f))
        return;
    const std::unique_ptr<solvane::PulseControl> pulse = solvane::PulseControl::connect();
    if (const std::optional<solvane::PulseSink> sink = pulse ? defaultSink(*pulse) : std::nullopt)
        apply(*pulse, *sink, volume);
}

void SystemVolumeControl::changeVolume(float step)
{
    const std::unique_ptr<solvane::PulseControl> pulse = solvane::PulseControl::connect();
    if (const std::optional<solvane::PulseSink> sink = pulse ? defaultSink(*pulse) : std::nullopt)
        apply(*pulse, *sink, volumeOf(*sink) + step);
}
