#pragma once
#include "core/Dispatch.h"
#include <functional>

// A started repeating timer on `queue`: first fire one interval from now, then every interval,
// with 100 ms leeway. Null for a missing queue or an interval that is not a positive number.
core::DispatchTimerPtr CreateDispatchTimer(const core::DispatchQueuePtr &queue,
                                           std::function<void()> block, double intervalSeconds);
