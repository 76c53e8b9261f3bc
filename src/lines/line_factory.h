// Turns a launcher LINE argument into the host line wired to a COM port.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "lines/tty_calls.h"
#include "machine/line.h"

namespace vellomar::host {

struct LineFactoryOptions {
  std::string lock_dir = "/var/lock";  // UUCP lock files for tty devices
  int notice_fd = 2;                   // "COM1 is /dev/pts/N" and the "is gone" notices
  TtyCalls* calls = nullptr;           // nullptr: the real system calls
  machine::Time connect_timeout = 10 * machine::kSecond;  // network lines: the bound on connecting
  std::string listen;                  // for "modem": PORT or HOST:PORT to take calls on, or empty
  // Device and network lines that go away are opened again when they come
  // back (reconnecting_line.h); otherwise lost stays lost.
  bool reconnect = false;
  // Device and RFC 2217 lines: the host line's speed in baud, whatever the
  // program's divisor; 0: the divisor decides. Other lines ignore it.
  std::uint32_t line_speed = 0;
};

// `line_name` is "loopback", "pty", "modem", "none", a network line
// ("tcp:HOST:PORT", "telnet:HOST[:PORT]", "rfc2217:HOST:PORT"; the
// connection is made here, within `connect_timeout`) or a tty path;
// `com_port` 1 or 2.
// "none" gives nullptr with `error` empty (no port). A line that cannot be
// opened gives nullptr with `error` holding the lines to print (no final line
// end); the launcher then exits with status 2. For "pty" the slave's path is
// written to `notice_fd` as "COM1 is /dev/pts/N\n" at once, before the
// program starts.
std::unique_ptr<machine::Line> open_line(const std::string& line_name, int com_port, std::string& error,
                                         const LineFactoryOptions& options = {});

}  // namespace vellomar::host
