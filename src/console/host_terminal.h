// The host terminal behind the PC's keyboard and screen.
//
// Keyboard: standard input when it is a terminal, else /dev/tty (a DOS
// program's keyboard is not redirected with its standard input), else none.
// While the run lasts the terminal is raw (no signals, no flow control, no
// echo, no CR/LF changes: Ctrl-C, Ctrl-S, Ctrl-Q, Ctrl-Z are keys like any
// other); its bytes are decoded into PC key words, which the DOS's line
// input edits and echoes as the PC's did. The modes are given back exactly
// as found by restore(), on every way out.
//
// Screen: standard output. Its bytes are code page 437: on a UTF-8 terminal
// 0x80-0xFF are written as their characters in UTF-8, elsewhere (another
// locale, or output to a file or pipe) as they are; with utf8_text, well-
// formed UTF-8 passes as it is. Escape sequences pass untranslated, as to an
// ANSI driver (the cursor-key and keypad modes they set are noted for the
// VT keys); control bytes pass as they are. Terminal strings (OSC, DCS,
// APC, PM, SOS: title sets, clipboard writes, queries the terminal would
// answer as if typed) are dropped unless Options::pass_strings says
// otherwise (see ScreenScanner).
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
#include "console/screen_scanner.h"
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
    // Cursor, editing and function keys (with their Shift, Ctrl and Alt) and
    // Alt with a character that is no hot key become the characters an
    // xterm sends for them, typed as keys where the program reads the BIOS
    // keyboard; the cursor keys and the keypad follow the modes the
    // program's output sets (ESC [ ? 1 h/l, ESC = and ESC >).
    bool vt_keys = false;
    // Lines typed ahead as the answers to the program's first line inputs.
    std::vector<std::string> answers;
    // Well-formed UTF-8 in the program's output is shown as UTF-8; every
    // other byte as its code page 437 character.
    bool utf8_text = false;
    // OSC, DCS, APC, PM and SOS strings reach the terminal.
    bool pass_strings = false;
  };

  // A UTF-8 character cut short waits this long for its next byte before
  // its bytes are shown as code page 437 (a 110-baud line takes 91 ms a
  // character).
  static constexpr machine::Time kUtf8Wait = 250 * machine::kMillisecond;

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
  const char* typed_as(int key) override;
  machine::Time deadline() const override;
  int wait_fd() const override;

  // ---- machine::FlushHook
  void flush() override;
  void set_blocking_notice(machine::BlockingNotice* notice) override { blocking_notice_ = notice; }

  // ---- machine::ConsoleHost
  void display(const std::uint8_t* bytes, std::size_t count, machine::Time now) override;
  void flush_display() override;
  bool input_is_console() const override { return input_is_terminal_; }
  long read_redirected(std::uint8_t* out, std::size_t max) override;
  int redirected_fd() const override { return input_fd_; }
  bool has_keyboard() const override { return keyboard_fd_ >= 0 && !keyboard_gone_; }
  void line_input_begins() override;

 private:
  void apply(const termios& modes);
  // Answers remain that the program has not asked for yet: the keyboard
  // gives nothing meanwhile.
  bool answers_held() const {
    return input_is_terminal_ && typed_taken_ == typed_released_ && typed_taken_ < typed_ahead_.size();
  }
  machine::Time keyboard_deadline() const;
  int decode_key(machine::Time now);
  std::size_t read_keyboard();
  void show(const ScreenScanner::Piece& piece);
  // The cursor-key and keypad modes a sequence shown sets.
  void note_modes(const std::uint8_t* sequence, std::size_t size);
  void put_text(std::uint8_t byte);
  bool continues_utf8(std::uint8_t byte) const;
  void release_utf8();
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
  bool started_ = false;
  bool changed_ = false;  // the modes were changed: restore() puts them back
  bool meta_on_ = false;
  std::atomic<bool> restored_{false};
  int restore_slot_ = -1;
  int meta_fd_ = -1;  // where xterm's meta mode was asked for

  // Keyboard bytes read from the terminal and not yet decoded.
  KeyDecoder decoder_;
  bool vt_keys_ = false;
  // The answers typed ahead, each with its line end; what of them the
  // keyboard or the redirected input gave, and the end of the answer of
  // the line input the program asked last.
  std::string typed_ahead_;
  std::size_t typed_taken_ = 0;
  std::size_t typed_released_ = 0;
  std::array<char, 16> vt_text_{};  // what typed_as() gave last
  // The modes the program's output set on the screen, which the remote's
  // programs expect the keys to follow.
  bool application_cursor_keys_ = false;
  bool application_keypad_ = false;
  std::array<std::uint8_t, 256> input_{};
  std::size_t input_start_ = 0;
  std::size_t input_end_ = 0;
  bool keyboard_gone_ = false;

  // The screen.
  std::array<char, kOutputBufferSize> output_{};
  std::size_t output_length_ = 0;
  machine::Time oldest_output_ = 0;
  ScreenScanner screen_;
  // The UTF-8 character being shown (utf8_text), held until it is whole.
  bool utf8_text_ = false;
  std::array<std::uint8_t, 4> utf8_held_{};
  std::size_t utf8_have_ = 0;
  std::size_t utf8_need_ = 0;
  machine::Time utf8_since_ = 0;
  // The last text byte shown was not a LF: the cursor is not at the start
  // of a line of its own.
  std::atomic<bool> line_open_{false};
  bool output_gone_ = false;
};

}  // namespace vellomar::host
