/*
 * Turns a typed address into a host and port, and makes a TCP connection to it by one deadline.
 * parse_host_port splits the text, and connect_tcp looks the host up in the background, then tries
 * the addresses found one after another until one connects. The deadline is fixed once on the
 * monotonic clock; each wait is given only what is left of it, so a slow lookup leaves less time
 * for connecting. Failures come back as text in the result, not as exceptions.
 */
#include "net/net_connect.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "posix/monotonic.h"

namespace vellomar::host {

using machine::Time;

namespace {

// A negative time becomes zero, since ppoll refuses a negative timespec. The remainder goes
// straight into the nanosecond field, so Time must count nanoseconds.
timespec to_timespec(Time t) {
  if (t < 0) t = 0;
  return timespec{static_cast<time_t>(t / machine::kSecond), static_cast<long>(t % machine::kSecond)};
}

// Rounds to the nearest second: 1.5 s reads "2 seconds", 1.4 s "1 second". Below one second it
// gives whole milliseconds, cut off, not rounded.
std::string timeout_text(Time timeout) {
  if (timeout >= machine::kSecond) {
    const long seconds = static_cast<long>((timeout + machine::kSecond / 2) / machine::kSecond);
    return "no answer within " + std::to_string(seconds) + (seconds == 1 ? " second" : " seconds");
  }
  return "no answer within " + std::to_string(timeout / machine::kMillisecond) + " ms";
}

bool parse_port(const std::string& text, unsigned& port) {
  // Five digits at most keep the value at 99999 or less, so the sum below cannot overflow. Leading
  // zeros count towards the five: "00080" is 80, "000080" is refused.
  if (text.empty() || text.size() > 5) return false;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value == 0 || value > 65535) return false;
  port = value;
  return true;
}

// Waits for a non-blocking connect to finish; 0 when connected, else the
// errno value, or ETIMEDOUT when `deadline` passed first.
int finish_connect(int fd, Time deadline) {
  for (;;) {
    // Worked out afresh each round, so a wait restarted after a signal does not extend the
    // deadline.
    const Time left = deadline - monotonic_now();
    if (left <= 0) return ETIMEDOUT;
    pollfd p{fd, POLLOUT, 0};
    const timespec wait = to_timespec(left);
    const int ready = ppoll(&p, 1, &wait, nullptr);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (ready == 0) return ETIMEDOUT;
    // A socket becomes ready when its connect fails as well as when it succeeds; SO_ERROR tells
    // which, with 0 for connected.
    int error = 0;
    socklen_t size = sizeof error;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0) return errno;
    return error;
  }
}

}  // namespace

std::string HostPort::text() const {
  // Only an IPv6 address has a colon in its host, and without brackets it would run into the port.
  const bool v6 = host.find(':') != std::string::npos;
  return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

// `out` is written only once everything has passed, so a failure leaves it as it was. "[::1]:80"
// splits into host "::1" and rest ":80".
bool parse_host_port(const std::string& text, unsigned default_port, HostPort& out, std::string& error) {
  std::string host;
  std::string rest;  // after the host: empty or ":PORT"
  if (!text.empty() && text[0] == '[') {
    const std::size_t close = text.find(']');
    if (close == std::string::npos) {
      error = "no closing ']' in '" + text + "'";
      return false;
    }
    host = text.substr(1, close - 1);
    rest = text.substr(close + 1);
    if (!rest.empty() && rest[0] != ':') {
      error = "unexpected text after ']' in '" + text + "'";
      return false;
    }
    // Brackets hold an IPv6 address and nothing else: "[[6]" is no host.
    if (!host.empty() && (host.find_first_of("[]") != std::string::npos || host.find(':') == std::string::npos)) {
      error = "brackets hold an IPv6 address, not '" + host + "', in '" + text + "'";
      return false;
    }
  } else {
    const std::size_t colon = text.find(':');
    host = text.substr(0, colon);
    if (colon != std::string::npos) rest = text.substr(colon);
    // Tested before the empty host, so that "::1" (host "", rest "::1") is told about brackets.
    if (rest.find(':', 1) != std::string::npos) {
      error = "an IPv6 address must be in brackets in '" + text + "'";
      return false;
    }
    if (text.find_first_of("[]") != std::string::npos) {
      error = "a bracket outside an IPv6 address in '" + text + "'";
      return false;
    }
  }
  if (host.empty()) {
    error = "no host in '" + text + "'";
    return false;
  }
  unsigned port = default_port;
  if (rest.empty()) {
    if (default_port == 0) {
      error = "no port in '" + text + "'";
      return false;
    }
  } else if (!parse_port(rest.substr(1), port)) {
    error = "bad port in '" + text + "'";
    return false;
  }
  out.host = host;
  out.port = port;
  return true;
}

Connection connect_tcp(const HostPort& where, Time timeout) {
  Connection result;
  const Time deadline = monotonic_now() + timeout;

  // The resolver in the background, so that a stuck name server is bounded
  // by the same deadline. The request lives on the heap: one that cannot be
  // cancelled in time is left to the resolver's thread, which still writes
  // into it.
  struct Lookup {
    // The request points into these strings and hints, so they must live as long as it does.
    std::string host, service;
    addrinfo hints{};
    gaicb request{};
  };
  auto* lookup = new Lookup{where.host, std::to_string(where.port)};
  lookup->hints.ai_family = AF_UNSPEC;
  lookup->hints.ai_socktype = SOCK_STREAM;
  // No AI_ADDRCONFIG: it would refuse [::1] on a host whose only IPv6
  // address is the loopback. An address family the host lacks fails its
  // connect at once and the next address is tried.
  lookup->hints.ai_flags = AI_NUMERICSERV;
  gaicb& request = lookup->request;
  request.ar_name = lookup->host.c_str();
  request.ar_service = lookup->service.c_str();
  request.ar_request = &lookup->hints;
  gaicb* list[] = {&request};
  int status = getaddrinfo_a(GAI_NOWAIT, list, 1, nullptr);
  while (status == 0) {
    status = gai_error(&request);
    if (status != EAI_INPROGRESS) break;
    const Time left = deadline - monotonic_now();
    if (left <= 0) break;
    const timespec wait = to_timespec(left);
    const gaicb* const waiting[] = {&request};
    // The result is not needed: whether it ended by an answer, a signal or the time running out,
    // the loop asks gai_error again.
    gai_suspend(waiting, 1, &wait);
  }
  if (status == EAI_INPROGRESS) {
    const int cancel = gai_cancel(&request);
    // EAI_ALLDONE means the lookup finished just before the cancel, so its answer is still used.
    if (cancel != EAI_ALLDONE) {
      result.error = timeout_text(timeout);
      if (cancel == EAI_CANCELED) delete lookup;  // otherwise it stays with the resolver
      return result;
    }
    status = gai_error(&request);
  }
  // Taken out before the delete, which ends `request` too; the address list is a separate
  // allocation, freed by freeaddrinfo.
  addrinfo* const found = request.ar_result;
  delete lookup;
  if (status != 0) {
    result.error = status == EAI_SYSTEM ? std::strerror(errno) : gai_strerror(status);
    result.unknown_host = status == EAI_NONAME;
    if (found != nullptr) freeaddrinfo(found);
    return result;
  }

  int last_error = 0;
  for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
    const int fd = socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) {
      last_error = errno;
      continue;
    }
    int error = 0;
    if (connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
      error = errno == EINPROGRESS ? finish_connect(fd, deadline) : errno;
    }
    if (error == 0) {
      const int on = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
      result.fd = fd;
      break;
    }
    close(fd);
    last_error = error;
    // The system can report ETIMEDOUT for one address before our deadline; then the next is still
    // tried.
    if (error == ETIMEDOUT && monotonic_now() >= deadline) break;
  }
  freeaddrinfo(found);
  if (result.fd < 0) {
    if (last_error == ETIMEDOUT && monotonic_now() >= deadline) {
      result.error = timeout_text(timeout);
    } else {
      result.error = std::strerror(last_error != 0 ? last_error : EHOSTUNREACH);
    }
  }
  return result;
}

}  // namespace vellomar::host
