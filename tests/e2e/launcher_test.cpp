// The launcher's wiring options as a user meets them: a line that cannot be
// opened is one clear error and exit status 2, before anything else; a
// pseudo-terminal of the program's own is named and works; an unwired port
// is refused by the program.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "e2e/checks.h"
#include "e2e/line_runs.h"
#include "e2e/vellomar.h"

namespace vellomar::e2e {
namespace {

using namespace std::chrono_literals;

TEST(LauncherTest, MissingDeviceIsOneErrorAndStatusTwo) {
  ProgramOptions options;
  options.path = kBuiltProgram;
  options.args = {"--com1", "/nonexistent/ttyUSB9"};
  const Ended ended = run_to_end(options);
  EXPECT_EQ(ended.status, 2);
  // Written before the terminal is touched: the terminal's own LF to CR LF.
  EXPECT_EQ(ended.screen, "vellomar: cannot open /nonexistent/ttyUSB9: No such file or directory\r\n");
  EXPECT_OK(ended.modes);
}

// A device the user may not open: the error, and a hint naming the group
// that would give access.
TEST(LauncherTest, DeviceWithoutPermissionGivesAGroupHint) {
  PeerLine line;
  fchmod(line.pty().slave(), 0600);
  TempDir bin;
  ProgramOptions options;
  options.path = copy_executable(kBuiltProgram, bin);
  options.args = {"--com1", line.path()};
  options.as_nobody = true;
  if (geteuid() != 0 && access(line.path().c_str(), R_OK | W_OK) == 0) GTEST_SKIP() << "the device is ours to open";
  const Ended ended = run_to_end(options);
  EXPECT_EQ(ended.status, 2);
  const std::string first = "vellomar: cannot open " + line.path() + ": Permission denied\r\n";
  ASSERT_TRUE(ended.screen.starts_with(first)) << escaped(ended.screen);
  const std::string hint = ended.screen.substr(first.size());
  EXPECT_TRUE(hint.starts_with("vellomar: ") && hint.ends_with("\r\n") && count_of(hint, "\r\n") == 1) << escaped(hint);
  EXPECT_NE(hint.find("usermod -aG"), std::string::npos) << escaped(hint);
  EXPECT_EQ(line.received().take_quiet(100ms), "");
}

// The lock folder is everyone's: a FIFO or a link to a terminal planted by
// another user under the device's lock name is refused at once, with
// status 2, and left where it is.
TEST(LauncherTest, LockFileThatIsNoRegularFileIsRefused) {
  struct Case {
    const char* what;
    int (*plant)(const char* lock);
  };
  const Case cases[] = {
      {"a FIFO", [](const char* lock) { return mkfifo(lock, 0666); }},
      {"a link to a terminal", [](const char* lock) { return symlink("/dev/tty", lock); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PeerLine line;
    const std::string lock = lock_file_of(line.path());
    ASSERT_EQ(c.plant(lock.c_str()), 0) << lock;
    ProgramOptions options;
    options.path = kBuiltProgram;
    options.args = {"--com1", line.path(), "--com2", "none"};
    const Ended ended = run_to_end(options);
    struct stat planted {};
    const bool still_there = lstat(lock.c_str(), &planted) == 0;
    unlink(lock.c_str());
    EXPECT_EQ(ended.status, 2);
    EXPECT_EQ(ended.screen, "vellomar: cannot open " + line.path() + ": the lock file " + lock +
                                " is not a regular file (a link, a FIFO, a device or a folder); remove it if no "
                                "program uses the device\r\n");
    EXPECT_OK(ended.modes);
    EXPECT_TRUE(still_there);
    EXPECT_EQ(line.received().take_quiet(100ms), "");
  }
}

// A second program on a line in use is refused; the first goes on.
TEST(LauncherTest, LineInUseIsRefused) {
  Vellomar first;
  ASSERT_OK(first.start());
  ASSERT_OK(first.line().received().expect("ATZ\r"));

  ProgramOptions options;
  options.path = kBuiltProgram;
  options.args = {"--com1", first.line().path()};
  const Ended second = run_to_end(options);
  EXPECT_EQ(second.status, 2);
  EXPECT_TRUE(second.screen.starts_with("vellomar: cannot open " + first.line().path() + ": "))
      << escaped(second.screen);
  EXPECT_EQ(count_of(second.screen, "\r\n"), 1u) << escaped(second.screen);

  ASSERT_TRUE(first.type("k"));
  ASSERT_OK(first.line().received().expect("k"));
  ASSERT_OK(first.finish());
}

// --com1 pty: the program makes a pseudo-terminal, names it on standard
// error, and a peer on its slave is the far end of COM1.
TEST(LauncherTest, OwnPtyIsNamedAndCarriesBothWays) {
  RunOptions options;
  options.com1 = Wiring::kOwnPty;
  Vellomar run(options);
  ASSERT_OK(run.start());
  ASSERT_OK(run.line().received().expect("ATZ\r"));
  ASSERT_TRUE(run.type("hello"));
  ASSERT_OK(run.line().received().expect("hello"));
  ASSERT_TRUE(run.line().send("there\r"));
  ASSERT_OK(run.screen().expect("there\r\r\n"));
  ASSERT_OK(run.finish());
}

// --com1 none: no port at COM1, so the program refuses port 1.
TEST(LauncherTest, UnwiredPortIsRefused) {
  RunOptions options;
  options.com1 = Wiring::kNone;
  Vellomar run(options);
  ASSERT_OK(run.answer_settings({}));
  ASSERT_OK(run.screen().expect("\a" + texts::refusal()));
  EXPECT_EQ(run.session().wait_exit().value_or(-1), 1);
}

}  // namespace
}  // namespace vellomar::e2e
