// Test support: a far end on the virtual clock that sends a text at the
// line's full rate and obeys XON/XOFF the way a terminal or a modem does.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

#include "machine/line.h"
#include "machine/time.h"

namespace vellomar::testing {

// The time of one frame of `format` (start, data, parity and stop bits at
// 115200 / divisor baud), as the UART counts it.
machine::Time character_time(const machine::LineFormat& format);

// Sends `text` from `start` on, one character per character time of the
// frame the UART is programmed for, while it is not paused. An XOFF that
// the UART transmits pauses it after the character it is sending at that
// moment (the next one); an XON resumes it one character time later. What
// the UART transmits is recorded with its time.
class FlowPeer : public machine::Line {
 public:
  FlowPeer(std::vector<std::uint8_t> text, machine::Time start);

  std::size_t receive(machine::ReceivedByte* out, std::size_t max, machine::Time now) override;
  void transmit(std::uint8_t byte, machine::Time now) override;
  void set_format(const machine::LineFormat& format) override;
  void set_break(bool, machine::Time) override {}
  void set_modem_control(std::uint8_t) override {}
  std::uint8_t modem_status(machine::Time) override { return 0xB0; }  // CTS, DSR, DCD
  machine::Time next_event() const override;

  // Characters handed to the UART so far.
  std::size_t delivered() const { return next_; }
  // When the last character reached the UART; kNever before.
  machine::Time finished_at() const { return finished_at_; }
  // Pauses that actually held a character back.
  int pauses() const { return pauses_; }
  int xoffs_received() const { return xoffs_; }
  int xons_received() const { return xons_; }
  std::vector<std::uint8_t> sent_bytes() const;

  // Called once, when the last character reaches the UART, with its time.
  std::function<void(machine::Time)> on_finished;
  std::vector<std::pair<machine::Time, std::uint8_t>> sent;

 private:
  static constexpr std::size_t kNoLimit = static_cast<std::size_t>(-1);

  bool held() const { return next_ >= limit_; }

  std::vector<std::uint8_t> text_;
  machine::Time start_;
  machine::Time char_time_;
  std::size_t next_ = 0;             // next character to hand over
  machine::Time next_at_;            // when it has fully arrived
  std::size_t limit_ = kNoLimit;     // paused before this character
  std::size_t resume_index_ = kNoLimit;
  machine::Time resume_at_ = 0;      // that character arrives no earlier
  machine::Time finished_at_ = machine::kNever;
  int pauses_ = 0;
  int xoffs_ = 0;
  int xons_ = 0;
};

}  // namespace vellomar::testing
