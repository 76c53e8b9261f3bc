// The launcher's command line: how the emulated PC is wired. The program
// itself takes nothing from the command line.
#pragma once

#include <string>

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
  std::string output;   // the text to print for help, version and error, with its line ends
  int exit_status = 0;  // for every action but run
};

// vellomar [--com1 LINE] [--com2 LINE] [--listen [HOST:]PORT] [--help] [--version]; also
// --com1=LINE. A later option overrides an earlier one; --help and
// --version win over anything else that is valid. Never exits.
LaunchOptions parse_launch_options(int argc, const char* const* argv);

// The --help text.
const std::string& usage_text();

}  // namespace vellomar::host
