// Numbers in the notices that code in the machine's signal handler writes:
// snprintf is not async-signal-safe, so the digits are put by hand.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vellomar::host {

// `value` in decimal at `out` (room for 10 digits); how many were put.
inline std::size_t put_decimal(char* out, std::uint32_t value) {
  char digits[10];
  std::size_t n = 0;
  do {
    digits[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  for (std::size_t i = 0; i < n; ++i) out[i] = digits[n - 1 - i];
  return n;
}

}  // namespace vellomar::host
