// The built program as a user meets it: the dialog, the refusal, the
// terminal loop's keys and hot keys, what received bytes look like, and the
// end of a run with its statistics.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "e2e/checks.h"
#include "e2e/vellomar.h"

namespace vellomar::e2e {
namespace {

using namespace std::chrono_literals;

// Nothing more has come to the screen for a while.
::testing::AssertionResult screen_stays_quiet(Vellomar& run) {
  std::string more = run.screen().take_quiet(300ms);
  if (more.empty()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "unexpected screen output: \"" << escaped(more) << "\"";
}

// ------------------------------------------------------------ the dialog

struct FrameCase {
  const char* name;
  Settings settings;
  unsigned speed;
  bool two_stop_bits;
  bool odd_or_mark;  // PARODD
  bool stick;        // CMSPAR: mark or space
  std::string sent;  // what the line gets: the modem string and CR
};

void PrintTo(const FrameCase& c, std::ostream* os) { *os << c.name; }

class DialogTest : public ::testing::TestWithParam<FrameCase> {};

// Every prompt byte for byte; the device set to the asked speed and frame
// (a pty keeps speed, CSTOPB, PARODD and CMSPAR, and forces CS8 without
// parity); the modem string and its CR on the line; and after the run,
// the line and the terminal as they were.
TEST_P(DialogTest, SetsTheLineAndSendsTheModemString) {
  const FrameCase& c = GetParam();
  Vellomar run;
  ASSERT_OK(run.start(c.settings));
  ASSERT_OK(run.line().received().expect(c.sent));

  const termios line = run.line().modes();
  EXPECT_EQ(line_speed(run.line().pty().slave()), c.speed);
  EXPECT_EQ((line.c_cflag & CSTOPB) != 0, c.two_stop_bits);
  EXPECT_EQ((line.c_cflag & PARODD) != 0, c.odd_or_mark);
  EXPECT_EQ((line.c_cflag & CMSPAR) != 0, c.stick);
  EXPECT_EQ(line.c_iflag & (IXON | IXOFF), 0u) << "flow control is the program's, not the host's";
  EXPECT_EQ(line.c_cflag & CRTSCTS, 0u);

  // The modem string went out alone: the next byte on the line is a key.
  ASSERT_TRUE(run.type("#"));
  ASSERT_OK(run.line().received().expect("#"));

  Statistics stats;
  ASSERT_OK(run.finish(false, &stats));
  EXPECT_EQ(stats.high_water, 0);
  EXPECT_EQ(stats.buffer_length, std::stoi(c.settings.buffer_length));
  EXPECT_EQ(stats.received, 0u);
  EXPECT_EQ(stats.lowest_stack, 65535u) << "no byte came in, so no stack was measured";
  EXPECT_OK(same_modes(run.line_modes_at_start(), run.line().modes()));
}

Settings frame(const char* baud, const char* parity, const char* data, const char* stop, const char* buffer,
               const char* modem) {
  Settings s;
  s.baud = baud;
  s.parity = parity;
  s.data_bits = data;
  s.stop_bits = stop;
  s.buffer_length = buffer;
  s.modem = modem;
  return s;
}

INSTANTIATE_TEST_SUITE_P(
    Frames, DialogTest,
    ::testing::Values(
        FrameCase{"N81at9600", frame("9600", "0", "8", "1", "256", "ATZ"), 9600, false, false, false, "ATZ\r"},
        FrameCase{"O72at2400", frame("2400", "1", "7", "2", "100", "AT&F E1"), 2400, true, true, false,
                  "AT&F E1\r"},
        FrameCase{"E71at110", frame("110", "2", "7", "1", "1", "AT"), 110, false, false, false, "AT\r"},
        FrameCase{"M81at300", frame("300", "3", "8", "1", "32767", "ATDT5551234"), 300, false, true, true,
                  "ATDT5551234\r"},
        FrameCase{"S52at450EmptyModemString", frame("450", "4", "5", "2", "4096", ""), 450, true, false, true,
                  "\r"}),
    [](const auto& info) { return std::string(info.param.name); });

// An answer longer than the line buffer keeps its first 127 characters; the
// rest is dropped, not taken as the next answer or as keys: the line input
// rings the bell for each character that finds no room.
TEST(LongAnswerTest, ModemStringKeepsItsFirst127Characters) {
  std::string modem;
  for (int i = 0; i < 200; ++i) modem += static_cast<char>('A' + i % 26);
  Settings s;
  s.modem = modem;
  Vellomar run;
  ASSERT_OK(run.answer_settings(s));
  ASSERT_OK(run.screen().expect(texts::modem_prompt()));
  ASSERT_TRUE(run.type(modem + "\r"));
  ASSERT_OK(run.screen().expect(modem.substr(0, 127) + std::string(200 - 127, '\a') + "\r"));
  ASSERT_OK(run.screen().expect(texts::hint()));
  ASSERT_OK(run.line().received().expect(modem.substr(0, 127) + "\r"));
  ASSERT_TRUE(run.type("#"));
  ASSERT_OK(run.line().received().expect("#"));
  EXPECT_TRUE(screen_stays_quiet(run));
  ASSERT_OK(run.finish());
}

// Refused settings: BEL, the one text, exit status 1, and the line neither
// written nor changed.
struct RefusedCase {
  const char* name;
  Settings settings;
};

void PrintTo(const RefusedCase& c, std::ostream* os) { *os << c.name; }

class RefusalTest : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(RefusalTest, RingsTheBellAndEndsWithStatusOne) {
  Vellomar run;
  ASSERT_OK(run.answer_settings(GetParam().settings));
  ASSERT_OK(run.screen().expect("\a" + texts::refusal()));
  auto status = run.session().wait_exit();
  ASSERT_TRUE(status.has_value()) << run.screen().describe("the end of the run");
  EXPECT_EQ(*status, 1);
  EXPECT_EQ(run.screen().take_quiet(100ms), texts::kMetaRestore) << "nothing follows the refusal";
  EXPECT_EQ(run.line().received().take_quiet(100ms), "") << "the line must receive nothing";
  EXPECT_OK(same_modes(run.line_modes_at_start(), run.line().modes()));
  EXPECT_OK(same_modes(run.session().modes_at_start(), run.session().modes_now()));
}

Settings with(void (*change)(Settings&)) {
  Settings s;
  change(s);
  return s;
}

INSTANTIATE_TEST_SUITE_P(
    Answers, RefusalTest,
    ::testing::Values(RefusedCase{"Port0", with([](Settings& s) { s.port = "0"; })},
                      RefusedCase{"Port3", with([](Settings& s) { s.port = "3"; })},
                      RefusedCase{"PortWithoutDigits", with([](Settings& s) { s.port = "one"; })},
                      RefusedCase{"Com2NotWired", with([](Settings& s) { s.port = "2"; })},
                      RefusedCase{"Baud1234", with([](Settings& s) { s.baud = "1234"; })},
                      RefusedCase{"Parity5", with([](Settings& s) { s.parity = "5"; })},
                      RefusedCase{"DataBits9", with([](Settings& s) { s.data_bits = "9"; })},
                      RefusedCase{"StopBits3", with([](Settings& s) { s.stop_bits = "3"; })},
                      RefusedCase{"BufferNegative", with([](Settings& s) { s.buffer_length = "40000"; })}),
    [](const auto& info) { return std::string(info.param.name); });

// ------------------------------------------------------------ keys

// Keys go out of the line as the PC sends them; keys without a character
// (cursor and function keys, other Alt combinations) send nothing; echo is
// off, so the screen shows nothing.
TEST(KeysTest, GoOutOfTheLine) {
  Vellomar run;
  ASSERT_OK(run.start());
  ASSERT_OK(run.line().received().expect("ATZ\r"));

  const std::string_view typed[] = {"a", "Z", keys::kEnter, keys::kBackspace, keys::kCtrlH, keys::kCtrlC, "\t", "~"};
  for (auto k : typed) ASSERT_TRUE(run.type(k));
  ASSERT_OK(run.line().received().expect("aZ\r\x08\x08\x03\t~"));

  const std::string_view silent[] = {"\x1b[A", "\x1b[D", "\x1bOP", "\x1b[15~", "\x1b[H", "\x1b[2~", "\x1b[3~", "\x1bz"};
  for (auto k : silent) ASSERT_TRUE(run.type(k));
  ASSERT_TRUE(run.type("!"));
  ASSERT_OK(run.line().received().expect("!"));
  EXPECT_TRUE(screen_stays_quiet(run));
  ASSERT_OK(run.finish());
}

// Alt-E switches echo on: keys are shown before they are sent (Enter as a
// line end, Backspace as BS); a second Alt-E switches it off again.
TEST(KeysTest, AltEEchoesTypedKeys) {
  Vellomar run;
  ASSERT_OK(run.start());
  ASSERT_OK(run.line().received().expect("ATZ\r"));

  ASSERT_TRUE(run.type(keys::kAltE));
  for (auto k : {std::string_view("ab"), keys::kEnter, keys::kBackspace}) ASSERT_TRUE(run.type(k));
  ASSERT_OK(run.screen().expect("ab\r\r\n\b"));
  ASSERT_OK(run.line().received().expect("ab\r\x08"));

  ASSERT_TRUE(run.type(keys::kAltE));
  ASSERT_TRUE(run.type("c"));
  ASSERT_OK(run.line().received().expect("c"));
  EXPECT_TRUE(screen_stays_quiet(run));
  ASSERT_OK(run.finish());
}

TEST(KeysTest, AltHShowsTheHelpTextAndSendsNothing) {
  Vellomar run;
  ASSERT_OK(run.start());
  ASSERT_OK(run.line().received().expect("ATZ\r"));
  ASSERT_TRUE(run.type(keys::kAltH));
  ASSERT_OK(run.screen().expect(texts::help()));
  // The loop goes on at once: the next key is sent.
  ASSERT_TRUE(run.type("#"));
  ASSERT_OK(run.line().received().expect("#"));
  EXPECT_TRUE(screen_stays_quiet(run));
  ASSERT_OK(run.finish());
}

// Alt-S and Alt-Q send XOFF and XON by hand, silently, whether XON/XOFF
// handling is on or off.
class HandFlowTest : public ::testing::TestWithParam<const char*> {};

TEST_P(HandFlowTest, AltSAndAltQSendXoffAndXon) {
  Settings s;
  s.xonxoff = GetParam();
  Vellomar run;
  ASSERT_OK(run.start(s));
  ASSERT_OK(run.line().received().expect("ATZ\r"));
  ASSERT_TRUE(run.type(keys::kAltS));
  ASSERT_OK(run.line().received().expect("\x13"));
  ASSERT_TRUE(run.type(keys::kAltQ));
  ASSERT_OK(run.line().received().expect("\x11"));
  EXPECT_TRUE(screen_stays_quiet(run));
  ASSERT_OK(run.finish());
}

INSTANTIATE_TEST_SUITE_P(XonXoff, HandFlowTest, ::testing::Values("n", "Y"));

// On the loopback plug a break comes back as a break: the notice appears
// once, after the break has lasted its 8 to 9 ticks; keys typed come back
// and are shown.
TEST(BreakTest, AltBOnTheLoopbackPlugShowsTheNoticeOnce) {
  RunOptions options;
  options.com1 = Wiring::kLoopback;
  Vellomar run(options);
  Settings s;
  s.modem = "";
  ASSERT_OK(run.start(s));
  // The modem string's CR came back: a line end on the screen.
  ASSERT_OK(run.screen().expect("\r\r\n"));

  const auto typed = Clock::now();
  ASSERT_TRUE(run.type(keys::kAltB));
  ASSERT_OK(run.screen().expect(texts::break_notice()));
  const auto shown = Clock::now();
  EXPECT_GE(shown - typed, 400ms) << "the break lasts at least 8 ticks of 55 ms";
  EXPECT_LT(shown - typed, 5s);

  ASSERT_TRUE(run.type("k"));
  ASSERT_OK(run.screen().expect("k"));
  EXPECT_TRUE(screen_stays_quiet(run)) << "the notice comes once";
  ASSERT_OK(run.finish());
}

// ------------------------------------------------------------ received bytes

// With XON/XOFF on, a received XOFF is reported once and never shown; with
// it off, it is a byte like any other.
TEST(ReceivedTest, XoffIsReportedOnceWhenXonXoffIsOn) {
  Settings s;
  s.xonxoff = "y";
  Vellomar run;
  ASSERT_OK(run.start(s));
  ASSERT_TRUE(run.line().send("\x13"));
  ASSERT_OK(run.screen().expect(texts::kXoffNotice));
  ASSERT_TRUE(run.line().send("xy"));
  ASSERT_OK(run.screen().expect("xy"));
  EXPECT_TRUE(screen_stays_quiet(run));
  EXPECT_EQ(count_of(run.screen().all(), "\x13"), 0u);
  ASSERT_OK(run.finish());
}

TEST(ReceivedTest, XoffIsAByteWhenXonXoffIsOff) {
  Vellomar run;
  ASSERT_OK(run.start());
  ASSERT_TRUE(run.line().send("x\x13y\x11z"));
  ASSERT_OK(run.screen().expect("x\x13y\x11z"));
  EXPECT_TRUE(screen_stays_quiet(run));
  EXPECT_EQ(count_of(run.screen().all(), texts::kXoffNotice), 0u);
  ASSERT_OK(run.finish());
}

// CR gives a line end, LF and NUL nothing, BS moves back; 0xB0 is the
// CP437 shade, which a UTF-8 terminal gets as U+2591 and a C locale as the
// byte itself.
struct ScreenCase {
  const char* lang;
  std::string shade;
};

void PrintTo(const ScreenCase& c, std::ostream* os) { *os << c.lang; }

class ScreenMappingTest : public ::testing::TestWithParam<ScreenCase> {};

TEST_P(ScreenMappingTest, ReceivedControlBytesAndCp437) {
  RunOptions options;
  options.lang = GetParam().lang;
  Vellomar run(options);
  ASSERT_OK(run.start());
  ASSERT_TRUE(run.line().send(std::string("A\rB\nC\0D\bE\xB0" "F", 11)));
  ASSERT_OK(run.screen().expect("A\r\r\nBCD\bE" + GetParam().shade + "F"));
  EXPECT_TRUE(screen_stays_quiet(run));
  ASSERT_OK(run.finish());
}

// The whole upper half of code page 437 (the Microsoft table: 0xE1 is the
// sharp s, 0xFF the no-break space) on a UTF-8 terminal; the bytes
// themselves under the C locale.
TEST_P(ScreenMappingTest, UpperHalf) {
  std::string bytes;
  for (int b = 0x80; b <= 0xFF; ++b) bytes += static_cast<char>(b);
  const std::string utf8 =
      "ÇüéâäàåçêëèïîìÄÅÉæÆôöòûùÿÖÜ¢£¥₧ƒáíóúñÑªº¿⌐¬½¼¡«»░▒▓│┤╡╢╖╕╣║╗╝╜╛┐"
      "└┴┬├─┼╞╟╚╔╩╦╠═╬╧╨╤╥╙╘╒╓╫╪┘┌█▄▌▐▀αßΓπΣσµτΦΘΩδ∞φε∩≡±≥≤⌠⌡÷≈°∙·√ⁿ²■\u00A0";
  RunOptions options;
  options.lang = GetParam().lang;
  Vellomar run(options);
  ASSERT_OK(run.start());
  ASSERT_TRUE(run.line().send(bytes));
  ASSERT_OK(run.screen().expect(GetParam().shade == "\xB0" ? bytes : utf8));
  ASSERT_OK(run.finish());
}

INSTANTIATE_TEST_SUITE_P(Locales, ScreenMappingTest,
                         ::testing::Values(ScreenCase{"C.UTF-8", "\xE2\x96\x91"}, ScreenCase{"C", "\xB0"}),
                         [](const auto& info) { return std::string(info.param.lang[1] == '.' ? "Utf8" : "C"); });

// ------------------------------------------------------------ statistics

// The modem's reply, arriving during the modem question, is shown in the
// first pass and raises the high-water mark, but is not counted; the bytes
// received during the loop are, a taken XOFF included. Once a byte has come
// in, the stack figure is a real one.
TEST(StatisticsTest, CountWhatTheLoopReceived) {
  Settings s;
  s.xonxoff = "y";
  s.buffer_length = "100";
  Vellomar run;
  ASSERT_OK(run.answer_settings(s));
  ASSERT_OK(run.screen().expect(texts::modem_prompt()));
  ASSERT_TRUE(run.line().send("HELLO"));
  ASSERT_TRUE(run.line().wait_taken());
  std::this_thread::sleep_for(300ms);  // five character times are 5 ms
  ASSERT_OK(run.answer("ATZ"));
  ASSERT_OK(run.screen().expect(texts::hint()));
  ASSERT_OK(run.screen().expect("HELLO"));
  ASSERT_OK(run.line().received().expect("ATZ\r"));

  ASSERT_TRUE(run.line().send("ab"));
  ASSERT_OK(run.screen().expect("ab"));
  ASSERT_TRUE(run.line().send("\x13"));
  ASSERT_OK(run.screen().expect(texts::kXoffNotice));

  Statistics stats;
  ASSERT_OK(run.finish(true, &stats));
  EXPECT_EQ(stats.high_water, 5);
  EXPECT_EQ(stats.buffer_length, 100);
  EXPECT_EQ(stats.received, 3u);
  EXPECT_GT(stats.lowest_stack, 0u);
  EXPECT_LT(stats.lowest_stack, 65535u);
}

// Keys typed ahead of Alt-X are acted on first; Alt-X itself sends nothing.
TEST(EndTest, KeysTypedAheadOfAltXAreSentFirst) {
  Vellomar run;
  ASSERT_OK(run.start());
  ASSERT_OK(run.line().received().expect("ATZ\r"));
  ASSERT_TRUE(run.type("xyz"));
  ASSERT_OK(run.finish());
  EXPECT_EQ(run.line().received().take_quiet(100ms), "xyz");
}

}  // namespace
}  // namespace vellomar::e2e
