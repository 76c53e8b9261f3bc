// port_open, port_close, port_status and port_send_break against the
// emulated UART, interrupt controller and vector table.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "driver_fixture.h"

namespace vellomar {
namespace {

using drivertest::DriverTest;
using drivertest::kTickPeriod;
using machine::kMicrosecond;
using machine::kMillisecond;
using machine::kSecond;
using machine::Time;
namespace uart = hw::uart;

// Vectors the "system" had before the program: the driver must save and
// restore them exactly.
constexpr std::uint16_t kSystemCom1Offset = 0x1234;
constexpr std::uint16_t kSystemCom1Segment = 0x5678;
constexpr std::uint16_t kSystemCom2Offset = 0x4321;
constexpr std::uint16_t kSystemCom2Segment = 0x8765;

class OpenCloseTest : public DriverTest {
 protected:
  OpenCloseTest() {
    pc.write_word(0, 0x30, kSystemCom1Offset);
    pc.write_word(0, 0x32, kSystemCom1Segment);
    pc.write_word(0, 0x2C, kSystemCom2Offset);
    pc.write_word(0, 0x2E, kSystemCom2Segment);
  }

  std::vector<std::uint8_t> vector_bytes(std::uint16_t first) const {
    std::vector<std::uint8_t> bytes;
    for (std::uint16_t i = 0; i < 4; ++i) bytes.push_back(pc.read_byte(0, static_cast<std::uint16_t>(first + i)));
    return bytes;
  }
};

// ---- refusals

enum class Before { nothing, refuse_allocation, already_open };

struct RefusalCase {
  const char* name;
  std::int16_t port, baud, parity, data_bits, stop_bits, buffer_length;
  Before before = Before::nothing;
};

const RefusalCase kRefusals[] = {
    {"port 0", 0, 9600, 0, 8, 1, 64},
    {"port 3", 3, 9600, 0, 8, 1, 64},
    {"port -1", -1, 9600, 0, 8, 1, 64},
    {"COM2 not wired", 2, 9600, 0, 8, 1, 64},
    {"baud 0", 1, 0, 0, 8, 1, 64},
    {"baud 75", 1, 75, 0, 8, 1, 64},
    {"baud 200", 1, 200, 0, 8, 1, 64},
    {"baud 19200", 1, 19200, 0, 8, 1, 64},
    {"baud -1", 1, -1, 0, 8, 1, 64},
    {"parity 5", 1, 9600, 5, 8, 1, 64},
    {"parity -1", 1, 9600, -1, 8, 1, 64},
    {"data bits 4", 1, 9600, 0, 4, 1, 64},
    {"data bits 9", 1, 9600, 0, 9, 1, 64},
    {"stop bits 0", 1, 9600, 0, 8, 0, 64},
    {"stop bits 3", 1, 9600, 0, 8, 3, 64},
    {"buffer 0", 1, 9600, 0, 8, 1, 0},
    {"buffer -1", 1, 9600, 0, 8, 1, -1},
    {"buffer -32768", 1, 9600, 0, 8, 1, -32768},
    {"allocation refused", 1, 9600, 0, 8, 1, 64, Before::refuse_allocation},
    {"already open", 1, 1200, 2, 7, 2, 100, Before::already_open},
};

TEST_F(OpenCloseTest, EveryRefusalLeavesTheMachineUntouched) {
  ASSERT_EQ(pc.read_word(hw::kBiosDataSegment, hw::kBdaCom2Offset), 0);
  for (const RefusalCase& c : kRefusals) {
    SCOPED_TRACE(c.name);
    run([&] {
      // A UART that somebody programmed before us, with a byte and a framing
      // error waiting: an open that reads RBR or LSR would clear them.
      outport_byte(0x3FB, uart::kLcrDlab);
      outport_byte(0x3F8, 0x30);
      outport_byte(0x3F9, 0x00);
      outport_byte(0x3FB, 0x1B);
      outport_byte(0x3FC, uart::kMcrDtr);
      com1.arrive(pc.now(), 'Z', uart::kLsrFramingError);
      pass(2 * pc.uart(1).character_time());
      ASSERT_NE(pc.uart(1).peek_lsr() & uart::kLsrDataReady, 0);

      if (c.before == Before::refuse_allocation) pc.set_allocation_refused(true);
      if (c.before == Before::already_open) {
        ASSERT_EQ(port_open(1, 9600, 0, 8, 1, 16), 1);
        // What earlier cases left waiting comes in now.
        settle(com1, 1, 64);
        take_all();
      }
      const std::size_t blocks = pc.heap_blocks_in_use();
      std::uint8_t* const ring_before = port_table[0].buffer;
      const std::string before = drivertest::describe_hardware(pc);
      const Time start = pc.now();

      EXPECT_EQ(port_open(c.port, c.baud, c.parity, c.data_bits, c.stop_bits, c.buffer_length), -1);

      EXPECT_LT(pc.now() - start, machine::Pc::kIoAccessTime) << "a refused open made a bus access";
      EXPECT_EQ(drivertest::describe_hardware(pc), before);
      EXPECT_EQ(pc.heap_blocks_in_use(), blocks);
      if (c.before == Before::already_open) {
        // The first open stands as it was.
        EXPECT_EQ(port_table[0].buffer, ring_before);
        EXPECT_EQ(port_table[0].size, 16);
        deliver_byte('k');
        EXPECT_EQ(port_getc(1), 'k');
        EXPECT_EQ(port_close(1, 0), 1);
      } else {
        for (const PortRecord& r : port_table) {
          EXPECT_EQ(r.base, 0);
          EXPECT_EQ(r.buffer, nullptr);
        }
        if (c.port == 1 || c.port == 2) {
          EXPECT_EQ(port_check(c.port), -1);
        }
      }
      pc.set_allocation_refused(false);
      EXPECT_EQ(pc.heap_blocks_in_use(), 0u);
    });
  }
}

// ---- what open programs

struct FormatCase {
  std::int16_t baud, parity, data_bits, stop_bits;
  std::uint16_t divisor;
  std::uint8_t lcr;
};

const FormatCase kFormats[] = {
    {450, 0, 8, 1, 0x0100, 0x03},   // DLL 0x00, DLM 0x01
    {110, 0, 8, 1, 0x0417, 0x03},   // DLL 0x17, DLM 0x04
    {9600, 1, 7, 1, 0x000C, 0x0A},  // 7O1
    {9600, 3, 8, 2, 0x000C, 0x2F},  // 8M2
    {2400, 2, 7, 2, 0x0030, 0x1E},  // 7E2
    {300, 4, 5, 1, 0x0180, 0x38},   // 5S1
    {150, 0, 6, 2, 0x0300, 0x05},
    {600, 2, 8, 1, 0x00C0, 0x1B},
    {1200, 0, 8, 1, 0x0060, 0x03},
    {4800, 1, 5, 2, 0x0018, 0x0C},
};

TEST_F(OpenCloseTest, DivisorAndLineControlAsProgrammed) {
  for (const FormatCase& c : kFormats) {
    SCOPED_TRACE(::testing::Message() << c.baud << " baud, LCR " << std::hex << int{c.lcr});
    run([&] {
      ASSERT_EQ(port_open(1, c.baud, c.parity, c.data_bits, c.stop_bits, 8), 1);
      EXPECT_EQ(pc.uart(1).divisor(), c.divisor);
      EXPECT_EQ(pc.uart(1).peek_lcr(), c.lcr);
      // DLL and DLM as the chip shows them with the latch open.
      outport_byte(0x3FB, c.lcr | uart::kLcrDlab);
      EXPECT_EQ(inport_byte(0x3F8), c.divisor & 0xFF);
      EXPECT_EQ(inport_byte(0x3F9), c.divisor >> 8);
      outport_byte(0x3FB, c.lcr);
      EXPECT_EQ(port_close(1, 0), 1);
    });
    // The host line got the frame.
    EXPECT_EQ(com1.format.divisor, c.divisor);
    EXPECT_EQ(com1.format.lcr, c.lcr);
  }
}

// ---- the order of the set-up and tear-down

// The state of the interrupt path at a moment the line saw.
struct Moment {
  std::string what;
  bool interrupts;
  std::uint16_t vector_offset, vector_segment;
  std::uint8_t imr, ier, mcr, lcr;
  std::uint16_t divisor;
  std::uint16_t handler_segment;
  std::size_t heap_blocks;
};

// A line that notes the machine's state whenever the UART's frame or modem
// control lines change on the connector: the moments LCR gets its format
// and MCR its value.
class ProbeLine : public testing::ScriptedLine {
 public:
  explicit ProbeLine(machine::Pc& pc) : pc_(pc) {}
  void set_format(const machine::LineFormat& f) override {
    ScriptedLine::set_format(f);
    note("format");
  }
  void set_modem_control(std::uint8_t value) override {
    ScriptedLine::set_modem_control(value);
    note("mcr " + std::to_string(value));
  }
  bool recording = false;
  std::vector<Moment> moments;

 private:
  void note(const std::string& what) {
    if (!recording) return;
    machine::Uart8250& u = pc_.uart(1);
    moments.push_back(Moment{what, pc_.interrupt_flag(), pc_.read_word(0, 0x30), pc_.read_word(0, 0x32),
                             pc_.pic().imr(), u.peek_ier(), u.peek_mcr(), u.peek_lcr(), u.divisor(),
                             handler_data_segment, pc_.heap_blocks_in_use()});
  }
  machine::Pc& pc_;
};

TEST_F(OpenCloseTest, OpenAndCloseProgramInTheirOrder) {
  ProbeLine line(pc);
  pc.wire_com(1, &line);
  const std::uint16_t entry = pc.code_offset(com1_interrupt_entry);
  bool interrupts_after_open = false, interrupts_after_close = false;
  std::vector<Moment> opened, closed;
  run([&] {
    line.recording = true;
    ASSERT_EQ(port_open(1, 9600, 0, 8, 1, 32), 1);
    interrupts_after_open = pc.interrupt_flag();
    opened = line.moments;
    line.moments.clear();
    ASSERT_EQ(port_close(1, 0), 1);
    interrupts_after_close = pc.interrupt_flag();
    closed = line.moments;
    line.recording = false;
  });
  ASSERT_EQ(opened.size(), 2u);
  // LCR got its format: divisor in place, interrupts still on, nothing of
  // the interrupt path changed yet.
  const Moment& format = opened[0];
  EXPECT_EQ(format.what, "format");
  EXPECT_TRUE(format.interrupts);
  EXPECT_EQ(format.divisor, 12);
  EXPECT_EQ(format.lcr, 0x03);
  EXPECT_EQ(format.vector_offset, kSystemCom1Offset);
  EXPECT_EQ(format.vector_segment, kSystemCom1Segment);
  EXPECT_NE(format.imr & hw::kCom1MaskBit, 0);
  EXPECT_EQ(format.ier, 0);
  EXPECT_EQ(format.mcr, 0);
  EXPECT_EQ(format.handler_segment, 0);
  EXPECT_EQ(format.heap_blocks, 1u);
  // MCR 0x0B, the last write: interrupts off, vector, mask, data segment and
  // IER all in place.
  const Moment& mcr = opened[1];
  EXPECT_EQ(mcr.what, "mcr 11");
  EXPECT_FALSE(mcr.interrupts);
  EXPECT_EQ(mcr.vector_offset, entry);
  EXPECT_EQ(mcr.vector_segment, machine::Pc::kCodeSegment);
  EXPECT_EQ(mcr.imr & hw::kCom1MaskBit, 0);
  EXPECT_EQ(mcr.imr | hw::kCom1MaskBit, 0xB8) << "other mask bits changed";
  EXPECT_EQ(mcr.ier, uart::kIerReceivedData);
  EXPECT_EQ(mcr.handler_segment, machine::Pc::kDataSegment);
  EXPECT_TRUE(interrupts_after_open);

  // Close: MCR 0 comes after vector, mask, LCR and IER, with interrupts off
  // and the ring not yet freed.
  ASSERT_EQ(closed.size(), 1u);
  const Moment& drop = closed[0];
  EXPECT_EQ(drop.what, "mcr 0");
  EXPECT_FALSE(drop.interrupts);
  EXPECT_EQ(drop.vector_offset, kSystemCom1Offset);
  EXPECT_EQ(drop.vector_segment, kSystemCom1Segment);
  EXPECT_NE(drop.imr & hw::kCom1MaskBit, 0);
  EXPECT_EQ(drop.ier, 0);
  EXPECT_EQ(drop.lcr & uart::kLcrDlab, 0);
  EXPECT_EQ(drop.heap_blocks, 1u);
  EXPECT_TRUE(interrupts_after_close);
  EXPECT_EQ(pc.heap_blocks_in_use(), 0u);
}

// Nothing is read from the UART during an open: a byte that was already
// waiting raises the first interrupt, and its framing error stays latched.
TEST_F(OpenCloseTest, ByteWaitingBeforeOpenIsReceived) {
  run([&] {
    com1.arrive(pc.now(), 'Q', uart::kLsrFramingError);
    pass(kMillisecond);
    ASSERT_NE(pc.uart(1).peek_lsr() & uart::kLsrDataReady, 0);
    ASSERT_EQ(port_open(1, 9600, 0, 8, 1, 8), 1);
    EXPECT_EQ(port_count(1), 1) << "the interrupt was not taken as open enabled it";
    EXPECT_EQ(port_getc(1), 'Q');
    EXPECT_NE(port_status(1) & (uart::kLsrFramingError << 8), 0);
    EXPECT_EQ(port_close(1, 0), 1);
  });
}

// ---- close

struct CloseCase {
  std::int16_t port;
  std::int16_t leave_initialized;
  bool unmasked_before_open;
};

const CloseCase kCloses[] = {
    {1, 0, false}, {1, 1, false}, {1, 0, true}, {1, 7, true}, {2, 0, false}, {2, 1, true},
};

TEST_F(OpenCloseTest, CloseGivesBackVectorMaskAndUart) {
  testing::ScriptedLine com2;
  pc.wire_com(2, &com2);
  for (const CloseCase& c : kCloses) {
    SCOPED_TRACE(::testing::Message() << "COM" << c.port << " leave " << c.leave_initialized << " unmasked "
                                      << c.unmasked_before_open);
    testing::ScriptedLine& line = c.port == 1 ? com1 : com2;
    const std::uint8_t mask_bit = c.port == 1 ? hw::kCom1MaskBit : hw::kCom2MaskBit;
    const std::uint16_t base = c.port == 1 ? hw::kCom1Base : hw::kCom2Base;
    const std::uint16_t vector_at = c.port == 1 ? 0x30 : 0x2C;
    const std::vector<std::uint8_t> system_vector = vector_bytes(vector_at);
    const std::vector<std::uint8_t> other_vector = vector_bytes(c.port == 1 ? 0x2C : 0x30);
    run([&] {
      const std::uint8_t imr_before = static_cast<std::uint8_t>(
          c.unmasked_before_open ? pc.pic().imr() & ~mask_bit : pc.pic().imr() | mask_bit);
      outport_byte(0x21, imr_before);
      ASSERT_EQ(port_open(c.port, 2400, 0, 8, 1, 16), 1);
      EXPECT_NE(vector_bytes(vector_at), system_vector);
      deliver({'o', 'k'}, &line, c.port);
      EXPECT_EQ(take_all(c.port), (std::vector<std::uint8_t>{'o', 'k'}));
      // Leave the divisor latch open: close must shut it before it writes IER.
      outport_byte(static_cast<std::uint16_t>(base + uart::kLcr), 0x03 | uart::kLcrDlab);

      EXPECT_EQ(port_close(c.port, c.leave_initialized), 1);

      EXPECT_EQ(vector_bytes(vector_at), system_vector);
      EXPECT_EQ(vector_bytes(c.port == 1 ? 0x2C : 0x30), other_vector);
      EXPECT_EQ(pc.pic().imr(), imr_before | mask_bit);
      machine::Uart8250& u = pc.uart(c.port);
      EXPECT_EQ(u.peek_ier(), 0);
      EXPECT_EQ(u.peek_lcr(), 0x03);
      EXPECT_EQ(u.divisor(), 0x0030);
      const std::uint8_t mcr = c.leave_initialized != 0 ? 0x0B : 0x00;
      EXPECT_EQ(u.peek_mcr(), mcr);
      EXPECT_EQ(line.mcr, mcr);
      EXPECT_TRUE(pc.interrupt_flag());
      EXPECT_EQ(pc.heap_blocks_in_use(), 0u);
      EXPECT_EQ(port_check(c.port), -1);
      EXPECT_EQ(port_close(c.port, c.leave_initialized), -1);

      // The UART raises no interrupt any more: a byte stays in RBR.
      line.arrive(pc.now(), 'n');
      pass(5 * u.character_time());
      EXPECT_NE(u.peek_lsr() & uart::kLsrDataReady, 0);
      EXPECT_FALSE(u.irq_line());
      EXPECT_EQ(pc.pic().isr(), 0);
      inport_byte(base);  // take it, for the next case
    });
  }
}

// ---- status

struct StatusCase {
  std::uint8_t errors;     // line errors with the byte received
  std::uint8_t msr_lines;  // modem inputs
  std::int16_t first;      // status right after the byte
};

const StatusCase kStatuses[] = {
    {uart::kLsrBreak, 0xB0, 0x70B0},
    {uart::kLsrBreak | uart::kLsrFramingError, 0xF0, 0x78F0},
    {uart::kLsrParityError, 0x00, 0x6400},
    {0, 0x30, 0x6030},
};

TEST_F(OpenCloseTest, StatusPacksLsrOverMsrAndShowsABreakOnce) {
  run([&] {
    ASSERT_EQ(port_open(1, 9600, 0, 8, 1, 16), 1);
    // The first read shows the modem inputs coming up, as deltas.
    EXPECT_EQ(port_status(1), 0x60BB);
    for (const StatusCase& c : kStatuses) {
      SCOPED_TRACE(::testing::Message() << std::hex << c.first);
      com1.msr_lines = c.msr_lines;
      port_status(1);  // takes the deltas of the change
      com1.arrive(pc.now(), 0, c.errors);
      settle(com1, 1, 1);
      const std::int16_t status = port_status(1);
      EXPECT_EQ(status, c.first);
      EXPECT_EQ((status & 0x1000) != 0, (c.errors & uart::kLsrBreak) != 0);
      // The error bits are cleared by the read: one break shows once.
      EXPECT_EQ(port_status(1), 0x6000 | c.msr_lines);
    }
    EXPECT_EQ(port_close(1, 0), 1);
  });
}

// ---- break

struct BreakCase {
  const char* name;
  std::uint32_t ticks_at_power_on;
  Time into_the_tick;  // how long after a tick change the break starts
  std::uint8_t lcr;
};

const BreakCase kBreaks[] = {
    {"at a tick", 100, 0, 0x03},
    {"mid tick", 1000, 30 * kMillisecond, 0x1E},
    {"just before a tick", 5000, kTickPeriod - 100 * kMicrosecond, 0x1B},
    {"across midnight", 0x1800B0 - 4, 10 * kMillisecond, 0x03},
    {"low word wraps", 0xFFFB, 20 * kMillisecond, 0x3F},
};

TEST_F(OpenCloseTest, BreakLastsEightToNineTicksAndRestoresLcr) {
  for (const BreakCase& c : kBreaks) {
    SCOPED_TRACE(c.name);
    machine::Pc machine(machine::ClockMode::virtual_clock);
    testing::ScriptedLine line;
    machine.wire_com(1, &line);
    machine.set_ticks_at_power_on(c.ticks_at_power_on);
    std::uint8_t lcr_after = 0;
    run_on(machine, [&] {
      EXPECT_EQ(port_open(1, 9600, 0, 8, 1, 16), 1);
      outport_byte(0x3FB, c.lcr);
      // Wait for a tick change, then into the tick.
      RegisterSet regs{};
      call_interrupt(hw::kTimeOfDayService, &regs, &regs);
      const std::uint16_t noted = regs.dx;
      do call_interrupt(hw::kTimeOfDayService, &regs, &regs);
      while (regs.dx == noted);
      pass(c.into_the_tick);
      // Bytes keep coming in during the break.
      const Time t = machine.now();
      for (int i = 1; i <= 3; ++i) line.arrive(t + i * 100 * kMillisecond, static_cast<std::uint8_t>('0' + i));
      EXPECT_EQ(port_send_break(1), 1);
      lcr_after = machine.uart(1).peek_lcr();
      EXPECT_EQ(port_count(1), 3);
      EXPECT_EQ(take_all(), (std::vector<std::uint8_t>{'1', '2', '3'}));
      EXPECT_EQ(port_close(1, 0), 1);
    });
    EXPECT_EQ(lcr_after, c.lcr);
    ASSERT_EQ(line.breaks.size(), 2u);
    EXPECT_TRUE(line.breaks[0].second);
    EXPECT_FALSE(line.breaks[1].second);
    const Time held = line.breaks[1].first - line.breaks[0].first;
    EXPECT_GE(held, 8 * kTickPeriod);
    EXPECT_LE(held, 9 * kTickPeriod + kMillisecond);
  }
}

}  // namespace
}  // namespace vellomar
