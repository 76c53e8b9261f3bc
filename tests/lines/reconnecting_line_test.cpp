// The reconnecting line between the UART and lines the test scripts: what
// the UART sees while the line is away, what the line that comes back is
// given, and when the watcher stops trying.
#include "lines/reconnecting_line.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "machine/registers.h"

namespace vellomar::host {
namespace {

using namespace hw::uart;
using namespace std::chrono_literals;
using machine::LineFormat;
using machine::ReceivedByte;

// A line that holds some input and can be made to have gone.
class ScriptedLine final : public machine::Line {
 public:
  explicit ScriptedLine(std::string input = {}) : input_(std::move(input)) {}

  std::size_t receive(ReceivedByte* out, std::size_t max, machine::Time) override {
    std::size_t n = 0;
    while (n < max && taken_ < input_.size()) out[n++] = ReceivedByte{static_cast<std::uint8_t>(input_[taken_++]), 0};
    return n;
  }
  void transmit(std::uint8_t byte, machine::Time) override { sent += static_cast<char>(byte); }
  void set_format(const LineFormat& f) override { format = f; }
  void set_break(bool on, machine::Time) override { break_on = on; }
  void set_modem_control(std::uint8_t m) override { mcr = m; }
  std::uint8_t modem_status(machine::Time) override { return gone ? 0 : kMsrCts | kMsrDsr | kMsrDcd; }

  bool ended() const { return gone && taken_ == input_.size(); }

  bool gone = false;
  std::string sent;
  LineFormat format{};
  bool break_on = false;
  std::uint8_t mcr = 0;

 private:
  std::string input_;
  std::size_t taken_ = 0;
};

struct Script {
  std::mutex mutex;
  std::deque<std::unique_ptr<ScriptedLine>> coming;  // what the next tries find
  std::atomic<int> tries{0};
  std::atomic<int> released{0};
  std::atomic<bool> unknown_host{false};
  // While set, telling a line back waits (the watcher caught mid-notice).
  std::atomic<bool> hold_notice{false};
  std::atomic<bool> notice_begun{false};
  LineSource::Settings last_settings;  // what the last try was given (under `mutex`)
};

class ScriptedSource final : public LineSource {
 public:
  explicit ScriptedSource(Script& script) : script_(script) {}
  bool ended(machine::Line& line) const override { return static_cast<ScriptedLine&>(line).ended(); }
  void release(std::unique_ptr<machine::Line>) override { ++script_.released; }
  machine::Time first_delay() const override { return machine::kMillisecond; }
  std::unique_ptr<machine::Line> reopen(const Settings& settings, Try& result) override {
    std::lock_guard<std::mutex> lock(script_.mutex);
    script_.last_settings = settings;
    ++script_.tries;
    result.retry_in = machine::kMillisecond;
    result.give_up = script_.unknown_host.load();
    if (script_.coming.empty()) return nullptr;
    auto line = std::move(script_.coming.front());
    script_.coming.pop_front();
    return line;
  }
  std::string back_notice() const override {
    script_.notice_begun = true;
    while (script_.hold_notice.load()) std::this_thread::sleep_for(1ms);
    return "back\r\n";
  }

 private:
  Script& script_;
};

bool readable(int fd, std::chrono::milliseconds wait) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, static_cast<int>(wait.count())) > 0;
}

template <typename Condition>
bool eventually(Condition condition) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

TEST(ReconnectingLineTest, AwayLineIsACablePulledAndTheNextOneGetsTheUartsSettings) {
  Script script;
  auto first = std::make_unique<ScriptedLine>("ab");
  ScriptedLine* old = first.get();
  ReconnectingLine line(std::move(first), std::make_unique<ScriptedSource>(script), -1);
  EXPECT_EQ(line.modem_status(0), kMsrCts | kMsrDsr | kMsrDcd);

  // Gone with input still held: that input is taken before the line is let go.
  old->gone = true;
  ReceivedByte in[4];
  ASSERT_EQ(line.receive(in, 1, 0), 1u);
  EXPECT_EQ(in[0].value, 'a');
  EXPECT_EQ(line.current(), old);
  ASSERT_EQ(line.receive(in, 4, 0), 1u);
  EXPECT_EQ(in[0].value, 'b');
  EXPECT_EQ(line.current(), nullptr);
  EXPECT_TRUE(eventually([&] { return script.released.load() == 1; }));

  // Away: no modem inputs, bytes go into the void, nothing comes in; the
  // UART is programmed meanwhile.
  EXPECT_EQ(line.modem_status(0), 0);
  EXPECT_TRUE(line.can_transmit());
  line.transmit('x', 0);
  EXPECT_EQ(line.receive(in, 4, 0), 0u);
  const LineFormat format{96, 0x1A};  // 1200 baud, 7E1
  line.set_format(format);
  line.set_break(true, 0);
  line.set_modem_control(kMcrDtr | kMcrRts);
  EXPECT_FALSE(line.edge_wait());
  const int wake = line.wait_fd();
  ASSERT_GE(wake, 0);
  EXPECT_FALSE(readable(wake, 20ms)) << "the sleep would end with nothing back";
  // The watcher's tries have them too, for a line that negotiates first.
  EXPECT_TRUE(eventually([&] {
    std::lock_guard<std::mutex> lock(script.mutex);
    const LineSource::Settings& s = script.last_settings;
    return s.format_known && s.format == format && s.break_on && s.mcr == (kMcrDtr | kMcrRts);
  }));

  // It comes back: the machine's sleep ends, the next look takes it over.
  auto next = std::make_unique<ScriptedLine>("c");
  ScriptedLine* back = next.get();
  {
    std::lock_guard<std::mutex> lock(script.mutex);
    script.coming.push_back(std::move(next));
  }
  EXPECT_TRUE(readable(wake, 10s));
  ASSERT_EQ(line.receive(in, 4, 0), 1u);
  EXPECT_EQ(in[0].value, 'c');
  EXPECT_EQ(line.current(), back);
  EXPECT_EQ(back->format, format);
  EXPECT_TRUE(back->break_on);
  EXPECT_EQ(back->mcr, kMcrDtr | kMcrRts);
  EXPECT_EQ(back->sent, "");
  EXPECT_EQ(line.modem_status(0), kMsrCts | kMsrDsr | kMsrDcd);
  line.transmit('y', 0);
  EXPECT_EQ(back->sent, "y");
}

// Once the line is told back, a byte the program sends is the line's: it
// waits in the UART while the watcher is still telling, and goes to the new
// line even when the machine sends before it reads.
TEST(ReconnectingLineTest, ByteSentOnceTheLineIsToldBackReachesIt) {
  Script script;
  struct Pipe {
    int fds[2] = {-1, -1};
    ~Pipe() {
      close(fds[0]);
      close(fds[1]);
    }
  } notices;
  ASSERT_EQ(pipe(notices.fds), 0);
  auto first = std::make_unique<ScriptedLine>();
  first->gone = true;
  ReconnectingLine line(std::move(first), std::make_unique<ScriptedSource>(script), notices.fds[1]);
  ReceivedByte in[1];
  EXPECT_EQ(line.receive(in, 1, 0), 0u);
  EXPECT_EQ(line.current(), nullptr);
  ASSERT_TRUE(eventually([&] { return script.tries.load() >= 1; }));
  EXPECT_TRUE(line.can_transmit()) << "away, the byte goes into the void";

  script.hold_notice = true;
  auto next = std::make_unique<ScriptedLine>();
  ScriptedLine* back = next.get();
  {
    std::lock_guard<std::mutex> lock(script.mutex);
    script.coming.push_back(std::move(next));
  }
  ASSERT_TRUE(eventually([&] { return script.notice_begun.load(); }));
  EXPECT_FALSE(line.can_transmit()) << "the line being told back would lose the byte";
  script.hold_notice = false;
  ASSERT_TRUE(readable(notices.fds[0], 10s));
  ASSERT_TRUE(eventually([&] { return line.can_transmit(); }));
  line.transmit('z', 0);
  EXPECT_EQ(line.current(), back);
  EXPECT_EQ(back->sent, "z");
}

TEST(ReconnectingLineTest, LineThatCannotComeBackIsTriedNoMore) {
  Script script;
  script.unknown_host = true;
  auto first = std::make_unique<ScriptedLine>();
  first->gone = true;
  ReconnectingLine line(std::move(first), std::make_unique<ScriptedSource>(script), -1);
  ReceivedByte in[1];
  line.receive(in, 1, 0);
  ASSERT_TRUE(eventually([&] { return script.tries.load() >= 1; }));
  // Tries a millisecond apart would have come by now.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(script.tries.load(), 1);
  EXPECT_EQ(line.modem_status(0), 0);
}

}  // namespace
}  // namespace vellomar::host
