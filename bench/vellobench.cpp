// Measures vellomar beside picocom and tio on the same kind of pty line, in
// one run: idle CPU and wake-ups, CPU and screen latency while the peer
// sends 960 bytes a second, key-to-line latency and peak memory; then
// vellomar's upload line use and its download under XON/XOFF flow control.
// It measures; it passes or fails nothing.
//
//   vellobench --program build/vellomar [--seconds 20] [--only idle,receive,keys,upload,flow]
//              [--without-others] [--rfc2217] [--flow-bytes N] [--stall FROM-UNTIL]
// --rfc2217 adds a column: vellomar on rfc2217: to a local ser2net serving
// the pty (its CPU is vellomar's alone, ser2net's is not counted).
#include <signal.h>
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
  VellomarContender(const std::string& program, const Settings& settings, std::string* error) {
    RunOptions options;
    options.program = program;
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
  std::vector<std::pair<std::string, std::map<std::string, double>>> rows;
  std::vector<std::string> notes;

  void set(const std::string& row, const std::string& column, double value) {
    for (auto& r : rows) {
      if (r.first == row) {
        r.second[column] = value;
        return;
      }
    }
    rows.push_back({row, {{column, value}}});
  }

  void print() const {
    std::printf("\n%-40s", "");
    for (const auto& c : columns) std::printf("%12s", c.c_str());
    for (std::size_t i = 1; i < columns.size(); ++i) std::printf("%18s", ("vellomar/" + columns[i]).c_str());
    std::printf("\n");
    for (const auto& [name, values] : rows) {
      std::printf("%-40s", name.c_str());
      for (const auto& c : columns) {
        auto it = values.find(c);
        if (it == values.end() || std::isnan(it->second)) std::printf("%12s", "-");
        else std::printf("%12.3f", it->second);
      }
      auto base = values.find(columns[0]);
      for (std::size_t i = 1; i < columns.size(); ++i) {
        auto other = values.find(columns[i]);
        if (base == values.end() || other == values.end() || std::isnan(base->second) || std::isnan(other->second) ||
            other->second == 0) {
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

void measure_receive(Contender& c, const std::string& name, Table& table, int seconds) {
  c.screen().take_quiet(300ms, 3s);
  const std::size_t n = static_cast<std::size_t>(960 * seconds);
  std::string payload;
  for (std::size_t i = 0; i < n; ++i) payload += static_cast<char>('a' + i % 26);
  const std::size_t start = c.screen().size();
  Usage before = usage_of(c.pid());
  c.line().send_paced(payload, kCharTime9600, false);
  c.line().wait_sent(std::chrono::seconds(seconds * 2 + 10));
  // Let the last bytes reach the screen.
  for (int i = 0; i < 100; ++i) {
    std::string shown = c.screen().all().substr(start);
    if (std::count_if(shown.begin(), shown.end(), [](char ch) { return ch >= 'a' && ch <= 'z'; }) >=
        static_cast<long>(n)) {
      break;
    }
    std::this_thread::sleep_for(50ms);
  }
  Usage after = usage_of(c.pid());
  const auto sent = c.line().send_times();
  const std::string shown = c.screen().all();
  std::vector<double> latencies;
  std::size_t k = 0;
  for (std::size_t i = start; i < shown.size() && k < sent.size(); ++i) {
    if (shown[i] < 'a' || shown[i] > 'z') continue;
    latencies.push_back(ms(c.screen().arrival_of(i) - sent[k]));
    ++k;
  }
  Spread s = spread_of(latencies);
  const double cpu = after.cpu_seconds - before.cpu_seconds;
  table.set("receive 960 B/s: CPU (% of a core)", name, 100 * cpu / seconds);
  table.set("receive 960 B/s: CPU per byte (us)", name, 1e6 * cpu / n);
  table.set("receive 960 B/s: wake-ups per byte", name, static_cast<double>(after.voluntary - before.voluntary) / n);
  table.set("receive: latency to screen, median (ms)", name, s.median);
  table.set("receive: latency to screen, p99 (ms)", name, s.p99);
  table.set("receive: latency to screen, max (ms)", name, s.max);
  table.set("receive: bytes not on the screen", name, static_cast<double>(n - k));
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

void measure_upload(const std::string& program) {
  std::printf("\nUpload: 32 KiB text file, 9600 8N1, to a peer that only reads\n");
  std::string file;
  while (file.size() < 32 * 1024) {
    std::string line = "upload line " + std::to_string(file.size() / 64) + " ";
    while (line.size() < 63) line += static_cast<char>('A' + line.size() % 26);
    file += line + "\n";
  }
  RunOptions options;
  options.program = program;
  Vellomar run(options);
  run.dir().write("up.txt", file);
  Settings s = plain_9600();
  if (auto started = run.start(s); !started) {
    std::printf("  could not start: %s\n", started.why.c_str());
    return;
  }
  run.line().received().take_quiet(200ms);
  const std::size_t start = run.line().received().size();
  run.type(keys::kPgUp);
  run.screen().skip_past(texts::upload_prompt());
  const auto typed = Clock::now();
  run.answer("up.txt");
  auto done = run.screen().skip_past(texts::upload_complete(), 120s);
  const auto completed = Clock::now();
  const std::size_t expected = file.size() + file.size() / 64;  // each line gains its CR
  run.line().received().wait_size(start + expected, 5s);
  const std::size_t n = run.line().received().size() - start;
  if (!done || n < 2) {
    std::printf("  the upload did not complete: %s\n", done.why.c_str());
    return;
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
  int seconds = 20;
  bool others = true;
  bool rfc2217 = false;  // also vellomar over rfc2217: to a local ser2net
  std::set<std::string> only;
  std::size_t flow_size = 64 * 1024;
  int stall_from = 5, stall_until = 45;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&] { return i + 1 < argc ? std::string(argv[++i]) : std::string(); };
    if (a == "--program") program = value();
    else if (a == "--seconds") seconds = std::stoi(value());
    else if (a == "--without-others") others = false;
    else if (a == "--rfc2217") rfc2217 = true;
    else if (a == "--flow-bytes") flow_size = std::stoul(value());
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
      std::fprintf(stderr, "usage: %s [--program PATH] [--seconds N] [--only idle,receive,keys,upload,flow] "
                           "[--without-others] [--rfc2217] [--flow-bytes N] [--stall FROM-UNTIL]\n", argv[0]);
      return 2;
    }
  }
  auto wanted = [&](const char* what) { return only.empty() || only.count(what) != 0; };
  signal(SIGPIPE, SIG_IGN);
  program = std::filesystem::absolute(program).string();

  std::vector<Entry> entries;
  entries.push_back({"vellomar", [&](std::string* error) -> std::unique_ptr<Contender> {
                       return std::make_unique<VellomarContender>(program, plain_9600(), error);
                     }});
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
    if (auto tio = which("tio"); !tio.empty()) {
      entries.push_back({"tio", [tio](std::string* error) -> std::unique_ptr<Contender> {
                           return std::make_unique<OtherContender>(
                               tio, std::vector<std::string>{"-b", "9600", "-f", "none", "@LINE@"}, "Connected", error);
                         }});
    } else {
      std::printf("tio is not installed: its column stays empty\n");
    }
  }

  Table table;
  for (const auto& e : entries) table.columns.push_back(e.name);
  if (wanted("idle") || wanted("receive") || wanted("keys")) {
    for (const auto& e : entries) {
      std::printf("measuring %s ...\n", e.name.c_str());
      std::fflush(stdout);
      std::string error;
      auto c = e.start(&error);
      if (!error.empty()) {
        std::printf("  %s did not start: %s\n", e.name.c_str(), error.c_str());
        continue;
      }
      if (wanted("idle")) measure_idle(*c, e.name, table, seconds);
      if (wanted("receive")) measure_receive(*c, e.name, table, seconds);
      if (wanted("keys")) measure_keys(*c, e.name, table);
      table.set("peak memory VmHWM (KiB)", e.name, static_cast<double>(status_kib(c->pid(), "VmHWM")));
      c->session().signal(SIGTERM);
      c->session().wait_exit(3s);
    }
    table.notes.push_back("one program at a time on the same kind of line: a pty pair, 9600 8N1, the peer on the master");
    table.notes.push_back("CPU from /proc/<pid>/task/*/schedstat; wake-ups = voluntary context switches of all threads");
    table.notes.push_back("latency: peer write of a byte to its arrival on the terminal pty; key: terminal write to the line");
    table.print();
  }
  if (wanted("upload")) {
    measure_upload(program);
    std::printf("  picocom 3.1: no send path of its own; C-a C-s runs an external program (--send-cmd, sz by\n"
                "    default) on the port, and a pty line has no speed of its own, so no comparable figure\n");
    std::printf("  tio 2.5: no send-file command\n");
  }
  if (wanted("flow")) {
    measure_flow(program, true, stall_from, stall_until, flow_size);
    measure_flow(program, false, stall_from, stall_until, flow_size);
  }
  return 0;
}
