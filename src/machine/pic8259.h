// Master 8259A interrupt controller model, as the PC BIOS leaves it:
// edge-triggered, fully nested, vector base 08h. Plain state machine.
#pragma once

#include <cstdint>

namespace vellomar::machine {

class Pic8259 {
 public:
  Pic8259();

  void reset();  // all lines masked but the ones in `mask` cleared by the BIOS

  // Ports 0x20 (command: OCW2/OCW3, ICW1) and 0x21 (mask, ICW2-4).
  std::uint8_t read(std::uint16_t port);
  void write(std::uint16_t port, std::uint8_t value);

  // Level of IRQ input `irq` (0..7). A rising edge sets its IRR bit.
  void set_irq_line(int irq, bool level);

  // INTR output: an unmasked request of higher priority than any in service.
  bool intr() const;

  // The CPU's interrupt acknowledge: returns the vector of the highest
  // priority request and moves it from IRR to ISR. Without a request it
  // returns the spurious IRQ7 vector and sets nothing in service.
  std::uint8_t acknowledge();

  std::uint8_t irr() const;
  std::uint8_t isr() const;
  std::uint8_t imr() const;
  void set_imr(std::uint8_t mask);

 private:
  std::uint8_t irr_ = 0;
  std::uint8_t isr_ = 0;
  std::uint8_t imr_ = 0xFF;
  std::uint8_t line_levels_ = 0;
  std::uint8_t vector_base_ = 0x08;
  bool read_isr_ = false;
  int init_step_ = 0;  // ICW sequence in progress (0 = none)
  bool expect_icw4_ = false;
};

}  // namespace vellomar::machine
