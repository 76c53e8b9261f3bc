// Keys typed ahead on the virtual clock: the terminal loop takes one per
// pass and acts on each before Alt-X ends the run; a download that ends at
// once for want of a name leaves its one polled key to the loop.

#include <filesystem>
#include <string>
#include <vector>

#include "terminal/terminal_fixture.h"

namespace vellomar::terminaltest {
namespace {

using KeysAhead = TerminalTest;

const std::string kHelp =
    "\r\n\r\nvellomar help\r\n\r\n"
    "press.........to\r\n"
    "Alt-E.........echo key strokes\r\n"
    "Alt-B.........send break signal\r\n"
    "Alt-H.........help on keys\r\n"
    "Alt-S.........pause (XOFF)\r\n"
    "Alt-Q.........resume (XON)\r\n"
    "PgUp..........upload a file\r\n"
    "PgDn..........download to a file\r\n"
    "\r\nAlt-X.........exit program\r\n"
    "\r\n\r\ncontinue...\r\n\r\n";

TEST_F(KeysAhead, KeysBeforeAltXAreActedOnFirst) {
  answer(Dialog{});
  type_line(0, "n");
  // All in the keyboard queue before the loop's first poll that sees them.
  const Time at = 100 * kMillisecond;
  for (int k : {ascii_key('a'), ascii_key('b'), kKeyAltE, ascii_key('c'), kKeyAltH, kKeyEnter, kKeyAltX})
    keyboard.press(at, k);
  testing::ScriptedLine line;
  ASSERT_EQ(run(line), 0);
  // The modem string's CR, then the keys; Alt-X sends nothing.
  EXPECT_EQ(printable(text_of(line.sent_bytes())), printable("\rabc\r"));
  // Echo on from the third key: c, the help text, Enter as CR and a line end.
  EXPECT_EQ(printable(session_screen()), printable("c" + kHelp + "\r\r\n"));
  EXPECT_EQ(keyboard.keys_left(), 0u);
  EXPECT_NE(screen_find(kExiting), std::string::npos);
}

TEST_F(KeysAhead, PgDnWithAnEmptyNameAndAltXTypedAheadEndsTheRun) {
  answer(Dialog{});
  keyboard.press(100 * kMillisecond, kKeyPgDn);
  // The name is an empty line; Alt-X comes right after its Enter, before
  // the download polls the keyboard.
  type_line(200 * kMillisecond, "");
  keyboard.press(200 * kMillisecond, kKeyAltX);
  type_line(200 * kMillisecond, "n");
  testing::ScriptedLine line;
  ASSERT_EQ(run(line), 0);
  EXPECT_EQ(printable(session_screen()),
            printable("\r\n\r\nDownload to what file? \r" + kDownloading + kDownloadComplete));  // Enter's echo
  EXPECT_EQ(line.sent_bytes(), (std::vector<std::uint8_t>{'\r'}));
  EXPECT_EQ(keyboard.keys_left(), 0u);
  // No file of any name was made.
  std::size_t files_made = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir.path())) ++files_made;
  EXPECT_EQ(files_made, 0u);
  EXPECT_NE(statistics().received_total, -1) << "the run did not end with its statistics";
}

}  // namespace
}  // namespace vellomar::terminaltest
