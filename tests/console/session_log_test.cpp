// The session log: what the screen showed, as plain lines in a file.

#include "console/session_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace vellomar::host {
namespace {

using namespace std::string_literals;

// Runs a SessionLog against a real temporary file and compares the bytes on disk with the expected
// ones. The fixture tests open the log on path_, feed it screen bytes through show, in the table
// test typed bytes too, and read the file back with contents(), after close or while the log is
// still open. The last test does without the fixture: it writes to /dev/full and reads the notice
// from a pipe.
class SessionLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkstemp overwrites the X's in place, so this must be a writable array.
    char name[] = "/tmp/vellomar-log-XXXXXX";
    const int fd = mkstemp(name);
    ASSERT_GE(fd, 0);
    ::close(fd);
    path_ = name;
  }
  void TearDown() override { unlink(path_.c_str()); }

  std::string contents() const {
    std::ifstream in(path_);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
  }

  std::string path_;
};

// The length travels with the view, so a NUL inside a std::string reaches the log as a byte like
// the others.
void show(SessionLog& log, std::string_view bytes) {
  log.screen(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
}

TEST_F(SessionLogTest, PlainLinesAsTheScreenShowedThem) {
  struct Case {
    const char* name;
    std::string screen;
    std::string typed;  // then typed at a line input, and then
    std::string after;
    std::string logged;
  };
  // Literals are split after some hex escapes because a following hex digit would join the escape,
  // as in \x07 before b. The s suffix keeps the text after the NUL. In the BS case the first BS
  // removes the 0x82 character and the second the b; the space is written and taken back, then c
  // follows: ac.
  const Case cases[] = {
      {"the program's CR LF", "one\r\ntwo\r\n", "", "", "one\ntwo\n"},
      {"empty lines stay", "\r\n\r\n\r\nVELLOMAR\r\n", "", "", "\n\n\nVELLOMAR\n"},
      {"an answer typed: its echo, Enter's CR, the next prompt's CR LF", "\r\nComm port (1 or 2): ", "1\r",
       "\r\nBaud rate: ", "\nComm port (1 or 2): 1\nBaud rate: \n"},
      {"a CR alone starts the line again: a line of its own", "10%\r20%\r\n", "", "", "10%\n20%\n"},
      {"CSI sequences left out", "\x1b[1mbold\x1b[0m \x1b[2J\x1b[10;20Hplain\r\n", "", "", "bold plain\n"},
      {"OSC, DCS, APC, PM and SOS strings left out",
       "a\x1b]0;title\x07" "b\x1b]8;;http://x\x1b\\c\x1bPq#0\x1b\\d\x1b_apc\x1b\\e\x1b^pm\x1b\\f\x1bXsos\x1b\\g\r\n", "",
       "", "abcdefg\n"},
      {"other escapes and abandoned sequences", "a\x1b(Bb\x1b" "7c\x1b[1\x18" "d\x1b[\x80x\r\n", "", "",
       "abcd\xc3\x87x\n"},
      {"a control inside a sequence acts", "a\x1b[\r\n1mb\r\n", "", "", "a\nb\n"},
      {"code page 437 as UTF-8", "\x80\xb3\xdb\xe1\r\n", "", "", "\xc3\x87\xe2\x94\x82\xe2\x96\x88\xc3\x9f\n"},
      {"BS takes back a character, UTF-8 and all", "ab\x82\b\b \bc\r\n", "", "", "ac\n"},
      {"BS at the start of a line moves nowhere", "ab\r\bc\r\n", "", "", "ab\nc\n"},
      {"a typed line is UTF-8 already", "name? ", "caf\xc3\xa9\r", "\r\n", "name? caf\xc3\xa9\n"},
      {"BEL, NUL and DEL left out, TAB kept", "\a\x07x\x00y\x7f\tz\r\n"s, "", "", "xy\tz\n"},
      {"an unended line ends at the close", "The smallest stack space available was 65535", "", "",
       "The smallest stack space available was 65535\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The log appends, so without this each case would also find the lines of the cases before it.
    ASSERT_EQ(truncate(path_.c_str(), 0), 0);
    SessionLog log;
    std::string error;
    ASSERT_TRUE(log.open(path_, "header", false, -1, error)) << error;
    show(log, c.screen);
    log.typed(reinterpret_cast<const std::uint8_t*>(c.typed.data()), c.typed.size());
    show(log, c.after);
    log.close();
    EXPECT_EQ(contents(), "header\n" + c.logged);
  }
}

TEST_F(SessionLogTest, EachLineGoesOutWhenItEndsAndALongOneInPieces) {
  SessionLog log;
  std::string error;
  ASSERT_TRUE(log.open(path_, "header", false, -1, error)) << error;
  show(log, "first\r\nsecond, not ended");
  // Read with the log still open: only the ended line may be there yet.
  EXPECT_EQ(contents(), "header\nfirst\n") << "a crash would lose the unended line alone";
  // Longer than two whole buffers, so the line cannot be held complete before it is written.
  const std::string long_line(SessionLog::kLineBufferSize * 2 + 10, 'x');
  show(log, "\r\n" + long_line + "\r\n");
  EXPECT_EQ(contents(), "header\nfirst\nsecond, not ended\n" + long_line + "\n");
}

TEST_F(SessionLogTest, TimestampsBeginEveryLine) {
  SessionLog log;
  std::string error;
  ASSERT_TRUE(log.open(path_, "header", true, -1, error)) << error;
  show(log, "one\r\n\r\ntwo\rthree");
  log.close();
  // The empty line has a stamp too, and the lone CR gives three a stamp of its own. regex_match
  // must cover the whole file, so an extra line fails.
  const std::regex stamped(
      "header\n"
      "(\\[\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{3}\\] one\n)"
      "(\\[\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{3}\\] \n)"
      "(\\[\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{3}\\] two\n)"
      "(\\[\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{3}\\] three\n)");
  EXPECT_TRUE(std::regex_match(contents(), stamped)) << contents();
}

TEST_F(SessionLogTest, AppendsToWhatIsThere) {
  {
    // The temporary stream is destroyed at the end of this statement, which flushes the text
    // before the log opens the file.
    std::ofstream(path_) << "an earlier run\n";
  }
  SessionLog log;
  std::string error;
  ASSERT_TRUE(log.open(path_, "header", false, -1, error));
  show(log, "text\r\n");
  log.close();
  EXPECT_EQ(contents(), "an earlier run\nheader\ntext\n");
}

TEST(SessionLog, AFailedWriteIsToldOnceAndEndsTheLog) {
  int notices[2];
  // Non-blocking, so a missing notice makes the read below fail instead of hang.
  ASSERT_EQ(pipe2(notices, O_NONBLOCK), 0);
  SessionLog log;
  std::string error;
  // /dev/full opens normally and fails each write with ENOSPC, so open succeeds although the
  // header is lost.
  ASSERT_TRUE(log.open("/dev/full", "header", false, notices[1], error)) << error;
  EXPECT_FALSE(log.is_open()) << "the header did not fit";
  show(log, "more\r\nand more\r\n");
  log.close();
  char told[512];
  // One read takes what the pipe holds, up to 512 bytes, so a second notice would break the exact
  // comparison.
  const ssize_t n = read(notices[0], told, sizeof told);
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::string(told, static_cast<std::size_t>(n)),
            "\r\nvellomar: cannot write the log /dev/full: No space left on device; the log ends here\r\n");
  close(notices[0]);
  close(notices[1]);

  EXPECT_FALSE(log.open("/nonexistent/dir/x.log", "header", false, -1, error));
  EXPECT_EQ(error, "cannot open the log /nonexistent/dir/x.log: No such file or directory");
}

}  // namespace
}  // namespace vellomar::host
