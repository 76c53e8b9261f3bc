// 8250/16450 model on the virtual clock: register semantics, line timing
// and the interrupt output.

#include "machine/uart8250.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "machine/pic8259.h"
#include "machine/registers.h"

namespace vellomar::machine {
namespace {

using namespace hw::uart;

constexpr std::uint8_t kLcr8N1 = 0x03;
constexpr std::uint16_t kDivisor9600 = 12;
// 100 baud: one 8N1 frame lasts exactly 100 ms.
constexpr std::uint16_t kDivisor100 = 1152;
constexpr Time kFrame100 = 100 * kMillisecond;
constexpr std::uint8_t kIerAll = kIerReceivedData | kIerTransmitEmpty | kIerLineStatus | kIerModemStatus;
constexpr std::uint8_t kLsrIdle = kLsrThre | kLsrTemt;

class UartTest : public ::testing::Test {
 protected:
  std::uint8_t rd(unsigned offset) { return uart.read(offset, now); }
  void wr(unsigned offset, std::uint8_t value) { uart.write(offset, value, now); }
  void at(Time t) {
    now = t;
    uart.advance_to(t);
  }
  void program(std::uint16_t divisor, std::uint8_t lcr) {
    wr(kLcr, kLcrDlab);
    wr(kDll, static_cast<std::uint8_t>(divisor & 0xFF));
    wr(kDlm, static_cast<std::uint8_t>(divisor >> 8));
    wr(kLcr, lcr);
  }
  void arrive(std::uint8_t value, std::uint8_t errors = 0) { uart.receive(ReceivedByte{value, errors}, now); }

  Uart8250 uart;
  Time now = 0;
};

// ---- registers

TEST_F(UartTest, ResetValues) {
  program(kDivisor9600, kLcr8N1 | kLcrBreak);
  wr(kIer, kIerAll);
  wr(kMcr, kMcrDtr | kMcrRts | kMcrOut2);
  arrive('x', kLsrParityError);
  uart.reset();
  EXPECT_EQ(rd(kIer), 0);
  EXPECT_EQ(rd(kIir), kIirNonePending);
  EXPECT_EQ(rd(kLcr), 0);
  EXPECT_EQ(rd(kMcr), 0);
  EXPECT_EQ(rd(kLsr), kLsrIdle);
  EXPECT_EQ(uart.next_event(), kNever);
  EXPECT_EQ(uart.receive_queued(), 0u);
  // The master reset leaves the divisor latch alone.
  EXPECT_EQ(uart.divisor(), kDivisor9600);
}

TEST_F(UartTest, DivisorLatchSwitchesOffsetsZeroAndOne) {
  wr(kIer, kIerReceivedData);
  struct Case {
    std::uint16_t divisor;
    std::uint8_t dll, dlm;
  };
  const Case cases[] = {{0x0417, 0x17, 0x04}, {0x0180, 0x80, 0x01}, {0x000C, 0x0C, 0x00},
                        {0x0001, 0x01, 0x00}, {0x0900, 0x00, 0x09}, {0xFFFF, 0xFF, 0xFF}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.divisor);
    program(c.divisor, kLcr8N1 | kLcrDlab);
    EXPECT_EQ(rd(kDll), c.dll);
    EXPECT_EQ(rd(kDlm), c.dlm);
    EXPECT_EQ(uart.divisor(), c.divisor);
    EXPECT_EQ(uart.line_outputs().format.divisor, c.divisor);
    wr(kLcr, kLcr8N1);
    // With DLAB clear the same offsets are IER and RBR again, untouched.
    EXPECT_EQ(rd(kIer), kIerReceivedData);
    EXPECT_EQ(rd(kLsr), kLsrIdle);
  }
  // A THR write with DLAB clear transmits and leaves the latch alone.
  wr(kThr, 'A');
  std::uint8_t sent = 0;
  ASSERT_TRUE(uart.take_transmitted(sent));
  EXPECT_EQ(sent, 'A');
  EXPECT_EQ(uart.divisor(), 0xFFFF);
}

TEST_F(UartTest, UnusedBitsReadZeroAndScratchKeepsItsValue) {
  wr(kIer, 0xFF);
  EXPECT_EQ(rd(kIer), kIerAll);
  EXPECT_EQ(rd(kIir), kIirTransmitEmpty);  // bits 7-6 read 0 on this chip
  wr(kMcr, 0xFF);
  EXPECT_EQ(rd(kMcr), kMcrMask);
  wr(kScr, 0xA5);
  EXPECT_EQ(rd(kScr), 0xA5);
  wr(kScr, 0x5A);
  EXPECT_EQ(rd(kScr), 0x5A);
  wr(kLcr, 0x5B);
  EXPECT_EQ(rd(kLcr), 0x5B);
}

TEST_F(UartTest, LineFormatAndCharacterTime) {
  struct Case {
    const char* name;
    std::uint8_t lcr;
    std::uint16_t divisor;
    Time expected;  // rounded to the nanosecond
  };
  const Case cases[] = {
      {"8N1 at 9600: 10 bits", 0x03, 12, 1041667},
      {"5N1 at 110: 7 bits", 0x00, 0x0417, 63619792},
      {"5 data bits, 2 stop = 1.5: 7.5 bits", 0x04, 12, 781250},
      {"6 data bits, 2 stop: 9 bits", 0x05, 12, 937500},
      {"7E1 at 115200: 10 bits", 0x1A, 1, 86806},
      {"8E2 at 9600: 12 bits", 0x1F, 12, 1250000},
      {"8 mark parity, 1 stop: 11 bits", 0x2B, 12, 1145833},
      {"6O2 at 1200: 10 bits", 0x0D, 96, 8333333},
      {"8N1 at 100 baud", 0x03, kDivisor100, kFrame100},
      {"divisor 0 counts as 65536", 0x03, 0, 5688888889},
      {"break and DLAB do not change the frame", 0x03 | kLcrBreak | kLcrDlab, 12, 1041667},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    program(c.divisor, c.lcr);
    EXPECT_EQ(uart.character_time(), c.expected);
    EXPECT_EQ(uart.line_outputs().format, (LineFormat{c.divisor, static_cast<std::uint8_t>(c.lcr & kLcrFormatMask)}));
  }
}

// A host line run at its own rate: the frame's bits follow LCR, its length
// that rate, whatever the latch holds; the latch still reaches the line.
TEST_F(UartTest, LineRateSetsTheCharacterTimeWhateverTheLatch) {
  struct Case {
    const char* name;
    std::uint32_t rate;
    std::uint8_t lcr;
    std::uint16_t divisor;
    Time expected;
  };
  const Case cases[] = {
      {"8N1 at 115200, latch 9600", 115200, 0x03, 12, 86806},
      {"8E2 at 115200, latch 110: 12 bits", 115200, 0x1F, 0x0417, 104167},
      {"8N1 at 921600, latch 0", 921600, 0x03, 0, 10851},
      {"8N1 at 4000000", 4000000, 0x03, 12, 2500},
      {"5 data bits, 2 stop at 50 baud: 7.5 bits", 50, 0x04, 1, 150000000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    uart.set_line_rate(c.rate);
    program(c.divisor, c.lcr);
    EXPECT_EQ(uart.character_time(), c.expected);
    EXPECT_EQ(uart.line_outputs().format.divisor, c.divisor);
    uart.reset();  // the chip's reset leaves the wiring alone
    program(c.divisor, c.lcr);
    EXPECT_EQ(uart.character_time(), c.expected);
  }
  uart.set_line_rate(0);
  program(12, 0x03);
  EXPECT_EQ(uart.character_time(), 1041667);
}

// The receiver takes a burst from a 115200 line at that line's pace, not
// the 9600 the latch asks for.
TEST_F(UartTest, ABurstIsTakenAtTheLineRate) {
  uart.set_line_rate(115200);
  program(kDivisor9600, kLcr8N1);
  for (char c : std::string("0123456789")) arrive(static_cast<std::uint8_t>(c), 0);
  std::string got;
  const Time start = now;
  while (got.size() < 10 && now < start + kSecond) {
    now += kMicrosecond;
    if ((rd(kLsr) & kLsrDataReady) != 0) got += static_cast<char>(rd(kRbr));
  }
  EXPECT_EQ(got, "0123456789");
  // Nine spacings of the 115200 frame (less the receiver's 5%), far from
  // the 9 ms of 9600 baud.
  EXPECT_LT(now - start, 9 * 86806 + kMicrosecond * 10);
  EXPECT_GT(now - start, 9 * (86806 - 86806 / 20) - kMicrosecond);
}

// ---- line status

TEST_F(UartTest, ErrorBitsComeWithTheirCharacterAndClearOnLsrRead) {
  struct Case {
    const char* name;
    std::uint8_t errors;
  };
  const Case cases[] = {
      {"parity", kLsrParityError},
      {"framing", kLsrFramingError},
      {"break", kLsrBreak | kLsrFramingError},
      {"none", 0},
  };
  program(kDivisor9600, kLcr8N1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    now += 10 * uart.character_time();
    arrive(c.errors & kLsrBreak ? 0 : 'e', c.errors);
    EXPECT_EQ(rd(kLsr), kLsrIdle | kLsrDataReady | c.errors);
    // The errors are gone after one read; DR stays until RBR is read.
    EXPECT_EQ(rd(kLsr), kLsrIdle | kLsrDataReady);
    EXPECT_EQ(rd(kRbr), c.errors & kLsrBreak ? 0 : 'e');
    EXPECT_EQ(rd(kLsr), kLsrIdle);
  }
}

TEST_F(UartTest, RbrReadClearsDataReadyButNotTheErrors) {
  program(kDivisor9600, kLcr8N1);
  arrive(0, kLsrBreak | kLsrFramingError);
  EXPECT_EQ(rd(kRbr), 0);
  EXPECT_EQ(rd(kLsr), kLsrIdle | kLsrBreak | kLsrFramingError);
  EXPECT_EQ(rd(kLsr), kLsrIdle);
}

TEST_F(UartTest, OverrunOnFullKeepsTheNewCharacter) {
  uart.set_overrun_on_full(true);
  program(kDivisor100, kLcr8N1);
  arrive('1');
  arrive('2');
  arrive('3', kLsrParityError);
  at(uart.receive_spacing() - 1);
  EXPECT_EQ(uart.peek_rbr(), '1');
  EXPECT_EQ(uart.peek_lsr(), kLsrIdle | kLsrDataReady);
  at(2 * kFrame100);
  EXPECT_EQ(rd(kLsr), kLsrIdle | kLsrDataReady | kLsrOverrun | kLsrParityError);
  EXPECT_EQ(rd(kLsr), kLsrIdle | kLsrDataReady);
  EXPECT_EQ(rd(kRbr), '3');
  EXPECT_EQ(uart.receive_queued(), 0u);
}

TEST_F(UartTest, ByDefaultACharacterWaitsWhileRbrIsUnread) {
  program(kDivisor100, kLcr8N1);
  arrive('1');
  arrive('2');
  arrive('3');
  at(50 * kFrame100);
  EXPECT_EQ(uart.next_event(), kNever);
  EXPECT_EQ(uart.receive_queued(), 2u);
  EXPECT_EQ(rd(kLsr), kLsrIdle | kLsrDataReady);  // no overrun
  EXPECT_EQ(rd(kRbr), '1');
  // The next one follows a quarter frame after the read.
  const Time read_at = now;
  EXPECT_EQ(uart.next_event(), read_at + kFrame100 / 4);
  at(read_at + kFrame100 / 4 - 1);
  EXPECT_EQ(uart.peek_lsr() & kLsrDataReady, 0);
  at(read_at + kFrame100 / 4);
  EXPECT_EQ(rd(kRbr), '2');
  at(now + 50 * kFrame100);
  EXPECT_EQ(rd(kRbr), '3');
  EXPECT_EQ(rd(kLsr), kLsrIdle);
}

// ---- transmitter timing

TEST_F(UartTest, BackToBackBytesLeaveOneFrameApart) {
  program(kDivisor100, kLcr8N1);
  std::uint8_t sent = 0;
  wr(kThr, 'A');
  // Straight into the shift register: THRE again at once, TEMT not.
  EXPECT_EQ(rd(kLsr), kLsrThre);
  ASSERT_TRUE(uart.take_transmitted(sent));
  EXPECT_EQ(sent, 'A');
  EXPECT_FALSE(uart.take_transmitted(sent));

  at(kMicrosecond);
  wr(kThr, 'B');
  EXPECT_EQ(rd(kLsr), 0);
  EXPECT_EQ(uart.next_event(), kFrame100);
  at(kFrame100 - 1);
  EXPECT_EQ(rd(kLsr), 0);
  EXPECT_FALSE(uart.take_transmitted(sent));
  at(kFrame100);
  EXPECT_EQ(rd(kLsr), kLsrThre);
  ASSERT_TRUE(uart.take_transmitted(sent));
  EXPECT_EQ(sent, 'B');
  EXPECT_EQ(uart.next_event(), 2 * kFrame100);
  at(2 * kFrame100 - 1);
  EXPECT_EQ(rd(kLsr), kLsrThre);
  at(2 * kFrame100);
  EXPECT_EQ(rd(kLsr), kLsrIdle);
  EXPECT_EQ(uart.next_event(), kNever);
}

TEST_F(UartTest, AnUntakenByteHoldsTheNextOneInThr) {
  program(kDivisor100, kLcr8N1);
  wr(kThr, 'A');
  wr(kThr, 'B');
  at(3 * kFrame100);
  // 'A' is still with the line side: 'B' has not moved on.
  EXPECT_EQ(rd(kLsr), 0);
  EXPECT_EQ(uart.next_event(), kNever);
  std::uint8_t sent = 0;
  ASSERT_TRUE(uart.take_transmitted(sent));
  EXPECT_EQ(sent, 'A');
  EXPECT_EQ(rd(kLsr), kLsrThre);
  EXPECT_EQ(uart.next_event(), 4 * kFrame100);
  ASSERT_TRUE(uart.take_transmitted(sent));
  EXPECT_EQ(sent, 'B');
}

TEST_F(UartTest, BreakBitReachesTheConnector) {
  program(kDivisor9600, kLcr8N1);
  EXPECT_FALSE(uart.line_outputs().break_on);
  wr(kLcr, kLcr8N1 | kLcrBreak);
  EXPECT_TRUE(uart.line_outputs().break_on);
  EXPECT_EQ(uart.line_outputs().format.lcr, kLcr8N1);
  wr(kLcr, kLcr8N1);
  EXPECT_FALSE(uart.line_outputs().break_on);
}

// ---- receiver pacing

class ReceivePacing : public UartTest,
                      public ::testing::WithParamInterface<std::tuple<const char*, std::uint8_t, std::uint16_t, Time>> {};

TEST_P(ReceivePacing, BacklogDrainsAtTheLineRate) {
  const auto [name, lcr, divisor, frame] = GetParam();
  SCOPED_TRACE(name);
  program(divisor, lcr);
  ASSERT_EQ(uart.character_time(), frame);
  const Time start = 1000;
  at(start);
  for (std::uint8_t c : {'a', 'b', 'c'}) arrive(c);
  // The receiver was idle: the first character costs no extra latency.
  std::vector<Time> loads;
  std::vector<std::uint8_t> bytes;
  while ((uart.peek_lsr() & kLsrDataReady) != 0 || uart.receive_queued() > 0) {
    if (!(uart.peek_lsr() & kLsrDataReady)) at(uart.next_event());
    ASSERT_TRUE(uart.peek_lsr() & kLsrDataReady);
    loads.push_back(now);
    bytes.push_back(rd(kRbr));  // read at once, as a handler would
  }
  EXPECT_EQ(bytes, (std::vector<std::uint8_t>{'a', 'b', 'c'}));
  // Characters follow at the receiver's spacing: the frame less the 5% a
  // real receiver takes of a fast sender.
  const Time spacing = uart.receive_spacing();
  EXPECT_EQ(spacing, frame - frame / 20);
  EXPECT_EQ(loads, (std::vector<Time>{start, start + spacing, start + 2 * spacing}));

  // After an idle frame a character goes in as it arrives; one right behind
  // it waits for its own frame.
  at(start + 10 * frame);
  arrive('d');
  EXPECT_EQ(rd(kRbr), 'd');
  at(now + 1);
  arrive('e');
  EXPECT_EQ(uart.peek_lsr() & kLsrDataReady, 0);
  EXPECT_EQ(uart.next_event(), start + 10 * frame + spacing);
}

INSTANTIATE_TEST_SUITE_P(Formats, ReceivePacing,
                         ::testing::Values(std::make_tuple("5N1 at 110", std::uint8_t{0x00}, std::uint16_t{0x0417}, Time{63619792}),
                                           std::make_tuple("8E2 at 9600", std::uint8_t{0x1F}, std::uint16_t{12}, Time{1250000}),
                                           std::make_tuple("5 bits 1.5 stop at 1200", std::uint8_t{0x04}, std::uint16_t{96}, Time{6250000}),
                                           std::make_tuple("7O1 at 2400", std::uint8_t{0x0A}, std::uint16_t{48}, Time{4166667})));

TEST_F(UartTest, ChangingTheFrameMidBacklogNeverMovesTimeBack) {
  program(kDivisor100, kLcr8N1);
  arrive('a');
  arrive('b');
  EXPECT_EQ(rd(kRbr), 'a');
  at(kFrame100 / 2);
  program(1, kLcr8N1);  // the pending load is now overdue: it happens now
  at(kFrame100 / 2 + 1);
  EXPECT_EQ(rd(kRbr), 'b');
  // The line's timeline is behind the read: the next character follows a
  // quarter frame after it, never earlier than now.
  arrive('c');
  EXPECT_EQ(uart.next_event(), kFrame100 / 2 + 1 + uart.character_time() / 4);
}

TEST_F(UartTest, ALateReadCostsNoLineTimeOnABacklog) {
  // Ten characters wait; the reader is late once by three frames. The
  // characters behind it catch up a quarter frame after each read, so the
  // tenth is in RBR when the line's own timeline says, not three frames on.
  program(kDivisor100, kLcr8N1);
  for (char c = '0'; c <= '9'; ++c) arrive(c);
  Time t = 0;
  EXPECT_EQ(rd(kRbr), '0');
  t = 4 * kFrame100;
  at(t);
  EXPECT_EQ(rd(kRbr), '1');
  for (char c = '2'; c <= '9'; ++c) {
    t = uart.next_event();
    at(t);
    EXPECT_EQ(rd(kRbr), c);
  }
  EXPECT_LE(t, 9 * kFrame100);
  // And never faster than a quarter frame after a read.
  EXPECT_GE(t, 4 * kFrame100 + 8 * (kFrame100 / 4));
}

// ---- modem status

TEST_F(UartTest, ModemStatusDeltas) {
  struct Case {
    const char* name;
    std::uint8_t from, to, deltas;
  };
  const Case cases[] = {
      {"CTS rises", 0, kMsrCts, kMsrDeltaCts},
      {"CTS falls", kMsrCts, 0, kMsrDeltaCts},
      {"DSR rises", 0, kMsrDsr, kMsrDeltaDsr},
      {"DSR falls", kMsrDsr, 0, kMsrDeltaDsr},
      {"DCD rises", 0, kMsrDcd, kMsrDeltaDcd},
      {"DCD falls", kMsrDcd, 0, kMsrDeltaDcd},
      {"ring starts: no delta", 0, kMsrRi, 0},
      {"ring ends: trailing edge", kMsrRi, 0, kMsrTrailingRi},
      {"no change", kMsrCts | kMsrDsr, kMsrCts | kMsrDsr, 0},
      {"all at once", kMsrRi, kMsrCts | kMsrDsr | kMsrDcd, kMsrDeltaCts | kMsrDeltaDsr | kMsrDeltaDcd | kMsrTrailingRi},
  };
  wr(kIer, kIerModemStatus);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    uart.set_modem_inputs(c.from, now);
    rd(kMsr);
    uart.set_modem_inputs(c.to, now);
    EXPECT_EQ(uart.peek_iir(), c.deltas ? kIirModemStatus : kIirNonePending);
    EXPECT_EQ(rd(kMsr), c.to | c.deltas);
    // Deltas clear on the read; the lines stay.
    EXPECT_EQ(rd(kMsr), c.to);
    EXPECT_EQ(uart.peek_iir(), kIirNonePending);
  }
}

TEST_F(UartTest, LoopModeFeedsModemControlToModemStatus) {
  struct Case {
    const char* name;
    std::uint8_t mcr, msr_lines;
  };
  const Case cases[] = {
      {"nothing", 0, 0},
      {"RTS -> CTS", kMcrRts, kMsrCts},
      {"DTR -> DSR", kMcrDtr, kMsrDsr},
      {"OUT1 -> RI", kMcrOut1, kMsrRi},
      {"OUT2 -> DCD", kMcrOut2, kMsrDcd},
      {"RTS and OUT2 (the usual probe)", kMcrRts | kMcrOut2, kMsrCts | kMsrDcd},
      {"all four", kMcrDtr | kMcrRts | kMcrOut1 | kMcrOut2, kMsrLineBits},
  };
  // What comes in from the connector does not count in loop mode.
  uart.set_modem_inputs(kMsrLineBits, now);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    wr(kMcr, kMcrLoop | c.mcr);
    rd(kMsr);
    EXPECT_EQ(rd(kMsr), c.msr_lines);
    uart.set_modem_inputs(0, now);
    uart.set_modem_inputs(kMsrLineBits, now);
    EXPECT_EQ(rd(kMsr), c.msr_lines);
    // The connector sees nothing of it.
    EXPECT_EQ(uart.line_outputs().mcr, 0);
  }
}

TEST_F(UartTest, LoopModeChangesMakeDeltas) {
  wr(kMcr, kMcrLoop | kMcrOut1 | kMcrDtr);
  rd(kMsr);
  wr(kMcr, kMcrLoop | kMcrRts);
  EXPECT_EQ(rd(kMsr), kMsrCts | kMsrDeltaCts | kMsrDeltaDsr | kMsrTrailingRi);
  // Leaving loop mode, MSR follows the connector again.
  uart.set_modem_inputs(kMsrDsr, now);
  wr(kMcr, kMcrDtr);
  EXPECT_EQ(rd(kMsr), kMsrDsr | kMsrDeltaCts | kMsrDeltaDsr);
  EXPECT_EQ(uart.line_outputs().mcr, kMcrDtr);
}

TEST_F(UartTest, LoopModeSendsToItsOwnReceiver) {
  program(kDivisor100, kLcr8N1);
  wr(kMcr, kMcrLoop | kMcrDtr | kMcrRts);
  EXPECT_EQ(uart.receive_room(), 0u);
  wr(kThr, 'L');
  wr(kThr, 'M');
  std::uint8_t sent = 0;
  EXPECT_FALSE(uart.take_transmitted(sent));
  // 'L' completes its frame before the receiver has it.
  at(kFrame100 - 1);
  EXPECT_EQ(uart.peek_lsr() & kLsrDataReady, 0);
  at(kFrame100);
  EXPECT_EQ(rd(kRbr), 'L');
  at(2 * kFrame100);
  EXPECT_EQ(rd(kRbr), 'M');
  EXPECT_EQ(rd(kLsr), kLsrIdle);

  // A break held for a frame comes back as one break character.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    const Time start = now;
    wr(kLcr, kLcr8N1 | kLcrBreak);
    EXPECT_FALSE(uart.line_outputs().break_on);
    at(start + kFrame100 - 1);
    EXPECT_EQ(uart.peek_lsr() & kLsrDataReady, 0);
    at(start + kFrame100);
    EXPECT_EQ(rd(kLsr), kLsrIdle | kLsrDataReady | kLsrBreak | kLsrFramingError);
    EXPECT_EQ(rd(kRbr), 0);
    at(start + 10 * kFrame100);
    EXPECT_EQ(rd(kLsr), kLsrIdle);
    wr(kLcr, kLcr8N1);
  }
  EXPECT_FALSE(uart.take_transmitted(sent));
  // A character from the line is not taken while the receiver listens to itself.
  arrive('x');
  EXPECT_EQ(uart.receive_queued(), 0u);
}

// ---- interrupts

struct PrioritySources {
  const char* name;
  bool line_status, received_data, transmit_empty, modem_status;
  std::uint8_t ier;
  std::uint8_t expected;
};

class IirPriority : public UartTest, public ::testing::WithParamInterface<PrioritySources> {};

TEST_P(IirPriority, HighestEnabledSourceIsShown) {
  const PrioritySources& p = GetParam();
  program(kDivisor9600, kLcr8N1);
  wr(kIer, kIerAll);  // arms THRE: the holding register is empty
  if (!p.transmit_empty) {
    ASSERT_EQ(rd(kIir), kIirTransmitEmpty);
  }
  if (p.modem_status) uart.set_modem_inputs(kMsrCts, now);
  if (p.line_status) {
    arrive('p', kLsrParityError);
    if (!p.received_data) rd(kRbr);
  } else if (p.received_data) {
    arrive('d');
  }
  wr(kIer, p.ier);
  EXPECT_EQ(uart.peek_iir(), p.expected);
  EXPECT_EQ(rd(kIir), p.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Combinations, IirPriority,
    ::testing::Values(
        PrioritySources{"none", false, false, false, false, kIerAll, kIirNonePending},
        PrioritySources{"ms", false, false, false, true, kIerAll, kIirModemStatus},
        PrioritySources{"thre", false, false, true, false, kIerAll, kIirTransmitEmpty},
        PrioritySources{"thre_ms", false, false, true, true, kIerAll, kIirTransmitEmpty},
        PrioritySources{"rd", false, true, false, false, kIerAll, kIirReceivedData},
        PrioritySources{"rd_ms", false, true, false, true, kIerAll, kIirReceivedData},
        PrioritySources{"rd_thre", false, true, true, false, kIerAll, kIirReceivedData},
        PrioritySources{"rd_thre_ms", false, true, true, true, kIerAll, kIirReceivedData},
        PrioritySources{"ls", true, false, false, false, kIerAll, kIirLineStatus},
        PrioritySources{"ls_ms", true, false, false, true, kIerAll, kIirLineStatus},
        PrioritySources{"ls_thre", true, false, true, false, kIerAll, kIirLineStatus},
        PrioritySources{"ls_thre_ms", true, false, true, true, kIerAll, kIirLineStatus},
        PrioritySources{"ls_rd", true, true, false, false, kIerAll, kIirLineStatus},
        PrioritySources{"ls_rd_ms", true, true, false, true, kIerAll, kIirLineStatus},
        PrioritySources{"ls_rd_thre", true, true, true, false, kIerAll, kIirLineStatus},
        PrioritySources{"all", true, true, true, true, kIerAll, kIirLineStatus},
        // Disabled sources do not show, whatever is pending.
        PrioritySources{"all_ier_none", true, true, true, true, 0, kIirNonePending},
        PrioritySources{"all_ier_rd", true, true, true, true, kIerReceivedData, kIirReceivedData},
        PrioritySources{"all_ier_thre", true, true, true, true, kIerTransmitEmpty, kIirTransmitEmpty},
        PrioritySources{"all_ier_ls", true, true, true, true, kIerLineStatus, kIirLineStatus},
        PrioritySources{"all_ier_ms", true, true, true, true, kIerModemStatus, kIirModemStatus},
        PrioritySources{"all_ier_thre_ms", true, true, true, true, kIerTransmitEmpty | kIerModemStatus,
                        kIirTransmitEmpty},
        PrioritySources{"ls_only_ier_rd_ms", true, false, false, true, kIerReceivedData | kIerModemStatus,
                        kIirModemStatus}),
    [](const ::testing::TestParamInfo<PrioritySources>& info) { return std::string(info.param.name); });

TEST_F(UartTest, EachSourceClearsByItsOwnAction) {
  program(kDivisor9600, kLcr8N1);
  wr(kIer, kIerAll);
  uart.set_modem_inputs(kMsrDcd, now);
  arrive('p', kLsrParityError);
  EXPECT_EQ(rd(kIir), kIirLineStatus);
  rd(kLsr);
  EXPECT_EQ(rd(kIir), kIirReceivedData);
  // An IIR read that shows another source leaves THRE armed.
  EXPECT_EQ(rd(kIir), kIirReceivedData);
  rd(kRbr);
  EXPECT_EQ(rd(kIir), kIirTransmitEmpty);
  EXPECT_EQ(rd(kIir), kIirModemStatus);
  rd(kMsr);
  EXPECT_EQ(rd(kIir), kIirNonePending);
}

TEST_F(UartTest, ThreInterruptRetriggers) {
  program(kDivisor100, kLcr8N1);
  // The BIOS port probe: enable THRE, read it back, see it pending.
  wr(kIer, kIerTransmitEmpty);
  EXPECT_EQ(rd(kIer), kIerTransmitEmpty);
  EXPECT_EQ(rd(kIir), kIirTransmitEmpty);
  EXPECT_EQ(rd(kIir), kIirNonePending);
  // Writing the bit again while it is set arms nothing; turning it on does.
  wr(kIer, kIerTransmitEmpty);
  EXPECT_EQ(uart.peek_iir(), kIirNonePending);
  wr(kIer, 0);
  wr(kIer, kIerTransmitEmpty);
  EXPECT_EQ(rd(kIir), kIirTransmitEmpty);
  // A byte moving into the shift register empties THR again: a new THRE.
  wr(kThr, 'a');
  EXPECT_EQ(uart.peek_iir(), kIirTransmitEmpty);
  std::uint8_t sent = 0;
  uart.take_transmitted(sent);
  // A byte that has to wait clears it until its frame starts.
  wr(kThr, 'b');
  EXPECT_EQ(uart.peek_iir(), kIirNonePending);
  // Turning the bit on while THR is full arms nothing either.
  wr(kIer, 0);
  wr(kIer, kIerTransmitEmpty);
  EXPECT_EQ(uart.peek_iir(), kIirNonePending);
  at(kFrame100);
  EXPECT_EQ(uart.peek_iir(), kIirTransmitEmpty);
}

TEST_F(UartTest, Out2GatesTheInterruptLine) {
  struct Case {
    const char* name;
    std::uint8_t mcr, ier;
    bool line;
  };
  const Case cases[] = {
      {"pending, OUT2 off", kMcrDtr | kMcrRts, kIerReceivedData, false},
      {"pending, OUT2 on", kMcrDtr | kMcrRts | kMcrOut2, kIerReceivedData, true},
      {"pending, OUT1 is not OUT2", kMcrOut1, kIerReceivedData, false},
      {"OUT2 on, source disabled", kMcrOut2, kIerModemStatus, false},
      {"OUT2 on in loop mode", kMcrLoop | kMcrOut2, kIerReceivedData, true},
  };
  program(kDivisor9600, kLcr8N1);
  arrive('x');
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    wr(kMcr, c.mcr);
    wr(kIer, c.ier);
    rd(kMsr);  // loop-mode changes leave deltas behind
    EXPECT_EQ(uart.irq_line(), c.line);
  }
  wr(kMcr, kMcrOut2);
  wr(kIer, kIerReceivedData);
  ASSERT_TRUE(uart.irq_line());
  rd(kRbr);
  EXPECT_FALSE(uart.irq_line());
}

// A backlog through an edge-triggered controller: one interrupt per
// character, whether the handler reads RBR before or after its EOI.
TEST_F(UartTest, BacklogRaisesOneEdgePerCharacter) {
  for (const bool eoi_first : {false, true}) {
    SCOPED_TRACE(eoi_first ? "EOI before RBR read" : "RBR read before EOI");
    Uart8250 com;
    Pic8259 pic;
    pic.set_imr(static_cast<std::uint8_t>(~hw::kCom1MaskBit));
    Time t = 0;
    com.write(kLcr, kLcrDlab, t);
    com.write(kDll, kDivisor9600, t);
    com.write(kDlm, 0, t);
    com.write(kLcr, kLcr8N1, t);
    com.write(kIer, kIerReceivedData, t);
    com.write(kMcr, kMcrDtr | kMcrRts | kMcrOut2, t);
    const std::vector<std::uint8_t> sent = {'1', '2', '3', '4', '5'};
    for (std::uint8_t c : sent) com.receive(ReceivedByte{c, 0}, t);

    std::vector<std::uint8_t> got;
    int interrupts = 0;
    for (int steps = 0; steps < 100; ++steps) {
      com.advance_to(t);
      pic.set_irq_line(hw::kCom1Irq, com.irq_line());
      if (pic.intr()) {
        ASSERT_EQ(pic.acknowledge(), hw::kCom1Vector);
        ++interrupts;
        if (eoi_first) pic.write(hw::pic::kCommandPort, hw::pic::kSpecificEoi + hw::kCom1Irq);
        got.push_back(com.read(kRbr, t));
        pic.set_irq_line(hw::kCom1Irq, com.irq_line());
        if (!eoi_first) pic.write(hw::pic::kCommandPort, hw::pic::kSpecificEoi + hw::kCom1Irq);
        EXPECT_FALSE(pic.intr());
        continue;
      }
      if (com.next_event() == kNever) break;
      t = com.next_event();
    }
    EXPECT_EQ(got, sent);
    EXPECT_EQ(interrupts, static_cast<int>(sent.size()));
    EXPECT_EQ(t, 4 * com.receive_spacing());
  }
}

}  // namespace
}  // namespace vellomar::machine
