// 8259A model: the master controller of the PC.
//
// Kept as the PC uses it: edge-triggered, fully nested (IR0 highest, no
// rotation), normal end of interrupt. What is simplified:
// - Rotation and set-priority commands are not modelled: the rotating EOI
//   forms (0xA0, 0xE0 + n) act as plain non-specific / specific EOIs so a
//   handler that uses them still ends its interrupt; set priority (0xC0 + n)
//   and the automatic-EOI rotation commands change nothing.
// - An initialisation sequence is accepted (ICW1 at 0x20, then ICW2, ICW3
//   when not single, ICW4 when ICW1 asks for it, at 0x21). ICW2 sets the
//   vector base; level-triggered mode, automatic EOI, buffered and special
//   fully nested modes are not modelled.
// - OCW3 selects IRR or ISR for reads of 0x20; poll and special mask mode
//   are not modelled.
// - A request that goes away before it is acknowledged is withdrawn, as on
//   the chip, whose IR input must stay high until the acknowledge. The chip
//   would then answer the acknowledge with IRQ7; here the machine asks
//   intr() and acknowledges in one step, so it never sees that case.

#include "machine/pic8259.h"

#include <bit>

#include "machine/registers.h"

namespace vellomar::machine {

namespace {

using namespace hw::pic;

constexpr int kLines = 8;
constexpr int kSpuriousIrq = 7;
constexpr std::uint8_t kFloatingBus = 0xFF;
constexpr std::uint8_t kAllMasked = 0xFF;

// ICW1 (port 0x20, bit 4 set).
constexpr std::uint8_t kIcw1 = 0x10;
constexpr std::uint8_t kIcw1NeedIcw4 = 0x01;
constexpr std::uint8_t kIcw1Single = 0x02;
constexpr std::uint8_t kIcw2VectorMask = 0xF8;

// OCW3 (port 0x20, bits 4-3 = 01) and OCW2 (bits 4-3 = 00).
constexpr std::uint8_t kOcwSelectMask = 0x18;
constexpr std::uint8_t kOcw3 = 0x08;
constexpr std::uint8_t kOcw3ReadRegister = 0x02;  // bit 0 then chooses ISR (1) or IRR (0)
constexpr std::uint8_t kOcw3ReadIsrBit = 0x01;
constexpr std::uint8_t kOcw2CommandMask = 0xE0;
constexpr std::uint8_t kOcw2LevelMask = 0x07;
constexpr std::uint8_t kRotateNonSpecificEoi = 0xA0;
constexpr std::uint8_t kRotateSpecificEoi = 0xE0;

constexpr std::uint8_t bit(int irq) { return static_cast<std::uint8_t>(1u << irq); }

// Lowest set bit = highest priority; kLines when none.
int highest(std::uint8_t bits) { return bits == 0 ? kLines : std::countr_zero(bits); }

}  // namespace

Pic8259::Pic8259() { reset(); }

void Pic8259::reset() {
  irr_ = 0;
  isr_ = 0;
  imr_ = kAllMasked;
  vector_base_ = kVectorBase;
  read_isr_ = false;
  init_step_ = InitStep::none;
  expect_icw3_ = false;
  expect_icw4_ = false;
  // line_levels_ stays: the devices still drive their lines.
}

std::uint8_t Pic8259::read(std::uint16_t port) {
  if (port == kCommandPort) return read_isr_ ? isr_ : irr_;
  if (port == kMaskPort) return imr_;
  return kFloatingBus;
}

void Pic8259::write(std::uint16_t port, std::uint8_t value) {
  if (port == kMaskPort) {
    switch (init_step_) {
      case InitStep::none:
        imr_ = value;
        return;
      case InitStep::icw2:
        vector_base_ = value & kIcw2VectorMask;
        init_step_ = expect_icw3_ ? InitStep::icw3 : expect_icw4_ ? InitStep::icw4 : InitStep::none;
        return;
      case InitStep::icw3:  // cascade wiring: nothing to model on the master alone
        init_step_ = expect_icw4_ ? InitStep::icw4 : InitStep::none;
        return;
      case InitStep::icw4:  // 8086 mode and the rest: taken as the PC sets them
        init_step_ = InitStep::none;
        return;
    }
    return;
  }
  if (port != kCommandPort) return;

  if ((value & kIcw1) != 0) {
    // Initialisation clears the mask and the in-service bits and resets the
    // edge detectors: a line that is already high must rise again.
    irr_ = 0;
    isr_ = 0;
    imr_ = 0;
    read_isr_ = false;
    expect_icw3_ = (value & kIcw1Single) == 0;
    expect_icw4_ = (value & kIcw1NeedIcw4) != 0;
    init_step_ = InitStep::icw2;
    return;
  }
  if ((value & kOcwSelectMask) == kOcw3) {
    if ((value & kOcw3ReadRegister) != 0) read_isr_ = (value & kOcw3ReadIsrBit) != 0;
    return;
  }
  switch (value & kOcw2CommandMask) {
    case kNonSpecificEoi:
    case kRotateNonSpecificEoi:
      if (isr_ != 0) isr_ &= static_cast<std::uint8_t>(~bit(highest(isr_)));
      return;
    case kSpecificEoi:
    case kRotateSpecificEoi:
      isr_ &= static_cast<std::uint8_t>(~bit(value & kOcw2LevelMask));
      return;
    default:
      return;  // no-op, set priority, automatic-EOI rotation
  }
}

void Pic8259::set_irq_line(int irq, bool level) {
  if (irq < 0 || irq >= kLines) return;
  const std::uint8_t mask = bit(irq);
  if (level) {
    if ((line_levels_ & mask) == 0) irr_ |= mask;
    line_levels_ |= mask;
  } else {
    irr_ &= static_cast<std::uint8_t>(~mask);
    line_levels_ &= static_cast<std::uint8_t>(~mask);
  }
}

int Pic8259::deliverable() const {
  const int request = highest(irr_ & static_cast<std::uint8_t>(~imr_));
  // Fully nested: only a request of higher priority than everything in
  // service gets through.
  if (request == kLines || request >= highest(isr_)) return -1;
  return request;
}

bool Pic8259::intr() const { return deliverable() >= 0; }

std::uint8_t Pic8259::acknowledge() {
  const int request = deliverable();
  if (request < 0) return static_cast<std::uint8_t>(vector_base_ + kSpuriousIrq);
  irr_ &= static_cast<std::uint8_t>(~bit(request));
  isr_ |= bit(request);
  return static_cast<std::uint8_t>(vector_base_ + request);
}

std::uint8_t Pic8259::irr() const { return irr_; }
std::uint8_t Pic8259::isr() const { return isr_; }
std::uint8_t Pic8259::imr() const { return imr_; }
void Pic8259::set_imr(std::uint8_t mask) { imr_ = mask; }

}  // namespace vellomar::machine
