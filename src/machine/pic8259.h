// Master 8259A interrupt controller model, as the PC BIOS leaves it:
// edge-triggered, fully nested, vector base 08h. Plain state machine.
#pragma once

#include <cstdint>

namespace vellomar::machine {

class Pic8259 {
 public:
  Pic8259();

  // Power-on state: nothing requested or in service, every line masked
  // (the machine unmasks what its BIOS would with set_imr()), vector base
  // 08h, reads of port 0x20 give IRR.
  void reset();

  // Ports 0x20 (command: OCW2/OCW3, ICW1) and 0x21 (mask, ICW2-4).
  std::uint8_t read(std::uint16_t port);
  void write(std::uint16_t port, std::uint8_t value);

  // Level of IRQ input `irq` (0..7). A rising edge sets its IRR bit; the
  // request is withdrawn if the line falls before it is acknowledged.
  void set_irq_line(int irq, bool level);

  // INTR output: an unmasked request of higher priority than any in service.
  bool intr() const;
  // The level (0..7) that acknowledge() would take, or -1 when INTR is low.
  int request() const { return deliverable(); }

  // The CPU's interrupt acknowledge: returns the vector of the highest
  // priority request and moves it from IRR to ISR. Without a request it
  // returns the spurious IRQ7 vector and sets nothing in service.
  std::uint8_t acknowledge();

  std::uint8_t irr() const;
  std::uint8_t isr() const;
  std::uint8_t imr() const;
  void set_imr(std::uint8_t mask);
  std::uint8_t vector_base() const { return vector_base_; }

 private:
  // The request that acknowledge() would take, or -1.
  int deliverable() const;

  enum class InitStep { none, icw2, icw3, icw4 };

  std::uint8_t irr_ = 0;
  std::uint8_t isr_ = 0;
  std::uint8_t imr_ = 0xFF;
  std::uint8_t line_levels_ = 0;
  std::uint8_t vector_base_ = 0x08;
  bool read_isr_ = false;
  InitStep init_step_ = InitStep::none;  // ICW sequence in progress
  bool expect_icw3_ = false;
  bool expect_icw4_ = false;
};

}  // namespace vellomar::machine
