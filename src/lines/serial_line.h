// A tty device behind the emulated UART: /dev/ttyUSB0, /dev/ttyS0,
// /dev/ttyACM0, or the slave of a pseudo-terminal that another program made.
//
// The UART's registers reach the device as follows:
//   divisor latch   -> speed (the nearest standard termios speed; any rate
//                      where the kernel takes it), unless the line has a
//                      speed of its own (line_speed)
//   LCR bits 0-1    -> CSIZE (CS5..CS8)
//   LCR bit 2       -> CSTOPB (1.5 stop bits with 5 data bits, as the chip)
//   LCR bits 3-5    -> PARENB, PARODD, CMSPAR (mark = stick + odd, space = stick + even)
//   LCR bit 6       -> TIOCSBRK while set, TIOCCBRK when cleared
//   MCR DTR, RTS    -> TIOCMBIS / TIOCMBIC on TIOCM_DTR, TIOCM_RTS
//   MSR lines       <- TIOCMGET: TIOCM_CTS, TIOCM_DSR, TIOCM_RNG, TIOCM_CAR
//   LSR BI, PE, FE  <- the PARMRK marks in the received bytes
// The device runs raw with CLOCAL and CREAD and no host flow control: flow
// control is the program's.
//
// The device is opened exclusively the way other Linux terminals do it: an
// flock on the descriptor, a UUCP lock file, TIOCEXCL. All of it, and the
// settings found at open, are given back when the line is destroyed.
#pragma once

#include <termios.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "lines/tty_calls.h"
#include "lines/tty_line.h"

namespace vellomar::host {

struct SerialLineOptions {
  int com_port = 1;                     // for the notices
  std::string lock_dir = "/var/lock";   // where UUCP lock files live; empty: none
  int notice_fd = 2;                    // where the "is gone" notice goes
  // The device's speed in baud whatever the divisor (the program's rate is
  // told once); 0: the divisor decides.
  std::uint32_t line_speed = 0;
};

enum class OpenFailure {
  none,
  missing,            // ENOENT
  permission_denied,  // EACCES, EPERM
  busy,               // EBUSY: held exclusively (TIOCEXCL) by another program
  locked,             // flock or a live lock file of another program
  not_a_tty,
  other,
};

struct OpenError {
  OpenFailure failure = OpenFailure::none;
  // One or more lines, without a final line end: the first one is
  // "vellomar: cannot open PATH: REASON"; a hint may follow.
  std::string message;
};

class SerialLine final : public TtyLine {
 public:
  // How often the modem inputs are read from the device at most: the MSR is
  // read on every pass of the terminal loop.
  static constexpr machine::Time kModemPollInterval = 4 * machine::kMillisecond;

  // Opens and locks `path`; nullptr and `error` filled when it cannot.
  static std::unique_ptr<SerialLine> open(const std::string& path, const SerialLineOptions& options,
                                          OpenError& error, TtyCalls& calls = real_tty_calls());

  ~SerialLine() override;

  void set_format(const machine::LineFormat& format) override;
  void set_break(bool on, machine::Time now) override;
  void set_modem_control(std::uint8_t mcr) override;
  std::uint8_t modem_status(machine::Time now) override;

  const std::string& path() const { return path_; }
  // Settings as found at open, as last asked of the device, and as the
  // device reported them back (a pty keeps CS8 and no parity whatever is
  // asked).
  const termios& original_settings() const { return original_; }
  const termios& requested_settings() const { return requested_; }
  const termios& device_settings() const { return device_; }
  // False where the host cannot report modem lines (a pty): MSR then reads
  // as a connected null-modem cable.
  bool modem_lines_supported() const { return modem_lines_supported_; }
  // The UUCP lock file this line holds; empty when it holds none.
  const std::string& lock_file() const { return lock_file_; }
  // The lock file passes to the caller, who removes it in the end: it stays
  // when this line is destroyed. Returns its name (empty: none held).
  std::string hand_over_lock_file() { return std::exchange(lock_file_, {}); }

 private:
  SerialLine(TtyCalls& calls, const std::string& path, const SerialLineOptions& options);

  // Raw mode with the frame bits of `base` kept; what every set_format starts from.
  static termios raw_settings(const termios& base);
  // Puts the speed into `t`: the line's own, else the divisor's (0: none);
  // returns a rate the termios table lacks, to be set exactly, or 0.
  std::uint32_t put_speed(termios& t, std::uint16_t divisor) const;
  void set_exact_rate(std::uint32_t rate);
  void apply(const termios& settings);
  void give_back();

  std::string path_;
  std::string lock_file_;
  termios original_{};
  termios requested_{};
  termios device_{};
  int restore_slot_ = -1;
  bool locked_ = false;
  bool modem_lines_supported_ = true;
  bool break_on_ = false;
  std::uint32_t line_speed_ = 0;
  int com_port_ = 1;
  int speed_notice_fd_ = -1;
  bool speed_told_ = false;
  std::uint8_t mcr_ = 0;
  std::uint8_t modem_cache_ = 0;
  bool modem_cached_ = false;
  machine::Time modem_read_at_ = 0;
};

// The termios speed the UART's divisor asks for: the standard speed nearest
// to 115200 / divisor (by ratio). 450 baud (divisor 256) has no termios
// constant and becomes 600 baud, 33% fast, rather than 300, 50% slow.
speed_t speed_for_divisor(std::uint16_t divisor);
// The standard speed nearest to `rate` baud (by ratio).
speed_t speed_for_rate(std::uint32_t rate);

// The termios c_cflag frame bits (CSIZE, CSTOPB, PARENB, PARODD, CMSPAR)
// for an LCR value.
tcflag_t frame_flags_for_lcr(std::uint8_t lcr);

}  // namespace vellomar::host
