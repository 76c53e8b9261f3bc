// The program frame's statistics on the virtual clock: what the reset
// before the loop wipes, what the hook counts (XOFFs and dropped bytes
// too), the wrap of the total, and the stack figure.

#include <cstdio>
#include <string>
#include <vector>

#include "support/flow_peer.h"
#include "terminal/terminal_fixture.h"

namespace vellomar::terminaltest {
namespace {

using ProgramFrame = TerminalTest;

constexpr std::uint8_t kXoff = 0x13;

std::vector<std::uint8_t> letters(std::size_t n) {
  std::vector<std::uint8_t> bytes(n);
  for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<std::uint8_t>('a' + i % 26);
  return bytes;
}

// Once a byte has come in, the smallest stack space lies below the top of
// the program's 64 KiB stack, and not so far below as to leave only a few
// KiB: the interrupt runs on that stack, a few frames deep.
void expect_stack_figure(const Statistics& stats) {
  EXPECT_LT(stats.lowest_stack, 65535);
  EXPECT_GT(stats.lowest_stack, 4096);
  std::printf("[ figures  ] smallest stack space %ld\n", stats.lowest_stack);
}

TEST_F(ProgramFrame, NoByteArrives) {
  Dialog dialog;
  dialog.buffer_length = "512";
  answer(dialog);
  type_line(0, "n");
  keyboard.press(100 * kMillisecond, kKeyAltX);
  testing::ScriptedLine line;
  ASSERT_EQ(run(line), 0);
  EXPECT_EQ(line.sent_bytes(), (std::vector<std::uint8_t>{'\r'}));
  EXPECT_EQ(session_screen(), "");
  const std::string end =
      "\r\nLeave port initialized (y or n)? n\r"  // the answer's echo
      "\r\nThe buffer high water mark reached 0 of a buffer length of 512"
      "\r\nThe total number of characters received was 0"
      "\r\nThe smallest stack space available was 65535";
  ASSERT_GE(console.screen.size(), end.size());
  EXPECT_EQ(console.screen.substr(console.screen.size() - end.size()), end);
}

// A modem that echoes each character it receives and answers a CR with
// CR LF "OK" CR LF, each character one character time after the last.
class EchoingModem : public testing::ScriptedLine {
 public:
  void transmit(std::uint8_t byte, Time now) override {
    ScriptedLine::transmit(byte, now);
    const Time ct = testing::character_time(format);
    Time at = std::max(now + ct, last_ + ct);
    send(at, byte);
    if (byte == '\r') {
      for (char c : std::string("\r\nOK\r\n")) send(at += ct, static_cast<std::uint8_t>(c));
    }
  }
  int arrivals = 0;

 private:
  void send(Time at, std::uint8_t byte) {
    arrive(at, byte);
    last_ = at;
    ++arrivals;
  }
  Time last_ = 0;
};

TEST_F(ProgramFrame, ModemEchoBeforeTheLoopIsShownInTheFirstPassButNotCounted) {
  Dialog dialog;
  dialog.modem = "AT&F&C1&D2E1V1";
  answer(dialog);
  type_line(0, "n");
  keyboard.press(1 * kSecond, kKeyAltX);
  EchoingModem modem;
  ASSERT_EQ(run(modem), 0);
  EXPECT_EQ(text_of(modem.sent_bytes()), "AT&F&C1&D2E1V1\r");
  EXPECT_EQ(printable(session_screen()), printable("AT&F&C1&D2E1V1\r\r\n\r\r\nOK\r\r\n"));

  // The first pass follows the hint with no machine time in between: what
  // it shows came before the statistics were reset.
  const std::size_t session = screen_find(kHint) + kHint.size();
  const Time hint_shown = console.shown_at[session - 1];
  std::size_t first_pass = 0;
  while (session + first_pass < console.shown_at.size() && console.shown_at[session + first_pass] == hint_shown)
    ++first_pass;
  // The string goes out through the holding and the shift register: its
  // CR is written while the 14th character is on the line; the echoes come
  // back as they arrive, the receiver taking them up to 5% closer than a
  // frame, so the 13th is in by then.
  EXPECT_EQ(first_pass, 13u);
  const Statistics stats = statistics();
  EXPECT_EQ(stats.received_total, modem.arrivals - static_cast<long>(first_pass));
  EXPECT_EQ(stats.high_water, static_cast<int>(first_pass));
  expect_stack_figure(stats);
}

class TotalWraps : public TerminalTest, public ::testing::WithParamInterface<std::size_t> {};

TEST_P(TotalWraps, AfterAByteBeyond65535) {
  const std::size_t n = GetParam();
  Dialog dialog;
  dialog.buffer_length = "32767";
  answer(dialog);
  type_line(0, "n");
  // 9600 baud carries 960 bytes a second: 70 s of machine time, idle after.
  keyboard.press(80 * kSecond, kKeyAltX);
  testing::ScriptedLine line;
  line.arrive_text(100 * kMillisecond, letters(n), 0);  // as fast as the UART takes them
  ASSERT_EQ(run(line), 0);
  EXPECT_TRUE(session_screen() == text_of(letters(n))) << first_difference(session_screen(), text_of(letters(n)));
  const Statistics stats = statistics();
  EXPECT_EQ(stats.received_total, static_cast<long>(n % 65536));
  EXPECT_EQ(stats.buffer_length, 32767);
  expect_stack_figure(stats);
}

INSTANTIATE_TEST_SUITE_P(Counts, TotalWraps, ::testing::Values(65535, 65536, 65537),
                         [](const ::testing::TestParamInfo<std::size_t>& info) {
                           return "Bytes" + std::to_string(info.param);
                         });

TEST_F(ProgramFrame, AReceivedXoffCountsAndIsShownOnce) {
  Dialog dialog;
  dialog.xonxoff = "y";
  answer(dialog);
  type_line(0, "n");
  keyboard.press(1 * kSecond, kKeyAltX);
  testing::ScriptedLine line;
  line.arrive_text(200 * kMillisecond, {'a', 'b', kXoff, 'c', 'd'}, 2 * kCharTime9600);
  ASSERT_EQ(run(line), 0);
  EXPECT_EQ(printable(session_screen()), "ab<<XOFF>>cd");
  const Statistics stats = statistics();
  EXPECT_EQ(stats.received_total, 5);
  expect_stack_figure(stats);
}

TEST_F(ProgramFrame, BytesDroppedByAFullRingCount) {
  Dialog dialog;
  dialog.buffer_length = "4";
  answer(dialog);
  type_line(0, "n");
  keyboard.press(3 * kSecond, kKeyAltX);
  testing::ScriptedLine line;
  line.arrive(200 * kMillisecond, '#');
  // When the marker is shown, ten letters come while the screen is not
  // read: four fit into the ring.
  bool started = false;
  console.before_byte = [&](std::uint8_t byte) {
    if (byte != '#' || started) return;
    started = true;
    line.arrive_text(pc.now() + kCharTime9600, letters(10), kCharTime9600);
    console.stall(pc.now(), pc.now() + 1 * kSecond);
  };
  ASSERT_EQ(run(line), 0);
  EXPECT_EQ(printable(session_screen()), "#abcd");
  const Statistics stats = statistics();
  EXPECT_EQ(stats.received_total, 11);
  // The high water mark is read once per call of show_received, before it
  // drains: the call held up on the screen found 1 and then drained the
  // full ring itself.
  EXPECT_EQ(stats.high_water, 1);
  expect_stack_figure(stats);
}

}  // namespace
}  // namespace vellomar::terminaltest
