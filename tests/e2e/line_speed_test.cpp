// --line-speed: the host line runs at its own speed whatever divisor the
// program sets, and the program receives as fast as that line carries.
#include <gtest/gtest.h>
#include <termios.h>

#include <chrono>
#include <string>

#include "e2e/checks.h"
#include "e2e/line_runs.h"
#include "e2e/vellomar.h"

namespace vellomar::e2e {
namespace {

using namespace std::chrono_literals;

// About 200 KB of a board's boot log, lines ended by CR LF, written by the
// peer as fast as the pty takes it.
std::string boot_log() {
  std::string text;
  for (int i = 0; text.size() < 200 * 1000; ++i) {
    std::string line = "[" + std::to_string(i / 100) + "." + std::to_string(100000 + i % 100 * 997) + "] probe ";
    while (line.size() < 72) line += static_cast<char>('a' + (line.size() * 5 + i) % 26);
    text += line + "\r\n";
  }
  return text + "login:";
}

// The dialog chooses 9600; the pty runs at 115200 from the start, the
// program is told once, and 200 KB sent at full speed with XON/XOFF off
// into a 16 KiB ring are shown whole and captured byte for byte. At 11 520
// characters a second that is 18 s of line: as the program would
// take it at 9600 it would be 3.5 minutes.
TEST(LineSpeedTest, ABoardAt115200IsShownWholeAndCapturedByteExact) {
  RunOptions options;
  options.extra_args = {"--line-speed", "115200"};
  Vellomar run(options);
  Settings settings = without_flow_control("9600");
  settings.buffer_length = "16384";
  ASSERT_OK(run.answer_settings(settings));
  // The program sets its divisor after the last answer: the notice comes
  // before the modem question.
  auto told = run.screen().take_until(texts::modem_prompt());
  ASSERT_OK(told);
  EXPECT_EQ(count_of(told.bytes, "COM1 runs at 115200; the program set 9600\r\n"), 1u) << escaped(told.bytes);
  ASSERT_OK(run.answer(settings.modem));
  ASSERT_OK(run.screen().expect(texts::hint()));
  ASSERT_OK(run.line().received().expect(settings.modem + "\r"));
  EXPECT_EQ(line_speed(run.line().pty().slave()), 115200u);
  EXPECT_EQ(cfgetospeed(&static_cast<const termios&>(run.line().modes())), B115200);
  EXPECT_EQ(run.line().modes().c_cflag & CSIZE, static_cast<tcflag_t>(CS8)) << "the frame follows the program";

  const std::string text = boot_log();
  ASSERT_TRUE(run.type(keys::kPgDn));
  ASSERT_OK(run.screen().expect(texts::download_prompt()));
  ASSERT_OK(run.answer("cap.txt"));
  ASSERT_OK(run.screen().expect(texts::creating("cap.txt") + texts::downloading()));
  run.line().send_paced(text, 0ns, false);
  // 18 s of line; the rest is room for a busy host and a sanitizer build.
  ASSERT_OK(run.screen().expect(as_shown(text), 120s));
  ASSERT_TRUE(run.line().wait_sent(10s));
  ASSERT_TRUE(run.type(keys::kPgDn));
  ASSERT_OK(run.screen().expect(texts::download_complete()));
  const std::string file = run.dir().read("cap.txt").value_or("(missing)");
  EXPECT_EQ(file.size(), as_shown(text).size());
  EXPECT_TRUE(file == as_shown(text)) << "the capture differs";
  Statistics statistics;
  ASSERT_OK(run.finish(false, &statistics));
  // The program counts in 16 bits.
  EXPECT_EQ(statistics.received, text.size() % 65536);
  // No speed told twice, nor a notice anywhere after the first.
  EXPECT_EQ(count_of(run.screen().all(), "runs at"), 1u);
}

}  // namespace
}  // namespace vellomar::e2e
