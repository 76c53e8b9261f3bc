/*
 * Maps a line name to a newly opened line that the caller owns. The fixed words are tried first,
 * and any other name that is not empty goes to SerialLine as given. A null result is ambiguous by
 * itself: "none" leaves the error text empty, while a failed serial open fills it.
 */
#include "host/line_factory.h"

#include <unistd.h>

#include "host/pty_line.h"
#include "host/serial_line.h"
#include "machine/loopback_plug.h"

namespace vellomar::host {

std::unique_ptr<machine::Line> open_line(const std::string& line_name, int com_port, std::string& error,
                                         const LineFactoryOptions& options) {
  error.clear();
  TtyCalls& calls = options.calls != nullptr ? *options.calls : real_tty_calls();
  const std::string com = "COM" + std::to_string(com_port);
  if (line_name == "none") return nullptr;
  if (line_name == "loopback") return std::make_unique<machine::LoopbackPlug>();
  if (line_name == "pty") {
    auto line = PtyLine::open(com_port, error, options.notice_fd, calls);
    if (line == nullptr) return nullptr;
    const std::string notice = com + " is " + line->slave_path() + "\n";
    // A negative descriptor turns the notice off. The result of the write is dropped, so a notice
    // that cannot be written does not cost the caller the line.
    if (options.notice_fd >= 0) {
      const ssize_t written = write(options.notice_fd, notice.data(), notice.size());
      (void)written;
    }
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
