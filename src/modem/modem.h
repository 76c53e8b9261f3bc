// A Hayes-compatible modem behind the emulated UART (`--com2 modem`). What
// the UART transmits is the modem's input: AT commands in command mode, data
// for the remote end in data mode. What the modem has to say (echo, result
// codes, the remote's data) waits until the UART takes it, so the UART paces
// everything and the modem paces nothing. Nor does the far end pace the UART:
// during a call, the data the network does not take yet (a caller that
// stops reading) waits in the modem, 64 KiB at most, and goes in order once
// the network takes again, as behind a network line (HeldBytes, the same
// notices).
//
// The modem is a state machine on the machine's clock: every entry takes the
// time, and next_event() says when a timer (a guard time, the next RING, the
// wait for carrier) runs out, so it runs the same on the virtual clock and
// the real one. The network is behind ModemNetwork: sockets and telnet in
// the product (SocketNetwork), a scripted peer in tests.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "machine/line.h"
#include "machine/time.h"
#include "net/held_bytes.h"

namespace vellomar::host {

// What the network tells the modem.
enum class NetEvent {
  none,
  answered,     // the remote end of a dialled call spoke first: carrier
  refused,      // the remote refused the connection (or closed it at once): busy
  failed,       // the call could not be made at all (unknown host, no route)
  closed,       // the remote end of the call went away
  incoming,     // a caller waits to be answered (the line rings)
  caller_gone,  // the caller gave up before being answered
};

// The modem's side of the network. Calls never block; answers come as
// events. One call at a time: a second caller is turned away by the network
// itself.
class ModemNetwork {
 public:
  virtual ~ModemNetwork() = default;
  // Starts a call; its outcome comes as answered, refused, failed or closed.
  virtual void dial(std::string_view host, unsigned port) = 0;
  // Takes the waiting caller as the call (after `incoming`).
  virtual void answer() = 0;
  // Ends the call, the dial under way, or turns the waiting caller away.
  virtual void hang_up() = 0;
  // Data for the remote end; returns how many bytes were taken (what is
  // not taken waits in the modem).
  virtual std::size_t send(const std::uint8_t* data, std::size_t length) = 0;
  // Data from the remote end, up to `max` bytes; `now` is the machine's
  // time (a scripted peer speaks on it).
  virtual std::size_t receive(std::uint8_t* out, std::size_t max, machine::Time now) = 0;
  virtual NetEvent next_net_event(machine::Time now) = 0;
  // The earliest time at which next_net_event() (or receive(), when
  // `with_data`) has something: at or before the last time seen when it has
  // it now, kNever when nothing is known (the wait_fd tells instead).
  virtual machine::Time ready_at(bool with_data) const = 0;
  // Readable when data or an event is waiting (-1: none, tests).
  virtual int wait_fd() const { return -1; }
};

// Numbers to dial: `5551234 host:port` per line.
class PhoneBook {
 public:
  struct Entry {
    std::string number;  // digits, '*' and '#' only
    std::string host;
    unsigned port = 23;
  };

  // The largest phone book read.
  static constexpr std::size_t kMaxBytes = 1024 * 1024;
  // Bad lines described one by one; more are counted.
  static constexpr std::size_t kMaxProblems = 10;

  // Reads a phone book text, in time linear in its size. A bad line is
  // skipped and described in `problems` ("line 3: ..."), what it says
  // quoted with control bytes made visible and cut to a readable length;
  // past kMaxProblems one more problem counts the rest.
  static PhoneBook parse(std::string_view text, std::vector<std::string>& problems);
  // The file named by VELLOMAR_PHONEBOOK, or else the phonebook beside the
  // configuration file (config_path(): $XDG_CONFIG_HOME/vellomar, or
  // ~/.config/vellomar where that is unset or relative); a missing
  // file is an empty book. Only a regular file of at most kMaxBytes is read
  // (/dev/null too, as the empty book it is); anything else is refused.
  // Problems are written to `report_fd` as "vellomar: PATH:N: ..." lines.
  static PhoneBook load_from_environment(int report_fd = 2);

  // One more entry (its number digits only); a number the book has keeps
  // its first entry.
  void add(Entry entry);
  // The entry for a dialled number (punctuation ignored), or nullptr.
  const Entry* find(std::string_view dialled) const;
  std::size_t size() const { return entries_.size(); }

 private:
  // Sorted by number, for find().
  std::vector<Entry> entries_;
};

// A host and port as dialled: "host", "host:port" (23 when no port is
// given), "[v6]:port". Fixed size: dialling allocates nothing.
struct DialTarget {
  std::array<char, 256> host{};  // zero-terminated, without brackets
  unsigned port = 23;
  std::string_view host_name() const { return std::string_view(host.data()); }
  // False, and `host` unchanged, for an empty name or one too long for it.
  bool set_host(std::string_view name);
};
// False for anything else: a name with characters no host name has, an
// empty one, a port outside 1..65535.
bool parse_dial_target(std::string_view text, DialTarget& target);

class Modem : public machine::Line {
 public:
  // Result codes (ATV0 digits).
  enum class Result { ok = 0, connect = 1, ring = 2, no_carrier = 3, error = 4, busy = 7, no_answer = 8 };

  static constexpr std::size_t kMaxCommandLine = 255;
  static constexpr std::size_t kOutputSize = 2048;
  static constexpr int kRegisterCount = 13;  // S0..S12
  // The ring cadence of a telephone line: 2 s of ring in every 6 s.
  static constexpr machine::Time kRingPeriod = 6 * machine::kSecond;
  static constexpr machine::Time kRingOn = 2 * machine::kSecond;

  explicit Modem(ModemNetwork& network, PhoneBook book = {});
  // Where the call's notices go (-1: nowhere) and the port they name.
  void set_notices(int fd, unsigned com_port);

  // ---- machine::Line
  std::size_t receive(machine::ReceivedByte* out, std::size_t max, machine::Time now) override;
  bool can_transmit() override;
  void transmit(std::uint8_t byte, machine::Time now) override;
  void set_format(const machine::LineFormat& format) override;
  void set_break(bool on, machine::Time now) override;
  void set_modem_control(std::uint8_t mcr) override;
  std::uint8_t modem_status(machine::Time now) override;
  int wait_fd() const override { return network_.wait_fd(); }
  machine::Time next_event() const override;
  void flush_output() override;

  // ---- state, for tests and diagnostics
  bool online() const { return online_; }
  bool carrier() const { return call_ == Call::connected; }
  bool ringing() const { return caller_waiting_; }
  int s_register(int n) const { return profile_.s[static_cast<std::size_t>(n)]; }
  // The call's data the network has not taken yet, and what was dropped
  // past the bound.
  std::size_t held_data() const { return held_.size(); }
  std::size_t dropped_data() const { return held_.dropped(); }

 private:
  enum class Call { idle, dialing, waiting_for_caller, connected };
  enum class Prefix { none, a, line };

  struct Profile {
    bool echo = true;
    bool quiet = false;
    bool verbose = true;
    int x_level = 4;
    int dcd_mode = 1;  // &C
    int dtr_mode = 2;  // &D
    std::array<std::uint8_t, kRegisterCount> s{};
    static Profile factory();
  };

  void advance(machine::Time now);
  void take_network_events(machine::Time now);
  void command_byte(std::uint8_t byte, machine::Time now);
  void data_byte(std::uint8_t byte, machine::Time now);
  void execute(std::string_view line, machine::Time now);
  // One command at `i` of the upper-cased line; false for ERROR. May end
  // the line (dial, answer, online, reset): then `done` is set.
  bool command(std::string_view raw, std::string_view upper, std::size_t& i, machine::Time now, bool& done);
  void dial(std::string_view dialled, machine::Time now);
  void answer(machine::Time now);
  void hang_up();
  void go_online(machine::Time now);
  void send_held();
  void notice(const char* what) const;
  void end_call_attempt(Result result);
  void carrier_lost();
  void reset(const Profile& profile);

  void result(Result code);
  void info(std::string_view text);
  void framed(std::string_view text);
  void put(std::uint8_t byte);
  void put_text(std::string_view text);
  void echo(std::uint8_t byte);
  void connect_result();
  machine::Time guard_time() const;
  machine::Time seconds(int s) const { return static_cast<machine::Time>(s) * machine::kSecond; }

  ModemNetwork& network_;
  PhoneBook book_;
  Profile profile_;
  Profile stored_;

  // Command mode.
  Prefix prefix_ = Prefix::none;
  std::array<char, kMaxCommandLine + 1> line_{};
  std::size_t line_length_ = 0;
  bool line_overflow_ = false;
  std::array<char, kMaxCommandLine + 1> last_line_{};
  std::size_t last_line_length_ = 0;
  bool hung_up_in_line_ = false;

  // The call.
  Call call_ = Call::idle;
  bool online_ = false;
  bool remote_closed_ = false;  // gone; its last data still on the way to the computer
  machine::Time call_deadline_ = machine::kNever;  // dialing / waiting for a caller
  HeldBytes held_;  // the call's data, waiting for the network
  int notice_fd_ = -1;
  std::array<char, 5> com_name_{'C', 'O', 'M', '2', 0};

  // A caller ringing.
  bool caller_waiting_ = false;
  machine::Time next_ring_ = machine::kNever;
  machine::Time ring_ends_ = machine::kNever;
  machine::Time caller_deadline_ = machine::kNever;

  // The escape sequence: guard time, three escape characters, guard time.
  machine::Time last_data_at_ = 0;
  machine::Time last_escape_char_at_ = 0;
  int escape_chars_ = 0;
  machine::Time escape_at_ = machine::kNever;

  // DTE side.
  bool dtr_ = false;
  unsigned rate_ = 0;
  machine::Time now_ = 0;
  std::array<std::uint8_t, kOutputSize> output_{};
  std::size_t output_head_ = 0;
  std::size_t output_count_ = 0;
};

}  // namespace vellomar::host
