// The monotonic clock at the kernel's tick (a few milliseconds): for intervals of a second
// looked at once per record, where reading the precise clock costs more than the look itself.
#pragma once

#include <time.h>

#include <chrono>

namespace tarnwick::platform {

// The same clock as std::chrono::steady_clock (CLOCK_MONOTONIC), behind it by less than a tick.
inline std::chrono::steady_clock::time_point coarseSteadyNow() noexcept {
  timespec now = {};
  ::clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
  return std::chrono::steady_clock::time_point(std::chrono::seconds(now.tv_sec) +
                                               std::chrono::nanoseconds(now.tv_nsec));
}

}  // namespace tarnwick::platform
