// Where the program's description left a choice or described a fault, what
// vellomar does instead, seen from outside: a read-only file uploads; a
// capture file that cannot be written, created or written to is reported
// and never followed by a claim of success; a pending key never erases a
// file; a capture survives a signal that ends the run.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <string>
#include <thread>

#include "e2e/checks.h"
#include "e2e/vellomar.h"

namespace vellomar::e2e {
namespace {

using namespace std::chrono_literals;

std::string cannot_be_written(std::string_view name) {
  return crlf("\nERROR - file " + std::string(name) + " cannot be written.....\n");
}

std::string write_failed(std::string_view name) {
  return crlf("\nERROR - file " + std::string(name) + " could not be written, capture ended.....\n");
}

Outcome line_goes_on(Vellomar& run) {
  if (!run.type("#")) return Outcome::failure("the terminal took no input");
  return run.line().received().expect("#");
}

Outcome begin_download(Vellomar& run, std::string_view name) {
  if (!run.type(keys::kPgDn)) return Outcome::failure("the terminal took no input");
  if (auto prompt = run.screen().expect(texts::download_prompt()); !prompt) return prompt;
  return run.answer(name);
}

// Run without privileges, so that file permissions hold even when the
// tests run as root.
RunOptions unprivileged() {
  RunOptions options;
  options.as_nobody = true;
  return options;
}

TEST(ReadOnlyFileTest, Uploads) {
  Vellomar run(unprivileged());
  run.dir().write("ro.txt", "one\ntwo\n", 0444);
  ASSERT_OK(run.start());
  ASSERT_OK(run.line().received().expect("ATZ\r"));
  ASSERT_TRUE(run.type(keys::kPgUp));
  ASSERT_OK(run.screen().expect(texts::upload_prompt()));
  ASSERT_OK(run.answer("ro.txt"));
  ASSERT_OK(run.screen().expect(texts::uploading("ro.txt")));
  ASSERT_OK(run.line().received().expect("one\n\rtwo\n\r"));
  ASSERT_OK(run.screen().expect(texts::upload_complete()));
  ASSERT_OK(run.finish());
}

// An existing file that may not be written is not taken for a missing one:
// the question is asked, and whatever the answer, the file is left as it
// was and the capture is reported as impossible.
class ReadOnlyCaptureTest : public ::testing::TestWithParam<const char*> {};

TEST_P(ReadOnlyCaptureTest, IsReportedAndLeftAlone) {
  Vellomar run(unprivileged());
  run.dir().write("ro.txt", "keep me\r\n", 0444);
  ASSERT_OK(run.start());
  ASSERT_OK(run.line().received().expect("ATZ\r"));
  ASSERT_OK(begin_download(run, "ro.txt"));
  ASSERT_OK(run.screen().expect(texts::exists_question("ro.txt")));
  ASSERT_TRUE(run.type(GetParam()));
  ASSERT_OK(run.screen().expect(GetParam() + cannot_be_written("ro.txt")));
  ASSERT_OK(line_goes_on(run));
  EXPECT_EQ(run.dir().read("ro.txt").value_or("(missing)"), "keep me\r\n");
  ASSERT_OK(run.finish());
  EXPECT_EQ(count_of(run.screen().all(), "Downloading"), 0u);
}

INSTANTIATE_TEST_SUITE_P(Answers, ReadOnlyCaptureTest, ::testing::Values("a", "e"));

// A capture file that cannot be created (its directory is missing, or may
// not be written) is reported after the creating text; no downloading text.
class UncreatableCaptureTest : public ::testing::TestWithParam<const char*> {};

TEST_P(UncreatableCaptureTest, IsReported) {
  const std::string name = GetParam();
  RunOptions options = unprivileged();
  Vellomar run(options);
  if (name.starts_with("locked/")) {
    ASSERT_EQ(::mkdir(run.dir().file("locked").c_str(), 0555), 0);
  }
  ASSERT_OK(run.start());
  ASSERT_OK(run.line().received().expect("ATZ\r"));
  ASSERT_OK(begin_download(run, name));
  ASSERT_OK(run.screen().expect(texts::creating(name) + cannot_be_written(name)));
  ASSERT_OK(line_goes_on(run));
  EXPECT_FALSE(run.dir().exists(name));
  ASSERT_OK(run.finish());
}

INSTANTIATE_TEST_SUITE_P(Names, UncreatableCaptureTest, ::testing::Values("nodir/cap.txt", "locked/cap.txt"));

// A write that fails ends the capture with one report, without the
// completion text; what was written before stays in the file.
TEST(FailedWriteTest, EndsTheCaptureKeepingWhatWasWritten) {
  RunOptions options;
  options.file_size_limit = 10;
  Vellomar run(options);
  ASSERT_OK(run.start());
  ASSERT_OK(run.line().received().expect("ATZ\r"));
  ASSERT_OK(begin_download(run, "cap.txt"));
  ASSERT_OK(run.screen().expect(texts::creating("cap.txt") + texts::downloading()));
  ASSERT_TRUE(run.line().send("0123456789ABCDEF"));
  ASSERT_OK(run.screen().skip_past(write_failed("cap.txt")));
  // The capture is over: the terminal loop shows what comes now.
  ASSERT_TRUE(run.line().send("later"));
  ASSERT_OK(run.screen().skip_past("later"));
  ASSERT_OK(line_goes_on(run));
  ASSERT_OK(run.finish());
  EXPECT_EQ(run.dir().read("cap.txt").value_or("(missing)"), "0123456789");
  EXPECT_EQ(count_of(run.screen().all(), write_failed("cap.txt")), 1u);
  EXPECT_EQ(count_of(run.screen().all(), texts::download_complete()), 0u);
}

TEST(FailedWriteTest, FullDeviceIsReported) {
  Vellomar run;
  ASSERT_OK(run.start());
  ASSERT_OK(run.line().received().expect("ATZ\r"));
  ASSERT_OK(begin_download(run, "/dev/full"));
  ASSERT_OK(run.screen().expect(texts::exists_question("/dev/full")));
  ASSERT_TRUE(run.type("a"));
  ASSERT_OK(run.screen().expect("a" + texts::downloading()));
  ASSERT_TRUE(run.line().send("abc\r\n"));
  ASSERT_OK(run.screen().skip_past(write_failed("/dev/full")));
  ASSERT_OK(line_goes_on(run));
  ASSERT_OK(run.finish());
  EXPECT_EQ(count_of(run.screen().all(), texts::download_complete()), 0u);
}

// The key that ends an upload's XOFF wait stays pending; it must not answer
// the erase-or-append question of a later download, whatever it is.
TEST(PendingKeyTest, NeverErasesAFile) {
  Settings s;
  s.xonxoff = "y";
  Vellomar run;
  std::string file;
  for (int i = 0; i < 40; ++i) file += "a line of text to be uploaded " + std::to_string(i) + "\n";
  run.dir().write("up.txt", file);
  run.dir().write("cap.txt", "precious\r\n");
  ASSERT_OK(run.start(s));
  ASSERT_OK(run.line().received().expect("ATZ\r"));

  ASSERT_TRUE(run.type(keys::kPgUp));
  ASSERT_OK(run.screen().expect(texts::upload_prompt()));
  ASSERT_OK(run.answer("up.txt"));
  ASSERT_OK(run.screen().expect(texts::uploading("up.txt")));
  ASSERT_OK(run.line().received().take(50));
  ASSERT_TRUE(run.line().send("\x13"));
  ASSERT_OK(run.screen().expect(texts::xoff_wait()));
  ASSERT_TRUE(run.type("e"));  // ends the wait and stays pending
  ASSERT_OK(run.screen().expect(texts::upload_complete()));

  ASSERT_OK(begin_download(run, "cap.txt"));
  ASSERT_OK(run.screen().expect(texts::exists_question("cap.txt")));
  // The question waits for a key pressed now.
  EXPECT_EQ(run.screen().take_quiet(500ms), "");
  ASSERT_TRUE(run.type("a"));
  ASSERT_OK(run.screen().expect("a" + texts::downloading()));
  ASSERT_TRUE(run.line().send("new\r\n!"));
  ASSERT_OK(run.screen().expect("new\r\r\n!"));
  ASSERT_TRUE(run.type(keys::kPgDn));
  ASSERT_OK(run.screen().expect(texts::download_complete()));
  EXPECT_EQ(run.dir().read("cap.txt").value_or("(missing)"), "precious\r\nnew\r\r\n!");
  ASSERT_OK(run.finish());
}

// A signal that ends the run during a capture: what was captured is in the
// file, the exit status tells the signal, and the terminal and the line are
// given back as they were.
class SignalDuringCaptureTest : public ::testing::TestWithParam<int> {};

TEST_P(SignalDuringCaptureTest, KeepsTheCapture) {
  const int signo = GetParam();
  Vellomar run;
  ASSERT_OK(run.start());
  ASSERT_OK(begin_download(run, "cap.txt"));
  ASSERT_OK(run.screen().expect(texts::creating("cap.txt") + texts::downloading()));
  ASSERT_TRUE(run.line().send("kept\r\nto"));
  ASSERT_OK(run.screen().expect("kept\r\r\nto"));
  run.session().signal(signo);
  auto status = run.session().wait_exit();
  ASSERT_TRUE(status.has_value()) << run.screen().describe("the end of the run");
  EXPECT_EQ(*status, 128 + signo);
  EXPECT_EQ(run.dir().read("cap.txt").value_or("(missing)"), "kept\r\r\nto");
  EXPECT_OK(same_modes(run.session().modes_at_start(), run.session().modes_now()));
  EXPECT_OK(same_modes(run.line_modes_at_start(), run.line().modes()));
}

INSTANTIATE_TEST_SUITE_P(Signals, SignalDuringCaptureTest, ::testing::Values(SIGTERM, SIGINT, SIGHUP),
                         [](const auto& info) { return std::string(sigabbrev_np(info.param)); });

}  // namespace
}  // namespace vellomar::e2e
