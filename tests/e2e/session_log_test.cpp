// --log as a user meets it: the session in a file as plain lines (the
// dialog, what came in, the statistics) without the screen's escape
// sequences, with time stamps when asked; a log that cannot be written
// ends, and the run goes on.
#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <string>

#include "e2e/checks.h"
#include "e2e/vellomar.h"

namespace vellomar::e2e {
namespace {

using namespace std::chrono_literals;

// Received: bold text, a window title, a character of code page 437.
const char* const kBoardSays = "\x1b[1mhello\x1b[0m from the board\r\n\x1b]0;title\x07" "caf\x82\r\n";

std::string dialog_and_session(const Statistics& s) {
  return "\n\n\nVELLOMAR\n\n"
         "Comm port (1 or 2): 1\n"
         "Baud rate - (110, 150, 300, 450, 600, 1200, 2400, 4800, 9600): 9600\n"
         "Parity (0=none, 1=odd, 2=even, 3=mark, 4=space)? 0\n"
         "Number of data bits (5 - 8): 8\n"
         "Stop bits (1 or 2): 1\n"
         "Buffer length (bytes): 256\n"
         "XON/XOFF enabled (y or n): n\n"
         "Enter modem initialization string: ATZ\n"
         "\n"
         "Press ALT-H for help on special keys.\n"
         "\n"
         "hello from the board\n"
         "caf\xc3\xa9\n"
         "\n"
         "\n"
         "Exiting..\n"
         "\n"
         "Leave port initialized (y or n)? n\n"
         "The buffer high water mark reached " + std::to_string(s.high_water) + " of a buffer length of 256\n"
         "The total number of characters received was " + std::to_string(s.received) + "\n"
         "The smallest stack space available was " + std::to_string(s.lowest_stack) + "\n";
}

// The log without its time stamps, each of which must be there.
std::string without_stamps(const std::string& log, std::string& problems) {
  static const std::regex stamp("^\\[\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{3}\\] ");
  std::string out;
  std::size_t start = 0;
  for (std::size_t end; (end = log.find('\n', start)) != std::string::npos; start = end + 1) {
    const std::string line = log.substr(start, end - start + 1);
    std::smatch m;
    if (start == 0) {
      out += line;  // the header says when itself
    } else if (std::regex_search(line, m, stamp)) {
      out += line.substr(m.length());
    } else {
      problems += "no time stamp: \"" + escaped(line) + "\"\n";
      out += line;
    }
  }
  return out + log.substr(start);
}

TEST(SessionLogTest, HoldsTheDialogTheTextAndTheStatisticsAsPlainLines) {
  for (const bool timestamps : {false, true}) {
    SCOPED_TRACE(timestamps ? "with time stamps" : "plain");
    TempDir logs;
    RunOptions options;
    options.extra_args = {"--log", logs.file("session.log")};
    if (timestamps) options.extra_args.push_back("--timestamps");
    Vellomar run(options);
    ASSERT_OK(run.start());
    ASSERT_OK(run.line().received().expect("ATZ\r"));
    ASSERT_TRUE(run.line().send(kBoardSays));
    ASSERT_OK(run.screen().skip_past("caf\xc3\xa9\r\r\n"));
    Statistics statistics;
    ASSERT_OK(run.finish(false, &statistics));

    const std::optional<std::string> log = logs.read("session.log");
    ASSERT_TRUE(log.has_value());
    std::string problems;
    const std::string text = timestamps ? without_stamps(*log, problems) : *log;
    EXPECT_EQ(problems, "");
    const std::size_t header_end = text.find('\n') + 1;
    const std::string header = text.substr(0, header_end);
    EXPECT_TRUE(std::regex_match(header, std::regex("vellomar \\S+ log, \\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{3}: "
                                                    "COM1 /dev/pts/\\d+, COM2 none\n")))
        << escaped(header);
    EXPECT_EQ(escaped(text.substr(header_end)), escaped(dialog_and_session(statistics)));
  }
}

TEST(SessionLogTest, ALogThatCannotBeWrittenEndsAndTheRunGoesOn) {
  const std::string notice = "vellomar: cannot write the log ";
  {
    // A full disk from the first line on.
    RunOptions options;
    options.extra_args = {"--log", "/dev/full"};
    Vellomar run(options);
    // Told before the terminal is set up: each LF as CR LF.
    ASSERT_OK(run.screen().expect_one_of({"\r\r\n", "\r\n"}));
    ASSERT_OK(run.screen().expect(notice + "/dev/full: No space left on device; the log ends here"));
    ASSERT_OK(run.screen().expect_one_of({"\r\r\n", "\r\n"}));
    ASSERT_OK(run.start());
    ASSERT_OK(run.line().received().expect("ATZ\r"));
    ASSERT_TRUE(run.line().send("still here\r\n"));
    ASSERT_OK(run.screen().skip_past("still here\r"));
    ASSERT_OK(run.finish());
    EXPECT_EQ(count_of(run.screen().all(), notice), 1u);
  }
  {
    // The disk fills during the run: a file may grow to 1 KiB.
    TempDir logs;
    RunOptions options;
    options.extra_args = {"--log", logs.file("session.log")};
    options.file_size_limit = 1024;
    Vellomar run(options);
    ASSERT_OK(run.start());
    ASSERT_OK(run.line().received().expect("ATZ\r"));
    std::string lines;
    for (int i = 0; i < 40; ++i) lines += "line " + std::to_string(i) + " of what the board says at length\r\n";
    ASSERT_TRUE(run.line().send(lines));
    ASSERT_OK(run.screen().skip_past(notice + logs.file("session.log") + ": File too large; the log ends here\r\n"));
    ASSERT_OK(run.screen().skip_past("line 39 of what the board says at length\r"));
    ASSERT_OK(run.finish());
    EXPECT_EQ(count_of(run.screen().all(), notice), 1u);
    const std::optional<std::string> log = logs.read("session.log");
    ASSERT_TRUE(log.has_value());
    EXPECT_TRUE(log->find("Press ALT-H for help on special keys.\n\nline 0 of what") != std::string::npos)
        << "what fitted was written";
    EXPECT_LE(log->size(), 1024u);
  }
}

}  // namespace
}  // namespace vellomar::e2e
