#include "lines/line_factory.h"

#include <unistd.h>

#include <string_view>
#include <tuple>

#include "lines/pty_line.h"
#include "lines/serial_line.h"
#include "machine/loopback_plug.h"
#include "modem/modem_network.h"
#include "net/net_line.h"

namespace vellomar::host {

namespace {

void write_notice(int fd, const std::string& notice) {
  if (fd < 0) return;
  const ssize_t written = write(fd, notice.data(), notice.size());
  (void)written;
}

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
    return std::make_unique<NetworkModem>(std::move(network), PhoneBook::load_from_environment(options.notice_fd));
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
    auto line = NetLine::open(protocol, where, net, why, options.connect_timeout);
    if (line == nullptr) error = "vellomar: " + com + ": cannot connect to " + where.text() + ": " + why;
    return line;
  }
  if (line_name.empty()) {
    error = "vellomar: no line given for " + com;
    return nullptr;
  }
  SerialLineOptions serial;
  serial.com_port = com_port;
  serial.lock_dir = options.lock_dir;
  serial.notice_fd = options.notice_fd;
  OpenError failure;
  auto line = SerialLine::open(line_name, serial, failure, calls);
  if (line == nullptr) error = failure.message;
  return line;
}

}  // namespace vellomar::host
