// The loopback plug alone, and on a UART wired the way the machine wires a
// line: what is sent comes back, the modem lines loop, a break comes back
// as one break character.

#include "machine/loopback_plug.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>

#include "machine/registers.h"
#include "machine/uart8250.h"

namespace vellomar::machine {

// Found by argument-dependent lookup from the assertions.
static bool operator==(const ReceivedByte& a, const ReceivedByte& b) {
  return a.value == b.value && a.errors == b.errors;
}

namespace {

using namespace hw::uart;

// A break reads as a zero byte with both error flags. The comparison above covers value and flags,
// so a plain zero byte does not pass for a break.
constexpr ReceivedByte kBreakCharacter{0, kLsrBreak | kLsrFramingError};

TEST(LoopbackPlug, BytesComeBackInOrder) {
  LoopbackPlug plug;
  for (std::uint8_t c : {'a', 'b', 'c', 'd', 'e'}) plug.transmit(c, 0);
  EXPECT_EQ(plug.queued(), 5u);
  std::array<ReceivedByte, 8> in{};
  // The limit of 3 is below the 5 queued, so this call must leave 'd' and 'e' for the next one.
  ASSERT_EQ(plug.receive(in.data(), 3, 0), 3u);
  EXPECT_EQ(in[0].value, 'a');
  EXPECT_EQ(in[2].value, 'c');
  EXPECT_EQ(in[2].errors, 0);
  ASSERT_EQ(plug.receive(in.data(), in.size(), 0), 2u);
  EXPECT_EQ(in[0].value, 'd');
  EXPECT_EQ(in[1].value, 'e');
  EXPECT_EQ(plug.receive(in.data(), in.size(), 0), 0u);
}

TEST(LoopbackPlug, FullQueueRefusesMore) {
  LoopbackPlug plug;
  // The values wrap at 256, so the check below casts total + i the same way to stay in step.
  for (std::size_t i = 0; i < LoopbackPlug::kQueueSize; ++i) {
    ASSERT_TRUE(plug.can_transmit());
    plug.transmit(static_cast<std::uint8_t>(i), 0);
  }
  EXPECT_FALSE(plug.can_transmit());
  std::array<ReceivedByte, 1000> in{};
  std::size_t total = 0;
  std::uint8_t last = 0;
  // A call may hand over fewer bytes than the array holds, so total carries the position from
  // batch to batch until an empty one ends the loop.
  while (std::size_t n = plug.receive(in.data(), in.size(), 0)) {
    for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(in[i].value, static_cast<std::uint8_t>(total + i));
    total += n;
    last = in[n - 1].value;
  }
  EXPECT_EQ(total, LoopbackPlug::kQueueSize);
  EXPECT_EQ(last, static_cast<std::uint8_t>(LoopbackPlug::kQueueSize - 1));
  EXPECT_TRUE(plug.can_transmit());
}

TEST(LoopbackPlug, ModemLinesLoop) {
  struct Case {
    const char* name;
    std::uint8_t mcr, msr_lines;
  };
  const Case cases[] = {
      {"nothing", 0, 0},
      {"RTS -> CTS", kMcrRts, kMsrCts},
      {"DTR -> DSR and DCD", kMcrDtr, kMsrDsr | kMsrDcd},
      {"OUT1 and OUT2 go nowhere, RI stays off", kMcrOut1 | kMcrOut2, 0},
      {"all", kMcrDtr | kMcrRts | kMcrOut1 | kMcrOut2, kMsrCts | kMsrDsr | kMsrDcd},
  };
  // One plug serves all cases, so lines from the case before must also drop: after RTS alone, DTR
  // alone may no longer show CTS.
  LoopbackPlug plug;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    plug.set_modem_control(c.mcr);
    // The plug reports line levels only; the delta bits appear when the UART's own status register
    // is read.
    EXPECT_EQ(plug.modem_status(0), c.msr_lines);
    EXPECT_EQ(plug.modem_control(), c.mcr);
  }
}

TEST(LoopbackPlug, OneBreakCharacterPerBreak) {
  LoopbackPlug plug;
  std::array<ReceivedByte, 4> in{};
  // Ending a break that never began queues nothing.
  plug.set_break(false, 0);
  EXPECT_EQ(plug.queued(), 0u);
  plug.transmit('x', 0);
  plug.set_break(true, 1);
  plug.set_break(true, 2);  // still the same break
  EXPECT_TRUE(plug.break_on());
  // The break takes its place in the queue behind the 'x' sent before it.
  ASSERT_EQ(plug.receive(in.data(), in.size(), 3), 2u);
  EXPECT_EQ(in[0].value, 'x');
  EXPECT_EQ(in[1], kBreakCharacter);
  plug.set_break(false, 4);
  EXPECT_FALSE(plug.break_on());
  EXPECT_EQ(plug.receive(in.data(), in.size(), 5), 0u);
  plug.set_break(true, 6);
  ASSERT_EQ(plug.receive(in.data(), in.size(), 7), 1u);
  EXPECT_EQ(in[0], kBreakCharacter);
}

TEST(LoopbackPlug, KeepsTheFormat) {
  LoopbackPlug plug;
  const LineFormat format{12, 0x1F};
  plug.set_format(format);
  EXPECT_EQ(plug.format(), format);
}

// A UART on the plug, serviced the way the machine services a port.
class UartOnPlug : public ::testing::Test {
 protected:
  // The divisor can be written only while DLAB is set, and the second LCR write clears it so that
  // later accesses reach the data and interrupt enable registers. Divisor 12 gives 115200 / 12 =
  // 9600 baud, and 0x03 is 8N1. The final service call carries these settings to the plug.
  void SetUp() override {
    wr(kLcr, kLcrDlab);
    wr(kDll, 12);
    wr(kDlm, 0);
    wr(kLcr, 0x03);
    wr(kIer, kIerReceivedData | kIerLineStatus);
    wr(kMcr, kMcrDtr | kMcrRts | kMcrOut2);
    service();
  }
  std::uint8_t rd(unsigned offset) { return uart.read(offset, now); }
  void wr(unsigned offset, std::uint8_t value) { uart.write(offset, value, now); }

  // The UART is brought up to now first, so its outputs and finished characters are current before
  // the plug sees them.
  void service() {
    uart.advance_to(now);
    const LineOutputs out = uart.line_outputs();
    plug.set_format(out.format);
    plug.set_break(out.break_on, now);
    plug.set_modem_control(out.mcr);
    // Room in the plug is tested before a byte is taken, since a taken byte would have nowhere to
    // go.
    std::uint8_t byte = 0;
    while (plug.can_transmit() && uart.take_transmitted(byte)) plug.transmit(byte, now);
    std::array<ReceivedByte, 64> in{};
    // Asking for no more than the UART has room for leaves the rest queued in the plug for a later
    // call.
    const std::size_t n = plug.receive(in.data(), std::min(in.size(), uart.receive_room()), now);
    for (std::size_t i = 0; i < n; ++i) uart.receive(in[i], now);
    uart.set_modem_inputs(plug.modem_status(now), now);
  }
  // Lets `frames` character times pass, serving every event on the way.
  void run_frames(int frames) {
    // The end is fixed before the loop, because now moves with each event.
    const Time until = now + frames * uart.character_time();
    while (uart.next_event() <= until) {
      now = uart.next_event();
      service();
    }
    now = until;
    service();
  }

  Uart8250 uart;
  LoopbackPlug plug;
  // The one clock for UART and plug; register accesses do not move it, only run_frames does.
  Time now = 0;
};

TEST_F(UartOnPlug, TextComesBack) {
  EXPECT_EQ(plug.format(), (LineFormat{12, 0x03}));
  std::string got;
  for (char c : std::string("Hi!")) {
    while (!(rd(kLsr) & kLsrThre)) run_frames(1);
    wr(kThr, static_cast<std::uint8_t>(c));
    service();
  }
  // Each pass reads at most one byte, so ten passes leave slack beyond the three characters.
  for (int frames = 0; frames < 10; ++frames) {
    run_frames(1);
    if (rd(kLsr) & kLsrDataReady) got += static_cast<char>(rd(kRbr));
  }
  EXPECT_EQ(got, "Hi!");
}

TEST_F(UartOnPlug, ModemControlComesBackAsModemStatus) {
  EXPECT_EQ(rd(kMsr), kMsrCts | kMsrDsr | kMsrDcd | kMsrDeltaCts | kMsrDeltaDsr | kMsrDeltaDcd);
  wr(kMcr, kMcrRts | kMcrOut2);
  service();
  // The first read cleared the deltas. Dropping DTR takes DSR and DCD down, so just those two show
  // a change while CTS stays up.
  EXPECT_EQ(rd(kMsr), kMsrCts | kMsrDeltaDsr | kMsrDeltaDcd);
}

TEST_F(UartOnPlug, BreakShowsOnce) {
  rd(kLsr);
  wr(kLcr, 0x03 | kLcrBreak);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    service();
    EXPECT_TRUE(uart.irq_line());
    // Received data is pending too, but line status has the higher priority.
    EXPECT_EQ(rd(kIir), kIirLineStatus);
    EXPECT_EQ(rd(kLsr), kLsrThre | kLsrTemt | kLsrDataReady | kLsrBreak | kLsrFramingError);
    // Reading LSR cleared the error bits; data ready stays until RBR is read.
    EXPECT_EQ(rd(kLsr), kLsrThre | kLsrTemt | kLsrDataReady);
    EXPECT_EQ(rd(kRbr), 0);
    // However long the break lasts, it was one break.
    run_frames(20);
    EXPECT_EQ(rd(kLsr), kLsrThre | kLsrTemt);
    EXPECT_FALSE(uart.irq_line());
    wr(kLcr, 0x03);
    // The plug learns of the release only through service, so time must run before the next break
    // or the two would merge into one.
    run_frames(2);
    wr(kLcr, 0x03 | kLcrBreak);
  }
}

}  // namespace
}  // namespace vellomar::machine
