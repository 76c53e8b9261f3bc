// TCP sockets on 127.0.0.1 for tests: the network tests talk to this host
// only, on ports the system picks.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace vellomar::test {

// A socket bound to 127.0.0.1:port, or to a free port when `port` is 0
// (what it got is written to `bound`); it listens with `backlog` unless
// that is negative. -1 when it cannot be had.
inline int bind_loopback(unsigned port, int backlog, unsigned* bound = nullptr) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // A server started again on this port after this one has gone is not
  // kept out by its connections' TIME_WAIT (both sides must allow it).
  const int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  socklen_t size = sizeof address;
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || (backlog >= 0 && listen(fd, backlog) != 0) ||
      (bound != nullptr && getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0)) {
    close(fd);
    return -1;
  }
  if (bound != nullptr) *bound = ntohs(address.sin_port);
  return fd;
}

// A socket bound to 127.0.0.1 on a free port, written to `port`; it
// listens with `backlog` unless that is negative. -1 when it cannot be had.
inline int loopback_socket(int backlog, unsigned& port) { return bind_loopback(0, backlog, &port); }

// A socket listening on 127.0.0.1:port (a port a server had before: reused
// at once, as a server that restarts does); -1 when it cannot be had.
inline int loopback_listener_on(unsigned port, int backlog) { return bind_loopback(port, backlog); }

// A connection to 127.0.0.1:port, its socket handed to `prepare` (when
// given) before it connects; -1 when refused.
inline int connect_loopback(unsigned port, void (*prepare)(int fd) = nullptr) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (prepare != nullptr) prepare(fd);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(static_cast<std::uint16_t>(port));
  if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Everything read from `fd` until `wanted` is in it, the peer closes, or
// `patience` runs out.
inline std::string read_until(int fd, std::string_view wanted, std::chrono::milliseconds patience) {
  std::string got;
  const auto deadline = std::chrono::steady_clock::now() + patience;
  while (got.find(wanted) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 50) != 1) continue;
    char buffer[256];
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    got.append(buffer, static_cast<std::size_t>(n));
  }
  return got;
}

}  // namespace vellomar::test
