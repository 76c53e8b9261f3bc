// The notice that a host line runs at its own rate, not the program's.
#pragma once

#include <cstdint>

namespace vellomar::host {

// Writes "COM1 runs at 115200; the program set 9600\r\n" to `fd` the first
// time the program's rate differs from the line's (`told` remembers it).
// Nothing when either rate is 0. Async-signal-safe: the UART's settings
// reach a line from the machine's signal handler.
void tell_line_speed(int fd, int com_port, std::uint32_t line_rate, std::uint32_t program_rate, bool& told);

}  // namespace vellomar::host
