// An everyday start as a user meets it: a profile names the line, the maps
// and the dialog's answers, the answers are typed ahead and the screen is
// that of a typed session; the command line wins over the profile; a
// mistake in the configuration file is one error with its place.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <string>

#include "e2e/checks.h"
#include "e2e/line_runs.h"
#include "e2e/vellomar.h"

namespace vellomar::e2e {
namespace {

using namespace std::chrono_literals;

const char* const kBoard =
    "[default]\n"
    "com2 = none\n"
    "[board]\n"
    "com1 = {LINE}\n"
    "imap = lfcrlf\n"
    "omap = bsdel\n"
    "answers = 1,9600,0,8,1,256,n,ATDT5551234,,1\n";

Settings board_settings() {
  Settings s;
  s.modem = "ATDT5551234,,1";
  return s;
}

// Everything the screen showed up to the cursor.
std::string shown_so_far(Vellomar& run) { return run.screen().all().substr(0, run.screen().cursor()); }

TEST(ProfilesTest, AProfileReachesTheLoopWithNoKeyTypedAndTheScreenOfATypedSession) {
  // The same start, typed.
  RunOptions typed_options;
  typed_options.extra_args = {"--imap", "lfcrlf", "--omap", "bsdel"};
  Vellomar typed(typed_options);
  ASSERT_OK(typed.start(board_settings()));
  const std::string typed_screen = shown_so_far(typed);
  ASSERT_OK(typed.line().received().expect("ATDT5551234,,1\r"));
  ASSERT_OK(typed.finish());

  RunOptions options;
  options.profile = "board";
  options.config = kBoard;
  Vellomar run(options);
  ASSERT_OK(run.screen().take_until(texts::hint()));
  EXPECT_EQ(escaped(shown_so_far(run)), escaped(typed_screen));
  // The modem string whole, commas and all, then its CR.
  ASSERT_OK(run.line().received().expect("ATDT5551234,,1\r"));
  // The profile's maps: LF in as CR LF (and the screen's LF as CR LF),
  // Backspace (Ctrl-H) out as DEL.
  ASSERT_TRUE(run.line().send("ready\n"));
  ASSERT_OK(run.screen().expect("ready\r\r\n"));
  ASSERT_TRUE(run.type(keys::kCtrlH));
  ASSERT_OK(run.line().received().expect("\x7f"));
  ASSERT_OK(run.finish());
}

TEST(ProfilesTest, TheCommandLineWinsOverTheProfile) {
  RunOptions options;
  options.profile = "board";
  options.config = kBoard;
  options.extra_args = {"--imap", "crlf", "--answers", "1,9600,0,8,1,256,n,ATI"};
  Vellomar run(options);
  ASSERT_OK(run.screen().take_until(texts::hint()));
  ASSERT_OK(run.line().received().expect("ATI\r"));
  // CR in as CR LF (the profile's lfcrlf would leave it alone).
  ASSERT_TRUE(run.line().send("a\rb\r"));
  ASSERT_OK(run.screen().expect("a\r\r\nb\r\r\n"));
  // The profile's omap still counts.
  ASSERT_TRUE(run.type(keys::kCtrlH));
  ASSERT_OK(run.line().received().expect("\x7f"));
  ASSERT_OK(run.finish());
}

TEST(ProfilesTest, APartialAnswerListLeavesTheRestToTheUser) {
  RunOptions options;
  options.extra_args = {"--answers", "1,9600,0"};
  Vellomar run(options);
  ASSERT_OK(run.screen().expect(texts::kMetaOn));
  ASSERT_OK(run.screen().expect(texts::banner() + texts::port_prompt() + "1\r" + texts::baud_prompt() + "9600\r" +
                                texts::parity_prompt() + "0\r" + texts::data_bits_prompt()));
  for (const auto& [answer, next] : {std::pair{"8", texts::stop_bits_prompt()}, {"1", texts::buffer_prompt()},
                                     {"256", texts::xonxoff_prompt()}}) {
    ASSERT_OK(run.answer(answer));
    ASSERT_OK(run.screen().expect(next));
  }
  ASSERT_OK(run.answer("n"));
  ASSERT_OK(run.answer_modem("AT,,Z"));
  ASSERT_OK(run.line().received().expect("AT,,Z\r"));
  ASSERT_OK(run.finish());
}

TEST(ProfilesTest, ARefusedAnswerIsRefusedAsIfTyped) {
  RunOptions options;
  options.extra_args = {"--answers", "3,9600,0,8,1,256,n,ATZ"};
  Vellomar run(options);
  ASSERT_OK(run.screen().skip_past(texts::xonxoff_prompt() + "n\r"));
  ASSERT_OK(run.screen().expect("\a" + texts::refusal()));
  EXPECT_EQ(run.session().wait_exit(), 1);
  EXPECT_EQ(run.line().received().take_quiet(100ms), "") << "no modem string for a port never opened";
}

TEST(ProfilesTest, ABadConfigurationLineIsOneErrorWithItsPlaceAndStatusTwo) {
  TempDir config;
  mkdir(config.file("vellomar").c_str(), 0700);
  // [default] would open a pty of the program's own: it never comes to that.
  config.write("vellomar/config", "[default]\ncom1 = pty\n[board]\nimap = lfcrlf\ncolour = blue\n");
  ProgramOptions options;
  options.path = kBuiltProgram;
  options.args = {"board"};
  options.env = {"XDG_CONFIG_HOME=" + config.path()};
  const Ended ended = run_to_end(options);
  EXPECT_EQ(ended.status, 2);
  EXPECT_EQ(ended.screen, "vellomar: " + config.file("vellomar/config") + ":5: unknown key 'colour'\r\n");
  EXPECT_OK(ended.modes);

  options.args = {"--profiles"};
  config.write("vellomar/config", "[default]\ncom2 = none\n[board1]\ncom1 = pty\n[board2]\n");
  const Ended listed = run_to_end(options);
  EXPECT_EQ(listed.status, 0);
  EXPECT_EQ(listed.screen, "board1\r\nboard2\r\n");
}

}  // namespace
}  // namespace vellomar::e2e
