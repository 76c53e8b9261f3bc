// Making an outgoing TCP connection, bounded in time, with the texts a user
// is shown when it cannot be made: how a network line connects, at its
// start and again when it comes back. (The modem's dialer connects in its
// network thread's poll loop instead, where a hang-up may end the call
// while it is being made.) Not for a signal handler: it resolves names and
// allocates.
#pragma once

#include <string>

#include "machine/time.h"

namespace vellomar::host {

// "HOST:PORT", "[IPv6]:PORT", or without ":PORT" when `default_port` is
// given (nonzero). HOST is a name, an IPv4 address or a bracketed IPv6
// address; PORT a number 1..65535.
struct HostPort {
  std::string host;   // without the brackets
  unsigned port = 0;  // 1..65535
  // As the user would write it again: "host:port", "[::1]:port".
  std::string text() const;
};

// False with `error` set ("no port in 'x'", "bad port in 'x:y'", ...) when
// `text` is not of that form.
bool parse_host_port(const std::string& text, unsigned default_port, HostPort& out, std::string& error);

inline constexpr machine::Time kConnectTimeout = 10 * machine::kSecond;

struct Connection {
  int fd = -1;  // connected, non-blocking, close-on-exec, TCP_NODELAY; -1 on failure
  // On failure, the reason alone: strerror's text of the last address
  // tried ("Connection refused"), the resolver's ("Name or service not
  // known"), or "no answer within 10 seconds" when the bound ran out.
  std::string error;
  // The resolver knows no such host (not a passing failure of its own).
  bool unknown_host = false;
};

// Resolves `where.host` and connects to its addresses in turn, all within
// `timeout` (name resolution included).
Connection connect_tcp(const HostPort& where, machine::Time timeout = kConnectTimeout);

}  // namespace vellomar::host
