// --line-speed: the host line runs at its own speed whatever divisor the
// program sets, and the program receives as fast as that line carries.
#include <gtest/gtest.h>
#include <termios.h>

#include <chrono>
#include <string>

#include "e2e/checks.h"
#include "e2e/line_runs.h"
#include "e2e/ser2net.h"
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
  options.stderr_apart = true;
  Vellomar run(options);
  Settings settings = without_flow_control("9600");
  settings.buffer_length = "16384";
  ASSERT_OK(run.start(settings));
  ASSERT_OK(run.line().received().expect(settings.modem + "\r"));
  EXPECT_EQ(run.stderr_text(), "COM1 runs at 115200; the program set 9600\r\n");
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
  // Told once for the run.
  EXPECT_EQ(run.stderr_text(), "COM1 runs at 115200; the program set 9600\r\n");
}

// Rates without a termios constant are set exactly (termios2), the lowest
// too; the bytes typed go out at that rate.
TEST(LineSpeedTest, AnyRateFrom50To4000000) {
  for (unsigned speed : {250000u, 4000000u, 50u}) {
    SCOPED_TRACE(std::to_string(speed) + " baud");
    RunOptions options;
    options.extra_args = {"--com1-line-speed", std::to_string(speed)};
    options.stderr_apart = true;
    Vellomar run(options);
    Settings settings = without_flow_control("1200");
    settings.modem = "AT";
    ASSERT_OK(run.start(settings));
    ASSERT_OK(run.line().received().expect("AT\r"));
    EXPECT_EQ(run.stderr_text(), "COM1 runs at " + std::to_string(speed) + "; the program set 1200\r\n");
    EXPECT_EQ(line_speed(run.line().pty().slave()), speed);
    ASSERT_TRUE(run.type("ok"));
    ASSERT_OK(run.line().received().expect("ok"));
    ASSERT_TRUE(run.line().send("fine"));
    ASSERT_OK(run.screen().expect("fine"));
    ASSERT_OK(run.finish());
  }
}

// A line made here (pty) has no speed of its own: the start is refused
// with status 2 before any line is opened (no "COM1 is /dev/pts/N").
TEST(LineSpeedTest, RefusedForALineWithoutASpeedBeforeAnythingOpens) {
  ProgramOptions options;
  options.path = kBuiltProgram;
  options.args = {"--com1", "pty", "--com2", "none", "--com1-line-speed", "115200"};
  const Ended ended = run_to_end(options);
  EXPECT_EQ(ended.status, 2);
  EXPECT_EQ(ended.screen,
            "vellomar: option '--com1-line-speed' needs a tty device or an rfc2217: line, and com1 is pty\r\n"
            "Try 'vellomar --help' for more information.\r\n");
  EXPECT_OK(ended.modes);
}

// A remote port over RFC 2217 (ser2net serving a pty) runs at the line
// speed, not at the 1200 the program set, and carries both ways.
TEST(LineSpeedTest, Rfc2217PortRunsAtTheLineSpeed) {
  PeerLine device;
  TempDir dir;
  Ser2net server("telnet(rfc2217),tcp", device.path(), dir);
  ASSERT_TRUE(server.error().empty()) << server.error();
  RunOptions options = wired_to("rfc2217:127.0.0.1:" + std::to_string(server.port()));
  options.extra_args = {"--line-speed", "230400"};
  options.stderr_apart = true;
  Vellomar run(options);
  ASSERT_OK(run.start(without_flow_control("1200")));
  ASSERT_OK(device.received().expect("ATZ\r"));
  EXPECT_EQ(run.stderr_text(), "COM1 runs at 230400; the program set 1200\r\n");
  EXPECT_EQ(line_speed(device.pty().slave()), 230400u);
  ASSERT_TRUE(device.send("board> "));
  ASSERT_OK(run.screen().expect("board> "));
  ASSERT_OK(run.finish());
}

}  // namespace
}  // namespace vellomar::e2e
