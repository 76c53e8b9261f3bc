// Test support: a keyboard and a console for the emulated PC on the virtual
// clock. Keys come at given times, typed as a terminal would send them;
// the screen is captured; standard input is either the console (lines
// typed at the host's line input) or a redirected stream of bytes.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <utility>
#include <vector>

#include "machine/console_io.h"
#include "machine/dos_host.h"
#include "machine/pc.h"

namespace vellomar::testing {

class ScriptedKeyboard : public machine::Keyboard {
 public:
  // Key words that become available at `at`.
  void press(machine::Time at, int key);
  // The keys a terminal's bytes stand for (decoded as the host does).
  void type(machine::Time at, const std::string& bytes);

  int next_key(machine::Time now) override;
  machine::Time next_event() const override;
  std::size_t keys_left() const { return keys_.size(); }

 private:
  std::deque<std::pair<machine::Time, int>> keys_;
};

class ScriptedConsole : public machine::ConsoleHost {
 public:
  // `pc` tells the time at which typed lines become available.
  explicit ScriptedConsole(machine::Pc& pc) : pc_(pc) {}

  // A line typed at the console's line input, as the line discipline hands
  // it over (its CR included); the empty text is an end of input (Ctrl-D).
  void type_line(machine::Time at, std::string text);

  void display(const std::uint8_t* bytes, std::size_t count, machine::Time) override {
    screen.append(reinterpret_cast<const char*>(bytes), count);
  }
  void flush_display() override { ++display_flushes; }
  bool input_is_console() const override { return console_input; }
  long read_redirected(std::uint8_t* out, std::size_t max) override;
  int redirected_fd() const override { return -1; }
  bool has_keyboard() const override { return keyboard; }
  int begin_line_input(machine::Time) override;
  long read_line(std::uint8_t* out, std::size_t max) override;
  void end_line_input() override;
  int line_fd() const override { return -1; }
  machine::Time next_event() const override;

  // What the console shows and did.
  std::string screen;
  int display_flushes = 0;
  std::vector<std::string> mode_changes;  // "line", "keys"
  bool in_line_mode = false;

  // Set up before the run.
  bool console_input = true;  // standard input is the console
  bool keyboard = true;       // there is a keyboard terminal
  std::string redirected;     // standard input's bytes when redirected

 private:
  machine::Pc& pc_;
  std::deque<std::pair<machine::Time, std::string>> lines_;
  std::size_t redirected_read_ = 0;
};

}  // namespace vellomar::testing
