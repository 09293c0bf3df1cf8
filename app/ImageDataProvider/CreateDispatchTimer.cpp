/*
 * Builds a repeating timer from a period in seconds and answers null for a period or block it
 * cannot use, so callers test the result instead of checking their rate first.
 */
#include "ImageDataProvider/CreateDispatchTimer.h"
#include <cmath>

core::DispatchTimerPtr CreateDispatchTimer(const core::DispatchQueuePtr &queue,
                                           std::function<void()> block, double intervalSeconds)
{
    if (!queue || !block || !std::isfinite(intervalSeconds) || intervalSeconds <= 0)
        return nullptr;
    const auto interval = std::chrono::duration_cast<core::Duration>(
        std::chrono::duration<double>(intervalSeconds));
    // A tiny positive period can still truncate to zero ticks in the cast above.
    if (interval <= core::Duration::zero())
        return nullptr;
    core::DispatchTimerPtr timer = core::DispatchTimer::create(queue);
    if (!timer)
        return nullptr;
    timer->setEventHandler(std::move(block));
    timer->schedule(interval, interval, std::chrono::milliseconds(100));
    timer->resume();
    return timer;
}
