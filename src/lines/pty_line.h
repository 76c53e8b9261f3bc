// A new pseudo-terminal behind the emulated UART (`--com1 pty`): this line
// holds the master; another program opens the slave (slave_path()) as its
// serial device.
//
// A pty carries bytes only. It has no modem lines, so MSR reads as a
// connected null-modem cable (CTS, DSR, DCD); a break goes nowhere; it has
// no speed of its own (the UART paces the bytes). The programmed speed and
// frame are still set on the slave's termios, so a peer can read them back,
// though the kernel keeps CS8 and no parity there whatever is asked.
//
// The line keeps a descriptor of the slave open itself: without one, the
// master reads EIO (and polls as hung up) once a peer has closed the slave,
// and a peer that opens the slave later finds it raw, not in cooked mode.
#pragma once

#include <termios.h>

#include <cstdint>
#include <memory>
#include <string>

#include "lines/tty_calls.h"
#include "lines/tty_line.h"

namespace vellomar::host {

class PtyLine final : public TtyLine {
 public:
  // A new pty; nullptr and `error` (one line, no line end) when there is none.
  static std::unique_ptr<PtyLine> open(int com_port, std::string& error, int notice_fd = 2,
                                       TtyCalls& calls = real_tty_calls());

  ~PtyLine() override;

  void set_format(const machine::LineFormat& format) override;
  void set_break(bool on, machine::Time now) override;
  void set_modem_control(std::uint8_t mcr) override;
  std::uint8_t modem_status(machine::Time now) override;

  // The path a peer opens, e.g. /dev/pts/5.
  const std::string& slave_path() const { return slave_path_; }
  // The slave's settings as last asked and as the kernel kept them.
  const termios& requested_settings() const { return requested_; }
  const termios& device_settings() const { return device_; }

 private:
  PtyLine(TtyCalls& calls, int com_port, const std::string& slave_path, int notice_fd);

  std::string slave_path_;
  int slave_fd_ = -1;
  termios requested_{};
  termios device_{};
};

}  // namespace vellomar::host
