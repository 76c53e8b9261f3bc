// A network line as an RFC 2217 server might drive it: any stream on the
// socket, with the UART's settings and bytes between the reads. Nothing may
// go out of bounds, the data handed to the UART is never more than came,
// and what the line holds for the server stays within its bound.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "net/net_line.h"

using namespace vellomar;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds) != 0) return 0;
  const int big = 1 << 20;
  setsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
  setsockopt(fds[0], SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  host::NetLineOptions options;
  options.notice_fd = -1;
  {
    host::NetLine line(fds[0], host::NetProtocol::rfc2217, "fuzz:1", options);
    std::size_t received = 0;
    std::size_t fed = 0;
    for (std::size_t at = 0; at < size; at += 256) {
      const std::size_t n = std::min<std::size_t>(256, size - at);
      const ssize_t written = write(fds[1], data + at, n);
      if (written > 0) fed += static_cast<std::size_t>(written);
      // The UART's side, steered by the same bytes.
      const std::uint8_t steer = data[at];
      line.set_format(machine::LineFormat{static_cast<std::uint16_t>(1 + steer % 64), static_cast<std::uint8_t>(steer & 0x3F)});
      line.set_modem_control(steer & 0x03);
      line.set_break((steer & 0x80) != 0, 0);
      for (int k = 0; k < 4; ++k) line.transmit(data[(at + k) % size], 0);
      machine::ReceivedByte out[300];
      for (int pass = 0; pass < 8; ++pass) {
        const std::size_t got = line.receive(out, sizeof out / sizeof out[0], 0);
        received += got;
        if (got == 0 && line.drained()) break;
      }
      line.modem_status(0);
      line.flush_output();
      if (line.held_output() > host::NetLine::kHeldSize) std::abort();
      // The server reads, so the line's output drains.
      std::uint8_t sink[8192];
      while (read(fds[1], sink, sizeof sink) > 0) {
      }
    }
    // One data byte per wire byte at most, but a break notification
    // becomes a byte of its own.
    if (received > fed) std::abort();
  }
  close(fds[1]);
  return 0;
}
