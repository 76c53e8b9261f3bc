// A host line that comes back after it went away: an adapter unplugged and
// plugged in again, a port server restarted. While it is away the UART sees
// what a pulled cable shows (modem inputs off, bytes sent into the void);
// a thread of its own opens it anew, and the program's side takes the new
// line over at its next call, with the UART's settings as they are then.
//
// The machine's calls (which may run in its signal handler) only swap
// pointers, read and write eventfds and pass the settings on: the opening,
// and the giving back of the line that went, happen on the watcher thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "machine/line.h"
#include "machine/time.h"

namespace vellomar::host {

// What the watcher needs to know of one kind of line.
class LineSource {
 public:
  virtual ~LineSource() = default;

  // The program's side (signal-safe): `line`, opened by this source, has
  // ended and holds nothing more for the UART.
  virtual bool ended(machine::Line& line) const = 0;

  // The rest runs on the watcher thread.
  // The line that ended is given up (what it held of the host's, given back).
  virtual void release(std::unique_ptr<machine::Line> line) = 0;
  // How long after the line went the first try comes.
  virtual machine::Time first_delay() const = 0;
  // The UART's settings as the program last set them.
  struct Settings {
    machine::LineFormat format{};
    bool format_known = false;
    std::uint8_t mcr = 0;
    bool break_on = false;
  };
  struct Try {
    machine::Time retry_in = 0;  // when nothing came of it: the next try after this
    bool give_up = false;        // it will never come back: no more tries
  };
  // One try at opening the line again; nullptr when it is not there yet.
  // `settings` may be set up front where the line takes a while to be ready
  // (a remote port's negotiation); the program's side applies them anyway
  // once it takes the line.
  virtual std::unique_ptr<machine::Line> reopen(const Settings& settings, Try& result) = 0;
  // The notice for a line that is back ("...\r\n"), written to the notice
  // descriptor.
  virtual std::string back_notice() const = 0;
};

class ReconnectingLine final : public machine::Line {
 public:
  // `first` was opened by `source`; the watcher starts at once.
  ReconnectingLine(std::unique_ptr<machine::Line> first, std::unique_ptr<LineSource> source, int notice_fd);
  ~ReconnectingLine() override;
  ReconnectingLine(const ReconnectingLine&) = delete;
  ReconnectingLine& operator=(const ReconnectingLine&) = delete;

  std::size_t receive(machine::ReceivedByte* out, std::size_t max, machine::Time now) override;
  bool can_transmit() override;
  void transmit(std::uint8_t byte, machine::Time now) override;
  void set_format(const machine::LineFormat& format) override;
  void set_break(bool on, machine::Time now) override;
  void set_modem_control(std::uint8_t mcr) override;
  std::uint8_t modem_status(machine::Time now) override;
  int wait_fd() const override;
  bool edge_wait() const override;
  bool drained() const override;
  machine::Time next_event() const override;
  void flush_output() override;

  // The line in use; nullptr while it is away.
  machine::Line* current() const { return line_.get(); }

  struct Shared;

 private:
  // A line that ended goes to the watcher.
  void check_ended();
  // A line the watcher opened comes into use.
  void adopt(machine::Time now);
  // The settings as the watcher reads them (one word, signal-safe).
  void publish_settings();

  std::unique_ptr<machine::Line> line_;
  std::shared_ptr<Shared> shared_;
  std::thread watcher_;
  // The descriptor of the line in use, and how the machine had it signal:
  // a new line's descriptor is set up the same way.
  int line_fd_ = -1;
  int owner_type_ = 0;
  int owner_id_ = 0;
  int owner_signal_ = 0;
  // The UART's settings as last asked, for the line that comes next.
  machine::LineFormat format_{};
  bool format_known_ = false;
  bool break_on_ = false;
  std::uint8_t mcr_ = 0;
};

}  // namespace vellomar::host
