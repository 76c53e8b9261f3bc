/*
 * Runs the whole terminal program on an emulated PC and reads the outcome back from the screen
 * text. A test queues its dialog answers and keys, then run() wires the line to COM1 and executes
 * the program to its end. Afterwards statistics() and session_screen() search what the console
 * collected for fixed phrases. The program keeps its state in globals, so it is reset both before
 * and after each test.
 */
#include "terminal/terminal_fixture.h"

#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <mutex>
#include <thread>

#include "driver/serial_port.h"
#include "support/driver_state.h"
#include "platform/console.h"
#include "terminal/terminal.h"

namespace vellomar::terminaltest {

TempDir::TempDir() {
  // mkdtemp overwrites the XXXXXX in place, so the pattern has to be a writable string.
  std::string pattern = (std::filesystem::temp_directory_path() / "vellomar-terminal-XXXXXX").string();
  path_ = mkdtemp(pattern.data());
}

TempDir::~TempDir() {
  // With an error code remove_all reports failure there instead of throwing out of the destructor.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_file(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

std::string text_of(const std::vector<std::uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

std::vector<std::uint8_t> bytes_of(const std::string& text) { return std::vector<std::uint8_t>(text.begin(), text.end()); }

std::string printable(const std::string& bytes) {
  std::string out;
  // Unsigned, because a negative char would be sign-extended by %02X: 0x9C would become FFFFFF9C.
  for (unsigned char c : bytes) {
    // The backslash is escaped too, as \x5C, so a literal "\x0D" in the data can't be mistaken for
    // a CR.
    if (c >= 0x20 && c < 0x7F && c != '\\') {
      out += static_cast<char>(c);
    } else {
      char code[8];
      std::snprintf(code, sizeof code, "\\x%02X", c);
      out += code;
    }
  }
  return out;
}

std::string first_difference(const std::string& actual, const std::string& expected) {
  std::size_t at = 0;
  while (at < actual.size() && at < expected.size() && actual[at] == expected[at]) ++at;
  if (at == actual.size() && at == expected.size()) return "no difference";
  // Up to 8 matching bytes lead in: a difference at 20 shows bytes 12 to 35. Since from never
  // exceeds either size, substr can't throw.
  const std::size_t from = at < 8 ? 0 : at - 8;
  return "first difference at byte " + std::to_string(at) + " of " + std::to_string(actual.size()) + " (expected " +
         std::to_string(expected.size()) + "): \"" + printable(actual.substr(from, 24)) + "\" where \"" +
         printable(expected.substr(from, 24)) + "\" was expected";
}

TerminalTest::TerminalTest() {
  pc.set_keyboard(&keyboard);
  console.type_lines_on(keyboard);
}

void TerminalTest::SetUp() { reset_program(); }

void TerminalTest::TearDown() { reset_program(); }

void TerminalTest::answer(const Dialog& d, Time at) {
  for (const std::string* line :
       {&d.port, &d.baud, &d.parity, &d.data_bits, &d.stop_bits, &d.buffer_length, &d.xonxoff, &d.modem})
    type_line(at, *line);
}

int TerminalTest::run(machine::Line& line) {
  pc.wire_com(1, &line);
  pc.set_time_limit(time_limit);
  // A machine that stops making progress is stopped after two minutes of
  // real time instead of hanging the test.
  std::mutex mutex;
  std::condition_variable done;
  bool finished = false;
  std::thread watchdog([&] {
    std::unique_lock lock(mutex);
    // The predicate covers a run that finishes before this wait begins, when the notification
    // would otherwise be lost.
    if (!done.wait_for(lock, std::chrono::minutes(2), [&] { return finished; })) pc.request_stop(SIGALRM);
  });
  const int status = testing::run_program(pc, [] { return vellomar::main(); }, &dos);
  {
    std::lock_guard lock(mutex);
    finished = true;
  }
  done.notify_one();
  // The thread refers to locals of this function, so it must end before they do.
  watchdog.join();
  // As the launcher does: what the program wrote last still leaves the UART.
  pc.drain_transmitters(2 * kSecond);
  // The line belongs to the caller and may be destroyed before pc.
  pc.wire_com(1, nullptr);
  return status;
}

void TerminalTest::reset_program() {
  // A run stopped with its port open leaves the ring behind.
  testing::reset_driver_state(pc);
  settings = TerminalSettings{};
  for (char& c : line_buffer) c = 0;
  echo = 0;
  key = 0;
  stat_high_water = 0;
  stat_received_total.store(0);
  stat_lowest_stack.store(0);
  pending_key = 0;
}

Statistics TerminalTest::statistics() const {
  Statistics s;
  const std::string& screen = console.screen;
  // Searches from the end, so the last report on the screen counts.
  const std::size_t at = screen.rfind("\r\nThe buffer high water mark reached ");
  if (at == std::string::npos) return s;
  // Parsed into locals, so a report cut off partway still returns all -1.
  int high = 0, length = 0;
  long total = 0, stack = 0;
  if (std::sscanf(screen.c_str() + at,
                  "\r\nThe buffer high water mark reached %d of a buffer length of %d"
                  "\r\nThe total number of characters received was %ld"
                  "\r\nThe smallest stack space available was %ld",
                  &high, &length, &total, &stack) != 4)
    return s;
  return Statistics{high, length, total, stack};
}

std::string TerminalTest::session_screen() const {
  const std::string& screen = console.screen;
  const std::size_t begin = screen.find(kHint);
  if (begin == std::string::npos) return "";
  const std::size_t end = screen.find(kExiting, begin + kHint.size());
  // The hint is 45 bytes: with it at 300 and the exit text at 350, 5 bytes are returned. Without
  // an exit text, everything after the hint is.
  return screen.substr(begin + kHint.size(), end == std::string::npos ? std::string::npos : end - begin - kHint.size());
}

}  // namespace vellomar::terminaltest
