// Keys typed during a capture go out promptly, on the virtual clock: with
// XON/XOFF on, each pass of the capture loop ends with its idle count of
// 5000 steps (40 ms), and a key waits for the next pass at most that long.

#include <cstdio>
#include <string>
#include <vector>

#include "terminal/terminal_fixture.h"

namespace vellomar::terminaltest {
namespace {

using CaptureKeys = TerminalTest;

TEST_F(CaptureKeys, AKeyTypedDuringACaptureGoesOutWithinOnePass) {
  Dialog dialog;
  dialog.xonxoff = "y";
  answer(dialog);
  type_line(0, dir / "capture.txt");
  type_line(0, "n");
  keyboard.press(100 * kMillisecond, kKeyPgDn);
  // One key at a time, at every phase of a pass: 20 of them, 47 ms apart
  // (the pass being some 40 ms long, each falls 7 ms later in it).
  const Time first_key = 1 * kSecond;
  const Time key_gap = 47 * kMillisecond;
  constexpr int kKeys = 20;
  for (int i = 0; i < kKeys; ++i) keyboard.press(first_key + i * key_gap, ascii_key('a' + i));
  keyboard.press(3 * kSecond, kKeyPgDn);
  keyboard.press(3 * kSecond, kKeyAltX);
  testing::ScriptedLine line;
  ASSERT_EQ(run(line), 0);

  // The modem string's CR, then the keys, each sent once, in order.
  ASSERT_EQ(line.sent.size(), 1u + kKeys);
  Time longest = 0;
  for (int i = 0; i < kKeys; ++i) {
    const auto& [at, byte] = line.sent[1 + i];
    EXPECT_EQ(byte, 'a' + i);
    const Time waited = at - (first_key + i * key_gap);
    // Never longer than one pass: the idle count and the pass's few
    // service calls around it.
    EXPECT_LT(waited, 40 * kMillisecond + 100 * kMicrosecond) << "key " << i;
    longest = std::max(longest, waited);
  }
  std::printf("[ figures  ] the longest a key waited to leave the line: %.3f ms\n",
              static_cast<double>(longest) / 1e6);
  // The keys fell on every phase of the pass, so one of them came just
  // after a poll and waited nearly the whole idle count.
  EXPECT_GT(longest, 33 * kMillisecond);
}

}  // namespace
}  // namespace vellomar::terminaltest
