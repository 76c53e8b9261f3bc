#include "lines/line_factory.h"

#include <unistd.h>

#include <algorithm>
#include <string_view>
#include <tuple>
#include <utility>

#include "lines/pty_line.h"
#include "lines/reconnecting_line.h"
#include "lines/serial_line.h"
#include "machine/loopback_plug.h"
#include "modem/modem_network.h"
#include "net/net_line.h"
#include "posix/restore.h"

namespace vellomar::host {

namespace {

using machine::Time;

void write_notice(int fd, const std::string& notice) {
  if (fd < 0) return;
  const ssize_t written = write(fd, notice.data(), notice.size());
  (void)written;
}

// A device path comes back when it opens again (a symlink such as
// /dev/serial/by-id/... followed anew), opened and locked as at the start.
// Its lock file stays held while it is away; a new node under another name
// is locked under that name, and the old lock goes.
class SerialSource final : public LineSource {
 public:
  static constexpr Time kLookInterval = 500 * machine::kMillisecond;

  SerialSource(std::string path, SerialLineOptions options, TtyCalls& calls)
      : path_(std::move(path)), options_(std::move(options)), calls_(calls) {}
  ~SerialSource() override { let_go_of_lock(true); }

  bool ended(machine::Line& line) const override { return static_cast<SerialLine&>(line).ended(); }
  void release(std::unique_ptr<machine::Line> line) override {
    std::string lock = static_cast<SerialLine&>(*line).hand_over_lock_file();
    if (!lock.empty()) {
      held_lock_ = std::move(lock);
      restore_slot_ = register_lock_file(held_lock_.c_str());
    }
    // Closed now: a device whose node is held open cannot come back under its name.
    line.reset();
  }
  Time first_delay() const override { return kLookInterval; }
  // The device takes the settings at once when the program's side takes it.
  std::unique_ptr<machine::Line> reopen(const Settings&, Try& result) override {
    result.retry_in = kLookInterval;
    OpenError failure;
    auto line = SerialLine::open(path_, options_, failure, calls_);
    if (line == nullptr) return nullptr;
    let_go_of_lock(held_lock_ != line->lock_file());
    return line;
  }
  std::string back_notice() const override {
    return "vellomar: COM" + std::to_string(options_.com_port) + " line " + path_ + " is back\r\n";
  }

 private:
  // The lock file kept while the device was away is no longer ours to keep;
  // `remove`: nor is it the new line's.
  void let_go_of_lock(bool remove) {
    if (held_lock_.empty()) return;
    if (remove) calls_.unlink(held_lock_.c_str());
    unregister_restore(restore_slot_);
    restore_slot_ = -1;
    held_lock_.clear();
  }

  std::string path_;
  SerialLineOptions options_;
  TtyCalls& calls_;
  std::string held_lock_;
  int restore_slot_ = -1;
};

// A lost connection is made again, 1 s after it went, then at intervals
// doubling to 10 s; a host the resolver no longer knows stays lost.
class NetSource final : public LineSource {
 public:
  static constexpr Time kFirstDelay = machine::kSecond;
  static constexpr Time kLongestDelay = 10 * machine::kSecond;

  NetSource(NetProtocol protocol, HostPort where, NetLineOptions options, Time timeout)
      : protocol_(protocol), where_(std::move(where)), options_(options), timeout_(timeout) {}

  bool ended(machine::Line& line) const override { return static_cast<NetLine&>(line).ended(); }
  void release(std::unique_ptr<machine::Line> line) override {
    line.reset();
    delay_ = kFirstDelay;
  }
  Time first_delay() const override { return kFirstDelay; }
  std::unique_ptr<machine::Line> reopen(const Settings& settings, Try& result) override {
    // A remote port that takes COM-PORT-OPTION during the set-up gets the
    // UART's settings then, not its own defaults first.
    NetLineOptions options = options_;
    options.format = settings.format;
    options.format_known = settings.format_known;
    options.mcr = settings.mcr;
    options.break_on = settings.break_on;
    std::string why;
    bool unknown_host = false;
    auto line = NetLine::open(protocol_, where_, options, why, timeout_, &unknown_host);
    if (line != nullptr) return line;
    if (unknown_host) {
      write_notice(options_.notice_fd, "vellomar: " + com() + ": cannot connect to " + where_.text() + " again: " +
                                           why + "; the line stays lost\r\n");
      result.give_up = true;
      return nullptr;
    }
    delay_ = std::min(2 * delay_, kLongestDelay);
    result.retry_in = delay_;
    return nullptr;
  }
  std::string back_notice() const override {
    return "vellomar: " + com() + ": connection to " + where_.text() + " is back\r\n";
  }

 private:
  std::string com() const { return "COM" + std::to_string(options_.com_port); }

  NetProtocol protocol_;
  HostPort where_;
  NetLineOptions options_;
  Time timeout_;
  Time delay_ = kFirstDelay;
};

}  // namespace

std::unique_ptr<machine::Line> open_line(const std::string& line_name, int com_port, std::string& error,
                                         const LineFactoryOptions& options) {
  error.clear();
  TtyCalls& calls = options.calls != nullptr ? *options.calls : real_tty_calls();
  const std::string com = "COM" + std::to_string(com_port);
  if (line_name == "none") return nullptr;
  if (line_name == "loopback") return std::make_unique<machine::LoopbackPlug>();
  if (line_name == "modem") {
    std::string why;
    auto network = SocketNetwork::open(options.listen, why);
    if (network == nullptr) {
      error = "vellomar: " + com + ": " + why;
      return nullptr;
    }
    if (network->listening_port() != 0) write_notice(options.notice_fd, com + " takes calls on " + network->listening_address() + "\n");
    // Whoever reaches that address is a caller whose bytes the program reads.
    if (network->listening_port() != 0 && !network->listening_on_loopback())
      write_notice(options.notice_fd, "vellomar: " + com + ": the modem answers calls from the network on " +
                                          network->listening_address() + ", not only from this host\n");
    auto modem = std::make_unique<NetworkModem>(std::move(network), PhoneBook::load_from_environment(options.notice_fd));
    modem->set_notices(options.notice_fd, static_cast<unsigned>(com_port));
    return modem;
  }
  if (line_name == "pty") {
    auto line = PtyLine::open(com_port, error, options.notice_fd, calls);
    if (line == nullptr) return nullptr;
    write_notice(options.notice_fd, com + " is " + line->slave_path() + "\n");
    return line;
  }
  for (const auto& [prefix, protocol, default_port] :
       {std::tuple{"tcp:", NetProtocol::raw, 0u}, std::tuple{"telnet:", NetProtocol::telnet, 23u},
        std::tuple{"rfc2217:", NetProtocol::rfc2217, 0u}}) {
    const std::string_view p(prefix);
    if (!line_name.starts_with(p)) continue;
    HostPort where;
    std::string why;
    if (!parse_host_port(line_name.substr(p.size()), default_port, where, why)) {
      error = "vellomar: " + com + ": bad line '" + line_name + "': " + why;
      return nullptr;
    }
    NetLineOptions net;
    net.com_port = com_port;
    net.notice_fd = options.notice_fd;
    if (protocol == NetProtocol::rfc2217) net.line_speed = options.line_speed;
    auto line = NetLine::open(protocol, where, net, why, options.connect_timeout);
    if (line == nullptr) {
      error = "vellomar: " + com + ": cannot connect to " + where.text() + ": " + why;
      return nullptr;
    }
    if (!options.reconnect) return line;
    return std::make_unique<ReconnectingLine>(
        std::move(line), std::make_unique<NetSource>(protocol, where, net, options.connect_timeout),
        options.notice_fd);
  }
  if (line_name.empty()) {
    error = "vellomar: no line given for " + com;
    return nullptr;
  }
  SerialLineOptions serial;
  serial.com_port = com_port;
  serial.lock_dir = options.lock_dir;
  serial.notice_fd = options.notice_fd;
  serial.line_speed = options.line_speed;
  OpenError failure;
  auto line = SerialLine::open(line_name, serial, failure, calls);
  if (line == nullptr) {
    error = failure.message;
    return nullptr;
  }
  if (!options.reconnect) return line;
  return std::make_unique<ReconnectingLine>(std::move(line), std::make_unique<SerialSource>(line_name, serial, calls),
                                            options.notice_fd);
}

}  // namespace vellomar::host
