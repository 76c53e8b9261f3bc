// The launcher's command line: how the emulated PC is wired. The program
// itself takes nothing from the command line.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "app/config_file.h"
#include "lines/line_maps.h"

namespace vellomar::host {

struct LaunchOptions {
  enum class Action {
    run,      // wire the machine and run the program
    help,     // print `output` to stdout, exit 0
    version,  // print `output` to stdout, exit 0
    profiles, // print `output` (the profiles' names) to stdout, exit 0
    error,    // print `output` to stderr, exit 2
  };
  Action action = Action::run;
  std::string com1 = "loopback";
  std::string com2 = "modem";
  std::string listen;   // --listen: where the first modem line takes calls; empty: nowhere
  // Line maps of COM1 and COM2 ([0], [1]): received bytes, sent bytes.
  MapList imap[2];
  MapList omap[2];
  // --line-speed: the host line's speed of COM1 and COM2 in baud whatever
  // the program's divisor; 0: the divisor decides.
  std::uint32_t line_speed[2] = {0, 0};
  // Cursor, editing and function keys and Alt with a key that is no hot key
  // reach the program as the xterm sequences.
  bool vt_keys = false;
  // A device or network line that goes away stays away.
  bool no_reconnect = false;
  // The dialog's answers, typed ahead in its order (port, baud rate, parity,
  // data bits, stop bits, buffer length, XON/XOFF, modem string); fewer
  // leave the rest to the user.
  std::vector<std::string> answers;
  std::string profile;  // the profile started; empty: none (the [default] alone)
  // --log: where the session is appended as plain text; empty: no log.
  std::string log;
  bool timestamps = false;  // each line of the log begins with the local time
  // The screen shows well-formed UTF-8 as UTF-8.
  bool utf8 = false;
  // OSC, DCS, APC, PM and SOS strings the program shows reach the terminal.
  bool pass_osc = false;
  std::string output;   // the text to print for help, version and error, with its line ends
  int exit_status = 0;  // for every action but run
};

// vellomar [PROFILE] [--com1 LINE] [--com2 LINE] [--listen [HOST:]PORT]
// [--imap MAPS] [--omap MAPS] [--com1-imap MAPS] ... [--line-speed BAUD]
// [--com1-line-speed BAUD] [--com2-line-speed BAUD] [--vt-keys]
// [--no-reconnect] [--utf8] [--pass-osc] [--answers LIST]
// [--log FILE [--timestamps]] [--profiles] [--help] [--version]; every
// option with a value also as --option=VALUE. A later option overrides an
// earlier one; a port's own map overrides the one for both ports, whatever
// the order, and so does a port's own line speed; --help and --version win
// over anything else that is valid.
//
// `config` (may be null: no profiles) gives the profiles: its [default]
// section applies first, then the PROFILE's section, then the command line,
// each over the one before (a map given for both ports on a later one
// replaces the ports' own maps of the earlier ones). A profile's key is a
// long option without its dashes; a switch takes yes or no (also true,
// false, on, off, 1, 0); a value beginning with "~/" begins in $HOME.
// Mistakes in the profiles used are errors with the file, line and key.
// Never exits.
LaunchOptions parse_launch_options(int argc, const char* const* argv, const ConfigFile* config = nullptr);

// The dialog's answers in LIST: comma-separated, the eighth (the modem
// string) the rest of LIST, commas and all.
std::vector<std::string> split_answers(std::string_view list);

// The --help text.
const std::string& usage_text();

}  // namespace vellomar::host
