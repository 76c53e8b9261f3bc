/*
 * Turns the argument vector into one LaunchOptions value holding the action to take, the text to
 * print and the exit status. The parser walks the arguments once, writing wiring values straight
 * into the result's strings and keeping help and version as flags. A bad argument leaves the walk
 * at once through failed(), so "--help --bogus" is an error, not help. The check across options
 * and the choice of action wait until the walk is done.
 */
#include "host/launch_options.h"

#include <string_view>

namespace vellomar::host {

namespace {

constexpr int kUsageStatus = 2;

// Builds a fresh result, so an error carries the default wiring and not the values read before it.
LaunchOptions failed(const std::string& why) {
  LaunchOptions result;
  result.action = LaunchOptions::Action::error;
  result.output = "vellomar: " + why + "\nTry 'vellomar --help' for more information.\n";
  result.exit_status = kUsageStatus;
  return result;
}

std::string what_follows(std::string_view option) { return option == "--listen" ? "a PORT" : "a LINE"; }

}  // namespace

// The string is built on the first call and kept, so the returned reference stays good after the
// call.
const std::string& usage_text() {
  // Every entry is TERM, two blanks, what it does; longer texts go on
  // under the text's first column. doc/vellomar.1 has each entry's words.
  static const std::string text =
      "usage: vellomar [--com1 LINE] [--com2 LINE] [--listen [HOST:]PORT] [--help] [--version]\n"
      "  --com1 LINE  wire COM1 (I/O 0x3F8, IRQ 4) to LINE\n"
      "  --com2 LINE  wire COM2 (I/O 0x2F8, IRQ 3) to LINE\n"
      "  --listen [HOST:]PORT  the modem rings when called there (HOST 127.0.0.1)\n"
      "  --help       print this help and exit\n"
      "  --version    print the version and exit\n"
      "LINE: PATH       a tty device (/dev/ttyUSB0, /dev/ttyS0, a pty slave path)\n"
      "      loopback   a loopback plug: TX to RX, RTS to CTS, DTR to DSR and DCD,\n"
      "                 a break comes back as a break\n"
      "      pty        a new pseudo-terminal; \"COM1 is /dev/pts/N\" goes to stderr\n"
      "      modem      a modem that takes AT commands and dials telnet hosts\n"
      "                 (ATDT host:port, or a number from $VELLOMAR_PHONEBOOK)\n"
      "      none       no port: the BIOS data area word is 0\n"
      "      tcp:HOST:PORT       a raw TCP connection (HOST a name, an IPv4 address\n"
      "                          or an IPv6 address in brackets: tcp:[::1]:4001)\n"
      "      telnet:HOST[:PORT]  a telnet connection (port 23 by default)\n"
      "      rfc2217:HOST:PORT   a remote serial port over telnet (RFC 2217): speed,\n"
      "                          frame, break, DTR and RTS follow the program,\n"
      "                          modem lines and line errors come back\n"
      "A network line is connected before the program starts (10 s at most).\n"
      "defaults: --com1 loopback, --com2 modem\n";
  return text;
}

LaunchOptions parse_launch_options(int argc, const char* const* argv) {
  LaunchOptions result;
  bool help = false;
  bool version = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--help") {
      help = true;
      continue;
    }
    if (arg == "--version") {
      version = true;
      continue;
    }
    std::string* target = nullptr;
    std::string_view name;
    for (auto [option, field] : {std::pair{std::string_view("--com1"), &result.com1},
                                 std::pair{std::string_view("--com2"), &result.com2},
                                 std::pair{std::string_view("--listen"), &result.listen}}) {
      // The '=' test stops a longer word from passing as an option: "--com10" starts with
      // "--com1", but its character at index 6 is '0', so it ends as an unknown option.
      if (arg == option || (arg.size() > option.size() && arg.substr(0, option.size()) == option &&
                            arg[option.size()] == '=')) {
        target = field;
        name = option;
      }
    }
    if (target == nullptr) {
      if (arg.starts_with("-")) return failed("unknown option '" + std::string(arg) + "'");
      return failed("unexpected argument '" + std::string(arg) + "'");
    }
    std::string value;
    // An argument longer than the name can only be the '=' form here; "--com1=pty" is cut at 6 + 1
    // and leaves "pty".
    if (arg.size() > name.size()) {
      value = std::string(arg.substr(name.size() + 1));
    } else if (i + 1 < argc && !std::string_view(argv[i + 1]).starts_with("-")) {
      // No LINE begins with '-': "--com1 --com2 pty" lacks one.
      value = argv[++i];
    } else {
      return failed("option '" + std::string(name) + "' needs " + what_follows(name));
    }
    // Catches "--com1=" and an empty argument. An empty listen string means no listening, so
    // "--listen=" would otherwise be ignored silently.
    if (value.empty()) return failed("option '" + std::string(name) + "' needs " + what_follows(name));
    *target = value;
  }
  // Needs the final wiring, since a later --com2 may replace the modem. "--listen 2323" alone
  // passes because com2 defaults to "modem"; adding "--com2 pty" makes it fail.
  if (!result.listen.empty() && result.com1 != "modem" && result.com2 != "modem" && !help && !version)
    return failed("option '--listen' needs a modem line");
  // Tested before version, so help wins when both are given, in either order.
  if (help) {
    result.action = LaunchOptions::Action::help;
    result.output = usage_text();
  } else if (version) {
    result.action = LaunchOptions::Action::version;
    result.output = std::string("vellomar ") + VELLOMAR_VERSION + "\n";
  }
  return result;
}

}  // namespace vellomar::host
