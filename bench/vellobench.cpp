// Measures vellomar beside picocom, tio and a bare relay (bare_relay.cpp,
// built beside this program: the host's part of each character alone) on
// the same kind of pty line, in one run: idle CPU and wake-ups, CPU and
// screen latency while the peer sends 960 bytes a second, key-to-line
// latency and peak memory; the same feed to all of them at once; then
// vellomar's upload line use and its download under XON/XOFF flow control,
// and a 1 MB boot log at 115200 (--line-speed) beside picocom. It
// measures; it passes or fails nothing.
//
//   vellobench --program build/vellomar [--baseline OTHER/vellomar] [--seconds 20] [--rounds 3]
//              [--only idle,receive,receive16,syscalls,burst,keys,typing,together,instructions,upload,flow,
//                     boot115200]
//              [--without-others] [--rfc2217] [--flow-bytes N] [--stall FROM-UNTIL] [--busy N]
// --busy N runs N busy loops beside the programs for the whole run: a loaded
// host, where wake-ups come late and a thread loses the CPU.
// --rfc2217 adds a column: vellomar on rfc2217: to a local ser2net serving
// the pty (its CPU is vellomar's alone, ser2net's is not counted).
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e/harness.h"
#include "e2e/ser2net.h"
#include "e2e/vellomar.h"

using namespace vellomar::e2e;
using namespace std::chrono_literals;

namespace {

constexpr auto kCharTime9600 = std::chrono::nanoseconds(1'041'667);  // 10 bits at 9600 baud

// ------------------------------------------------------------ /proc

struct Usage {
  double cpu_seconds = 0;  // all threads, from schedstat (ns resolution)
  unsigned long voluntary = 0, involuntary = 0;
};

Usage usage_of(pid_t pid) {
  Usage u;
  std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator(tasks, ec)) {
    std::ifstream sched(task.path() / "schedstat");
    unsigned long long run_ns = 0;
    if (sched >> run_ns) u.cpu_seconds += run_ns / 1e9;
    std::ifstream status(task.path() / "status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.starts_with("voluntary_ctxt_switches:")) u.voluntary += std::stoul(line.substr(24));
      if (line.starts_with("nonvoluntary_ctxt_switches:")) u.involuntary += std::stoul(line.substr(27));
    }
  }
  return u;
}

long status_kib(pid_t pid, const std::string& field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with(field + ":")) return std::stol(line.substr(field.size() + 1));
  }
  return -1;
}

int threads_of(pid_t pid) {
  int n = 0;
  std::error_code ec;
  for ([[maybe_unused]] const auto& t : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) ++n;
  return n;
}

// ------------------------------------------------------------ contenders

// One terminal program running on a pty of ours, wired to a pty line of ours.
class Contender {
 public:
  virtual ~Contender() = default;
  virtual Session& session() = 0;
  virtual PeerLine& line() = 0;
  ByteLog& screen() { return session().screen(); }
  pid_t pid() { return session().pid(); }
};

class VellomarContender : public Contender {
 public:
  // `line_speed`: run the line at that speed (--line-speed), whatever the
  // dialog chose; 0: at the dialog's.
  VellomarContender(const std::string& program, const Settings& settings, std::string* error,
                    unsigned line_speed = 0) {
    RunOptions options;
    options.program = program;
    if (line_speed != 0) {
      options.extra_args = {"--line-speed", std::to_string(line_speed)};
      options.stderr_apart = true;  // the notice of the program's own rate
    }
    run_ = std::make_unique<Vellomar>(options);
    if (auto started = run_->start(settings); !started) *error = started.why;
  }
  Session& session() override { return run_->session(); }
  PeerLine& line() override { return run_->line(); }
  Vellomar& run() { return *run_; }

 private:
  std::unique_ptr<Vellomar> run_;
};

// vellomar on an rfc2217: line to a local ser2net that serves a pty of
// ours: the same peer on the pty master, one port server in between.
class Rfc2217Contender : public Contender {
 public:
  Rfc2217Contender(const std::string& program, const Settings& settings, std::string* error,
                   const std::vector<std::string>& server_options = {})
      : server_("telnet(rfc2217),tcp", device_.path(), dir_, server_options) {
    if (!server_.error().empty()) {
      *error = server_.error();
      return;
    }
    RunOptions options;
    options.program = program;
    options.com1 = Wiring::kNamed;
    options.line_name = "rfc2217:127.0.0.1:" + std::to_string(server_.port());
    run_ = std::make_unique<Vellomar>(options);
    if (auto started = run_->start(settings); !started) *error = started.why;
  }
  Session& session() override { return run_->session(); }
  PeerLine& line() override { return device_; }

 private:
  PeerLine device_;
  TempDir dir_;
  Ser2net server_;
  std::unique_ptr<Vellomar> run_;
};

class OtherContender : public Contender {
 public:
  OtherContender(const std::string& program, std::vector<std::string> args, std::string_view ready,
                 std::string* error) {
    line_ = std::make_unique<PeerLine>();
    ProgramOptions options;
    options.path = program;
    for (auto& a : args) {
      if (a == "@LINE@") a = line_->path();
    }
    options.args = std::move(args);
    session_ = std::make_unique<Session>(options);
    if (auto shown = session_->screen().skip_past(ready); !shown) *error = shown.why;
  }
  Session& session() override { return *session_; }
  PeerLine& line() override { return *line_; }

 private:
  std::unique_ptr<PeerLine> line_;
  std::unique_ptr<Session> session_;
};

std::string which(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "/usr/bin:/bin");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    std::string candidate = dir + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return {};
}

struct Entry {
  std::string name;
  std::function<std::unique_ptr<Contender>(std::string*)> start;
};

// Interleaved rounds: each entry started once a round, measured and
// stopped, so that a change in the machine's load spreads over all of them.
void in_rounds(const std::vector<Entry>& entries, int rounds, const std::string& doing,
               const std::function<void(Contender&, const std::string&)>& measure) {
  for (int round = 1; round <= rounds; ++round) {
    for (const auto& e : entries) {
      std::printf("round %d of %d: %s%s ...\n", round, rounds, doing.c_str(), e.name.c_str());
      std::fflush(stdout);
      std::string error;
      auto c = e.start(&error);
      if (!error.empty()) {
        std::printf("  %s did not start: %s\n", e.name.c_str(), error.c_str());
        continue;
      }
      measure(*c, e.name);
      c->session().signal(SIGTERM);
      c->session().wait_exit(3s);
    }
  }
}

Settings plain_9600() {
  Settings s;
  s.buffer_length = "1024";
  s.modem = "";
  return s;
}

// ------------------------------------------------------------ statistics

struct Spread {
  double median = NAN, p99 = NAN, max = NAN;
  std::size_t count = 0;
};

Spread spread_of(std::vector<double> values) {
  Spread s;
  s.count = values.size();
  if (values.empty()) return s;
  std::sort(values.begin(), values.end());
  auto at = [&](double q) { return values[std::min(values.size() - 1, static_cast<std::size_t>(q * (values.size() - 1) + 0.5))]; };
  s.median = at(0.5);
  s.p99 = at(0.99);
  s.max = values.back();
  return s;
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// ------------------------------------------------------------ the table

struct Table {
  std::vector<std::string> columns;
  // Every round's value of a row and column; the table shows their median.
  std::vector<std::pair<std::string, std::map<std::string, std::vector<double>>>> rows;
  std::vector<std::string> notes;

  void set(const std::string& row, const std::string& column, double value) {
    for (auto& r : rows) {
      if (r.first == row) {
        r.second[column].push_back(value);
        return;
      }
    }
    rows.push_back({row, {{column, {value}}}});
  }

  // A row of every column's median less the median of column `floor`,
  // named as `row` with " above the <floor>'s" before its unit.
  void add_excess(const std::string& row, const std::string& floor) {
    std::string name = row;
    name.insert(std::min(name.size(), name.rfind(" (")), " above the " + floor + "'s");
    std::map<std::string, std::vector<double>> found;
    for (const auto& r : rows) {
      if (r.first == row) found = r.second;
    }
    const auto base = found.find(floor);
    if (base == found.end()) return;
    const double at_floor = median(base->second);
    for (const auto& [column, all] : found) {
      if (column != floor) set(name, column, median(all) - at_floor);
    }
  }

  static double median(std::vector<double> values) {
    values.erase(std::remove_if(values.begin(), values.end(), [](double v) { return std::isnan(v); }), values.end());
    if (values.empty()) return NAN;
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
  }

  void print() const {
    std::printf("\n%-46s", "");
    for (const auto& c : columns) std::printf("%12s", c.c_str());
    for (std::size_t i = 1; i < columns.size(); ++i) std::printf("%18s", ("vellomar/" + columns[i]).c_str());
    std::printf("\n");
    for (const auto& [name, rounds] : rows) {
      std::map<std::string, double> values;
      for (const auto& [column, all] : rounds) values[column] = median(all);
      std::printf("%-46s", name.c_str());
      for (const auto& c : columns) {
        auto it = values.find(c);
        if (it == values.end() || std::isnan(it->second)) std::printf("%12s", "-");
        else std::printf("%12.3f", it->second);
      }
      auto base = values.find(columns[0]);
      for (std::size_t i = 1; i < columns.size(); ++i) {
        auto other = values.find(columns[i]);
        if (base == values.end() || other == values.end() || std::isnan(base->second) || std::isnan(other->second) ||
            other->second <= 0) {
          std::printf("%18s", "-");
        } else {
          std::printf("%18.2f", base->second / other->second);
        }
      }
      std::printf("\n");
    }
    for (const auto& n : notes) std::printf("  note: %s\n", n.c_str());
  }
};

// ------------------------------------------------------------ measurements

void measure_idle(Contender& c, const std::string& name, Table& table, int seconds) {
  c.screen().take_quiet(300ms, 3s);
  std::this_thread::sleep_for(2s);
  Usage before = usage_of(c.pid());
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  Usage after = usage_of(c.pid());
  table.set("idle: CPU (% of a core)", name, 100 * (after.cpu_seconds - before.cpu_seconds) / seconds);
  table.set("idle: wake-ups/s (voluntary switches)", name,
            static_cast<double>(after.voluntary - before.voluntary) / seconds);
  table.set("idle: involuntary switches/s", name, static_cast<double>(after.involuntary - before.involuntary) / seconds);
  table.set("threads", name, threads_of(c.pid()));
}

// Sends `payload` to the contender's line in writes of `chunk` bytes, at
// 960 bytes a second (or `spacing` apart) on an absolute schedule, in the background; the send
// time of every byte is kept (a chunk's bytes share theirs).
class PacedSender {
 public:
  PacedSender(Contender& c, std::string payload, std::size_t chunk, Clock::duration spacing = kCharTime9600)
      : times_(payload.size()) {
    thread_ = std::thread([this, &c, payload = std::move(payload), chunk, spacing] {
      const auto base = Clock::now();
      for (std::size_t i = 0; i < payload.size(); i += chunk) {
        std::this_thread::sleep_until(base + spacing * static_cast<long long>(i));
        const std::size_t n = std::min(chunk, payload.size() - i);
        if (!c.line().pty().write(std::string_view(payload).substr(i, n))) break;
        const auto now = Clock::now();
        for (std::size_t k = 0; k < n; ++k) times_[i + k] = now;
      }
    });
  }
  ~PacedSender() { join(); }
  void join() {
    if (thread_.joinable()) thread_.join();
  }
  const std::vector<Clock::time_point>& times() const { return times_; }

 private:
  std::vector<Clock::time_point> times_;
  std::thread thread_;
};

std::string letters(std::size_t n) {
  std::string payload;
  for (std::size_t i = 0; i < n; ++i) payload += static_cast<char>('a' + i % 26);
  return payload;
}

// Waits until `n` letters have reached the screen from `start` on; the
// screen's offsets of them.
std::vector<std::size_t> letters_shown(Contender& c, std::size_t start, std::size_t n, Clock::duration patience) {
  std::vector<std::size_t> at;
  const auto deadline = Clock::now() + patience;
  for (;;) {
    at.clear();
    const std::string shown = c.screen().all();
    for (std::size_t i = start; i < shown.size(); ++i) {
      if (shown[i] >= 'a' && shown[i] <= 'z') at.push_back(i);
    }
    if (at.size() >= n || Clock::now() > deadline) return at;
    std::this_thread::sleep_for(20ms);
  }
}

// One program's part of a steady feed of `n` letters, sent from screen
// offset `start` on: what it cost, what reached the screen and, when
// `latency` names them, the latency rows.
void record_feed(Table& table, const std::string& label, const std::string& latency, const std::string& name,
                 Contender& c, std::size_t start, const Usage& before, const PacedSender& sender, std::size_t n,
                 int seconds) {
  const auto at = letters_shown(c, start, n, 5s);
  const Usage after = usage_of(c.pid());
  const double cpu = after.cpu_seconds - before.cpu_seconds;
  table.set(label + ": CPU (% of a core)", name, 100 * cpu / seconds);
  table.set(label + ": CPU per byte (us)", name, 1e6 * cpu / n);
  table.set(label + ": wake-ups per byte", name, static_cast<double>(after.voluntary - before.voluntary) / n);
  if (!latency.empty()) {
    std::vector<double> latencies;
    for (std::size_t k = 0; k < at.size() && k < n; ++k)
      latencies.push_back(ms(c.screen().arrival_of(at[k]) - sender.times()[k]));
    const Spread spread = spread_of(latencies);
    table.set(latency + ", median (ms)", name, spread.median);
    table.set(latency + ", p99 (ms)", name, spread.p99);
    table.set(latency + ", max (ms)", name, spread.max);
  }
  table.set(label + ": bytes not on the screen", name, static_cast<double>(n - std::min(n, at.size())));
}

// A steady 960 B/s from the peer, in writes of `chunk` bytes.
void measure_receive(Contender& c, const std::string& name, Table& table, int seconds, std::size_t chunk) {
  c.screen().take_quiet(300ms, 3s);
  const std::size_t n = static_cast<std::size_t>(960 * seconds);
  const std::string label = chunk == 1 ? "receive 960 B/s" : "receive 960 B/s, " + std::to_string(chunk) + "-byte writes";
  const std::size_t start = c.screen().size();
  const Usage before = usage_of(c.pid());
  PacedSender sender(c, letters(n), chunk);
  sender.join();
  record_feed(table, label, chunk == 1 ? "receive: latency to screen" : "", name, c, start, before, sender, n, seconds);
}

// The steady feed to every program at once, each on a line of its own: a
// stretch of host noise then falls on all of them alike, where the rounds
// above give each program a stretch of its own.
void measure_together(std::vector<std::unique_ptr<Contender>>& running, const std::vector<std::string>& names,
                      Table& table, int seconds, std::size_t chunk) {
  const std::size_t n = static_cast<std::size_t>(960 * seconds);
  const std::string label = "all at once, " + (chunk == 1 ? std::string("960 B/s") : std::to_string(chunk) + "-byte writes");
  for (auto& c : running) c->screen().take_quiet(300ms, 3s);
  std::vector<std::size_t> start;
  std::vector<Usage> before;
  for (auto& c : running) {
    start.push_back(c->screen().size());
    before.push_back(usage_of(c->pid()));
  }
  std::vector<std::unique_ptr<PacedSender>> senders;
  for (auto& c : running) senders.push_back(std::make_unique<PacedSender>(*c, letters(n), chunk));
  for (auto& sender : senders) sender->join();
  for (std::size_t i = 0; i < running.size(); ++i) {
    record_feed(table, label, chunk == 1 ? label + ": latency to screen" : "", names[i], *running[i], start[i],
                before[i], *senders[i], n, seconds);
  }
}

// System calls per received byte of the steady feed, counted by strace -c
// on every thread (strace slows the program down: this run's CPU is not
// the figure above).
void measure_syscalls(Contender& c, const std::string& name, Table& table, int seconds) {
  if (which("strace").empty()) return;
  c.screen().take_quiet(300ms, 3s);
  const std::string out = "/tmp/vellobench-strace-" + std::to_string(getpid()) + "-" + name;
  const pid_t tracer = fork();
  if (tracer == 0) {
    const std::string pid = std::to_string(c.pid());
    execlp("strace", "strace", "-c", "-f", "-q", "-o", out.c_str(), "-p", pid.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  std::this_thread::sleep_for(500ms);
  const std::size_t n = static_cast<std::size_t>(960 * seconds);
  const std::size_t start = c.screen().size();
  PacedSender sender(c, letters(n), 1);
  sender.join();
  letters_shown(c, start, n, 5s);
  kill(tracer, SIGINT);
  waitpid(tracer, nullptr, 0);
  std::ifstream summary(out);
  std::string line;
  while (std::getline(summary, line)) {
    // "% time seconds usecs/call calls [errors] syscall"
    std::istringstream fields(line);
    std::vector<std::string> f;
    for (std::string w; fields >> w;) f.push_back(w);
    if (f.size() < 5 || f[0].find_first_not_of("0123456789.") != std::string::npos) continue;
    const double calls = std::stod(f[3]);
    const std::string call = f.back();
    if (call == "total") table.set("system calls per received byte (strace -c)", name, calls / n);
    else if (calls / n >= 0.02) table.set("  of them " + call, name, calls / n);
  }
  std::remove(out.c_str());
}

// Writes a script at `path` that runs `program`, with the script's
// arguments, under valgrind with `options`; returns `path`.
std::string valgrind_wrapper(const std::string& path, const std::string& options, const std::string& program) {
  {
    std::ofstream w(path);
    w << "#!/bin/sh\nexec valgrind -q " << options << " '" << program << "' \"$@\"\n";
  }
  chmod(path.c_str(), 0755);
  return path;
}

// The instructions vellomar runs per received byte (its main and all it
// calls), as callgrind counts them: exact where CPU time moves with the
// host. Two runs of the steady feed, 1000 and 3000 bytes, so what a run
// costs whatever it receives drops out.
double instructions_per_byte(const std::string& program) {
  if (which("valgrind").empty()) return NAN;
  auto count = [&](std::size_t n) -> double {
    const std::string out = "/tmp/vellobench-callgrind-" + std::to_string(getpid()) + "-" + std::to_string(n);
    const std::string wrapper = valgrind_wrapper(
        out + ".sh",
        "--log-file=" + out + ".log --tool=callgrind --callgrind-out-file=" + out + " --toggle-collect='vellomar::main*'",
        program);
    double total = NAN;
    {
      std::string error;
      VellomarContender c(wrapper, plain_9600(), &error);
      if (!error.empty()) std::printf("  callgrind run could not start: %s\n", error.c_str());
      if (error.empty()) {
        c.screen().take_quiet(500ms, 10s);
        const std::size_t start = c.screen().size();
        PacedSender sender(c, letters(n), 1);
        sender.join();
        const bool all = letters_shown(c, start, n, 10s).size() == n;
        c.session().signal(SIGTERM);
        c.session().wait_exit(20s);
        std::ifstream result(out);
        for (std::string line; all && std::getline(result, line);) {
          if (line.rfind("summary: ", 0) == 0) total = std::stod(line.substr(9));
        }
      }
    }
    std::remove(out.c_str());
    std::remove(wrapper.c_str());
    std::remove((out + ".log").c_str());
    return total;
  };
  const double small = count(1000);
  const double large = count(3000);
  return (large - small) / 2000;
}

// The cache lines that a received byte's path touches, as lackey traces
// them: lines used at least 0.8 times per byte while the peer sends one byte
// every 30 ms, each with a wake-up of its own. After a sleep on a busy host
// most of them are misses again, so this, more than the instruction count,
// is what a character costs there. `program_code` counts the lines of the
// program's own text; `code` adds the libraries' (under valgrind the clock
// is read by a system call, not the vDSO).
struct Footprint {
  double code = NAN, program_code = NAN, data = NAN;
};

Footprint footprint_per_byte(const std::string& program) {
  Footprint result;
  if (which("valgrind").empty()) return result;
  const std::size_t n = 300;
  const std::string out = "/tmp/vellobench-lackey-" + std::to_string(getpid());
  const std::string wrapper =
      valgrind_wrapper(out + ".sh", "--tool=lackey --trace-mem=yes --log-file=" + out, program);
  std::uintmax_t from = 0, to = 0;
  std::vector<std::pair<unsigned long, unsigned long>> text;  // the program's executable mappings
  {
    // The dialog is answered here, each answer once the terminal is in line
    // mode: so slowed down, the program may show a prompt before it gets
    // there.
    std::string error;
    OtherContender c(wrapper, {"--com1", "@LINE@", "--com2", "none"}, "Comm port (1 or 2): ", &error);
    const Settings s = plain_9600();
    for (const std::string& answer :
         {s.port, s.baud, s.parity, s.data_bits, s.stop_bits, s.buffer_length, s.xonxoff, s.modem}) {
      if (!error.empty()) break;
      const auto give_up = Clock::now() + 60s;
      while ((c.session().modes_now().c_lflag & ICANON) == 0 && Clock::now() < give_up) std::this_thread::sleep_for(50ms);
      c.session().type(answer + "\r");
      std::this_thread::sleep_for(500ms);
    }
    if (error.empty()) {
      if (auto hint = c.screen().skip_past("ALT-H", 60s); !hint) error = hint.why;
    }
    if (!error.empty()) std::printf("  lackey run could not start: %s\n", error.c_str());
    if (error.empty()) {
      c.screen().take_quiet(1s, 30s);
      std::error_code ignored;
      const std::string real = std::filesystem::canonical(program, ignored).string();
      std::ifstream maps("/proc/" + std::to_string(c.pid()) + "/maps");
      for (std::string line; std::getline(maps, line);) {
        if (line.find(" r-xp ") == std::string::npos || line.size() < real.size() ||
            line.compare(line.size() - real.size(), real.size(), real) != 0)
          continue;
        text.emplace_back(std::stoul(line.substr(0, line.find('-')), nullptr, 16),
                          std::stoul(line.substr(line.find('-') + 1), nullptr, 16));
      }
      const std::size_t start = c.screen().size();
      from = std::filesystem::file_size(out, ignored);
      PacedSender sender(c, letters(n), 1, 30ms);
      sender.join();
      const bool all = letters_shown(c, start, n, 60s).size() == n;
      to = all ? std::filesystem::file_size(out, ignored) : 0;
      c.session().signal(SIGTERM);
      c.session().wait_exit(30s);
    }
  }
  if (to > from) {
    // "I  addr,size" for an instruction, " L|S|M addr,size" for data.
    std::map<unsigned long, unsigned> code, data;
    std::ifstream trace(out);
    trace.seekg(static_cast<std::streamoff>(from));
    std::string line;
    std::getline(trace, line);  // the rest of a line cut at `from`
    for (std::uintmax_t at = trace.tellg(); at < to && std::getline(trace, line); at += line.size() + 1) {
      if (line.size() < 4) continue;
      const unsigned long address = std::stoul(line.substr(3, line.find(',') - 3), nullptr, 16);
      ++(line[0] == 'I' ? code : data)[address >> 6];
    }
    const unsigned hot = static_cast<unsigned>(0.8 * n);
    auto count = [&](const std::map<unsigned long, unsigned>& lines, bool own) {
      double total = 0;
      for (const auto& [line, uses] : lines) {
        if (uses < hot) continue;
        const unsigned long address = line << 6;
        if (own && std::none_of(text.begin(), text.end(), [&](const auto& r) { return address >= r.first && address < r.second; }))
          continue;
        ++total;
      }
      return total;
    };
    result.code = count(code, false);
    result.program_code = text.empty() ? NAN : count(code, true);
    result.data = count(data, false);
  }
  std::remove(out.c_str());
  std::remove(wrapper.c_str());
  return result;
}

// 20 KB written by the peer as fast as the pty takes it: shown at the line
// rate, with the CPU that costs per byte.
void measure_burst(Contender& c, const std::string& name, Table& table) {
  c.screen().take_quiet(300ms, 3s);
  const std::size_t n = 20 * 1024;
  const std::size_t start = c.screen().size();
  Usage before = usage_of(c.pid());
  const auto began = Clock::now();
  std::thread writer([&] { c.line().pty().write(letters(n), 120s); });
  const auto at = letters_shown(c, start, n, 60s);
  const auto shown = at.size() == n ? c.screen().arrival_of(at.back()) : Clock::now();
  Usage after = usage_of(c.pid());
  writer.join();
  const double cpu = after.cpu_seconds - before.cpu_seconds;
  table.set("burst 20 KB: CPU per byte (us)", name, 1e6 * cpu / n);
  table.set("burst 20 KB: bytes per second shown", name, n / std::chrono::duration<double>(shown - began).count());
  table.set("burst 20 KB: wake-ups per byte", name, static_cast<double>(after.voluntary - before.voluntary) / n);
}

// A board's boot log of `size` bytes: lines of lower-case words ended by
// CR LF, as a kernel and its services print them.
std::string boot_log(std::size_t size) {
  static const char* const kWords[] = {"probe", "device", "driver", "usb", "eth", "mounted", "started", "service",
                                       "clock", "irq", "memory", "reserved", "link", "up", "ready", "console"};
  std::string log;
  for (unsigned i = 0; log.size() < size; ++i) {
    std::string line;
    for (unsigned w = 0; line.size() < 64; ++w) line += std::string(kWords[(i * 7 + w * 3) % 16]) + " ";
    log += line + "\r\n";
  }
  log.resize(size);
  return log;
}

// The boot log written by the peer as fast as the pty takes it, the line
// at 115200: the CPU each byte costs, how fast it reached the screen, and
// the letters that never did.
void measure_boot_log(Contender& c, const std::string& name, Table& table) {
  c.screen().take_quiet(300ms, 3s);
  const std::string log = boot_log(1000 * 1000);
  const auto n = static_cast<std::size_t>(std::count_if(log.begin(), log.end(), [](char ch) { return ch >= 'a' && ch <= 'z'; }));
  const std::size_t start = c.screen().size();
  Usage before = usage_of(c.pid());
  const auto began = Clock::now();
  std::thread writer([&] { c.line().pty().write(log, 300s); });
  // 87 s of line at 11 520 characters a second.
  auto at = letters_shown(c, start, n, 240s);
  const auto shown = at.empty() ? Clock::now() : c.screen().arrival_of(at.back());
  Usage after = usage_of(c.pid());
  writer.join();
  if (at.size() < n) {
    c.screen().take_quiet(1s, 10s);
    at = letters_shown(c, start, n, 0s);
  }
  const double cpu = after.cpu_seconds - before.cpu_seconds;
  const std::string row = "boot log 1 MB at 115200";
  table.set(row + ": CPU per byte (us)", name, 1e6 * cpu / log.size());
  table.set(row + ": bytes per second shown", name, log.size() / std::chrono::duration<double>(shown - began).count());
  table.set(row + ": wake-ups per byte", name, static_cast<double>(after.voluntary - before.voluntary) / log.size());
  table.set(row + ": letters lost", name, static_cast<double>(n - std::min(n, at.size())));
}

// Keys typed at 30 a second for `seconds`: CPU per key sent.
void measure_typing(Contender& c, const std::string& name, Table& table, int seconds) {
  c.screen().take_quiet(300ms, 3s);
  c.line().received().take_quiet(300ms, 3s);
  const int n = 30 * seconds;
  const std::size_t start = c.line().received().size();
  Usage before = usage_of(c.pid());
  const auto base = Clock::now();
  for (int i = 0; i < n; ++i) {
    std::this_thread::sleep_until(base + std::chrono::microseconds(33333) * i);
    c.session().type(std::string(1, static_cast<char>('a' + i % 26)));
  }
  c.line().received().wait_size(start + static_cast<std::size_t>(n), 3s);
  Usage after = usage_of(c.pid());
  const double cpu = after.cpu_seconds - before.cpu_seconds;
  table.set("typing 30 keys/s: CPU per key sent (us)", name, 1e6 * cpu / n);
  table.set("typing 30 keys/s: wake-ups per key", name, static_cast<double>(after.voluntary - before.voluntary) / n);
  table.set("typing 30 keys/s: keys not on the line", name,
            static_cast<double>(n) - static_cast<double>(c.line().received().size() - start));
}

void measure_keys(Contender& c, const std::string& name, Table& table) {
  c.screen().take_quiet(300ms, 3s);
  c.line().received().take_quiet(300ms, 3s);
  std::vector<double> latencies;
  for (int i = 0; i < 200; ++i) {
    const char key = static_cast<char>('a' + i % 26);
    const std::size_t at = c.line().received().size();
    const auto typed = Clock::now();
    c.session().type(std::string(1, key));
    auto got = c.line().received().take(1, 2s);
    if (got && got.bytes[0] == key) latencies.push_back(ms(c.line().received().arrival_of(at) - typed));
    std::this_thread::sleep_for(20ms);
  }
  Spread s = spread_of(latencies);
  table.set("key to line: latency median (ms)", name, s.median);
  table.set("key to line: latency p99 (ms)", name, s.p99);
  table.set("key to line: keys lost", name, 200.0 - static_cast<double>(latencies.size()));
}

// ------------------------------------------------------------ vellomar alone

std::string upload_text() {
  std::string file;
  while (file.size() < 32 * 1024) {
    std::string line = "upload line " + std::to_string(file.size() / 64) + " ";
    while (line.size() < 63) line += static_cast<char>('A' + line.size() % 26);
    file += line + "\n";
  }
  return file;
}

// picocom has no send command of its own: what it sends is what comes on
// its standard input, here a pipe holding the 32 KiB text. CPU per byte
// that reached the line; NAN when picocom is not there.
double picocom_pipe_send_cpu_per_byte() {
  const std::string picocom = which("picocom");
  if (picocom.empty()) return NAN;
  const std::string text = upload_text();
  PeerLine line;
  int in[2];
  if (pipe(in) != 0) return NAN;
  const pid_t pid = fork();
  if (pid == 0) {
    setsid();  // picocom signals its process group on the way out
    dup2(in[0], 0);
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    dup2(null, 2);
    close(in[1]);
    execl(picocom.c_str(), "picocom", "-q", "-b", "9600", "-f", "n", "-p", "n", "-d", "8", "-x", "3000",
          line.path().c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  close(in[0]);
  std::this_thread::sleep_for(300ms);
  Usage before = usage_of(pid);
  std::size_t off = 0;
  while (off < text.size()) {
    const ssize_t n = write(in[1], text.data() + off, text.size() - off);
    if (n <= 0) break;
    off += static_cast<std::size_t>(n);
  }
  close(in[1]);
  line.received().wait_size(text.size(), 60s);
  Usage after = usage_of(pid);
  const std::size_t got = line.received().size();
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
  return got > 0 ? 1e6 * (after.cpu_seconds - before.cpu_seconds) / got : NAN;
}

struct Upload {
  double cpu_per_byte = NAN;  // us
  double line_use = NAN;      // % of the line's capacity, first to last byte
};

// NANs when it did not complete.
Upload measure_upload(const std::string& program) {
  std::printf("\nUpload: 32 KiB text file, 9600 8N1, to a peer that only reads\n");
  const std::string file = upload_text();
  RunOptions options;
  options.program = program;
  Vellomar run(options);
  run.dir().write("up.txt", file);
  Settings s = plain_9600();
  if (auto started = run.start(s); !started) {
    std::printf("  could not start: %s\n", started.why.c_str());
    return {};
  }
  run.line().received().take_quiet(200ms);
  const std::size_t start = run.line().received().size();
  run.type(keys::kPgUp);
  run.screen().skip_past(texts::upload_prompt());
  const auto typed = Clock::now();
  const Usage before = usage_of(run.session().pid());
  run.answer("up.txt");
  auto done = run.screen().skip_past(texts::upload_complete(), 120s);
  const auto completed = Clock::now();
  const Usage after = usage_of(run.session().pid());
  const std::size_t expected = file.size() + file.size() / 64;  // each line gains its CR
  run.line().received().wait_size(start + expected, 5s);
  const std::size_t n = run.line().received().size() - start;
  if (!done || n < 2) {
    std::printf("  the upload did not complete: %s\n", done.why.c_str());
    return {};
  }
  const auto first = run.line().received().arrival_of(start);
  const auto last = run.line().received().arrival_of(start + n - 1);
  const double line_time = std::chrono::duration<double>(last - first).count();
  const double use = (n - 1) * 10.0 / 9600.0 / line_time;
  const double overall = n * 10.0 / 9600.0 / std::chrono::duration<double>(completed - typed).count();
  std::printf("  bytes on the line          %zu (expected %zu)\n", n, expected);
  std::printf("  first to last byte         %.3f s (ideal %.3f s)\n", line_time, (n - 1) * 10.0 / 9600.0);
  std::printf("  line use                   %.2f %%   (bytes*10 bits / (9600 * elapsed))\n", 100 * use);
  std::printf("  Enter to completion text   %.3f s, line use %.2f %%\n",
              std::chrono::duration<double>(completed - typed).count(), 100 * overall);
  const double per_byte = 1e6 * (after.cpu_seconds - before.cpu_seconds) / n;
  std::printf("  CPU per byte sent          %.2f us\n", per_byte);
  return {per_byte, 100 * use};
}

// The capture file as the payload should arrive: every LF written as CR LF.
std::string as_captured(const std::string& payload) {
  std::string out;
  for (char c : payload) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

// Undoes the CR LF rule: every LF in the file stands after an added CR.
std::string undo_capture(const std::string& file) {
  std::string out;
  for (std::size_t i = 0; i < file.size(); ++i) {
    if (file[i] == '\r' && i + 1 < file.size() && file[i + 1] == '\n') continue;
    out += file[i];
  }
  return out;
}

// Whether `part` is `whole` with some bytes left out.
bool is_subsequence(const std::string& part, const std::string& whole) {
  std::size_t j = 0;
  for (std::size_t i = 0; i < whole.size() && j < part.size(); ++i) {
    if (whole[i] == part[j]) ++j;
  }
  return j == part.size();
}

void measure_flow(const std::string& program, bool xonxoff, int stall_from, int stall_until, std::size_t size) {
  std::printf("\nDownload of %zu bytes at 9600 baud, 256-byte ring, XON/XOFF %s, peer obeying XON/XOFF%s\n", size,
              xonxoff ? "on" : "off", stall_until > stall_from ? "" : ", screen read freely");
  if (stall_until > stall_from) {
    std::printf("  the screen is not read from %d s to %d s of the transfer (a stalled terminal)\n", stall_from,
                stall_until);
  }
  // Box-drawing text: three UTF-8 bytes on the screen per byte on the line,
  // so a stalled screen fills the pty's buffer and holds the program back.
  std::string payload;
  int line_no = 0;
  while (payload.size() < size) {
    std::string line = std::to_string(line_no++) + " ";
    while (line.size() < 62) line += static_cast<char>(0xB0 + line.size() % 48);
    payload += line + "\r\n";
  }
  payload.resize(size);
  RunOptions options;
  options.program = program;
  Vellomar run(options);
  Settings s;
  s.buffer_length = "256";
  s.xonxoff = xonxoff ? "y" : "n";
  s.modem = "";
  if (auto started = run.start(s); !started) {
    std::printf("  could not start: %s\n", started.why.c_str());
    return;
  }
  run.type(keys::kPgDn);
  run.screen().skip_past(texts::download_prompt());
  run.answer("flow.cap");
  if (auto ready = run.screen().skip_past(texts::downloading()); !ready) {
    std::printf("  the download did not start: %s\n", ready.why.c_str());
    return;
  }
  const auto began = Clock::now();
  run.line().send_paced(payload, kCharTime9600, true);
  if (stall_until > stall_from) {
    std::this_thread::sleep_until(began + std::chrono::seconds(stall_from));
    run.session().terminal().pause_reading(true);
    std::this_thread::sleep_until(began + std::chrono::seconds(stall_until));
    run.session().terminal().pause_reading(false);
  }
  run.line().wait_sent(600s);
  const auto sent = Clock::now();
  run.line().wait_taken(30s);
  std::this_thread::sleep_for(2s);  // the last bytes through the ring
  run.type(keys::kPgDn);
  run.screen().skip_past(texts::download_complete(), 60s);
  const std::string file = run.dir().read("flow.cap").value_or("");
  const std::string got = undo_capture(file);
  const std::string screen = run.screen().all();
  std::printf("  transfer time              %.1f s (line time %.1f s)\n",
              std::chrono::duration<double>(sent - began).count(), size * 10.0 / 9600.0);
  std::printf("  capture file               %zu bytes, expected %zu: %s\n", file.size(), as_captured(payload).size(),
              file == as_captured(payload) ? "every byte" : "NOT every byte");
  std::printf("  bytes lost                 %zu%s\n", payload.size() - std::min(payload.size(), got.size()),
              is_subsequence(got, payload) ? "" : " (and the capture is not an in-order part of what was sent)");
  std::printf("  XOFF / XON from vellomar   %u / %u on the line; texts on the screen: %zu XOFF sent, %zu XON sent\n",
              run.line().pty().xoffs_seen(), run.line().pty().xons_seen(), count_of(screen, texts::xoff_sent()),
              count_of(screen, texts::xon_sent()));
  Statistics stats;
  if (auto finished = run.finish(false, &stats); finished) {
    std::printf("  statistics                 high water %d of %d, %lu received (mod 65536)\n", stats.high_water,
                stats.buffer_length, stats.received);
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string program = kBuiltProgram;
  std::string baseline;  // another build of vellomar, measured beside it (before/after)
  int seconds = 20;
  int rounds = 3;
  bool others = true;
  bool rfc2217 = false;  // also vellomar over rfc2217: to a local ser2net
  std::set<std::string> only;
  std::size_t flow_size = 64 * 1024;
  int stall_from = 5, stall_until = 45;
  int busy_loops = 0;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&] { return i + 1 < argc ? std::string(argv[++i]) : std::string(); };
    if (a == "--program") program = value();
    else if (a == "--baseline") baseline = value();
    else if (a == "--seconds") seconds = std::stoi(value());
    else if (a == "--rounds") rounds = std::max(1, std::stoi(value()));
    else if (a == "--without-others") others = false;
    else if (a == "--rfc2217") rfc2217 = true;
    else if (a == "--flow-bytes") flow_size = std::stoul(value());
    else if (a == "--busy") busy_loops = std::max(0, std::stoi(value()));
    else if (a == "--stall") {
      // FROM-UNTIL in seconds of the transfer; 0-0: the screen is read freely
      std::string range = value();
      stall_from = std::stoi(range.substr(0, range.find('-')));
      stall_until = std::stoi(range.substr(range.find('-') + 1));
    }
    else if (a == "--only") {
      std::stringstream list(value());
      std::string item;
      while (std::getline(list, item, ',')) only.insert(item);
    } else {
      std::fprintf(stderr, "usage: %s [--program PATH] [--baseline PATH] [--seconds N] [--rounds N] "
                           "[--only idle,receive,receive16,syscalls,burst,keys,typing,together,instructions,upload,flow,"
                           "boot115200] "
                           "[--without-others] [--rfc2217] [--flow-bytes N] [--stall FROM-UNTIL] [--busy N]\n",
                   argv[0]);
      return 2;
    }
  }
  auto wanted = [&](const char* what) { return only.empty() || only.count(what) != 0; };
  signal(SIGPIPE, SIG_IGN);
  program = std::filesystem::absolute(program).string();
  const BusyHost loaded(busy_loops);
  if (busy_loops > 0) std::printf("%d busy loops run beside the programs\n", busy_loops);

  std::vector<Entry> entries;
  entries.push_back({"vellomar", [&](std::string* error) -> std::unique_ptr<Contender> {
                       return std::make_unique<VellomarContender>(program, plain_9600(), error);
                     }});
  if (!baseline.empty()) {
    baseline = std::filesystem::absolute(baseline).string();
    entries.push_back({"baseline", [&](std::string* error) -> std::unique_ptr<Contender> {
                         return std::make_unique<VellomarContender>(baseline, plain_9600(), error);
                       }});
  }
  if (rfc2217) {
    entries.push_back({"rfc2217", [&](std::string* error) -> std::unique_ptr<Contender> {
                         return std::make_unique<Rfc2217Contender>(program, plain_9600(), error);
                       }});
    // ser2net by default gathers characters for up to 20 ms before it sends
    // them; without that, what remains is the network line's own part.
    entries.push_back({"rfc2217-nd", [&](std::string* error) -> std::unique_ptr<Contender> {
                         return std::make_unique<Rfc2217Contender>(program, plain_9600(), error,
                                                                   std::vector<std::string>{"chardelay: false"});
                       }});
  }
  if (others) {
    if (auto picocom = which("picocom"); !picocom.empty()) {
      entries.push_back({"picocom", [picocom](std::string* error) -> std::unique_ptr<Contender> {
                           return std::make_unique<OtherContender>(
                               picocom, std::vector<std::string>{"-b", "9600", "-f", "n", "-p", "n", "-d", "8", "@LINE@"},
                               "Terminal ready", error);
                         }});
    } else {
      std::printf("picocom is not installed: its column stays empty\n");
    }
    const std::string relay = (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "bare_relay").string();
    if (access(relay.c_str(), X_OK) == 0) {
      entries.push_back({"relay", [relay](std::string* error) -> std::unique_ptr<Contender> {
                           return std::make_unique<OtherContender>(relay, std::vector<std::string>{"@LINE@"},
                                                                   "relay ready", error);
                         }});
    }
    if (auto tio = which("tio"); !tio.empty()) {
      entries.push_back({"tio", [tio](std::string* error) -> std::unique_ptr<Contender> {
                           return std::make_unique<OtherContender>(
                               tio, std::vector<std::string>{"-b", "9600", "-f", "none", "@LINE@"}, "Connected", error);
                         }});
    } else {
      std::printf("tio is not installed: its column stays empty\n");
    }
  }

  // The builds of vellomar that the rows measured on their own take.
  std::vector<std::pair<std::string, std::string>> builds = {{"vellomar", program}};
  if (!baseline.empty()) builds.emplace_back("baseline", baseline);

  Table table;
  for (const auto& e : entries) table.columns.push_back(e.name);
  const std::vector<std::string> side_by_side = {"idle", "receive", "receive16", "syscalls", "burst", "keys", "typing"};
  if (std::any_of(side_by_side.begin(), side_by_side.end(), [&](const std::string& w) { return wanted(w.c_str()); })) {
    // The table shows medians of the rounds.
    in_rounds(entries, rounds, "measuring ", [&](Contender& c, const std::string& name) {
      if (wanted("idle")) measure_idle(c, name, table, seconds);
      if (wanted("receive")) measure_receive(c, name, table, seconds, 1);
      if (wanted("receive16")) measure_receive(c, name, table, seconds, 16);
      if (wanted("syscalls")) measure_syscalls(c, name, table, std::min(seconds, 10));
      if (wanted("burst")) measure_burst(c, name, table);
      if (wanted("keys")) measure_keys(c, name, table);
      if (wanted("typing")) measure_typing(c, name, table, seconds);
      table.set("peak memory VmHWM (KiB)", name, static_cast<double>(status_kib(c.pid(), "VmHWM")));
    });
    for (const char* row : {"receive 960 B/s: CPU per byte (us)", "receive 960 B/s, 16-byte writes: CPU per byte (us)"})
      table.add_excess(row, "relay");
    table.notes.push_back("one program at a time on the same kind of line: a pty pair, 9600 8N1, the peer on the master");
    table.notes.push_back("medians of " + std::to_string(rounds) + " interleaved rounds");
    table.notes.push_back("CPU from /proc/<pid>/task/*/schedstat; wake-ups = voluntary context switches of all threads");
    table.notes.push_back("relay: one wait, one read and one write per wake-up, nothing else: the host's part of the cost");
    table.notes.push_back("latency: peer write of a byte to its arrival on the terminal pty; key: terminal write to the line");
    table.print();
  }
  if (wanted("together")) {
    Table together;
    for (const auto& e : entries) together.columns.push_back(e.name);
    for (int round = 1; round <= rounds; ++round) {
      std::printf("round %d of %d: measuring all at once ...\n", round, rounds);
      std::fflush(stdout);
      std::vector<std::unique_ptr<Contender>> running;
      std::vector<std::string> names;
      for (const auto& e : entries) {
        std::string error;
        auto c = e.start(&error);
        if (!error.empty()) {
          std::printf("  %s did not start: %s\n", e.name.c_str(), error.c_str());
          continue;
        }
        running.push_back(std::move(c));
        names.push_back(e.name);
      }
      measure_together(running, names, together, seconds, 1);
      measure_together(running, names, together, seconds, 16);
      for (auto& c : running) c->session().signal(SIGTERM);
      for (auto& c : running) c->session().wait_exit(3s);
    }
    for (const char* row : {"all at once, 960 B/s: CPU per byte (us)", "all at once, 16-byte writes: CPU per byte (us)"})
      together.add_excess(row, "relay");
    together.notes.push_back("the same feed to every program at the same time, each on a pty pair of its own");
    together.notes.push_back("medians of " + std::to_string(rounds) + " rounds");
    together.print();
  }
  if (wanted("instructions") && !which("valgrind").empty()) {
    Table counted;
    for (const auto& [column, path] : builds) {
      counted.columns.push_back(column);
      counted.set("receive 960 B/s: instructions per byte (callgrind)", column, instructions_per_byte(path));
      const Footprint f = footprint_per_byte(path);
      counted.set("receive, a byte each 30 ms: code lines per byte (lackey)", column, f.code);
      counted.set("  of them the program's own", column, f.program_code);
      counted.set("receive, a byte each 30 ms: data lines per byte (lackey)", column, f.data);
    }
    counted.notes.push_back("instructions: the program's main and all it calls, the machine's sleeps and interrupts included");
    counted.notes.push_back("(3000 bytes less 1000 bytes) / 2000, one byte per write, on a pty at 9600 8N1");
    counted.notes.push_back("lines: 64-byte lines used at least 0.8 times per byte over 300 bytes, the whole process");
    counted.notes.push_back("it moves by a few per cent between runs: bytes that come while the program is behind share a pass");
    counted.print();
  }
  if (wanted("upload")) {
    Table sending;
    for (const auto& build : builds) sending.columns.push_back(build.first);
    if (others) sending.columns.push_back("picocom");
    for (int round = 1; round <= rounds; ++round) {
      for (const auto& [column, path] : builds) {
        const Upload up = measure_upload(path);
        sending.set("send 32 KiB: CPU per byte sent (us)", column, up.cpu_per_byte);
        sending.set("send 32 KiB: line use (%)", column, up.line_use);
      }
      if (others) sending.set("send 32 KiB: CPU per byte sent (us)", "picocom", picocom_pipe_send_cpu_per_byte());
    }
    sending.notes.push_back("vellomar: its upload (PgUp) of a 32 KiB text file at 9600 8N1, paced by its UART");
    if (others)
      sending.notes.push_back("picocom: the same text on its standard input from a pipe, sent as fast as the pty takes it");
    sending.notes.push_back("keys typed at 30 a second are in the table above (typing)");
    sending.print();
  }
  if (wanted("boot115200")) {
    // vellomar with --line-speed 115200 (its dialog at 9600, XON/XOFF off,
    // a 16 KiB ring) beside picocom at 115200, each on a pty pair.
    std::vector<Entry> fast;
    fast.push_back({"vellomar", [&](std::string* error) -> std::unique_ptr<Contender> {
                      Settings s = plain_9600();
                      s.buffer_length = "16384";
                      return std::make_unique<VellomarContender>(program, s, error, 115200);
                    }});
    if (others) {
      if (auto picocom = which("picocom"); !picocom.empty()) {
        fast.push_back({"picocom", [picocom](std::string* error) -> std::unique_ptr<Contender> {
                          return std::make_unique<OtherContender>(
                              picocom,
                              std::vector<std::string>{"-b", "115200", "-f", "n", "-p", "n", "-d", "8", "@LINE@"},
                              "Terminal ready", error);
                        }});
      }
    }
    Table boot;
    for (const auto& e : fast) boot.columns.push_back(e.name);
    in_rounds(fast, rounds, "a 1 MB boot log at 115200 to ",
              [&](Contender& c, const std::string& name) { measure_boot_log(c, name, boot); });
    boot.notes.push_back("a board printing a 1 MB boot log at full speed: the peer writes it as fast as the pty takes it");
    boot.notes.push_back("vellomar: --line-speed 115200, its dialog at 9600, XON/XOFF off, a 16 KiB ring: paced at the");
    boot.notes.push_back("  line's 11 520 characters a second; picocom -b 115200 reads the pty as fast as it gives");
    boot.notes.push_back("letters lost: letters of the log that never reached the screen (line ends show differently)");
    boot.notes.push_back("medians of " + std::to_string(rounds) + " rounds");
    boot.print();
  }
  if (wanted("flow")) {
    measure_flow(program, true, stall_from, stall_until, flow_size);
    measure_flow(program, false, stall_from, stall_until, flow_size);
  }
  return 0;
}
