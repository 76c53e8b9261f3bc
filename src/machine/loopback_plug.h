// A loopback plug on the serial connector: TX wired to RX, RTS to CTS, DTR
// to DSR and DCD, RI left open. What the UART sends comes straight back; a
// break comes back as one break character. Fixed-size, no allocation, no
// system calls: safe on the machine's interrupt path.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "machine/line.h"
#include "machine/time.h"

namespace vellomar::machine {

class LoopbackPlug : public Line {
 public:
  // Characters the plug holds on their way back.
  static constexpr std::size_t kQueueSize = 4096;

  std::size_t receive(ReceivedByte* out, std::size_t max, Time now) override;
  bool can_transmit() override;
  void transmit(std::uint8_t byte, Time now) override;
  void set_format(const LineFormat& format) override;
  void set_break(bool on, Time now) override;
  void set_modem_control(std::uint8_t mcr) override;
  std::uint8_t modem_status(Time now) override;

  // What the UART last drove onto the plug, for tests and diagnostics.
  const LineFormat& format() const { return format_; }
  bool break_on() const { return break_on_; }
  std::uint8_t modem_control() const { return mcr_; }
  // Characters waiting to come back.
  std::size_t queued() const { return count_; }

 private:
  bool push(ReceivedByte byte);

  std::array<ReceivedByte, kQueueSize> queue_{};
  std::size_t head_ = 0;
  std::size_t count_ = 0;
  LineFormat format_{};
  bool break_on_ = false;
  std::uint8_t mcr_ = 0;
};

}  // namespace vellomar::machine
