// The far end of a network line, played by the test: a TCP server on
// 127.0.0.1 (an ephemeral port) that takes one connection and records what
// it receives. In telnet mode it decodes the stream itself (independently of
// the program's codec): `data()` gets the data bytes with IAC IAC undoubled,
// `commands()` a line of text per negotiation or subnegotiation, e.g.
// "DO 1\n", "WILL 44\n", "SB 44 1 0 0 37 128\n". Raw mode records bytes only.
// As an RFC 2217 server it answers every COM-PORT setting with code + 100
// and the value (a baud rate it refuses is answered with the rate it keeps).
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "e2e/harness.h"

namespace vellomar::e2e {

class NetPeer {
 public:
  enum class Mode { raw, telnet, rfc2217 };
  explicit NetPeer(Mode mode);
  // On a given port: the server of a port that went away, started again.
  NetPeer(Mode mode, unsigned port);
  ~NetPeer();
  NetPeer(const NetPeer&) = delete;
  NetPeer& operator=(const NetPeer&) = delete;

  unsigned port() const { return port_; }
  // "tcp:127.0.0.1:PORT", "telnet:127.0.0.1:PORT", "rfc2217:127.0.0.1:PORT".
  std::string line_name() const;

  ByteLog& raw() { return raw_; }          // every byte received, as it came
  ByteLog& data() { return data_; }        // telnet: the data bytes only
  ByteLog& commands() { return commands_; }

  // Waits for the program to connect; false at the deadline.
  bool wait_connected(Millis timeout = kPatience);
  // Bytes on the wire as they are (escape them yourself in telnet mode).
  bool send(std::string_view bytes);
  // `IAC SB 44 body IAC SE`, IAC in the body doubled.
  bool send_com_port(std::vector<std::uint8_t> body);
  // Closes the connection from the server's side.
  void hang_up();
  // An RFC 2217 server that keeps this rate whatever it is asked; 0: none.
  void keep_baud_rate(std::uint32_t rate) { kept_rate_.store(rate); }
  // A server that stops reading: what the program sends stays in the
  // sockets until it reads again.
  void pause_reading(bool paused) { paused_.store(paused); }
  // A small receive buffer for the connection to come (before the program
  // connects): a paused server then holds back a little, not megabytes.
  void limit_receive_buffer(int bytes);

 private:
  void serve();
  void decode(std::uint8_t byte);
  void on_command(std::string text);
  void on_subnegotiation(const std::vector<std::uint8_t>& body);

  Mode mode_;
  int listener_ = -1;
  unsigned port_ = 0;
  std::atomic<int> connection_{-1};
  int wake_[2] = {-1, -1};
  std::mutex send_mutex_;
  std::atomic<std::uint32_t> kept_rate_{0};
  std::atomic<bool> paused_{false};
  ByteLog raw_{"server raw"};
  ByteLog data_{"server data"};
  ByteLog commands_{"server commands"};
  // Decoder state (serve thread only).
  enum class Parse { data, iac, verb, sb, sb_iac } parse_ = Parse::data;
  std::uint8_t verb_ = 0;
  std::vector<std::uint8_t> sb_;
  std::thread server_;
};

// An RFC 2217 server suspends the program's sending (FLOWCONTROL-SUSPEND),
// then sends a byte: once `screen` shows it, the suspension was read.
Outcome suspend_seen(NetPeer& server, ByteLog& screen);

}  // namespace vellomar::e2e
