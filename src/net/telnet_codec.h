// The telnet protocol (RFC 854) between a byte stream of data and the bytes
// on a TCP connection, without the socket: what a telnet client line and a
// modem's data path share.
//
//   decode()/feed()  network bytes in, data bytes out; commands and
//                    subnegotiations are taken out, replies to the peer's
//                    requests queued
//   encode()         a data byte in, its wire bytes out (IAC doubled, the
//                    CR rules of a non-binary direction kept)
//   output()         what the codec itself has to send (negotiation, and
//                    subnegotiations asked for with subnegotiate()); the
//                    user sends it before any data encoded after it
//
// Options: BINARY (0) is asked for both ways; SUPPRESS-GO-AHEAD (3) and the
// peer's ECHO (1) are accepted; COM-PORT-OPTION (44) is offered when the
// options say so; everything else is refused. Each request is answered once
// and confirmations are never answered (the "Q method" of RFC 1143, without
// its queue).
//
// Fixed buffers only, no allocation, no system calls: every member may run
// in a signal handler.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace vellomar::host {

namespace telnet {
inline constexpr std::uint8_t kSe = 240;
inline constexpr std::uint8_t kNop = 241;
inline constexpr std::uint8_t kDataMark = 242;
inline constexpr std::uint8_t kBreak = 243;
inline constexpr std::uint8_t kGoAhead = 249;
inline constexpr std::uint8_t kSb = 250;
inline constexpr std::uint8_t kWill = 251;
inline constexpr std::uint8_t kWont = 252;
inline constexpr std::uint8_t kDo = 253;
inline constexpr std::uint8_t kDont = 254;
inline constexpr std::uint8_t kIac = 255;

inline constexpr std::uint8_t kOptionBinary = 0;
inline constexpr std::uint8_t kOptionEcho = 1;
inline constexpr std::uint8_t kOptionSuppressGoAhead = 3;
inline constexpr std::uint8_t kOptionComPort = 44;
}  // namespace telnet

// What the codec tells its user as it decodes. Called from within
// feed()/decode(), at the point of the stream where the event was.
class TelnetEvents {
 public:
  virtual ~TelnetEvents() = default;
  // `IAC SB option body IAC SE`, the body undoubled (at most
  // TelnetCodec::kMaxSubnegotiation bytes; a longer one is cut there).
  virtual void on_subnegotiation(std::uint8_t /*option*/, const std::uint8_t* /*body*/, std::size_t /*length*/) {}
  // An option came into force or went out of it. `local`: our side (WILL/
  // WONT from us, DO/DONT from the peer); otherwise the peer's side.
  virtual void on_option(std::uint8_t /*option*/, bool /*local*/, bool /*enabled*/) {}
  // A two-byte command other than negotiation (NOP, DM, BRK, IP, AYT, GA...).
  virtual void on_command(std::uint8_t /*command*/) {}
};

struct TelnetOptions {
  // Offer COM-PORT-OPTION (WILL 44) and accept the peer's DO 44.
  bool com_port = false;
};

class TelnetCodec {
 public:
  static constexpr std::size_t kOutputSize = 2048;
  static constexpr std::size_t kMaxSubnegotiation = 64;
  // The most wire bytes one data byte can become: the NUL owed to a CR, the
  // byte, and the doubled IAC.
  static constexpr std::size_t kMaxEncoded = 3;

  explicit TelnetCodec(TelnetOptions options = {}, TelnetEvents* events = nullptr);

  // Queues the opening requests (WILL/DO BINARY, DO SGA, WILL COM-PORT if
  // offered). Call once, when the connection is up.
  void start();

  // One network byte: the data byte it completes (0..255), or -1 when it
  // was protocol (or the NUL after a CR) and gives no data.
  int feed(std::uint8_t byte);
  // Many at once: the data bytes go to `data` (room for `length` bytes is
  // always enough). Returns how many were stored.
  std::size_t decode(const std::uint8_t* in, std::size_t length, std::uint8_t* data);

  // One data byte's wire bytes into `out` (room for kMaxEncoded). Returns
  // how many were stored.
  std::size_t encode(std::uint8_t byte, std::uint8_t* out);

  // Queues `IAC SB option body IAC SE`, IAC in the body doubled. False (and
  // nothing queued) when the output has no room for it.
  bool subnegotiate(std::uint8_t option, const std::uint8_t* body, std::size_t length);

  // The bytes the codec wants sent, oldest first; consume() drops the first
  // `n` once they are handed on.
  const std::uint8_t* output() const { return output_.data(); }
  std::size_t output_size() const { return output_size_; }
  void consume(std::size_t n);

  // Whether an option is in force on our side (`local`) or the peer's.
  bool enabled(std::uint8_t option, bool local) const;
  // Binary in the direction the peer sends to us / we send to the peer.
  // Whether a request of ours still waits for its answer: any, or the one
  // for `option` on that side.
  bool negotiating() const;
  bool waiting(std::uint8_t option, bool local) const;
  bool receiving_binary() const { return enabled(telnet::kOptionBinary, false); }
  bool sending_binary() const { return enabled(telnet::kOptionBinary, true); }

 private:
  enum class State : std::uint8_t { no, yes, want_yes, want_no };
  enum class Parse : std::uint8_t { data, cr, iac, negotiation, sb_option, sb_body, sb_iac };

  bool accepts(std::uint8_t option, bool local) const;
  void request(std::uint8_t option, bool local);
  void negotiate(std::uint8_t verb, std::uint8_t option);
  void send3(std::uint8_t a, std::uint8_t b, std::uint8_t c);
  void set_state(std::uint8_t option, bool local, State state);

  TelnetOptions options_;
  TelnetEvents* events_;
  std::array<State, 256> local_{};
  std::array<State, 256> remote_{};
  Parse parse_ = Parse::data;
  std::uint8_t verb_ = 0;
  std::uint8_t sb_option_ = 0;
  std::array<std::uint8_t, kMaxSubnegotiation> sb_body_{};
  std::size_t sb_length_ = 0;
  bool cr_sent_ = false;  // the last data byte encoded was a CR (non-binary)
  std::array<std::uint8_t, kOutputSize> output_{};
  std::size_t output_size_ = 0;
};

}  // namespace vellomar::host
