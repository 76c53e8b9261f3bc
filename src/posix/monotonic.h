// The host's monotonic clock, in nanoseconds (machine time's unit): what the
// host side measures its waits and deadlines with. Async-signal-safe.
#pragma once

#include <time.h>

#include <cstdint>

namespace vellomar::host {

inline std::int64_t monotonic_now() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

}  // namespace vellomar::host
