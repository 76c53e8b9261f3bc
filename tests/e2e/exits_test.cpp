// Every way out of a run ends the process promptly and leaves the host as
// found, even when the terminal has stopped reading (a terminal paused with
// scroll lock, a stalled ssh connection): the terminal's modes and the
// line's settings are back, the line's lock file is gone, and the exit
// status tells how the run ended.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "e2e/checks.h"
#include "e2e/vellomar.h"

namespace vellomar::e2e {
namespace {

using namespace std::chrono_literals;

// A peer that sends 96 bytes every 0.1 s until it is destroyed: a board
// that prints a status line ten times a second. Box characters, so that the
// screen (UTF-8, three bytes each) fills quickly.
class ChattyPeer {
 public:
  explicit ChattyPeer(PeerLine& line)
      : thread_([this, &line] {
          const std::string burst(96, '\xDB');
          auto next = Clock::now();
          while (!stop_.load()) {
            line.send(burst, 100ms);
            next += 100ms;
            std::this_thread::sleep_until(next);
          }
        }) {}
  ~ChattyPeer() {
    stop_.store(true);
    thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Stalls the program's screen: the terminal reads nothing more and is
// filled to the brim, then the program, which shows the peer's bursts as
// they come, gets ample time to find no room for its next write.
bool stall_screen(Pty& terminal) {
  terminal.pause_reading(true);
  const bool full = terminal.fill();
  std::this_thread::sleep_for(1s);
  return full;
}

struct WayOut {
  const char* name;
  int signo;  // sent to the program; 0: the terminal hangs up instead
};

class StalledTerminalExitTest : public ::testing::TestWithParam<WayOut> {};

TEST_P(StalledTerminalExitTest, EndsPromptlyAndGivesEverythingBack) {
  const WayOut way = GetParam();
  // A crash signal dumps no core here: the test is about what comes before.
  const rlimit no_core{0, 0};
  setrlimit(RLIMIT_CORE, &no_core);

  Vellomar run;
  ASSERT_OK(run.start());
  const std::string lock = lock_file_of(run.line().path());
  ASSERT_EQ(lock_holder(lock), run.session().pid()) << "the run holds no lock file " << lock;

  std::optional<ChattyPeer> peer(run.line());
  ASSERT_OK(run.screen().skip_past("\xe2\x96\x88"));  // the bursts reach the screen
  ASSERT_TRUE(stall_screen(run.session().terminal())) << "the terminal could not be filled";

  const auto sent = Clock::now();
  if (way.signo != 0) run.session().signal(way.signo);
  else run.session().terminal().hang_up();
  const auto status = run.session().wait_exit(5000ms);
  const auto took = Clock::now() - sent;
  peer.reset();
  ASSERT_TRUE(status.has_value()) << "still running 5 s after the way out began";
  EXPECT_EQ(*status, 128 + (way.signo != 0 ? way.signo : SIGHUP));
  EXPECT_LT(took, 5s);
  EXPECT_EQ(lock_files_naming(run.session().pid()), std::vector<std::string>{}) << "left behind";
  EXPECT_OK(same_modes(run.line_modes_at_start(), run.line().modes()));
  // A terminal that hung up has no modes left to read.
  if (way.signo != 0) EXPECT_OK(same_modes(run.session().modes_at_start(), run.session().modes_now()));
}

INSTANTIATE_TEST_SUITE_P(WaysOut, StalledTerminalExitTest,
                         ::testing::Values(WayOut{"SIGTERM", SIGTERM}, WayOut{"SIGINT", SIGINT},
                                           WayOut{"SIGHUP", SIGHUP}, WayOut{"TerminalHangsUp", 0},
                                           WayOut{"SIGSEGV", SIGSEGV}, WayOut{"SIGABRT", SIGABRT},
                                           WayOut{"SIGBUS", SIGBUS}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vellomar::e2e
