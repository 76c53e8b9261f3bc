// vellomar on the real clock under load, as users met it: a capture of a
// long text from a peer that writes one byte per write() with no pause (as
// a guest's serial console does), on a host whose every core is busy.
// Interrupts then come as fast as the line allows, late and in bunches, at
// any point of the program: deep in a handler, around every sleep.
//
// Twelve runs at once, so that a fault that strikes one run in three is
// seen with a chance of 1 - (2/3)^12 > 99 %, in about 15 s of line time.
// Each run checks: no crash, every byte on the screen and in the capture
// file, no byte shown long after the one before it (a lost wake-up leaves
// the screen still while the line holds bytes), and the statistics' count.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "e2e/checks.h"
#include "e2e/line_runs.h"
#include "e2e/vellomar.h"

namespace vellomar::e2e {
namespace {

using namespace std::chrono_literals;

// About 12 KB of lines ended by CR LF: a CR reaches the screen and the file
// alike as CR CR LF (the screen's line end after the CR, the file's text
// mode for the LF), so one expected text serves both.
std::string long_text() {
  std::string text;
  for (int i = 0; text.size() < 12 * 1024; ++i) {
    std::string line = "service " + std::to_string(i) + " ";
    while (line.size() < 60) line += static_cast<char>('a' + (line.size() * 7 + i) % 26);
    text += line + "\r\n";
  }
  // Not a line end last: once it is on the screen, the whole text has come.
  return text + "end";
}

// The longest pause between two pieces of screen output from `from` on.
Clock::duration longest_pause(const ByteLog& log, std::size_t from) {
  Clock::duration longest{};
  std::optional<Clock::time_point> previous;
  for (const auto& [end, at] : log.arrivals()) {
    if (end <= from) continue;
    if (previous && at - *previous > longest) longest = at - *previous;
    previous = at;
  }
  return longest;
}

struct LoadedRun {
  std::unique_ptr<Vellomar> run;
  std::size_t capture_starts = 0;  // screen offset where the captured text begins
};

Outcome start_capture(LoadedRun& r, const Settings& settings) {
  RunOptions options;
  options.com1 = Wiring::kOwnPty;
  r.run = std::make_unique<Vellomar>(options);
  Vellomar& run = *r.run;
  if (auto started = run.start(settings); !started) return started;
  if (!run.type(keys::kPgDn)) return Outcome::failure("the terminal took no input");
  if (auto prompt = run.screen().expect(texts::download_prompt()); !prompt) return prompt;
  if (auto answered = run.answer("cap.txt"); !answered) return answered;
  if (auto texts = run.screen().expect(texts::creating("cap.txt") + texts::downloading()); !texts) return texts;
  r.capture_starts = run.screen().cursor();
  return {};
}

Outcome check_capture_steps(LoadedRun& r, const std::string& text) {
  Vellomar& run = *r.run;
  const std::string expected = as_shown(text);
  // 12.8 s of line at 9600 baud; the rest is room for a host with every
  // core busy (and a sanitizer build).
  if (auto shown = run.screen().expect(expected, 90s); !shown) return shown;
  const auto pause = longest_pause(run.screen(), r.capture_starts);
  if (pause > 5s) {
    return Outcome::failure("the screen stood still for " +
                            std::to_string(std::chrono::duration_cast<Millis>(pause).count()) +
                            " ms while the line held bytes");
  }
  if (!run.type(keys::kPgDn)) return Outcome::failure("the terminal took no input");
  if (auto done = run.screen().expect(texts::download_complete()); !done) return done;
  const std::string file = run.dir().read("cap.txt").value_or("(missing)");
  if (file != expected) {
    std::size_t i = 0;
    while (i < file.size() && i < expected.size() && file[i] == expected[i]) ++i;
    return Outcome::failure("the capture file differs from byte " + std::to_string(i) + " (" +
                            std::to_string(file.size()) + " bytes)");
  }
  Statistics statistics;
  if (auto finished = run.finish(false, &statistics); !finished) return finished;
  // The lowest stack pointer the receive hook saw: the 64 KiB stack kept
  // its margin (a quarter of it) however the interrupts came.
  if (statistics.lowest_stack < 16 * 1024) {
    return Outcome::failure("the stack came down to " + std::to_string(statistics.lowest_stack));
  }
  if (statistics.received != text.size()) {
    return Outcome::failure("the statistics count " + std::to_string(statistics.received) + " of " +
                            std::to_string(text.size()) + " bytes");
  }
  return {};
}

Outcome check_capture(LoadedRun& r, const std::string& text) {
  Outcome checked = check_capture_steps(r, text);
  if (!checked.ok && !r.run->session().running()) {
    const auto status = r.run->session().wait_exit(Millis(100));
    checked.why = "the program ended with status " + (status ? std::to_string(*status) : std::string("?")) +
                  "; " + checked.why;
  }
  return checked;
}

TEST(LiveLoad, CaptureOfAByteAtATimeFeedOnABusyHostKeepsEveryByte) {
  constexpr int kRuns = 12;
  const std::string text = long_text();
  // Without XON/XOFF the capture keeps up with the line; with it, the
  // capture paces itself with its idle count between chunks (each a sleep
  // of the machine) and the ring, large enough for the whole text, takes
  // the difference without reaching its XOFF mark.
  Settings plain;
  plain.buffer_length = "1024";
  Settings paced;
  paced.xonxoff = "y";
  paced.buffer_length = "16000";

  BusyHost load;
  ASSERT_GT(load.size(), 1u);
  std::vector<LoadedRun> runs(kRuns);
  for (int i = 0; i < kRuns; ++i) {
    const Outcome started = start_capture(runs[i], i % 2 == 0 ? plain : paced);
    ASSERT_TRUE(started.ok) << "run " << i << ": " << started.why;
  }
  for (LoadedRun& r : runs) r.run->line().send_paced(text, 0ns, false);
  for (int i = 0; i < kRuns; ++i) {
    const Outcome checked = check_capture(runs[i], text);
    EXPECT_TRUE(checked.ok) << "run " << i << (i % 2 == 0 ? " (XON/XOFF off)" : " (XON/XOFF on)") << ": "
                            << checked.why;
  }
  for (LoadedRun& r : runs) r.run->line().stop_sending();
}

}  // namespace
}  // namespace vellomar::e2e
