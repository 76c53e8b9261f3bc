// The host terminal behind the PC's keyboard and screen.
//
// Keyboard: standard input when it is a terminal, else /dev/tty (a DOS
// program's keyboard is not redirected with its standard input), else none.
// While the program polls keys the terminal is raw (no signals, no flow
// control, no echo, no CR/LF changes: Ctrl-C, Ctrl-S, Ctrl-Q, Ctrl-Z are
// keys like any other); its bytes are decoded into PC key words. For DOS
// line input it is switched to the host's line editing with echo, set so
// that Enter ends the line and echoes as CR alone, as the PC's line input
// does (the program's own "\n" moves the cursor down). Both modes are given
// back exactly as found by restore(), on every way out.
//
// Screen: standard output. Its bytes are code page 437: on a UTF-8 terminal
// 0x80-0xFF are written as their characters in UTF-8, elsewhere (another
// locale, or output to a file or pipe) as they are. Escape sequences pass
// untranslated, as to an ANSI driver; control bytes pass as they are.
// Answers typed ahead (the launcher's --answers) are keys typed before any
// other: each answer with its Enter reaches the keyboard when the program
// asks for a line, as keys typed early reach a DOS line input, and the
// keys typed meanwhile wait behind them. Where the program's line input is
// redirected standard input, the answers are its first lines.
//
// Output is held in a fixed buffer and written out before the machine
// waits, when it fills, when its oldest byte has waited kOutputHoldTime
// (seen at the next output or keyboard poll), and at the end of the run.
#pragma once

#include <termios.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "console/key_decoder.h"
#include "machine/console_io.h"
#include "machine/dos_host.h"

namespace vellomar::machine {
class Pc;
}

namespace vellomar::host {

class SessionLog;

class HostTerminal final : public machine::Keyboard, public machine::FlushHook, public machine::ConsoleHost {
 public:
  static constexpr std::size_t kOutputBufferSize = 16 * 1024;
  static constexpr machine::Time kOutputHoldTime = 5 * machine::kMillisecond;

  enum class Charset { from_locale, utf8, as_is };
  struct Options {
    int input_fd = STDIN_FILENO;
    int output_fd = STDOUT_FILENO;
    // The keyboard when standard input is not a terminal; nullptr: none.
    const char* tty_path = "/dev/tty";
    Charset charset = Charset::from_locale;
    // Ask xterm to send Alt+key as ESC and the key while the run lasts.
    bool meta_sends_escape = true;
    // Cursor keys, Home, End, Insert, Delete and F1-F4 become the characters
    // of their VT100/xterm sequences (ESC [ A ...), typed as keys.
    bool vt_keys = false;
    // Lines typed ahead as the answers to the program's first line inputs.
    std::vector<std::string> answers;
  };

  HostTerminal() : HostTerminal(Options{}) {}
  explicit HostTerminal(const Options& options);
  ~HostTerminal() override;
  HostTerminal(const HostTerminal&) = delete;
  HostTerminal& operator=(const HostTerminal&) = delete;

  // Becomes the PC's keyboard and one of its flush hooks.
  void attach(machine::Pc& pc);
  // The run begins: the keyboard goes raw for key polling, and is
  // registered for the crash-time restore.
  void start();
  // The run ends: a line the screen's output left open is ended (CR LF, so
  // that the shell's prompt starts a line of its own), the terminal's
  // original modes are put back (and xterm's meta mode). Idempotent;
  // async-signal-safe; never waits for the terminal (bytes it does not take
  // are lost); may be called from another thread than the program's (a
  // signal thread) — no later mode switch of the program can undo it. Does
  // not write out held-back output: flush() does, from the program's side.
  void restore();

  // The way out has begun: from now on a screen that does not take output
  // holds it for at most `grace` in all (output that would wait longer is
  // dropped), so that a terminal that does not read cannot keep the process.
  // Async-signal-safe; from any thread (a waiting write wakes at once).
  void bound_output(machine::Time grace);

  // Where the session is logged: the program's screen output and the
  // lines typed at its line input, as the terminal echoed them.
  void set_log(SessionLog* log) { log_ = log; }

  bool has_terminal() const { return keyboard_fd_ >= 0; }
  bool utf8_screen() const { return utf8_; }
  // UTF-8 is named by LC_ALL, else LC_CTYPE, else LANG.
  static bool locale_is_utf8();

  // ---- machine::Keyboard (async-signal-safe, no allocation)
  int next_key(machine::Time now) override;
  machine::Time deadline() const override;
  int wait_fd() const override;

  // ---- machine::FlushHook
  void flush() override;
  void set_blocking_notice(machine::BlockingNotice* notice) override { blocking_notice_ = notice; }

  // ---- machine::ConsoleHost
  void display(const std::uint8_t* bytes, std::size_t count, machine::Time now) override;
  void flush_display() override { flush(); }
  bool input_is_console() const override { return input_is_terminal_; }
  long read_redirected(std::uint8_t* out, std::size_t max) override;
  int redirected_fd() const override { return input_fd_; }
  bool has_keyboard() const override { return keyboard_fd_ >= 0 && !keyboard_gone_; }
  int begin_line_input(machine::Time now) override;
  long read_line(std::uint8_t* out, std::size_t max) override;
  void end_line_input() override;
  int line_fd() const override { return keyboard_fd_; }

 private:
  enum class OutputState { text, escape, csi };

  void apply(const termios& modes);
  // Answers remain that the program has not asked for yet: the keyboard
  // gives nothing meanwhile.
  bool answers_held() const {
    return input_is_terminal_ && typed_taken_ == typed_released_ && typed_taken_ < typed_ahead_.size();
  }
  int decode_key(machine::Time now, bool settle);
  std::size_t read_keyboard();
  void put(std::uint8_t byte);
  void write_out(int fd, const char* bytes, std::size_t count);

  // The keyboard hung up (the terminal is gone): the run is asked to stop.
  void keyboard_hung_up();
  // Waits until `fd` takes output, within the bound_output() limit; false
  // when the output is to be dropped.
  bool wait_writable(int fd);

  int input_fd_;
  int output_fd_;
  machine::Pc* pc_ = nullptr;
  SessionLog* log_ = nullptr;
  int wake_[2] = {-1, -1};  // bound_output() wakes a waiting write through it
  machine::BlockingNotice* blocking_notice_ = nullptr;  // told before a write waits
  std::atomic<long long> give_up_at_{0};  // CLOCK_MONOTONIC ns; 0: wait as long as it takes
  int keyboard_fd_ = -1;
  bool own_keyboard_fd_ = false;
  bool input_is_terminal_ = false;
  bool utf8_ = false;

  termios original_{};
  termios keys_{};
  termios line_{};
  termios line_quiet_{};  // line mode before its echo is on
  bool started_ = false;
  bool changed_ = false;  // the modes were changed: restore() puts them back
  bool line_mode_ = false;
  bool meta_on_ = false;
  std::atomic<bool> restored_{false};
  int restore_slot_ = -1;
  int meta_fd_ = -1;  // where xterm's meta mode was asked for

  // Keyboard bytes read from the terminal and not yet decoded.
  KeyDecoder decoder_;
  bool vt_keys_ = false;
  // The rest of a VT key's sequence, handed out one character at a time.
  const char* vt_rest_ = nullptr;
  // The answers typed ahead, each with its line end; what of them the
  // keyboard or the redirected input gave, and the end of the answer of
  // the line input the program asked last.
  std::string typed_ahead_;
  std::size_t typed_taken_ = 0;
  std::size_t typed_released_ = 0;
  std::array<std::uint8_t, 256> input_{};
  std::size_t input_start_ = 0;
  std::size_t input_end_ = 0;
  bool keyboard_gone_ = false;

  // The screen.
  std::array<char, kOutputBufferSize> output_{};
  std::size_t output_length_ = 0;
  machine::Time oldest_output_ = 0;
  OutputState output_state_ = OutputState::text;
  // The last text byte shown was not a LF: the cursor is not at the start
  // of a line of its own.
  std::atomic<bool> line_open_{false};
  bool output_gone_ = false;
};

}  // namespace vellomar::host
