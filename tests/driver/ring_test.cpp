// The program side of the receive ring, through the machine: bytes come in
// on the scripted line, the receive interrupt stores them, the program takes
// them with port_getc and port_read.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "driver_fixture.h"

namespace vellomar {
namespace {

using drivertest::DriverTest;
using drivertest::letters;

constexpr std::int16_t kOpen = 1;

std::int16_t open_com1(std::int16_t size) { return port_open(1, 9600, 0, 8, 1, size); }

TEST_F(DriverTest, PortCheckKnowsOnlyOpenPortsOneAndTwo) {
  testing::ScriptedLine com2;
  pc.wire_com(2, &com2);
  run([&] {
    for (std::int16_t port : {0, 3, -1, 1, 2, 32767, -32768}) EXPECT_EQ(port_check(port), -1) << port;
    ASSERT_EQ(open_com1(8), kOpen);
    EXPECT_EQ(port_check(1), 1);
    EXPECT_EQ(port_check(2), -1);
    ASSERT_EQ(port_close(1, 0), 1);
    EXPECT_EQ(port_check(1), -1);
    ASSERT_EQ(port_open(2, 9600, 0, 8, 1, 8), kOpen);
    EXPECT_EQ(port_check(2), 1);
    EXPECT_EQ(port_check(1), -1);
    ASSERT_EQ(port_close(2, 0), 1);
    EXPECT_EQ(port_check(2), -1);
  });
}

// Every operation that begins with port_check gives -1 for a bad port and
// makes no bus access at all.
TEST_F(DriverTest, BadPortIsRefusedWithoutTouchingAnything) {
  std::uint8_t dest[4] = {0xAA, 0xAA, 0xAA, 0xAA};
  const std::vector<std::pair<const char*, std::function<std::int16_t(std::int16_t)>>> operations = {
      {"port_set_xonxoff", [](std::int16_t p) { return port_set_xonxoff(p, 1); }},
      {"port_take_xoff_received", [](std::int16_t p) { return port_take_xoff_received(p); }},
      {"port_take_xoff_sent", [](std::int16_t p) { return port_take_xoff_sent(p); }},
      {"port_count", [](std::int16_t p) { return port_count(p); }},
      {"port_getc", [](std::int16_t p) { return port_getc(p); }},
      {"port_read", [&](std::int16_t p) { return port_read(p, dest, 4); }},
      {"port_set_hook", [](std::int16_t p) { return port_set_hook(p, [] {}); }},
      {"port_putc", [](std::int16_t p) { return port_putc(p, 'x'); }},
      {"port_close", [](std::int16_t p) { return port_close(p, 0); }},
      {"port_send_break", [](std::int16_t p) { return port_send_break(p); }},
      {"port_status", [](std::int16_t p) { return port_status(p); }},
  };
  run([&] {
    // COM1 open and closed again, so its record holds stale values.
    ASSERT_EQ(open_com1(8), kOpen);
    ASSERT_EQ(port_close(1, 1), 1);
    for (std::int16_t port : {0, 3, -1, 1, 2}) {
      for (const auto& [name, operation] : operations) {
        SCOPED_TRACE(std::string(name) + " on port " + std::to_string(port));
        const std::string before = drivertest::describe_hardware(pc);
        const machine::Time start = pc.now();
        EXPECT_EQ(operation(port), -1);
        EXPECT_LT(pc.now() - start, machine::Pc::kIoAccessTime);
        EXPECT_EQ(drivertest::describe_hardware(pc), before);
      }
    }
    for (std::uint8_t b : dest) EXPECT_EQ(b, 0xAA);
  });
  EXPECT_TRUE(com1.sent.empty());
}

TEST_F(DriverTest, RingOfSizeOneHoldsOneByte) {
  run([&] {
    ASSERT_EQ(open_com1(1), kOpen);
    const PortRecord& r = port_table[0];
    for (std::uint8_t value : {'x', 'y'}) {
      deliver_byte(value);
      EXPECT_EQ(port_count(1), 1);
      EXPECT_EQ(r.head, 0);
      EXPECT_EQ(port_getc(1), value);
      EXPECT_EQ(r.tail, 0);
      EXPECT_EQ(port_count(1), 0);
      EXPECT_EQ(port_getc(1), -1);
    }
    // Full at one byte: the next is dropped, the first stays.
    deliver({'p', 'q'});
    EXPECT_EQ(port_count(1), 1);
    EXPECT_EQ(port_getc(1), 'p');
    EXPECT_EQ(port_getc(1), -1);
    EXPECT_EQ(port_close(1, 0), 1);
  });
}

// Stores and takes at position size - 1 wrap to 0, whatever the size.
TEST_F(DriverTest, PositionsWrapFromTheLastSlot) {
  for (std::int16_t size : {1, 2, 3, 7, 100, 32767}) {
    SCOPED_TRACE(size);
    run([&] {
      ASSERT_EQ(open_com1(size), kOpen);
      const PortRecord& r = port_table[0];
      // Move both positions to size - 1.
      const std::vector<std::uint8_t> first = letters(static_cast<std::size_t>(size - 1));
      deliver(first);
      std::vector<std::uint8_t> taken(first.size());
      std::size_t got = 0;
      while (got < taken.size()) {
        const std::int16_t n = port_read(1, taken.data() + got, 127);
        ASSERT_GT(n, 0);
        got += static_cast<std::size_t>(n);
      }
      EXPECT_EQ(taken, first);
      ASSERT_EQ(r.head, size - 1);
      ASSERT_EQ(r.tail, size - 1);

      deliver_byte('A');
      EXPECT_EQ(r.head, 0);
      EXPECT_EQ(port_count(1), 1);
      EXPECT_EQ(r.buffer[size - 1], 'A');
      EXPECT_EQ(port_getc(1), 'A');
      EXPECT_EQ(r.tail, 0);
      // And on from 0.
      deliver_byte('B');
      EXPECT_EQ(r.head, size == 1 ? 0 : 1);
      EXPECT_EQ(port_getc(1), 'B');
      EXPECT_TRUE(ring_consistent(r));
      EXPECT_EQ(port_close(1, 0), 1);
    });
  }
}

TEST_F(DriverTest, ByteFFIsDistinctFromEmpty) {
  run([&] {
    ASSERT_EQ(open_com1(4), kOpen);
    EXPECT_EQ(port_getc(1), -1);
    deliver({0xFF, 0x00, 0xFF});
    EXPECT_EQ(port_getc(1), 255);
    EXPECT_EQ(port_getc(1), 0);
    std::uint8_t dest[2] = {0x11, 0x11};
    EXPECT_EQ(port_read(1, dest, 2), 1);
    EXPECT_EQ(dest[0], 0xFF);
    EXPECT_EQ(dest[1], 0x11);
    EXPECT_EQ(port_getc(1), -1);
    EXPECT_EQ(port_read(1, dest, 2), -1);
    EXPECT_EQ(port_close(1, 0), 1);
  });
}

// port_read on a ring of 8 whose tail is moved first by `skip` bytes taken
// with port_getc; `held` bytes then wait and `n` are asked for.
struct ReadCase {
  const char* name;
  std::int16_t skip;
  std::int16_t held;
  std::int16_t n;
  std::int16_t result;      // -1 or the number moved
  std::int16_t tail_after;  // position after the call
};

const ReadCase kReadCases[] = {
    {"within the run", 2, 4, 3, 3, 5},
    {"n above count", 2, 4, 7, 4, 6},
    {"n far above count", 0, 3, 32767, 3, 3},
    {"ends exactly at the last slot", 5, 3, 3, 3, 0},
    {"n above count, ends at the last slot", 5, 3, 100, 3, 0},
    {"across the wrap", 6, 5, 5, 5, 3},
    {"across the wrap, n above count", 6, 5, 9, 5, 3},
    {"one past the wrap", 7, 2, 2, 2, 1},
    {"part of a wrapping block", 6, 5, 1, 1, 7},
    {"a full ring from the middle", 3, 8, 8, 8, 3},
    {"a full ring from the middle, n above", 3, 8, 50, 8, 3},
    {"n 0 with bytes waiting", 3, 4, 0, -1, 3},
    {"n 0 on an empty ring", 3, 0, 0, -1, 3},
    {"empty ring", 3, 0, 5, -1, 3},
};

TEST_F(DriverTest, PortReadTable) {
  for (const ReadCase& c : kReadCases) {
    SCOPED_TRACE(c.name);
    run([&] {
      ASSERT_EQ(open_com1(8), kOpen);
      const PortRecord& r = port_table[0];
      deliver(letters(static_cast<std::size_t>(c.skip), 0));
      for (int i = 0; i < c.skip; ++i) ASSERT_NE(port_getc(1), -1);
      ASSERT_EQ(r.tail, c.skip % 8);
      const std::vector<std::uint8_t> waiting = letters(static_cast<std::size_t>(c.held), 10);
      deliver(waiting);
      ASSERT_EQ(port_count(1), c.held);

      std::vector<std::uint8_t> dest(64, 0xEE);
      EXPECT_EQ(port_read(1, dest.data(), c.n), c.result);
      EXPECT_EQ(r.tail, c.tail_after);
      const std::int16_t moved = c.result > 0 ? c.result : 0;
      EXPECT_EQ(port_count(1), c.held - moved);
      EXPECT_TRUE(ring_consistent(r));
      // Exactly `moved` bytes, oldest first, and nothing written behind them.
      for (int i = 0; i < moved; ++i) EXPECT_EQ(dest[i], waiting[i]) << i;
      for (std::size_t i = static_cast<std::size_t>(moved); i < dest.size(); ++i) ASSERT_EQ(dest[i], 0xEE) << i;
      // What is left comes next, in order.
      const std::vector<std::uint8_t> rest = take_all();
      EXPECT_EQ(rest, std::vector<std::uint8_t>(waiting.begin() + moved, waiting.end()));
      EXPECT_EQ(port_close(1, 0), 1);
    });
  }
}

TEST_F(DriverTest, GetcAndReadMixedKeepArrivalOrderOverManyWraps) {
  run([&] {
    ASSERT_EQ(open_com1(5), kOpen);
    const PortRecord& r = port_table[0];
    std::vector<std::uint8_t> sent, got;
    for (std::size_t round = 0; round < 40; ++round) {
      // Never more than the ring has room for: nothing is dropped here.
      const std::size_t room = static_cast<std::size_t>(r.size - r.count.load());
      const std::vector<std::uint8_t> block = letters(std::min<std::size_t>(1 + round % 5, room), sent.size());
      deliver(block);
      sent.insert(sent.end(), block.begin(), block.end());
      if (round % 2 == 0) {
        std::uint8_t dest[5];
        const std::int16_t n = port_read(1, dest, static_cast<std::int16_t>(1 + round % 4));
        ASSERT_GT(n, 0);
        got.insert(got.end(), dest, dest + n);
      }
      const int value = port_getc(1);
      if (value >= 0) got.push_back(static_cast<std::uint8_t>(value));
      EXPECT_TRUE(ring_consistent(r));
      EXPECT_LE(r.count.load(), r.size);
    }
    const std::vector<std::uint8_t> rest = take_all();
    got.insert(got.end(), rest.begin(), rest.end());
    EXPECT_EQ(got, sent);
    EXPECT_EQ(port_close(1, 0), 1);
  });
}

TEST_F(DriverTest, NoticesAreTakenOnceAndClearedBySetXonxoff) {
  run([&] {
    ASSERT_EQ(open_com1(100), kOpen);
    const PortRecord& r = port_table[0];
    EXPECT_EQ(port_set_xonxoff(1, 2), 1);
    EXPECT_EQ(r.xonxoff.load(), 2);
    // 2 counts as on: XOFF is a notice.
    deliver_byte(0x13);
    EXPECT_EQ(port_take_xoff_received(1), 1);
    EXPECT_EQ(port_take_xoff_received(1), 0);
    // Two XOFFs before the notice is taken still make one notice.
    deliver({0x13, 0x13});
    EXPECT_EQ(port_take_xoff_received(1), 1);
    EXPECT_EQ(port_take_xoff_received(1), 0);

    // Both notices set, then set_xonxoff clears them whatever the mode.
    deliver(letters(80));
    deliver_byte(0x13);
    ASSERT_EQ(r.xoff_sent.load(), 1);
    ASSERT_EQ(r.xoff_received.load(), 1);
    EXPECT_EQ(port_set_xonxoff(1, 0), 1);
    EXPECT_EQ(r.xonxoff.load(), 0);
    EXPECT_EQ(port_take_xoff_received(1), 0);
    EXPECT_EQ(port_take_xoff_sent(1), 0);
    EXPECT_EQ(port_close(1, 0), 1);
  });
}

}  // namespace
}  // namespace vellomar
