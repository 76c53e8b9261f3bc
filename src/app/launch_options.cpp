#include "app/launch_options.h"

#include <string_view>

namespace vellomar::host {

namespace {

constexpr int kUsageStatus = 2;

LaunchOptions failed(const std::string& why) {
  LaunchOptions result;
  result.action = LaunchOptions::Action::error;
  result.output = "vellomar: " + why + "\nTry 'vellomar --help' for more information.\n";
  result.exit_status = kUsageStatus;
  return result;
}

std::string what_follows(std::string_view option) { return option == "--listen" ? "a PORT" : "a LINE"; }

}  // namespace

const std::string& usage_text() {
  // Every entry is TERM, two blanks, what it does; longer texts go on
  // under the text's first column. doc/vellomar.1 has each entry's words.
  static const std::string text =
      "usage: vellomar [--com1 LINE] [--com2 LINE] [--listen [HOST:]PORT] [--imap MAPS]\n"
      "                [--omap MAPS] [--com1-imap MAPS] [--com1-omap MAPS]\n"
      "                [--com2-imap MAPS] [--com2-omap MAPS] [--vt-keys] [--help]\n"
      "                [--version]\n"
      "  --com1 LINE       wire COM1 (I/O 0x3F8, IRQ 4) to LINE\n"
      "  --com2 LINE       wire COM2 (I/O 0x2F8, IRQ 3) to LINE\n"
      "  --listen [HOST:]PORT  the modem rings when called there (HOST 127.0.0.1)\n"
      "  --imap MAPS       map the bytes both ports receive, before the program sees them\n"
      "  --omap MAPS       map the bytes the program sends, on both ports\n"
      "  --com1-imap MAPS  map the bytes COM1 receives (instead of --imap)\n"
      "  --com1-omap MAPS  map the bytes sent on COM1 (instead of --omap)\n"
      "  --com2-imap MAPS  map the bytes COM2 receives (instead of --imap)\n"
      "  --com2-omap MAPS  map the bytes sent on COM2 (instead of --omap)\n"
      "  --vt-keys         cursor keys, Home, End, Insert, Delete and F1-F4 send what\n"
      "                    a VT100 or xterm sends (ESC [ A ...); PgUp, PgDn and the\n"
      "                    Alt keys keep their meaning\n"
      "  --help            print this help and exit\n"
      "  --version         print the version and exit\n"
      "MAPS: names joined by commas (--imap lfcrlf --omap bsdel,ignlf):\n"
      "      crlf     CR becomes CR LF\n"
      "      lfcrlf   a LF not after a CR becomes CR LF (CR LF stays one line end)\n"
      "      lfcr     LF becomes CR\n"
      "      igncr    CR is dropped\n"
      "      ignlf    LF is dropped\n"
      "      bsdel    BS (Ctrl-H, Backspace) becomes DEL\n"
      "      delbs    DEL becomes BS\n"
      "LINE: PATH       a tty device (/dev/ttyUSB0, /dev/ttyS0, a pty slave path)\n"
      "      loopback   a loopback plug: TX to RX, RTS to CTS, DTR to DSR and DCD,\n"
      "                 a break comes back as a break\n"
      "      pty        a new pseudo-terminal; \"COM1 is /dev/pts/N\" goes to stderr\n"
      "      modem      a modem that takes AT commands and dials telnet hosts\n"
      "                 (ATDT host:port, or a number from $VELLOMAR_PHONEBOOK)\n"
      "      none       no port: the program finds no such port and refuses it\n"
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
  // Maps for both ports, and a port's own ([0] COM1, [1] COM2), until the end.
  struct Maps {
    MapList list;
    bool given = false;
  };
  Maps both_in, both_out, own_in[2], own_out[2];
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
    if (arg == "--vt-keys") {
      result.vt_keys = true;
      continue;
    }
    struct Valued {
      std::string_view option;
      std::string* line;  // a LINE (a PORT for --listen), or else
      Maps* maps;         // MAPS
    };
    const Valued valued[] = {
        {"--com1", &result.com1, nullptr},     {"--com2", &result.com2, nullptr},
        {"--listen", &result.listen, nullptr},
        {"--imap", nullptr, &both_in},         {"--omap", nullptr, &both_out},
        {"--com1-imap", nullptr, &own_in[0]},  {"--com1-omap", nullptr, &own_out[0]},
        {"--com2-imap", nullptr, &own_in[1]},  {"--com2-omap", nullptr, &own_out[1]},
    };
    const Valued* target = nullptr;
    for (const Valued& v : valued) {
      if (arg == v.option ||
          (arg.size() > v.option.size() && arg.starts_with(v.option) && arg[v.option.size()] == '='))
        target = &v;
    }
    if (target == nullptr) {
      if (arg.starts_with("-")) return failed("unknown option '" + std::string(arg) + "'");
      return failed("unexpected argument '" + std::string(arg) + "'");
    }
    const std::string name(target->option);
    const std::string what = target->line != nullptr ? what_follows(name) : "MAPS";
    std::string value;
    if (arg.size() > name.size()) {
      value = std::string(arg.substr(name.size() + 1));
    } else if (i + 1 < argc && !std::string_view(argv[i + 1]).starts_with("-")) {
      // No LINE or MAPS begins with '-': "--com1 --com2 pty" lacks one.
      value = argv[++i];
    } else {
      return failed("option '" + name + "' needs " + what);
    }
    if (value.empty()) return failed("option '" + name + "' needs " + what);
    if (target->line != nullptr) {
      *target->line = value;
      continue;
    }
    std::string why;
    if (!parse_maps(value, target->maps->list, why)) return failed("option '" + name + "': " + why);
    target->maps->given = true;
  }
  for (int port = 0; port < 2; ++port) {
    result.imap[port] = own_in[port].given ? own_in[port].list : both_in.list;
    result.omap[port] = own_out[port].given ? own_out[port].list : both_out.list;
  }
  if (!result.listen.empty() && result.com1 != "modem" && result.com2 != "modem" && !help && !version)
    return failed("option '--listen' needs a modem line");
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
