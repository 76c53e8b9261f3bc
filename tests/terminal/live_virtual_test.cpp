// One model of time on both clocks, held to it: the whole program runs on
// the live machine with COM1 on a real pty, a peer writing timed feeds to
// it (packets a host hands over together, never faster than the line), and
// then on the virtual clock with the same stamps: the bytes as the live
// machine stamped them, the keys at the machine times the live program
// took them. The screen, the capture file, the bytes sent on the line and
// the statistics must be the same; what the live machine saw of the host's
// scheduling is in the stamps, and nothing else may reach the program.

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "lines/pty_line.h"
#include "terminal/terminal.h"
#include "terminal/terminal_fixture.h"

namespace vellomar::terminaltest {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::uint8_t kXon = 0x11;
constexpr std::uint8_t kXoff = 0x13;

// Keys the test releases from its own thread, and the lines the DOS's
// line input is answered with (typed on `lines` when it asks), each key
// recorded with the machine time at which the program's BIOS took it.
class ReleasedKeyboard : public machine::Keyboard {
 public:
  testing::ScriptedKeyboard lines;

  ReleasedKeyboard() : fd_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) { taken.reserve(kMostKeys); }
  ~ReleasedKeyboard() override { close(fd_); }

  void release(int key) {
    const int n = released_.load();
    if (n == kMostKeys) return;
    keys_[n] = key;
    released_.store(n + 1);
    const std::uint64_t one = 1;
    ssize_t ignored = write(fd_, &one, sizeof one);
    (void)ignored;
  }
  int next_key(machine::Time now) override {
    if (const int typed = lines.next_key(now); typed >= 0) {
      taken.emplace_back(now, typed);
      return typed;
    }
    if (next_ == released_.load()) {
      std::uint64_t count = 0;
      ssize_t ignored = read(fd_, &count, sizeof count);
      (void)ignored;
      if (next_ == released_.load()) return -1;
    }
    const int key = keys_[next_++];
    taken.emplace_back(now, key);
    return key;
  }
  // Of the keys the test released, how many the program took.
  int released_taken() const { return next_; }
  int wait_fd() const override { return fd_; }
  machine::Time next_event() const override { return lines.next_event(); }

  std::vector<std::pair<Time, int>> taken;

 private:
  static constexpr int kMostKeys = 16;
  int fd_;
  int keys_[kMostKeys] = {};
  std::atomic<int> released_{0};
  int next_ = 0;
};

class Stamps : public machine::ArrivalRecorder {
 public:
  Stamps() { bytes.reserve(8192); }
  void arrived(int, machine::ReceivedByte byte, Time at) override {
    if (bytes.size() < bytes.capacity()) bytes.emplace_back(at, byte.value);
    count.store(bytes.size());
  }
  std::vector<std::pair<Time, std::uint8_t>> bytes;
  std::atomic<std::size_t> count{0};
};

// Tells the peer how far the program got, from what it shows.
class ShownText {
 public:
  void add(std::uint8_t byte) {
    std::lock_guard lock(mutex_);
    text_ += static_cast<char>(byte);
  }
  bool has(const std::string& what) {
    std::lock_guard lock(mutex_);
    return text_.find(what) != std::string::npos;
  }
  bool wait_for(const std::string& what, std::chrono::seconds patience) {
    const auto until = Clock::now() + patience;
    while (!has(what)) {
      if (Clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
  }

 private:
  std::mutex mutex_;
  std::string text_;
};

enum class Mode { terminal, capture, upload };

// One write of the peer: its bytes, and how long after the feed began it
// is made at the earliest (never before the line could have carried all
// that came before it).
struct Packet {
  std::string bytes;
  int after_ms = 0;
};

struct Feed {
  const char* name;
  Mode mode;
  int buffer_length;
  bool xonxoff;
  std::vector<Packet> packets;
  // Every byte of the feed reaches the screen (or the file): the program
  // keeps up with a line whatever its ring.
  bool every_byte_shown;
};

std::vector<Packet> packets_of(const std::string& text, std::size_t size) {
  std::vector<Packet> packets;
  for (std::size_t at = 0; at < text.size(); at += size) packets.push_back({text.substr(at, size), 0});
  return packets;
}

std::string letters_text(std::size_t n) {
  std::string text;
  for (std::size_t i = 0; i < n; ++i) text += static_cast<char>('a' + i % 26);
  return text;
}

// Text lines with CR LF ends, as a remote sends them.
std::string lines_text(int lines) {
  std::string text;
  for (int i = 0; i < lines; ++i) text += "line " + std::to_string(i) + " of the feed\r\n";
  return text;
}

std::string upload_file_text() {
  std::string text;
  for (int i = 0; i < 30; ++i) text += "uploaded line " + std::to_string(i) + " with a little text on it\n";
  return text;
}

const Feed kFeeds[] = {
    {"PacedByteAtATimeRing1", Mode::terminal, 1, false, packets_of(letters_text(300), 1), true},
    {"OneWriteOf8Ring1", Mode::terminal, 1, false, {{"abcdefgh", 0}}, true},
    {"Packets64Ring4", Mode::terminal, 4, false, packets_of(letters_text(256), 64), true},
    {"Packets64Ring16XonXoff", Mode::terminal, 16, true, packets_of(letters_text(256), 64), true},
    {"Packet500Ring100XonXoff", Mode::terminal, 100, true, {{letters_text(500), 0}}, true},
    {"Packets8Ring1024", Mode::terminal, 1024, false, packets_of(letters_text(400), 8), true},
    {"CapturePackets64Ring1024", Mode::capture, 1024, false, packets_of(lines_text(40), 64), true},
    {"CapturePackets8Ring100XonXoff", Mode::capture, 100, true, packets_of(lines_text(25), 8), false},
    {"UploadXoffNoiseXonInOnePacket", Mode::upload, 256, true,
     {{std::string(1, static_cast<char>(kXoff)) + "noise" + static_cast<char>(kXon), 0}}, false},
    {"UploadXoffThenNoiseXonInOnePacket", Mode::upload, 4, true,
     {{std::string(1, static_cast<char>(kXoff)), 0}, {"noise" + std::string(1, static_cast<char>(kXon)), 30}}, false},
};

void PrintTo(const Feed& feed, std::ostream* os) { *os << feed.name; }

// What a run left: the screen (the stack figure, which signal frames move,
// taken out), the capture file, the bytes sent on the line.
struct Outcome {
  std::string screen;
  std::string capture;
  std::string sent;
  Statistics stats;
  int status = -1;
};

std::string without_stack_figure(const std::string& screen) {
  const std::string figure = "\r\nThe smallest stack space available was ";
  const std::size_t at = screen.rfind(figure);
  return at == std::string::npos ? screen : screen.substr(0, at);
}

class LiveAndVirtual : public TerminalTest, public ::testing::WithParamInterface<Feed> {
 protected:
  // The dialog, then the names the program asks for, then the answer to
  // the leave-port question.
  static void answer_all(testing::ScriptedConsole& to, const Feed& feed, const TempDir& files) {
    Dialog dialog;
    dialog.buffer_length = std::to_string(feed.buffer_length);
    dialog.xonxoff = feed.xonxoff ? "y" : "n";
    for (const std::string* line : {&dialog.port, &dialog.baud, &dialog.parity, &dialog.data_bits, &dialog.stop_bits,
                                    &dialog.buffer_length, &dialog.xonxoff, &dialog.modem})
      to.type_line(0, *line + "\r");
    if (feed.mode == Mode::capture) to.type_line(0, files / "capture.txt" + "\r");
    if (feed.mode == Mode::upload) to.type_line(0, files / "upload.txt" + "\r");
    to.type_line(0, "n\r");
  }
};

Statistics statistics_of(const std::string& screen) {
  Statistics s;
  const std::size_t at = screen.rfind("\r\nThe buffer high water mark reached ");
  if (at == std::string::npos) return s;
  int high = 0, length = 0;
  long total = 0;
  if (std::sscanf(screen.c_str() + at,
                  "\r\nThe buffer high water mark reached %d of a buffer length of %d"
                  "\r\nThe total number of characters received was %ld",
                  &high, &length, &total) == 3)
    s = Statistics{high, length, total, -1};
  return s;
}

TEST_P(LiveAndVirtual, TheSameStampsGiveTheSameRun) {
  const Feed& feed = GetParam();
  const Time frame = kCharTime9600;
  std::string fed;
  for (const Packet& p : feed.packets) fed += p.bytes;

  // ---- live; both runs use the same files (the names are on the screen)
  const TempDir& live_dir = dir;
  write_file(live_dir / "upload.txt", upload_file_text());
  machine::Pc live(machine::ClockMode::real_clock);
  ReleasedKeyboard keys;
  live.set_keyboard(&keys);
  testing::WatchedConsole live_console(live);
  host::HostFiles live_files(live_dir / "printer.txt");
  machine::Dos live_dos(live, live_console, live_files);
  live_console.type_lines_on(keys.lines);
  answer_all(live_console, feed, live_dir);
  ShownText shown;
  live_console.before_byte = [&](std::uint8_t byte) { shown.add(byte); };
  Stamps stamps;
  live.set_arrival_recorder(&stamps);
  std::string error;
  auto pty = host::PtyLine::open(1, error);
  ASSERT_NE(pty, nullptr) << error;
  const int peer = open(pty->slave_path().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(peer, 0);
  live.wire_com(1, pty.get());

  std::string sent_live;
  std::atomic<bool> reading{true};
  std::thread reader([&] {
    while (reading.load()) {
      pollfd p{peer, POLLIN, 0};
      if (poll(&p, 1, 20) != 1) continue;
      char buffer[512];
      const ssize_t n = read(peer, buffer, sizeof buffer);
      if (n > 0) sent_live.append(buffer, static_cast<std::size_t>(n));
    }
  });
  std::atomic<bool> fed_all{false};
  std::thread feeder([&] {
    if (!shown.wait_for("for help on special keys.", std::chrono::seconds(20))) return;
    if (feed.mode == Mode::capture) {
      keys.release(kKeyPgDn);
      if (!shown.wait_for("Downloading,", std::chrono::seconds(20))) return;
    }
    if (feed.mode == Mode::upload) {
      keys.release(kKeyPgUp);
      if (!shown.wait_for("press PgUp key to abort", std::chrono::seconds(20))) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(150));
    }
    // Never faster than the line: each write no sooner than the bytes
    // before it take at the line's rate.
    const auto start = Clock::now();
    std::size_t before = 0;
    for (const Packet& p : feed.packets) {
      const auto line_time = std::chrono::nanoseconds(static_cast<long long>(before) * frame);
      std::this_thread::sleep_until(start + std::max(line_time, std::chrono::nanoseconds(
                                                                    std::chrono::milliseconds(p.after_ms))));
      ssize_t ignored = write(peer, p.bytes.data(), p.bytes.size());
      (void)ignored;
      before += p.bytes.size();
    }
    // Until the program has had them all, and a while to show them.
    const auto patience = Clock::now() + std::chrono::seconds(20);
    while (stamps.count.load() < fed.size() && Clock::now() < patience)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::this_thread::sleep_for(std::chrono::nanoseconds(static_cast<long long>(fed.size()) * frame) +
                                std::chrono::milliseconds(200));
    if (feed.mode == Mode::upload) shown.wait_for("Upload complete.", std::chrono::seconds(20));
    if (feed.mode == Mode::capture) keys.release(kKeyPgDn);
    fed_all.store(true);
    keys.release(kKeyAltX);
  });
  std::atomic<bool> finished{false};
  std::thread watchdog([&] {
    const auto until = Clock::now() + std::chrono::seconds(30);
    while (!finished.load() && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (!finished.load()) live.request_stop(SIGALRM);
  });
  Time live_start = 0;
  Outcome live_run;
  live_run.status = testing::run_program(live, [&] {
    live_start = live.now();
    return vellomar::main();
  }, &live_dos);
  finished.store(true);
  watchdog.join();
  feeder.join();
  live.drain_transmitters(2 * kSecond);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  reading.store(false);
  reader.join();
  live.wire_com(1, nullptr);
  close(peer);
  live_run.screen = live_console.screen;
  live_run.capture = read_file(live_dir / "capture.txt");
  std::filesystem::remove(live_dir / "capture.txt");
  live_run.sent = sent_live;
  live_run.stats = statistics_of(live_run.screen);
  ASSERT_TRUE(fed_all.load()) << "the live run never got to where the feed goes";
  ASSERT_EQ(stamps.bytes.size(), fed.size());

  // ---- virtual, with the live run's stamps and keys (the answers to the
  // DOS's line input among them)
  reset_program();
  const TempDir& virtual_dir = dir;
  machine::Pc replay(machine::ClockMode::virtual_clock);
  testing::ScriptedKeyboard replay_keys;
  for (const auto& [at, key] : keys.taken) replay_keys.press(at - live_start, key);
  replay.set_keyboard(&replay_keys);
  testing::WatchedConsole replay_console(replay);
  host::HostFiles replay_files(virtual_dir / "printer.txt");
  machine::Dos replay_dos(replay, replay_console, replay_files);
  testing::ScriptedLine line;
  line.stamped = true;
  for (const auto& [at, byte] : stamps.bytes) line.arrive(at - live_start, byte);
  replay.wire_com(1, &line);
  replay.set_time_limit(10 * 60 * kSecond);
  Outcome replay_run;
  replay_run.status = testing::run_program(replay, [] { return vellomar::main(); }, &replay_dos);
  replay.drain_transmitters(2 * kSecond);
  replay.wire_com(1, nullptr);
  replay_run.screen = replay_console.screen;
  replay_run.capture = read_file(virtual_dir / "capture.txt");
  replay_run.sent = text_of(line.sent_bytes());
  replay_run.stats = statistics_of(replay_run.screen);

  // The two runs, byte for byte.
  EXPECT_EQ(live_run.status, 0);
  EXPECT_EQ(replay_run.status, 0);
  EXPECT_EQ(printable(without_stack_figure(live_run.screen)), printable(without_stack_figure(replay_run.screen)))
      << first_difference(live_run.screen, replay_run.screen);
  EXPECT_EQ(printable(live_run.capture), printable(replay_run.capture));
  EXPECT_EQ(printable(live_run.sent), printable(replay_run.sent));
  EXPECT_EQ(live_run.stats.high_water, replay_run.stats.high_water);
  EXPECT_EQ(live_run.stats.buffer_length, replay_run.stats.buffer_length);
  EXPECT_EQ(live_run.stats.received_total, replay_run.stats.received_total);

  // And what a line gives: every byte taken, none lost to a ring that a
  // line's pace never fills.
  EXPECT_EQ(live_run.stats.received_total, static_cast<long>(fed.size()));
  if (feed.every_byte_shown && feed.mode == Mode::capture) {
    for (std::size_t from = 0, to; (to = fed.find("\r\n", from)) != std::string::npos; from = to + 2)
      EXPECT_NE(live_run.capture.find(fed.substr(from, to - from)), std::string::npos) << "not in the file";
  }
  if (feed.every_byte_shown && feed.mode == Mode::terminal) {
    // The screen shows CR as CR LF and drops LF.
    std::string wanted;
    for (char c : fed) {
      if (c == '\n') continue;
      wanted += c == '\r' ? std::string("\r\n") : std::string(1, c);
    }
    EXPECT_NE(live_run.screen.find(wanted), std::string::npos) << "not every byte reached the screen";
    EXPECT_EQ(std::count(live_run.sent.begin(), live_run.sent.end(), static_cast<char>(kXoff)), 0)
        << "XOFF sent while the program kept up";
    // The terminal loop takes each byte before the next comes in.
    EXPECT_EQ(live_run.stats.high_water, 1);
  }
  if (feed.mode == Mode::upload) {
    EXPECT_NE(live_run.screen.find("Upload complete."), std::string::npos);
    EXPECT_EQ(keys.released_taken(), 2) << "the XOFF wait needed a key to end";
  }
}

INSTANTIATE_TEST_SUITE_P(Feeds, LiveAndVirtual, ::testing::ValuesIn(kFeeds),
                         [](const ::testing::TestParamInfo<Feed>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vellomar::terminaltest
