// Polled transmission: port_putc and port_puts against the UART's holding
// and shift registers, a transmitter that never frees, and the XOFF of the
// receive interrupt meeting a port_putc of the program side.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "driver_fixture.h"

namespace vellomar {
namespace {

using drivertest::DriverTest;
using machine::kMicrosecond;
using machine::kMillisecond;
using machine::kSecond;
using machine::Time;

std::vector<std::uint8_t> bytes_of(const std::string& text) { return {text.begin(), text.end()}; }

TEST_F(DriverTest, PutcSendsTheLowEightBits) {
  struct Case {
    std::int16_t value;
    std::uint8_t sent;
  };
  const Case cases[] = {{321, 65}, {0x0100, 0x00}, {-1, 0xFF}, {0x7F, 0x7F}, {-32768, 0x00}, {0x1FF, 0xFF}};
  run([&] {
    ASSERT_EQ(port_open(1, 9600, 0, 8, 1, 8), 1);
    for (const Case& c : cases) EXPECT_EQ(port_putc(1, c.value), 1) << c.value;
    drain();
    EXPECT_EQ(port_close(1, 0), 1);
  });
  std::vector<std::uint8_t> expected;
  for (const Case& c : cases) expected.push_back(c.sent);
  EXPECT_EQ(com1.sent_bytes(), expected);
}

// Bytes written back to back go out one character time apart: port_putc
// waits for THRE, it does not overwrite the holding register.
TEST_F(DriverTest, PutcWaitsForTheHoldingRegister) {
  run([&] {
    ASSERT_EQ(port_open(1, 2400, 0, 8, 1, 8), 1);
    for (char c : std::string("0123456789")) ASSERT_EQ(port_putc(1, c), 1);
    drain();
    EXPECT_EQ(port_close(1, 0), 1);
  });
  ASSERT_EQ(com1.sent_bytes(), bytes_of("0123456789"));
  const Time frame = 10 * kSecond / 2400;
  for (std::size_t i = 1; i < com1.sent.size(); ++i) {
    const Time gap = com1.sent[i].first - com1.sent[i - 1].first;
    EXPECT_GE(gap, frame - 10 * kMicrosecond) << i;
    EXPECT_LE(gap, frame + 2 * machine::Pc::kIoAccessTime + 10 * kMicrosecond) << i;
  }
}

// A peer that never takes a byte: the first moves into the shift register,
// the second waits in THR, the third finds no THRE in 65535 LSR reads.
TEST_F(DriverTest, PutcGivesUpOnATransmitterThatNeverFrees) {
  com1.accepting = false;
  Time waited = 0;
  run([&] {
    ASSERT_EQ(port_open(1, 110, 0, 8, 1, 8), 1);
    EXPECT_EQ(port_putc(1, 'a'), 1);
    EXPECT_EQ(port_putc(1, 'b'), 1);
    const Time start = pc.now();
    EXPECT_EQ(port_putc(1, 'c'), -1);
    waited = pc.now() - start;
    // The bound outlasts three character times at 110 baud.
    EXPECT_GT(waited, 3 * pc.uart(1).character_time());
    com1.accepting = true;
    drain();
    EXPECT_EQ(port_close(1, 0), 1);
  });
  EXPECT_GE(waited, 300 * kMillisecond);
  EXPECT_LE(waited, 1 * kSecond);
  EXPECT_EQ(com1.sent_bytes(), bytes_of("ab"));
}

// The bound of port_puts is inclusive: at most limit + 1 characters.
struct PutsCase {
  const char* name;
  std::int16_t port;
  const char* text;
  std::int16_t limit;
  std::int16_t result;
  const char* sent;
};

const PutsCase kPuts[] = {
    {"limit 0 sends one", 1, "abcdefgh", 0, 1, "a"},
    {"limit 5 sends six", 1, "abcdefgh", 5, 1, "abcdef"},
    {"limit at the last character", 1, "abcdefgh", 7, 1, "abcdefgh"},
    {"stops at the terminator", 1, "abcdefgh", 127, 1, "abcdefgh"},
    {"terminator at the limit", 1, "abc", 3, 1, "abc"},
    {"limit -1 sends nothing", 1, "abcdefgh", -1, 1, ""},
    {"limit -32768 sends nothing", 1, "abcdefgh", -32768, 1, ""},
    {"empty text", 1, "", 10, 1, ""},
    {"closed port, limit -1", 2, "abc", -1, 1, ""},
    {"closed port, empty text", 2, "", 5, 1, ""},
    {"bad port, empty text", 3, "", 5, 1, ""},
    {"closed port, one character", 2, "abc", 0, -1, ""},
    {"bad port, one character", 0, "abc", 3, -1, ""},
};

TEST_F(DriverTest, PutsTable) {
  for (const PutsCase& c : kPuts) {
    SCOPED_TRACE(c.name);
    com1.sent.clear();
    run([&] {
      ASSERT_EQ(port_open(1, 9600, 0, 8, 1, 8), 1);
      EXPECT_EQ(port_puts(c.port, c.text, c.limit), c.result);
      drain();
      EXPECT_EQ(port_close(1, 0), 1);
    });
    EXPECT_EQ(com1.sent_bytes(), bytes_of(c.sent));
  }
}

TEST_F(DriverTest, PutsStopsAtTheFirstRefusedCharacter) {
  com1.accepting = false;
  run([&] {
    ASSERT_EQ(port_open(1, 9600, 0, 8, 1, 8), 1);
    const Time start = pc.now();
    EXPECT_EQ(port_puts(1, "abcdef", 127), -1);
    // One time-out, not one per remaining character.
    EXPECT_LT(pc.now() - start, 1 * kSecond);
    com1.accepting = true;
    drain();
    EXPECT_EQ(port_close(1, 0), 1);
  });
  EXPECT_EQ(com1.sent_bytes(), bytes_of("ab"));
}

// The receive interrupt comes right after the program's THRE test, while a
// byte is still in the shift register, and its XOFF goes through port_putc
// too. Neither byte may overwrite the other in the holding register.
TEST_F(DriverTest, HighWaterXoffDuringPutcOverwritesNothing) {
  run([&] {
    ASSERT_EQ(port_open(1, 9600, 0, 8, 1, 8), 1);
    ASSERT_EQ(port_set_xonxoff(1, 1), 1);
    deliver(drivertest::letters(7));  // above the threshold of 6: the next byte sends XOFF
    ASSERT_EQ(port_take_xoff_sent(1), 0);
    drain();
    // An idle receiver takes the next byte as soon as it is there.
    pass(2 * pc.uart(1).character_time());
    const Time t = pc.now();
    // port_putc('X'): LSR read at t + 8 us, THR write at t + 16 us.
    // port_putc('A'): LSR read at t + 24 us. The byte is ready in between.
    com1.arrive(t + 20 * kMicrosecond, 'h');
    ASSERT_EQ(port_putc(1, 'X'), 1);
    ASSERT_EQ(port_putc(1, 'A'), 1);
    settle(com1, 1, 1);
    drain();
    EXPECT_EQ(port_take_xoff_sent(1), 1);
    EXPECT_EQ(port_count(1), 8);
    EXPECT_EQ(port_close(1, 0), 1);
  });
  EXPECT_EQ(com1.sent_bytes(), (std::vector<std::uint8_t>{'X', 'A', 0x13}));
}

}  // namespace
}  // namespace vellomar
