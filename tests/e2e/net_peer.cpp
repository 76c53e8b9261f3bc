/*
 * Plays the server end of a TCP line on a background thread, so a test can send bytes and inspect
 * what came back. The constructor opens the listener and starts serve(), which accepts one client,
 * sends the telnet opening unless in raw mode, then logs what it reads and feeds it byte by byte
 * to decode(). Finished commands become log text, and port settings are also answered through
 * send_com_port(). The serve thread and the test's thread share the connection descriptor, the
 * pause flag and the kept rate as atomics, and a mutex orders their sends.
 */
#include "e2e/net_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "support/loopback.h"

namespace vellomar::e2e {

namespace {

constexpr std::uint8_t kIac = 255, kDont = 254, kDo = 253, kWont = 252, kWill = 251, kSb = 250, kSe = 240;

const char* verb_name(std::uint8_t verb) {
  switch (verb) {
    case kWill: return "WILL";
    case kWont: return "WONT";
    case kDo: return "DO";
    case kDont: return "DONT";
    default: return "?";
  }
}

}  // namespace

NetPeer::NetPeer(Mode mode) : NetPeer(mode, 0) {}

// The thread starts last because serve() uses listener_ and both ends of the wake pipe at once.
NetPeer::NetPeer(Mode mode, unsigned port) : mode_(mode), port_(port) {
  listener_ = port == 0 ? test::loopback_socket(1, port_) : test::loopback_listener_on(port, 1);
  if (listener_ < 0 || pipe(wake_) != 0) {
    throw std::runtime_error(std::string("test server: ") + std::strerror(errno));
  }
  server_ = std::thread([this] { serve(); });
}

// The byte in the wake pipe ends whichever poll serve() is waiting in, even if no client ever
// connected. Descriptors are closed only after the join, since the thread uses them until then.
NetPeer::~NetPeer() {
  const char stop = 's';
  if (write(wake_[1], &stop, 1) != 1) {
  }
  server_.join();
  const int c = connection_.exchange(-1);
  if (c >= 0) close(c);
  close(listener_);
  close(wake_[0]);
  close(wake_[1]);
}

std::string NetPeer::line_name() const {
  const char* scheme = mode_ == Mode::raw ? "tcp:" : mode_ == Mode::telnet ? "telnet:" : "rfc2217:";
  return scheme + std::string("127.0.0.1:") + std::to_string(port_);
}

// connection_ keeps its descriptor until destruction, so this still returns true after the client
// has gone.
bool NetPeer::wait_connected(Millis timeout) {
  const auto deadline = Clock::now() + timeout;
  while (connection_.load() < 0) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(Millis(5));
  }
  return true;
}

// The lock is held for the whole message, so an answer from the serve thread can't land inside
// bytes the test is sending. The loop finishes partial writes, and MSG_NOSIGNAL turns a closed
// connection into false instead of SIGPIPE.
bool NetPeer::send(std::string_view bytes) {
  std::lock_guard lock(send_mutex_);
  const int c = connection_.load();
  if (c < 0) return false;
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::send(c, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// For example, {106, 16} goes out as 255 250 44 106 16 255 240.
bool NetPeer::send_com_port(std::vector<std::uint8_t> body) {
  std::string wire = {static_cast<char>(kIac), static_cast<char>(kSb), 44};
  for (std::uint8_t b : body) {
    wire += static_cast<char>(b);
    if (b == kIac) wire += static_cast<char>(kIac);
  }
  wire += {static_cast<char>(kIac), static_cast<char>(kSe)};
  return send(wire);
}

// Set on the listener because the accepted socket inherits its buffer size.
void NetPeer::limit_receive_buffer(int bytes) { setsockopt(listener_, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes); }

// Shuts down without closing: serve() then reads end of stream and finishes, while the descriptor
// number can't be reused under it.
void NetPeer::hang_up() {
  std::lock_guard lock(send_mutex_);
  const int c = connection_.load();
  if (c >= 0) shutdown(c, SHUT_RDWR);
}

void NetPeer::serve() {
  pollfd waits[2] = {{listener_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
  for (;;) {
    if (poll(waits, 2, -1) < 0 && errno != EINTR) return;
    if (waits[1].revents != 0) return;
    if (waits[0].revents != 0) break;
  }
  const int c = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
  if (c < 0) return;
  connection_.store(c);
  if (mode_ != Mode::raw) {
    // Grant what a client asks at once (binary both ways, SGA), offer echo,
    // and agree to COM-PORT-OPTION when serving a port.
    std::string opening = {'\xFF', '\xFB', 1, '\xFF', '\xFB', 3, '\xFF', '\xFD', 0, '\xFF', '\xFB', 0};
    if (mode_ == Mode::rfc2217) opening += {'\xFF', '\xFD', 44};
    send(opening);
  }
  pollfd reads[2] = {{c, POLLIN, 0}, {wake_[0], POLLIN, 0}};
  for (;;) {
    // Paused, only the stop is watched, and the pause looked at again soon.
    const bool paused = paused_.load();
    // Unpaused, the 50 ms timeout bounds how long a new pause goes unnoticed; bytes arriving
    // during that wait are still read.
    if (poll(paused ? reads + 1 : reads, paused ? 1 : 2, paused ? 5 : 50) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (reads[1].revents != 0) break;
    // While paused, reads[0] isn't polled and its revents may be left from an earlier round, so
    // the flag is tested first.
    if (paused || reads[0].revents == 0) continue;
    char buffer[4096];
    const ssize_t n = read(c, buffer, sizeof buffer);
    if (n <= 0) break;
    raw_.append(buffer, static_cast<std::size_t>(n));
    if (mode_ == Mode::raw) continue;
    for (ssize_t i = 0; i < n; ++i) decode(static_cast<std::uint8_t>(buffer[i]));
  }
  raw_.close();
  data_.close();
  commands_.close();
}

// State lives in members, so a sequence split across two reads decodes the same as one that
// arrives whole.
void NetPeer::decode(std::uint8_t byte) {
  switch (parse_) {
    case Parse::data:
      if (byte == kIac) {
        parse_ = Parse::iac;
      } else {
        const char c = static_cast<char>(byte);
        data_.append(&c, 1);
      }
      return;
    case Parse::iac:
      if (byte == kIac) {
        const char c = static_cast<char>(0xFF);
        data_.append(&c, 1);
        parse_ = Parse::data;
      } else if (byte >= kWill) {
        // 255 was handled above, so this takes just 251 to 254; the option byte comes next.
        verb_ = byte;
        parse_ = Parse::verb;
      } else if (byte == kSb) {
        sb_.clear();
        parse_ = Parse::sb;
      } else {
        on_command("IAC " + std::to_string(byte) + "\n");
        parse_ = Parse::data;
      }
      return;
    case Parse::verb:
      on_command(std::string(verb_name(verb_)) + " " + std::to_string(byte) + "\n");
      parse_ = Parse::data;
      return;
    case Parse::sb:
      if (byte == kIac) parse_ = Parse::sb_iac;
      else sb_.push_back(byte);
      return;
    case Parse::sb_iac:
      if (byte == kIac) {
        sb_.push_back(kIac);
        parse_ = Parse::sb;
        return;
      }
      parse_ = Parse::data;
      on_subnegotiation(sb_);
      return;
  }
}

Outcome suspend_seen(NetPeer& server, ByteLog& screen) {
  if (!server.send_com_port({108}) || !server.send("s")) return Outcome::failure("the server could not send");
  return screen.expect("s");
}

void NetPeer::on_command(std::string text) { commands_.append(text.data(), text.size()); }

void NetPeer::on_subnegotiation(const std::vector<std::uint8_t>& body) {
  std::string text = "SB";
  for (std::uint8_t b : body) text += " " + std::to_string(b);
  text += "\n";
  on_command(text);
  // An RFC 2217 server answers a setting with what is now in force.
  if (mode_ != Mode::rfc2217 || body.size() < 2 || body[0] != 44 || body[1] > 5) return;
  // Drops the leading 44, leaving the code and its value: 44 3 1 is answered with 103 1. Codes
  // above 5 are logged but get no answer.
  std::vector<std::uint8_t> answer(body.begin() + 1, body.end());
  answer[0] = static_cast<std::uint8_t>(answer[0] + 100);
  const std::uint32_t kept = kept_rate_.load();
  // Five bytes are the code and a 32-bit rate, high byte first. With 9600 kept, a request for 1200
  // (0 0 4 176) is answered 101 0 0 37 128.
  if (body[1] == 1 && kept != 0 && answer.size() == 5) {
    answer = {101, static_cast<std::uint8_t>(kept >> 24), static_cast<std::uint8_t>(kept >> 16),
              static_cast<std::uint8_t>(kept >> 8), static_cast<std::uint8_t>(kept)};
  }
  send_com_port(answer);
}

}  // namespace vellomar::e2e
