// vellomar as the end-to-end tests and the benchmarks meet it: its screen
// texts, the keys a terminal sends for its hot keys, and a Vellomar run that starts
// the built program wired to a line the test owns (or the loopback plug),
// answers the dialog checking every prompt byte for byte, and ends the run
// reading back the statistics.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "e2e/harness.h"

namespace vellomar::e2e {

#ifdef VELLOMAR_BINARY
inline constexpr const char* kBuiltProgram = VELLOMAR_BINARY;
#else
inline constexpr const char* kBuiltProgram = "build/vellomar";
#endif

// Keys as an xterm sends them. Alt combinations go out as one write of ESC
// and the letter, so the program never sees a lone Esc.
namespace keys {
inline constexpr std::string_view kAltX = "\x1bx";
inline constexpr std::string_view kAltH = "\x1bh";
inline constexpr std::string_view kAltB = "\x1b" "b";
inline constexpr std::string_view kAltE = "\x1b" "e";
inline constexpr std::string_view kAltS = "\x1bs";
inline constexpr std::string_view kAltQ = "\x1bq";
inline constexpr std::string_view kPgUp = "\x1b[5~";
inline constexpr std::string_view kPgDn = "\x1b[6~";
inline constexpr std::string_view kEnter = "\r";
inline constexpr std::string_view kBackspace = "\x7f";  // what xterm sends
inline constexpr std::string_view kCtrlH = "\x08";      // what a VT220 sends
inline constexpr std::string_view kCtrlC = "\x03";
}  // namespace keys

// The program's texts as they reach the screen: every LF as CR LF.
namespace texts {
// What the launcher sends an xterm around the run: save metaSendsEscape and
// turn it on (so Alt-letter arrives as ESC letter), then put it back.
inline constexpr std::string_view kMetaOn = "\x1b[?1036s\x1b[?1036h";
inline constexpr std::string_view kMetaRestore = "\x1b[?1036r";
std::string banner();
std::string port_prompt();
std::string baud_prompt();
std::string parity_prompt();
std::string data_bits_prompt();
std::string stop_bits_prompt();
std::string buffer_prompt();
std::string xonxoff_prompt();
std::string refusal();  // without the BEL before it
std::string modem_prompt();
std::string hint();
std::string help();
std::string break_notice();
inline constexpr std::string_view kXoffNotice = "<<XOFF>>";
std::string exiting();
std::string leave_prompt();
// Upload
std::string upload_prompt();
std::string upload_not_found(std::string_view name);
std::string uploading(std::string_view name);
std::string xoff_wait();
std::string upload_complete();
// Download
std::string download_prompt();
std::string exists_question(std::string_view name);
std::string creating(std::string_view name);
std::string downloading();
std::string xoff_sent();
std::string xon_sent();
std::string download_complete();
}  // namespace texts

// The dialog's answers, as typed.
struct Settings {
  std::string port = "1";
  std::string baud = "9600";
  std::string parity = "0";
  std::string data_bits = "8";
  std::string stop_bits = "1";
  std::string buffer_length = "256";
  std::string xonxoff = "n";
  std::string modem = "ATZ";
};

// How COM1 is wired: to a line the test owns (a pty pair), to the loopback
// plug, to a pty the program makes itself (the test opens its slave once
// the program has named it), to nothing, or to the LINE in `line_name`
// (a network line).
enum class Wiring { kLine, kLoopback, kOwnPty, kNone, kNamed };

struct RunOptions {
  Wiring com1 = Wiring::kLine;
  std::string line_name;  // for Wiring::kNamed
  std::string lang = "C.UTF-8";
  bool as_nobody = false;  // run unprivileged (file permission cases)
  long file_size_limit = -1;  // bytes a file may grow to (failed writes); -1: none
  std::string program = kBuiltProgram;
  std::string com2 = "none";             // COM2's LINE, as given on the command line
  std::vector<std::string> extra_args;   // after --com1 and --com2
  std::vector<std::string> env;          // NAME=VALUE entries for the program's environment
  // A run from a profile: `config` is the configuration file, its "{LINE}"
  // the path of the test's line (also in extra_args); the program gets the
  // profile's name and extra_args, no --com1 or --com2.
  std::string profile;
  std::string config;
  // Standard error into a file of the run's directory (stderr_text()), so
  // that notices told at their own time stay off the screen.
  bool stderr_apart = false;
};

struct Statistics {
  int high_water = -1;
  int buffer_length = -1;
  unsigned long received = 0;
  unsigned long lowest_stack = 0;
};

// The file as the peer gets it from an upload, for files of plain lines:
// every CR of the file dropped, every line (at most 127 bytes each) followed
// by a CR.
std::string as_uploaded(std::string_view file);

class Vellomar {
 public:
  explicit Vellomar(RunOptions options = {});
  ~Vellomar();

  Session& session() { return *session_; }
  ByteLog& screen() { return session_->screen(); }
  PeerLine& line();  // only when wired to a line or to the program's own pty
  TempDir& dir() { return dir_; }
  // The configuration file of a run from a profile.
  std::string config_path() const { return dir_.file("config/vellomar/config"); }

  bool type(std::string_view keys) { return session_->type(keys); }

  // Types one answer and its Enter as soon as the prompt shows (the
  // terminal must be raw: the DOS echoes), and takes the answer's echo
  // from the screen: the text, then the terminal's echo of Enter (CR LF, or
  // CR alone when the console only returns the cursor).
  Outcome answer(std::string_view text);

  // The line's modes before the program started.
  const termios& line_modes_at_start() const { return line_modes_at_start_; }

  // The terminal set-up, the banner and the seven settings questions, each
  // checked exactly, each
  // answered. Stops before the program's reply to the last answer.
  Outcome answer_settings(const Settings& settings);
  // The same up to the last question (XON/XOFF), out and not yet answered:
  // the program opens the port once it is.
  Outcome answer_settings_to_the_last(const Settings& settings);
  // The modem question, its answer, and the hint: the loop runs after this.
  Outcome answer_modem(std::string_view modem);
  // Both of the above.
  Outcome start(const Settings& settings = {});

  // With RunOptions::stderr_apart: what the launcher wrote on standard
  // error so far.
  std::string stderr_text() const;

  // Alt-X, "Exiting..", the leave-port question and its answer, the three
  // statistics, the terminal set-up undone, exit status 0, and the terminal
  // back in its first modes.
  Outcome finish(bool leave_initialized = false, Statistics* statistics = nullptr);

 private:
  void set_contexts();

  RunOptions options_;
  TempDir dir_;
  std::optional<TempDir> bin_dir_;
  std::unique_ptr<PeerLine> line_;
  termios line_modes_at_start_{};
  std::unique_ptr<Session> session_;
};

}  // namespace vellomar::e2e
