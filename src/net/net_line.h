// A serial line reached over TCP, behind the emulated UART:
//   raw      the connection carries the line's bytes as they are
//   telnet   a telnet client (telnet_codec.h): data bytes only reach the UART
//   rfc2217  telnet with COM-PORT-OPTION, so the remote port follows the UART:
//              divisor latch -> SET-BAUDRATE 115200/divisor (exact), or
//                               the line's own speed (line_speed)
//              LCR 0-1, 3-5, 2 -> SET-DATASIZE, SET-PARITY, SET-STOPSIZE
//              LCR bit 6      -> SET-CONTROL BREAK on / off
//              MCR DTR, RTS   -> SET-CONTROL DTR / RTS on / off
//              NOTIFY-MODEMSTATE   -> the MSR lines (the UART makes the deltas)
//              NOTIFY-LINESTATE    -> break: a 0 with BI and FE in the stream;
//                                     FE, PE: on the next character received
//              FLOWCONTROL-SUSPEND -> what the UART sends waits until RESUME
//            Settings are sent once the server has agreed to the option
//            (DO COM-PORT-OPTION), and after that each change as it comes.
//
// The socket is non-blocking; bytes the UART has no room for stay in the
// socket. The line takes whatever the UART sends, as the wire behind a real
// 8250 does: what the remote does not take yet (a full send buffer, a
// suspension) waits, up to kHeldSize bytes, and goes once the remote takes
// again; past that it is dropped. The remote holding the line is told once,
// anything dropped once for each time the waiting bytes overflowed. The
// telnet commands go out whole, before the data that follows them, and
// also while data is held. One receive() reads at most kReadBudget bytes, so
// a remote that sends nothing but protocol cannot keep the machine in one
// device pass. A connection that ends gets one notice, then the line is
// quiet with DCD, DSR and CTS down.
//
// Everything the machine calls may run in its signal handler: fixed
// buffers, no allocation, no locks, no stdio; errno is put back as found.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "machine/line.h"
#include "machine/time.h"
#include "net/held_bytes.h"
#include "net/net_connect.h"
#include "net/telnet_codec.h"

namespace vellomar::host {

enum class NetProtocol { raw, telnet, rfc2217 };

// COM-PORT-OPTION command codes (client to server; the server's answers and
// notifications carry the code + 100).
namespace comport {
inline constexpr std::uint8_t kSignature = 0;
inline constexpr std::uint8_t kSetBaudRate = 1;
inline constexpr std::uint8_t kSetDataSize = 2;
inline constexpr std::uint8_t kSetParity = 3;
inline constexpr std::uint8_t kSetStopSize = 4;
inline constexpr std::uint8_t kSetControl = 5;
inline constexpr std::uint8_t kNotifyLineState = 6;
inline constexpr std::uint8_t kNotifyModemState = 7;
inline constexpr std::uint8_t kFlowControlSuspend = 8;
inline constexpr std::uint8_t kFlowControlResume = 9;
inline constexpr std::uint8_t kSetLineStateMask = 10;
inline constexpr std::uint8_t kSetModemStateMask = 11;
inline constexpr std::uint8_t kServerOffset = 100;

inline constexpr std::uint8_t kParityNone = 1, kParityOdd = 2, kParityEven = 3, kParityMark = 4, kParitySpace = 5;
inline constexpr std::uint8_t kStopOne = 1, kStopTwo = 2, kStopOneAndHalf = 3;
inline constexpr std::uint8_t kControlNoFlow = 1, kControlBreakOn = 5, kControlBreakOff = 6, kControlDtrOn = 8,
                              kControlDtrOff = 9, kControlRtsOn = 11, kControlRtsOff = 12;
}  // namespace comport

struct NetLineOptions {
  int com_port = 1;      // for the notices
  int notice_fd = 2;     // "connection lost", "remote port refused"
  // How long open() waits for the server's answers to the opening telnet
  // requests, so the program starts with the options settled.
  machine::Time negotiation_wait = machine::kSecond;
  // The UART's settings so far, for a connection made again during the run:
  // the remote port gets them as soon as it takes COM-PORT-OPTION.
  machine::LineFormat format{};
  bool format_known = false;
  std::uint8_t mcr = 0;
  bool break_on = false;
  // RFC 2217: the remote port's speed in baud whatever the divisor (the
  // program's rate is told once); 0: the divisor decides.
  std::uint32_t line_speed = 0;
};

class NetLine final : public machine::Line, private TelnetEvents {
 public:
  static constexpr std::size_t kReadSize = 512;
  // Bytes read from the socket by one receive(), decoded to data or not.
  static constexpr std::size_t kReadBudget = 4 * kReadSize;
  // Bytes ready for the socket: commands, and data once encoded.
  static constexpr std::size_t kQueueSize = 4096;
  // Data from the UART the remote has not taken yet, before encoding.
  static constexpr std::size_t kHeldSize = HeldBytes::kSize;
  static constexpr machine::Time kRetry = machine::kMillisecond;

  // Connects (bounded by `timeout`); nullptr with `error` set to the
  // reason alone (see Connection) when it cannot, and `unknown_host` (when
  // given) telling whether the name is one the resolver does not know.
  static std::unique_ptr<NetLine> open(NetProtocol protocol, const HostPort& where, const NetLineOptions& options,
                                       std::string& error, machine::Time timeout = kConnectTimeout,
                                       bool* unknown_host = nullptr);
  // Takes over a connected socket (tests: one end of a socketpair).
  NetLine(int fd, NetProtocol protocol, const std::string& name, const NetLineOptions& options);
  ~NetLine() override;
  NetLine(const NetLine&) = delete;
  NetLine& operator=(const NetLine&) = delete;

  std::size_t receive(machine::ReceivedByte* out, std::size_t max, machine::Time now) override;
  bool can_transmit() override;
  void transmit(std::uint8_t byte, machine::Time now) override;
  void set_format(const machine::LineFormat& format) override;
  void set_break(bool on, machine::Time now) override;
  void set_modem_control(std::uint8_t mcr) override;
  std::uint8_t modem_status(machine::Time now) override;
  int wait_fd() const override;
  bool edge_wait() const override { return true; }
  bool drained() const override { return socket_drained_ && pending_pos_ == pending_len_; }
  machine::Time next_event() const override;
  void flush_output() override;

  // Reads and answers what the server sends until the opening requests are
  // answered, `wait` has passed, or data fills the line's buffer.
  void settle(machine::Time wait);
  // How long a set-up listens on after the answers for a server that hangs up.
  static constexpr machine::Time kSettleGrace = 100 * machine::kMillisecond;
  // After settle(): tells on the notice descriptor what the negotiation
  // means for the user (a server that refused COM-PORT-OPTION).
  void settled_notices();

  bool gone() const { return gone_; }
  // Gone, and everything the server sent before it went has been taken.
  bool ended() const { return gone_ && pending_pos_ == pending_len_; }
  const TelnetCodec& codec() const { return codec_; }
  // The server agreed to COM-PORT-OPTION.
  bool com_port_active() const { return com_port_active_; }
  bool suspended() const { return suspended_; }
  // Bytes on their way: ready for the socket, and data held back.
  std::size_t queued_output() const { return queue_count_ + held_.size(); }
  std::size_t held_output() const { return held_.size(); }
  // Data bytes from the UART dropped because kHeldSize were waiting.
  std::size_t dropped_output() const { return held_.dropped(); }

 private:
  // TelnetEvents
  void on_subnegotiation(std::uint8_t option, const std::uint8_t* body, std::size_t length) override;
  void on_option(std::uint8_t option, bool local, bool enabled) override;

  // Reads once into the pending buffer, adding what it read to `read`;
  // false when nothing more is there.
  bool read_some(std::size_t& read);
  bool read_some() {
    std::size_t read = 0;
    return read_some(read);
  }
  // The codec's commands into the queue, all of them or none.
  bool take_codec_output();
  // Held data into the queue, encoded, as far as there is room.
  void take_held();
  void enqueue(const std::uint8_t* bytes, std::size_t n);
  void send_queue();
  void hold(std::uint8_t byte);
  void write_notice(const char* what);
  void push_received(machine::ReceivedByte byte);
  void note_time(machine::Time now);
  void declare_gone(int error);
  void lose_output();

  // COM-PORT-OPTION
  void send_port_command(std::uint8_t code, const std::uint8_t* value, std::size_t length);
  void send_control(std::uint8_t value) { send_port_command(comport::kSetControl, &value, 1); }
  void send_format(bool everything);
  void send_modem_control(bool everything);
  void remember_asked(std::uint8_t code, std::uint32_t value);
  void check_answer(std::uint8_t code, const std::uint8_t* value, std::size_t length);
  void notice(std::uint8_t code, std::uint32_t asked, std::uint32_t answered);

  int fd_ = -1;
  NetProtocol protocol_;
  std::array<char, 5> com_name_;  // "COM1"
  int notice_fd_;
  TelnetCodec codec_;

  std::array<std::uint8_t, kReadSize> read_buffer_{};
  // Data bytes decoded but not yet taken by the UART. A read of kReadSize
  // gives at most that many (a break notification is longer than the 0 it
  // becomes).
  std::array<machine::ReceivedByte, 2 * kReadSize> pending_{};
  std::size_t pending_pos_ = 0;
  std::size_t pending_len_ = 0;
  bool socket_drained_ = false;  // the last read found the socket empty
  std::uint8_t next_errors_ = 0;  // FE/PE told by the server for the next character

  std::array<std::uint8_t, kQueueSize> queue_{};
  std::size_t queue_head_ = 0;
  std::size_t queue_count_ = 0;
  HeldBytes held_;  // data from the UART the remote has not taken yet

  machine::Time time_offset_ = 0;
  bool gone_ = false;
  int gone_error_ = 0;  // errno value, 0: closed by the server
  bool output_lost_ = false;  // sending failed; reading goes on to the end
  std::array<char, 200> name_{};  // "HOST:PORT" for the notices

  // COM-PORT-OPTION state: what the UART asks, and what was last sent.
  bool com_port_active_ = false;
  bool suspended_ = false;
  bool modem_known_ = false;
  std::uint8_t modem_lines_ = 0;
  machine::LineFormat format_{};
  bool format_valid_ = false;
  machine::LineFormat sent_format_{};
  bool sent_format_valid_ = false;
  std::uint8_t mcr_ = 0;
  std::uint8_t sent_mcr_ = 0;
  bool sent_mcr_valid_ = false;
  bool break_on_ = false;
  std::uint32_t line_speed_ = 0;
  int com_port_ = 1;
  bool speed_told_ = false;
  // The values asked and not yet answered, oldest first, per setting
  // (index: command code 1-4); the server answers in order.
  struct Asked {
    std::array<std::uint32_t, 4> values{};
    std::size_t count = 0;
  };
  std::array<Asked, 5> asked_{};
};

}  // namespace vellomar::host
