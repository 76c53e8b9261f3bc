// The screen as an ANSI console on the built program: what a remote's
// terminal strings do to the user's terminal, and that nothing the user's
// terminal answers reaches the line, with and without --pass-osc.
#include <gtest/gtest.h>

#include <string>

#include "e2e/checks.h"
#include "e2e/vellomar.h"

namespace vellomar::e2e {
namespace {

RunOptions passing(bool pass_osc) {
  RunOptions options;
  if (pass_osc) options.extra_args = {"--pass-osc"};
  return options;
}

class ScreenStringsTest : public ::testing::TestWithParam<bool> {};

// As the manual's SECURITY section says: text, escape and CSI sequences
// reach the terminal as sent; OSC, DCS, APC, PM and SOS strings do not,
// unless --pass-osc passes them as they are.
TEST_P(ScreenStringsTest, TheTerminalGetsWhatTheManualSays) {
  const bool pass = GetParam();
  Vellomar run(passing(pass));
  ASSERT_OK(run.start());
  const std::string title = "\x1b]0;echo INJECTED\x07";
  const std::string clipboard = "\x1b]52;c;ZWNobyBJTkpFQ1RFRA==\x1b\\";
  const std::string dcs = "\x1bP$qm\x1b\\";
  const std::string others = "\x1b_apc\x1b\\\x1b^pm\x1b\\\x1bXsos\x1b\\";
  const std::string csi = "\x1b[1mf\x1b[0m\x1b" "7\x1b[2;3H";
  ASSERT_TRUE(run.line().send("a" + title + "b" + clipboard + "c" + dcs + "d" + others + "e" + csi + "|"));
  const std::string shown = "a" + (pass ? title : "") + "b" + (pass ? clipboard : "") + "c" + (pass ? dcs : "") +
                            "d" + (pass ? others : "") + "e" + csi + "|";
  ASSERT_OK(run.screen().expect(shown));
  ASSERT_OK(run.finish());
}

// A remote asks for a title report (CSI 21 t, which passes), the terminal's
// version (CSI > q) and the clipboard (OSC 52, which passes only with
// --pass-osc); a terminal that answers them all puts nothing on the line:
// the next key typed is the next byte the remote gets.
TEST_P(ScreenStringsTest, TheTerminalsAnswersPutNothingOnTheLine) {
  const bool pass = GetParam();
  Vellomar run(passing(pass));
  ASSERT_OK(run.start());
  ASSERT_OK(run.line().received().expect("ATZ\r"));
  const std::string queries = "\x1b[21t\x1b[>q\x1b]52;c;?\x07";
  ASSERT_TRUE(run.line().send(queries + "|"));
  ASSERT_OK(run.screen().expect(pass ? queries + "|" : "\x1b[21t\x1b[>q|"));
  const std::string answers[] = {
      "\x1b]lecho INJECTED\x1b\\",              // the title report
      "\x1bP>|xterm(390)\x1b\\",                // the version
      "\x1b]52;c;ZWNobyBJTkpFQ1RFRA==\x07",     // the clipboard
      "\x1b]l\xc2\x9d" "echo INJECTED\x1b\\",   // a title holding an 8-bit OSC
  };
  for (const std::string& answer : answers) ASSERT_TRUE(run.type(answer));
  ASSERT_TRUE(run.type("!"));
  ASSERT_OK(run.line().received().expect("!"));
  ASSERT_OK(run.finish());
}

INSTANTIATE_TEST_SUITE_P(PassOsc, ScreenStringsTest, ::testing::Bool(),
                         [](const auto& info) { return std::string(info.param ? "Passed" : "Dropped"); });

}  // namespace
}  // namespace vellomar::e2e
