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
  // Key words that become available at `at`; keys of the same time come in
  // the order they were scripted.
  void press(machine::Time at, int key);
  // The keys a terminal's bytes stand for (decoded as the host does).
  void type(machine::Time at, const std::string& bytes);
  // A place in that order, for keys scripted now and typed later with
  // type(at, bytes, place).
  std::uint64_t reserve() { return next_order_++; }
  void type(machine::Time at, const std::string& bytes, std::uint64_t place);

  int next_key(machine::Time now) override;
  machine::Time next_event() const override;
  std::size_t keys_left() const { return keys_.size(); }

 private:
  struct Key {
    machine::Time at;
    std::uint64_t order;  // scripting order << 16, and the key's place in its text
    int key;
  };
  void add(machine::Time at, std::uint64_t order, int key);
  std::deque<Key> keys_;
  std::uint64_t next_order_ = 0;
};

class ScriptedConsole : public machine::ConsoleHost {
 public:
  // `pc` tells the time at which typed lines become available.
  explicit ScriptedConsole(machine::Pc& pc) : pc_(pc) {}

  // Where type_line() types its lines.
  void type_lines_on(ScriptedKeyboard& keyboard) { keys_ = &keyboard; }
  // A line typed at the DOS's line input (its CR included) once the DOS
  // reads a line and not before `at`: the keys go to the keyboard then, so
  // that answers typed for later questions are not keys typed ahead of the
  // program's key polls. The empty text, and every line asked for after
  // the last one, is an end of input (Ctrl-D).
  void type_line(machine::Time at, std::string text);

  void display(const std::uint8_t* bytes, std::size_t count, machine::Time) override {
    screen.append(reinterpret_cast<const char*>(bytes), count);
  }
  void flush_display() override { ++display_flushes; }
  bool input_is_console() const override { return console_input; }
  long read_redirected(std::uint8_t* out, std::size_t max) override;
  int redirected_fd() const override { return -1; }
  bool has_keyboard() const override { return keyboard; }
  void line_input_begins() override;
  void line_input_ends() override;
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
  ScriptedKeyboard* keys_ = nullptr;
  struct Line {
    machine::Time at;
    std::string text;
    std::uint64_t place;  // in the keyboard's order
  };
  std::deque<Line> lines_;
  std::size_t redirected_read_ = 0;
};

}  // namespace vellomar::testing
