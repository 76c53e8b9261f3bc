// Master 8259 model: mask, priority and nesting, end of interrupt, edge
// triggering, spurious IRQ7, register reads and initialisation.

#include "machine/pic8259.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>

#include "machine/registers.h"

namespace vellomar::machine {
namespace {

using namespace hw::pic;

constexpr std::uint8_t kSpuriousVector = kVectorBase + 7;

constexpr std::uint8_t bit(int irq) { return static_cast<std::uint8_t>(1u << irq); }

class PicTest : public ::testing::Test {
 protected:
  PicTest() { pic.set_imr(0); }

  // Raises each line in turn and acknowledges it, so that they end up in
  // service; list them from the lowest priority up so each one nests.
  void put_in_service(std::initializer_list<int> irqs) {
    for (int irq : irqs) {
      pic.set_irq_line(irq, true);
      ASSERT_TRUE(pic.intr()) << irq;
      ASSERT_EQ(pic.acknowledge(), kVectorBase + irq);
    }
  }
  void eoi(int irq) { pic.write(kCommandPort, static_cast<std::uint8_t>(kSpecificEoi + irq)); }

  Pic8259 pic;
};

TEST(PicReset, EverythingMasked) {
  Pic8259 pic;
  EXPECT_EQ(pic.imr(), 0xFF);
  EXPECT_EQ(pic.read(kMaskPort), 0xFF);
  pic.set_irq_line(hw::kCom1Irq, true);
  EXPECT_FALSE(pic.intr());
  EXPECT_EQ(pic.irr(), bit(hw::kCom1Irq));
  EXPECT_EQ(pic.isr(), 0);
}

TEST_F(PicTest, MaskHoldsARequestUntilUnmasked) {
  pic.write(kMaskPort, static_cast<std::uint8_t>(~hw::kCom2MaskBit));
  EXPECT_EQ(pic.read(kMaskPort), static_cast<std::uint8_t>(~hw::kCom2MaskBit));
  pic.set_irq_line(hw::kCom1Irq, true);
  EXPECT_FALSE(pic.intr());
  EXPECT_EQ(pic.irr(), hw::kCom1MaskBit);  // masking does not clear the request
  pic.write(kMaskPort, pic.read(kMaskPort) & static_cast<std::uint8_t>(~hw::kCom1MaskBit));
  EXPECT_TRUE(pic.intr());
  EXPECT_EQ(pic.acknowledge(), hw::kCom1Vector);
  EXPECT_EQ(pic.isr(), hw::kCom1MaskBit);
  EXPECT_EQ(pic.irr(), 0);
}

TEST_F(PicTest, LowerNumberWinsWhenBothWait) {
  pic.set_irq_line(hw::kCom1Irq, true);
  pic.set_irq_line(hw::kCom2Irq, true);
  EXPECT_EQ(pic.acknowledge(), hw::kCom2Vector);
  // IRQ4 waits for IRQ3's end of interrupt.
  EXPECT_FALSE(pic.intr());
  eoi(hw::kCom2Irq);
  EXPECT_EQ(pic.acknowledge(), hw::kCom1Vector);
}

TEST_F(PicTest, HigherPriorityNestsLowerDoesNot) {
  put_in_service({hw::kCom1Irq});
  // IRQ3 interrupts IRQ4's handler.
  pic.set_irq_line(hw::kCom2Irq, true);
  EXPECT_TRUE(pic.intr());
  EXPECT_EQ(pic.acknowledge(), hw::kCom2Vector);
  EXPECT_EQ(pic.isr(), hw::kCom1MaskBit | hw::kCom2MaskBit);
  // A new IRQ4 edge waits until IRQ4's own end of interrupt; so does a
  // lower one.
  pic.set_irq_line(hw::kCom1Irq, false);
  pic.set_irq_line(hw::kCom1Irq, true);
  pic.set_irq_line(5, true);
  EXPECT_FALSE(pic.intr());
  eoi(hw::kCom2Irq);
  EXPECT_FALSE(pic.intr());
  eoi(hw::kCom1Irq);
  EXPECT_TRUE(pic.intr());
  EXPECT_EQ(pic.acknowledge(), hw::kCom1Vector);
  eoi(hw::kCom1Irq);
  EXPECT_EQ(pic.acknowledge(), kVectorBase + 5);
}

TEST_F(PicTest, EndOfInterruptCommands) {
  struct Case {
    const char* name;
    std::uint8_t command;
    std::uint8_t isr_after;
  };
  // In service: IRQ4, IRQ3 and IRQ1.
  constexpr std::uint8_t in_service = bit(4) | bit(3) | bit(1);
  const Case cases[] = {
      {"non-specific clears the highest", kNonSpecificEoi, bit(4) | bit(3)},
      {"specific 0x64 clears IRQ4", kSpecificEoi + 4, bit(3) | bit(1)},
      {"specific 0x63 clears IRQ3", kSpecificEoi + 3, bit(4) | bit(1)},
      {"specific for a level not in service", kSpecificEoi + 6, in_service},
      {"rotating non-specific acts as non-specific", 0xA0, bit(4) | bit(3)},
      {"rotating specific acts as specific", 0xE3, bit(4) | bit(1)},
      {"no-op", 0x40, in_service},
      {"set priority changes nothing", 0xC3, in_service},
      {"OCW3 is no end of interrupt", kReadIsr, in_service},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pic8259 fresh;
    pic = fresh;
    pic.set_imr(0);
    put_in_service({4, 3, 1});
    ASSERT_EQ(pic.isr(), in_service);
    pic.write(kCommandPort, c.command);
    EXPECT_EQ(pic.isr(), c.isr_after);
  }
}

TEST_F(PicTest, NonSpecificEoiWithNothingInServiceDoesNothing) {
  pic.write(kCommandPort, kNonSpecificEoi);
  EXPECT_EQ(pic.isr(), 0);
  pic.set_irq_line(hw::kCom1Irq, true);
  EXPECT_TRUE(pic.intr());
}

TEST_F(PicTest, EdgeTriggered) {
  put_in_service({hw::kCom1Irq});
  // The line stays high across the end of interrupt: nothing new.
  eoi(hw::kCom1Irq);
  EXPECT_FALSE(pic.intr());
  EXPECT_EQ(pic.irr(), 0);
  pic.set_irq_line(hw::kCom1Irq, true);
  EXPECT_FALSE(pic.intr());
  // Only a new rising edge requests again.
  pic.set_irq_line(hw::kCom1Irq, false);
  EXPECT_FALSE(pic.intr());
  pic.set_irq_line(hw::kCom1Irq, true);
  EXPECT_TRUE(pic.intr());
}

TEST_F(PicTest, RequestWithdrawnWhenTheLineFallsBeforeAcknowledge) {
  pic.set_irq_line(hw::kCom1Irq, true);
  pic.set_irq_line(hw::kCom1Irq, false);
  EXPECT_FALSE(pic.intr());
  EXPECT_EQ(pic.irr(), 0);
}

TEST_F(PicTest, SpuriousIrq7) {
  EXPECT_FALSE(pic.intr());
  EXPECT_EQ(pic.acknowledge(), kSpuriousVector);
  EXPECT_EQ(pic.isr(), 0);
  // A request blocked by one of higher priority in service is no request.
  put_in_service({hw::kCom2Irq});
  pic.set_irq_line(hw::kCom1Irq, true);
  EXPECT_EQ(pic.acknowledge(), kSpuriousVector);
  EXPECT_EQ(pic.isr(), hw::kCom2MaskBit);
  EXPECT_EQ(pic.irr(), hw::kCom1MaskBit);
  // So is a masked one.
  eoi(hw::kCom2Irq);
  pic.set_imr(hw::kCom1MaskBit);
  EXPECT_EQ(pic.acknowledge(), kSpuriousVector);
  EXPECT_EQ(pic.isr(), 0);
}

TEST_F(PicTest, Ocw3SelectsTheRegisterReadAtTheCommandPort) {
  put_in_service({hw::kCom1Irq});
  pic.set_irq_line(5, true);
  pic.set_imr(bit(5));
  EXPECT_EQ(pic.read(kCommandPort), bit(5));  // IRR after reset
  pic.write(kCommandPort, kReadIsr);
  EXPECT_EQ(pic.read(kCommandPort), hw::kCom1MaskBit);
  EXPECT_EQ(pic.read(kCommandPort), hw::kCom1MaskBit);  // the choice stays
  pic.write(kCommandPort, kReadIrr);
  EXPECT_EQ(pic.read(kCommandPort), bit(5));
  EXPECT_EQ(pic.read(kMaskPort), bit(5));
}

TEST_F(PicTest, OtherPortsAreNotDecoded) {
  pic.set_imr(0x5A);
  EXPECT_EQ(pic.read(0x22), 0xFF);
  pic.write(0x22, 0x00);
  pic.write(0xA0, 0x11);  // an ICW1 for the slave controller
  EXPECT_EQ(pic.imr(), 0x5A);
  pic.write(kMaskPort, 0x00);
  EXPECT_EQ(pic.imr(), 0x00);
}

TEST_F(PicTest, InitialisationSequence) {
  struct Case {
    const char* name;
    std::uint8_t icw1;
    std::initializer_list<std::uint8_t> rest;  // ICW2, then ICW3 and ICW4 as asked for
    std::uint8_t vector_base;
  };
  const Case cases[] = {
      {"PC: cascade, ICW4", 0x11, {0x08, 0x04, 0x01}, 0x08},
      {"single, ICW4", 0x13, {0x50, 0x01}, 0x50},
      {"single, no ICW4", 0x12, {0x20}, 0x20},
      {"cascade, no ICW4", 0x10, {0x68, 0x04}, 0x68},
      {"low bits of ICW2 are not the base", 0x12, {0x0F}, 0x08},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pic8259 fresh;
    pic = fresh;
    pic.set_imr(0);
    put_in_service({hw::kCom1Irq});
    pic.set_irq_line(6, true);
    pic.set_irq_line(hw::kCom2Irq, true);
    pic.set_imr(0xA5);
    pic.write(kCommandPort, c.icw1);
    for (std::uint8_t icw : c.rest) pic.write(kMaskPort, icw);
    EXPECT_EQ(pic.vector_base(), c.vector_base);
    // Initialisation clears the mask, the requests and the in-service bits.
    EXPECT_EQ(pic.imr(), 0);
    EXPECT_EQ(pic.irr(), 0);
    EXPECT_EQ(pic.isr(), 0);
    // The sequence is over: the next write at 0x21 is the mask again.
    pic.write(kMaskPort, bit(5));
    EXPECT_EQ(pic.imr(), bit(5));
    // Lines that were high must rise again to request.
    EXPECT_FALSE(pic.intr());
    pic.set_irq_line(6, false);
    pic.set_irq_line(6, true);
    EXPECT_EQ(pic.acknowledge(), c.vector_base + 6);
    EXPECT_EQ(pic.isr(), bit(6));
  }
}

}  // namespace
}  // namespace vellomar::machine
