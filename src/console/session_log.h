// The session log (the launcher's --log): the session as the user saw it,
// appended to a file as plain lines of UTF-8 text.
//
// It takes what the program writes to the screen (code page 437, with the
// ANSI console's escape sequences) and what the user's terminal echoed of a
// line typed at a line input, both taken apart by the screen's own scanner:
// its text is logged, its escape and CSI sequences (which the screen passes
// on) and OSC, DCS, APC, PM and SOS strings (which it drops, unless asked
// to pass them) are left out. A run of CRs followed by a LF is one line end,
// and so is a CR followed by anything else (the next text starts the line
// again on the screen); BS takes back the character before it, as the
// screen shows; other control bytes are left out, TAB stays.
//
// Each line is written out with one write() when it ends, so a crash loses
// at most the line not yet ended; with timestamps every line begins with
// the local time at which its first character came, to the millisecond.
// A write that fails ends the log, never the run: it is told once, on the
// descriptor given for notices. Nothing here runs in a signal handler.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "console/screen_scanner.h"

namespace vellomar::host {

class SessionLog {
 public:
  static constexpr std::size_t kLineBufferSize = 4096;

  // Appends to `path`, creating it (mode 0600) when missing; false with
  // `error` when it cannot be opened. `header` (one line, no line end)
  // goes first. A failed write of the header is told at once.
  bool open(const std::string& path, const std::string& header, bool timestamps, int notice_fd, std::string& error);
  ~SessionLog();

  bool is_open() const { return fd_ >= 0; }

  // What the program wrote to the screen.
  void screen(const std::uint8_t* bytes, std::size_t count);
  // What the terminal echoed of a typed line: text in the terminal's own
  // character set (UTF-8 passes as it is), not code page 437.
  void typed(const std::uint8_t* bytes, std::size_t count);
  // The end of the run: an unended line is written with its line end.
  void close();

  // "YYYY-MM-DD HH:MM:SS.mmm" of the local time now.
  static std::string local_time_now();

 private:
  void feed(std::uint8_t byte, bool code_page);
  void text(std::uint8_t byte, bool code_page);
  void put_text(const char* bytes, std::size_t count);
  void end_line();
  void erase_last();
  void write_out(const char* bytes, std::size_t count);
  void fail(int error);

  int fd_ = -1;
  int notice_fd_ = -1;
  std::string path_;
  bool timestamps_ = false;
  ScreenScanner scanner_;
  bool pending_cr_ = false;  // CRs that end the line once something follows
  bool line_started_ = false;
  std::size_t line_start_ = 0;  // where the line's text begins, after its time stamp
  std::array<char, kLineBufferSize> line_{};
  std::size_t length_ = 0;
};

}  // namespace vellomar::host
