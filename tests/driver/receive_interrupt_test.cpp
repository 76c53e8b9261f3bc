// The receive interrupt through the machine: XON/XOFF handling and the
// high-water XOFF, a full ring, the hook and its nesting.

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "driver_fixture.h"

namespace vellomar {
namespace {

using drivertest::DriverTest;
using drivertest::letters;
using machine::kMicrosecond;
using machine::kMillisecond;
using machine::kSecond;
using machine::Time;

constexpr std::uint8_t kXon = 0x11;
constexpr std::uint8_t kXoff = 0x13;

int hook_calls = 0;
void count_hook() { ++hook_calls; }

int xoffs_sent(const testing::ScriptedLine& line) {
  int n = 0;
  for (std::uint8_t b : line.sent_bytes()) n += b == kXoff;
  return n;
}

class ReceiveInterruptTest : public DriverTest {
 protected:
  void SetUp() override {
    DriverTest::SetUp();
    hook_calls = 0;
  }

  // Delivers one byte and reports whether the handler sent an XOFF for it.
  bool deliver_and_see_xoff(std::uint8_t byte) {
    const int before = xoffs_sent(com1);
    deliver_byte(byte);
    drain();
    const int sent = xoffs_sent(com1) - before;
    EXPECT_LE(sent, 1);
    return sent == 1;
  }
};

// XOFF is due for a byte that arrives while count > size - size / 4; the
// latch holds it to one until xoff_sent is taken.
struct HighWaterCase {
  std::int16_t size;
  std::int16_t xoff_at_count;  // count held when the XOFF byte arrives; -1 never
};

const HighWaterCase kHighWater[] = {
    {1, -1}, {2, -1}, {3, -1}, {4, 4}, {8, 7}, {100, 76}, {1000, 751},
};

TEST_F(ReceiveInterruptTest, HighWaterXoffAndItsLatch) {
  for (const HighWaterCase& c : kHighWater) {
    SCOPED_TRACE(c.size);
    com1.sent.clear();
    run([&] {
      ASSERT_EQ(port_open(1, 9600, 0, 8, 1, c.size), 1);
      ASSERT_EQ(port_set_xonxoff(1, 1), 1);
      const PortRecord& r = port_table[0];
      const std::int16_t threshold = static_cast<std::int16_t>(c.size - c.size / 4);

      // Fill well past full without taking anything.
      int xoff_count = -1;
      for (std::size_t i = 0; i < static_cast<std::size_t>(c.size) + 3; ++i) {
        const std::int16_t held = r.count.load();
        const bool xoff = deliver_and_see_xoff(letters(1, i)[0]);
        if (xoff) {
          EXPECT_EQ(xoff_count, -1) << "a second XOFF while the notice was not taken, at count " << held;
          xoff_count = held;
          // Stored behind the XOFF when there is room; dropped when full.
          EXPECT_EQ(r.count.load(), held < c.size ? held + 1 : c.size);
        }
      }
      EXPECT_EQ(xoff_count, c.xoff_at_count);
      EXPECT_EQ(r.count.load(), c.size);
      EXPECT_EQ(port_take_xoff_sent(1), c.xoff_at_count >= 0 ? 1 : 0);
      EXPECT_EQ(port_take_xoff_sent(1), 0);
      if (c.xoff_at_count < 0) {
        // Sizes 1 to 3 never reach above their threshold.
        EXPECT_FALSE(deliver_and_see_xoff('z'));
        EXPECT_EQ(xoffs_sent(com1), 0);
        EXPECT_EQ(port_close(1, 0), 1);
        return;
      }
      // Taken: the next byte above the threshold sends XOFF again, once.
      EXPECT_TRUE(deliver_and_see_xoff('z'));
      EXPECT_FALSE(deliver_and_see_xoff('z'));
      // port_set_xonxoff clears the latch as well.
      ASSERT_EQ(port_set_xonxoff(1, 1), 1);
      EXPECT_TRUE(deliver_and_see_xoff('z'));
      EXPECT_EQ(port_take_xoff_sent(1), 1);

      // Read down to the threshold: a byte that arrives at it sends nothing,
      // the next one (arriving above it) does.
      while (r.count.load() > threshold) ASSERT_NE(port_getc(1), -1);
      EXPECT_FALSE(deliver_and_see_xoff('y'));
      EXPECT_EQ(r.count.load(), threshold + 1);
      EXPECT_TRUE(deliver_and_see_xoff('y'));
      EXPECT_EQ(port_take_xoff_sent(1), 1);
      EXPECT_TRUE(ring_consistent(r));
      EXPECT_EQ(port_close(1, 0), 1);
    });
  }
}

TEST_F(ReceiveInterruptTest, HandlerSendsNothingWhileXonxoffIsOff) {
  run([&] {
    ASSERT_EQ(port_open(1, 9600, 0, 8, 1, 8), 1);
    ASSERT_EQ(port_set_hook(1, count_hook), 1);
    deliver(letters(12));
    drain();
    EXPECT_EQ(port_count(1), 8);
    EXPECT_EQ(port_take_xoff_sent(1), 0);
    EXPECT_EQ(hook_calls, 12);
    EXPECT_EQ(port_close(1, 0), 1);
  });
  EXPECT_TRUE(com1.sent.empty());
}

// XON and XOFF bytes by mode.
struct FlowByteCase {
  std::int16_t xonxoff;
  std::uint8_t byte;
  bool stored;
  std::int16_t notice;
};

const FlowByteCase kFlowBytes[] = {
    {0, kXoff, true, 0}, {1, kXoff, false, 1}, {2, kXoff, false, 1}, {-1, kXoff, false, 1},
    {0, kXon, true, 0},  {1, kXon, true, 0},
};

TEST_F(ReceiveInterruptTest, XonAndXoffBytesByMode) {
  for (const FlowByteCase& c : kFlowBytes) {
    SCOPED_TRACE(::testing::Message() << "xonxoff " << c.xonxoff << " byte " << int{c.byte});
    hook_calls = 0;
    run([&] {
      ASSERT_EQ(port_open(1, 9600, 0, 8, 1, 16), 1);
      ASSERT_EQ(port_set_xonxoff(1, c.xonxoff), 1);
      ASSERT_EQ(port_set_hook(1, count_hook), 1);
      const PortRecord& r = port_table[0];
      deliver({'a', c.byte, 'b'});
      EXPECT_EQ(hook_calls, 3);
      EXPECT_EQ(r.head, c.stored ? 3 : 2);
      const std::vector<std::uint8_t> expected =
          c.stored ? std::vector<std::uint8_t>{'a', c.byte, 'b'} : std::vector<std::uint8_t>{'a', 'b'};
      EXPECT_EQ(take_all(), expected);
      EXPECT_EQ(port_take_xoff_received(1), c.notice);
      EXPECT_EQ(port_take_xoff_received(1), 0);
      EXPECT_EQ(port_close(1, 0), 1);
    });
    EXPECT_TRUE(com1.sent.empty());
  }
}

TEST_F(ReceiveInterruptTest, FullRingDropsBytesAndStillCallsTheHook) {
  run([&] {
    ASSERT_EQ(port_open(1, 9600, 0, 8, 1, 4), 1);
    ASSERT_EQ(port_set_hook(1, count_hook), 1);
    const PortRecord& r = port_table[0];
    deliver({'1', '2', '3'});
    EXPECT_EQ(r.head, 3);
    deliver({'4', '5', '6', '7', '8', '9'});
    EXPECT_EQ(hook_calls, 9);
    EXPECT_EQ(port_count(1), 4);
    EXPECT_EQ(r.head, 0);
    EXPECT_EQ(take_all(), (std::vector<std::uint8_t>{'1', '2', '3', '4'}));
    // Room again: the next byte is stored.
    deliver_byte('x');
    EXPECT_EQ(take_all(), std::vector<std::uint8_t>{'x'});
    EXPECT_EQ(hook_calls, 10);
    EXPECT_EQ(port_close(1, 0), 1);
  });
}

// ---- the hook and nested interrupts

int busy_seen_in_hook = -1;
int count_at_hook_end = -1;
int com2_calls_inside_com1_hook = -1;
int com2_busy_seen_in_com1 = -1;
int com2_hook_calls = 0;

// Waits, spending bus time, until a second byte has come in while it runs.
void waiting_hook() {
  ++hook_calls;
  busy_seen_in_hook = hook_busy[0].load();
  if (hook_calls == 1) {
    for (int i = 0; i < 2000 && port_count(1) < 2; ++i) inport_byte(0x80);
  }
  count_at_hook_end = port_count(1);
}

TEST_F(ReceiveInterruptTest, NestedInterruptOfTheSamePortStoresAndSkipsTheHook) {
  busy_seen_in_hook = -1;
  count_at_hook_end = -1;
  run([&] {
    ASSERT_EQ(port_open(1, 9600, 0, 8, 1, 16), 1);
    ASSERT_EQ(port_set_hook(1, waiting_hook), 1);
    // Back to back: the second byte is ready one character time after the
    // first, while the first interrupt's hook is still waiting.
    deliver({'A', 'B'});
    EXPECT_EQ(hook_calls, 1);
    EXPECT_EQ(busy_seen_in_hook, 1);
    EXPECT_EQ(count_at_hook_end, 2) << "the second byte did not come in during the hook";
    EXPECT_EQ(hook_busy[0].load(), 0);
    // The hook is free again for the next interrupt.
    deliver_byte('C');
    EXPECT_EQ(hook_calls, 2);
    EXPECT_EQ(take_all(), (std::vector<std::uint8_t>{'A', 'B', 'C'}));
    EXPECT_EQ(port_close(1, 0), 1);
  });
}

void com2_hook() {
  ++com2_hook_calls;
  com2_busy_seen_in_com1 = hook_busy[0].load();
}

// COM1's hook waits until COM2's interrupt has run COM2's hook.
void com1_hook_waiting_for_com2() {
  ++hook_calls;
  for (int i = 0; i < 2000 && com2_hook_calls == 0; ++i) inport_byte(0x80);
  com2_calls_inside_com1_hook = com2_hook_calls;
}

TEST_F(ReceiveInterruptTest, HooksOfTheTwoPortsNest) {
  testing::ScriptedLine com2;
  pc.wire_com(2, &com2);
  com2_hook_calls = 0;
  com2_calls_inside_com1_hook = -1;
  com2_busy_seen_in_com1 = -1;
  run([&] {
    ASSERT_EQ(port_open(1, 9600, 0, 8, 1, 16), 1);
    ASSERT_EQ(port_open(2, 9600, 0, 8, 1, 16), 1);
    ASSERT_EQ(port_set_hook(1, com1_hook_waiting_for_com2), 1);
    ASSERT_EQ(port_set_hook(2, com2_hook), 1);
    const Time t = pc.now();
    com1.arrive(t, 'x');
    com2.arrive(t + 2 * machine::kMillisecond, 'y');
    settle(com1, 1, 1);
    settle(com2, 2, 1);
    EXPECT_EQ(hook_calls, 1);
    EXPECT_EQ(com2_calls_inside_com1_hook, 1);
    EXPECT_EQ(com2_busy_seen_in_com1, 1);
    EXPECT_EQ(port_getc(1), 'x');
    EXPECT_EQ(port_getc(2), 'y');
    EXPECT_EQ(port_close(2, 0), 1);
    EXPECT_EQ(port_close(1, 0), 1);
  });
}

// An XOFF that the transmitter never takes: the handler gives up after the
// poll, keeps the latch and does not try again.
TEST_F(ReceiveInterruptTest, XoffNotSentIsNotRetried) {
  com1.accepting = false;
  Time slow_interrupt = 0;
  Time next_interrupt = 0;
  run([&] {
    ASSERT_EQ(port_open(1, 9600, 0, 8, 1, 4), 1);
    // One byte in the shift register, one waiting in THR: never free.
    ASSERT_EQ(port_putc(1, 'a'), 1);
    ASSERT_EQ(port_putc(1, 'b'), 1);
    ASSERT_EQ(port_set_xonxoff(1, 1), 1);
    deliver(letters(4));
    Time start = pc.now();
    deliver_byte('e');  // arrives at a full ring of 4: XOFF due
    slow_interrupt = pc.now() - start;
    EXPECT_EQ(port_table[0].xoff_sent.load(), 1);
    start = pc.now();
    deliver_byte('f');
    next_interrupt = pc.now() - start;
    EXPECT_EQ(port_take_xoff_sent(1), 1);
    EXPECT_EQ(take_all(), letters(4));
    com1.accepting = true;
    drain();
    EXPECT_EQ(port_close(1, 0), 1);
  });
  // The first waited out the poll of 65535 LSR reads, the second did not.
  EXPECT_GT(slow_interrupt, 300 * machine::kMillisecond);
  EXPECT_LT(next_interrupt, 50 * machine::kMillisecond);
  EXPECT_EQ(com1.sent_bytes(), (std::vector<std::uint8_t>{'a', 'b'}));
}

}  // namespace
}  // namespace vellomar
