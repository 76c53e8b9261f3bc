// Machine time: nanoseconds since the emulated PC was powered on.
#pragma once

#include <cstdint>
#include <limits>

namespace vellomar::machine {

using Time = std::int64_t;

inline constexpr Time kNever = std::numeric_limits<Time>::max();
inline constexpr Time kNanosecond = 1;
inline constexpr Time kMicrosecond = 1000;
inline constexpr Time kMillisecond = 1000 * kMicrosecond;
inline constexpr Time kSecond = 1000 * kMillisecond;

}  // namespace vellomar::machine
