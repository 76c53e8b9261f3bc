// Test support: an emulated PC on the virtual clock, with scripted line
// peers, running test code as the program on the PC's own stack.
#pragma once

#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

#include "machine/line.h"
#include "machine/pc.h"

namespace vellomar::machine {
class Dos;
}

namespace vellomar::testing {

// A line peer with a script: characters arrive at given times; what the
// UART transmits is recorded with its time. `accepting` false models a peer
// that never takes a byte (the transmitter never frees).
class ScriptedLine : public machine::Line {
 public:
  void arrive(machine::Time at, std::uint8_t value, std::uint8_t errors = 0);
  void arrive_text(machine::Time at, const std::vector<std::uint8_t>& bytes, machine::Time spacing);

  std::size_t receive(machine::ReceivedByte* out, std::size_t max, machine::Time now) override;
  bool can_transmit() override { return accepting; }
  void transmit(std::uint8_t byte, machine::Time now) override { sent.emplace_back(now, byte); }
  void set_format(const machine::LineFormat& f) override { format = f; }
  void set_break(bool on, machine::Time now) override { breaks.emplace_back(now, on); }
  void set_modem_control(std::uint8_t value) override { mcr = value; }
  std::uint8_t modem_status(machine::Time) override { return msr_lines; }
  machine::Time next_event() const override;
  machine::Time stamp_of(std::size_t k) const override;

  std::vector<std::uint8_t> sent_bytes() const;

  bool accepting = true;
  // Each byte is handed over with its arrival time as its stamp (a replay
  // of a live run), instead of being taken as arriving at the look.
  bool stamped = false;
  std::uint8_t msr_lines = 0xB0;  // CTS, DSR, DCD
  machine::LineFormat format{};
  std::uint8_t mcr = 0;
  std::vector<std::pair<machine::Time, std::uint8_t>> sent;
  std::vector<std::pair<machine::Time, bool>> breaks;

 private:
  struct Arrival {
    machine::Time at;
    machine::ReceivedByte byte;
  };
  std::vector<Arrival> arrivals_;
  std::size_t next_ = 0;
  std::size_t last_first_ = 0;  // the first byte of the last receive()
};

// Runs `body` as the program on `pc` (its own stack, the platform bound to
// it) and returns body's result, or the machine's stop status.
int run_program(machine::Pc& pc, std::function<int()> body, machine::Dos* dos = nullptr);

}  // namespace vellomar::testing
