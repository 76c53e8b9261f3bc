// The launcher's command line: how the emulated PC is wired. The program
// itself takes nothing from the command line.
#pragma once

#include <string>

#include "lines/line_maps.h"

namespace vellomar::host {

struct LaunchOptions {
  enum class Action {
    run,      // wire the machine and run the program
    help,     // print `output` to stdout, exit 0
    version,  // print `output` to stdout, exit 0
    error,    // print `output` to stderr, exit 2
  };
  Action action = Action::run;
  std::string com1 = "loopback";
  std::string com2 = "modem";
  std::string listen;   // --listen: where the first modem line takes calls; empty: nowhere
  // Line maps of COM1 and COM2 ([0], [1]): received bytes, sent bytes.
  MapList imap[2];
  MapList omap[2];
  // Cursor keys, Home, End, Insert, Delete and F1-F4 reach the program as
  // the VT100/xterm sequences.
  bool vt_keys = false;
  std::string output;   // the text to print for help, version and error, with its line ends
  int exit_status = 0;  // for every action but run
};

// vellomar [--com1 LINE] [--com2 LINE] [--listen [HOST:]PORT] [--imap MAPS]
// [--omap MAPS] [--com1-imap MAPS] ... [--vt-keys] [--help] [--version];
// every option with a value also as --option=VALUE. A later option
// overrides an earlier one; a port's own map overrides the one for both
// ports, whatever the order; --help and --version win over anything else
// that is valid. Never exits.
LaunchOptions parse_launch_options(int argc, const char* const* argv);

// The --help text.
const std::string& usage_text();

}  // namespace vellomar::host
