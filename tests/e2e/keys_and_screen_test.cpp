// A Linux host seen through the PC's keyboard and screen: VT keys that
// follow the modes the remote sets (--vt-keys), Alt with other keys, the
// xterm forms of F5-F12 and modified keys, UTF-8 on the screen (--utf8),
// and the DOS's line input at the program's prompts.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "e2e/checks.h"
#include "e2e/vellomar.h"

namespace vellomar::e2e {
namespace {

// The four cursor keys as the user's xterm sends them (either mode: the
// user's terminal is switched too, as the screen passes the modes on).
const std::vector<std::string> kCursorKeys = {"\x1b[A", "\x1b[B", "\x1b[C", "\x1b[D"};

RunOptions with_args(std::vector<std::string> extra) {
  RunOptions options;
  options.extra_args = std::move(extra);
  return options;
}
const RunOptions kVtKeys = with_args({"--vt-keys"});

// The peer sends `mode` in two writes, the program shows it; the cursor
// keys then go out as `sent`, each key's characters together.
Outcome cursor_keys_after(Vellomar& run, std::string_view mode, std::string_view sent) {
  const std::size_t half = mode.size() / 2;
  if (!run.line().send(mode.substr(0, half)) || !run.line().wait_taken())
    return Outcome::failure("the line took nothing");
  if (!run.line().send(mode.substr(half))) return Outcome::failure("the line took nothing");
  if (auto shown = run.screen().expect(mode); !shown) return shown;
  for (const std::string& key : kCursorKeys) {
    if (!run.type(key)) return Outcome::failure("the terminal took no input");
  }
  return run.line().received().expect(sent);
}

TEST(VtKeysTest, CursorKeysFollowTheModeTheRemoteSets) {
  Vellomar run(kVtKeys);
  ASSERT_OK(run.start());
  ASSERT_OK(run.line().received().expect("ATZ\r"));
  ASSERT_OK(cursor_keys_after(run, "\x1b[?1h", "\x1bOA\x1bOB\x1bOC\x1bOD"));
  ASSERT_OK(cursor_keys_after(run, "\x1b[?1l", "\x1b[A\x1b[B\x1b[C\x1b[D"));
  ASSERT_OK(cursor_keys_after(run, "\x1b[?1;1049h", "\x1bOA\x1bOB\x1bOC\x1bOD"));  // among other modes
  ASSERT_OK(cursor_keys_after(run, "\x1b" "c", "\x1b[A\x1b[B\x1b[C\x1b[D"));       // a reset
  ASSERT_OK(run.finish());
}

// Keys typed in one burst all reach the line, however the BIOS's 15-key
// queue cuts their characters: none is lost.
TEST(VtKeysTest, ABurstOfCursorKeysArrivesWhole) {
  Vellomar run(kVtKeys);
  ASSERT_OK(run.start());
  ASSERT_OK(run.line().received().expect("ATZ\r"));
  std::string burst, sent;
  for (int i = 0; i < 12; ++i) burst += "\x1b[C";
  for (int i = 0; i < 12; ++i) sent += "\x1b[C";
  ASSERT_TRUE(run.type(burst + "#"));
  ASSERT_OK(run.line().received().expect(sent + "#"));
  ASSERT_OK(run.finish());
}

TEST(VtKeysTest, AltFunctionAndModifiedKeysAsAnXtermSendsThem) {
  Vellomar run(kVtKeys);
  ASSERT_OK(run.start());
  ASSERT_OK(run.line().received().expect("ATZ\r"));
  const struct {
    std::string typed, sent;
  } cases[] = {
      {"\x1b" "f", "\x1b" "f"},        // Alt-f: bash's forward-word
      {"\x1b.", "\x1b."},              // Alt-.
      {"\x1b[15~", "\x1b[15~"},        // F5
      {"\x1b[24~", "\x1b[24~"},        // F12
      {"\x1b[1;5C", "\x1b[1;5C"},      // Ctrl-Right
      {"\x1b[1;2A", "\x1b[1;2A"},      // Shift-Up
      {"\x1b[3;5~", "\x1b[3;5~"},      // Ctrl-Delete
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(run.type(c.typed + "#"));
    ASSERT_OK(run.line().received().expect(c.sent + "#"));
  }
  // Alt-E still switches echo on: what is typed then shows.
  ASSERT_TRUE(run.type(keys::kAltE));
  ASSERT_TRUE(run.type("e"));
  ASSERT_OK(run.screen().expect("e"));
  ASSERT_OK(run.line().received().expect("e"));
  ASSERT_TRUE(run.type(keys::kAltE));
  ASSERT_OK(run.finish());
}

// Without --vt-keys the keyboard is the PC's: none of those keys sends.
TEST(VtKeysTest, WithoutTheOptionTheseKeysSendNothing) {
  Vellomar run;
  ASSERT_OK(run.start());
  ASSERT_OK(run.line().received().expect("ATZ\r"));
  ASSERT_TRUE(run.line().send("\x1b[?1h"));
  ASSERT_OK(run.screen().expect("\x1b[?1h"));
  for (std::string_view key : {"\x1b" "f", "\x1b[15~", "\x1b[1;5C", "\x1b[A"}) ASSERT_TRUE(run.type(key));
  ASSERT_TRUE(run.type("#"));
  ASSERT_OK(run.line().received().expect("#"));
  ASSERT_OK(run.finish());
}

// ------------------------------------------------------------ the screen

struct ScreenCase {
  const char* name;
  std::vector<std::string> options;
  std::string shown;  // what the peer's "caf\xC3\xA9 \xE2\x82\xAC\r\xE9\r" shows (a CR as CR CR LF)
};

void PrintTo(const ScreenCase& c, std::ostream* os) { *os << c.name; }

class Utf8ScreenTest : public ::testing::TestWithParam<ScreenCase> {};

TEST_P(Utf8ScreenTest, ShowsThePeersText) {
  const ScreenCase& c = GetParam();
  Vellomar run(with_args(c.options));
  ASSERT_OK(run.start());
  ASSERT_TRUE(run.line().send("caf\xC3\xA9 \xE2\x82\xAC\r\xE9\r"));
  ASSERT_OK(run.screen().expect(c.shown));
  ASSERT_OK(run.finish());
}

INSTANTIATE_TEST_SUITE_P(
    Screen, Utf8ScreenTest,
    ::testing::Values(
        // Code page 437 as the PC showed it: each byte a character.
        ScreenCase{"CodePage437", {}, "caf\u251c\u2310 \u0393\u00e9\u00bc\r\r\n\u0398\r\r\n"},
        // UTF-8 as itself; the lone 0xE9 still as CP437's capital theta.
        ScreenCase{"Utf8", {"--utf8"}, "caf\u00e9 \u20ac\r\r\n\u0398\r\r\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// ------------------------------------------------------------ line input

// PgDn's question, answered through the DOS's line input.
Outcome download_question(Vellomar& run) {
  if (!run.type(keys::kPgDn)) return Outcome::failure("the terminal took no input");
  return run.screen().expect(texts::download_prompt());
}

Outcome capture_into(Vellomar& run, std::string_view name) {
  if (auto created = run.screen().expect(texts::creating(name) + texts::downloading()); !created) return created;
  if (!run.type(keys::kPgDn)) return Outcome::failure("the terminal took no input");
  return run.screen().expect(texts::download_complete());
}

TEST(LineInputTest, EscDropsWhatWasTypedAndStartsAgain) {
  Vellomar run;
  ASSERT_OK(run.start());
  ASSERT_OK(download_question(run));
  ASSERT_TRUE(run.type("junk"));
  ASSERT_OK(run.screen().expect("junk"));
  ASSERT_TRUE(run.type("\x1b"));  // Esc, alone: decided by time
  ASSERT_OK(run.screen().expect("\\\r\n"));
  ASSERT_TRUE(run.type("cap.txt\r"));
  ASSERT_OK(run.screen().expect("cap.txt\r"));
  ASSERT_OK(capture_into(run, "cap.txt"));
  EXPECT_TRUE(run.dir().exists("cap.txt"));
  EXPECT_FALSE(run.dir().exists("junkcap.txt"));
  ASSERT_OK(run.finish());
}

TEST(LineInputTest, LeftErasesAndRightCopiesFromTheLastLine) {
  Vellomar run;
  ASSERT_OK(run.start());
  ASSERT_OK(download_question(run));
  ASSERT_TRUE(run.type("cax\x1b[Dp.txt\r"));  // x, then Left: erased
  ASSERT_OK(run.screen().expect("cax\b \bp.txt\r"));
  ASSERT_OK(capture_into(run, "cap.txt"));
  // The line typed last: Right copies its first characters, F3 the rest.
  ASSERT_OK(download_question(run));
  ASSERT_TRUE(run.type("\x1b[C\x1b[C\x1bOR\r"));
  ASSERT_OK(run.screen().expect("cap.txt\r"));
  ASSERT_OK(run.screen().expect(texts::exists_question("cap.txt")));
  ASSERT_TRUE(run.type("a"));
  ASSERT_OK(run.screen().expect("a"));
  ASSERT_OK(run.screen().expect(texts::downloading()));
  ASSERT_TRUE(run.type(keys::kPgDn));
  ASSERT_OK(run.screen().expect(texts::download_complete()));
  ASSERT_OK(run.finish());
}

// With --vt-keys the cursor keys are still keys at a prompt: Up and Down
// leave the name as typed, Left still erases.
TEST(LineInputTest, VtKeysNeverBecomeCharactersOfAnAnswer) {
  Vellomar run(kVtKeys);
  ASSERT_OK(run.start());
  ASSERT_OK(download_question(run));
  ASSERT_TRUE(run.type("cap.txtt\x1b[D\x1b[A\x1b[B\x1b[15~\r"));
  ASSERT_OK(run.screen().expect("cap.txtt\b \b\r"));
  ASSERT_OK(capture_into(run, "cap.txt"));
  EXPECT_TRUE(run.dir().exists("cap.txt"));
  ASSERT_OK(run.finish());
}

}  // namespace
}  // namespace vellomar::e2e
