// Whole-program tests of the terminal on the emulated PC's virtual clock:
// the dialog answered at a scripted console, keys from a scripted keyboard,
// COM1 wired to a test's line peer, files in a directory of the test's own.
// The program's static state is put back to program start around each test.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "files/host_files.h"
#include "machine/dos.h"
#include "machine/line.h"
#include "machine/pc.h"
#include "support/flow_peer.h"
#include "support/machine_fixture.h"
#include "support/scripted_console.h"
#include "support/watched_console.h"

namespace vellomar::terminaltest {

using machine::kMicrosecond;
using machine::kMillisecond;
using machine::kNever;
using machine::kSecond;
using machine::Time;

// PC key words as the BIOS reports them.
inline constexpr int kKeyAltX = 0x2D00;
inline constexpr int kKeyAltE = 0x1200;
inline constexpr int kKeyAltH = 0x2300;
inline constexpr int kKeyPgUp = 0x4900;
inline constexpr int kKeyPgDn = 0x5100;
inline constexpr int kKeyEnter = 0x1C0D;
inline int ascii_key(char c) { return static_cast<unsigned char>(c); }

// The screen texts the tests look for, as the console shows them (every
// LF of the program's texts as CR LF).
inline const std::string kHint = "\r\n\r\nPress ALT-H for help on special keys.\r\n\r\n";
inline const std::string kExiting = "\r\n\r\nExiting..\r\n";
inline const std::string kXoffText = "\r\nXOFF sent. No test delay till buffer empties to 25%.\r\n";
inline const std::string kXonText = "\r\nXON sent\r\n";
inline const std::string kDownloading = "\r\n\r\nDownloading, press PgDn again to close file.\r\n\r\n";
inline const std::string kDownloadComplete = "\r\nDownload complete.\r\n\r\n";

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  std::string operator/(const std::string& name) const { return (path_ / name).string(); }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& bytes);
std::string text_of(const std::vector<std::uint8_t>& bytes);
std::vector<std::uint8_t> bytes_of(const std::string& text);
// Shows control bytes and the upper half as \xNN, for failure messages.
std::string printable(const std::string& bytes);
// Where two long byte strings first differ, for failure messages.
std::string first_difference(const std::string& actual, const std::string& expected);

// The answers of the start-up dialog, in its order.
struct Dialog {
  std::string port = "1";
  std::string baud = "9600";
  std::string parity = "0";
  std::string data_bits = "8";
  std::string stop_bits = "1";
  std::string buffer_length = "256";
  std::string xonxoff = "n";
  std::string modem = "";
};

// The three numbers of the end of a run.
struct Statistics {
  int high_water = -1;
  int buffer_length = -1;
  long received_total = -1;
  long lowest_stack = -1;
};

class TerminalTest : public ::testing::Test {
 protected:
  TerminalTest();
  void SetUp() override;
  void TearDown() override;

  // Lines typed at the console at `at`: the eight dialog answers, or one line.
  void answer(const Dialog& dialog, Time at = 0);
  void type_line(Time at, const std::string& text) { console.type_line(at, text + "\r"); }

  // Runs the whole program with COM1 wired to `line` and lets the UART
  // finish sending afterwards; returns the exit status. A run that would
  // wait with nothing more to come, passes `time_limit` of machine time or
  // takes two minutes of real time is stopped (status 128 + SIGALRM).
  int run(machine::Line& line);

  // The statistics at the end of the screen (all -1 when they are missing).
  Statistics statistics() const;
  // The screen between the end of the hint and the exit text: what the
  // terminal loop, upload and download showed.
  std::string session_screen() const;
  // Offset of `text` on the screen from `from` on (npos when missing).
  std::size_t screen_find(const std::string& text, std::size_t from = 0) const {
    return console.screen.find(text, from);
  }

  Time time_limit = 30 * 60 * kSecond;

  TempDir dir;
  machine::Pc pc{machine::ClockMode::virtual_clock};
  testing::ScriptedKeyboard keyboard;
  testing::WatchedConsole console{pc};
  host::HostFiles files{dir / "printer.txt"};
  machine::Dos dos{pc, console, files};

  // The program's static state put back to program start.
  void reset_program();
};

// The frame of one character at 9600 baud 8N1 (divisor 12, 8 data bits).
inline const Time kCharTime9600 = testing::character_time({12, 0x03});

}  // namespace vellomar::terminaltest
