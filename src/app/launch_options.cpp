/*
 * Turns the launcher's arguments and a configuration file's profiles into one LaunchOptions, or
 * into text to print. parse_launch_options collects the arguments as Given entries, applies them
 * once to check them and to find --help and its like, then starts afresh and applies [default],
 * the named profile and the arguments in that order. Settings go through their rows in kOptions,
 * whose functions write to a shared Parsing. Parsing::layer must be set before a layer is applied,
 * as it decides whether a setting for both ports displaces a port's own. Maps, speeds and --listen
 * are settled last.
 */
#include "app/launch_options.h"

#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace vellomar::host {

namespace {

constexpr int kUsageStatus = 2;

// Where a setting comes from, in the order they apply.
enum Layer : int { kDefaultProfile, kNamedProfile, kCommandLine };

// For a port's own list, `given` false means that the list for both ports is used instead. `layer`
// remembers where the list was set, for set_both_maps to compare.
struct MapSetting {
  MapList list;
  bool given = false;
  int layer = kDefaultProfile;
};

struct SpeedSetting {
  std::uint32_t baud = 0;
  bool given = false;
  int layer = kDefaultProfile;
};

// A parse under way: the result, and what is decided once all is read.
struct Parsing {
  LaunchOptions options;
  int layer = kCommandLine;
  bool help = false;
  bool version = false;
  bool list_profiles = false;
  MapSetting both_in, both_out, own_in[2], own_out[2];  // own: [0] COM1, [1] COM2
  SpeedSetting both_speed, own_speed[2];
};

// Applies one option: `value` is its argument, or "yes" / "no" for a
// switch. False with `why` (no line end) when the value is refused.
using Apply = bool (*)(Parsing&, const std::string& value, std::string& why);

// A row ties a name to the function that applies it. An empty `arg` makes it a switch, which takes
// no value on the command line and a yes or no in a profile.
struct Option {
  std::string_view name;  // the long option without its dashes, the key in a profile
  std::string_view arg;   // what follows it, as --help names it; empty: a switch
  Apply apply;
  bool in_profile = true;  // it may stand in a profile
};

// The value is compared because a profile's "no" must switch off what [default] switched on. The
// command line can only switch on, as it passes "yes".
template <bool LaunchOptions::*Member>
bool set_switch(Parsing& p, const std::string& value, std::string&) {
  p.options.*Member = value == "yes";
  return true;
}

template <std::string LaunchOptions::*Member>
bool set_text(Parsing& p, const std::string& value, std::string&) {
  p.options.*Member = value;
  return true;
}

// --help, --version, --profiles: they do something else than a run.
template <bool Parsing::*Member>
bool set_action(Parsing& p, const std::string& value, std::string&) {
  p.*Member = value == "yes";
  return true;
}

// The text is parsed into a local list, so a refused value leaves the setting as it was.
bool set_maps(Parsing& p, MapSetting& setting, const std::string& value, std::string& why) {
  MapList list;
  if (!parse_maps(value, list, why)) return false;
  setting = {list, true, p.layer};
  return true;
}

// Maps for both ports replace the ports' own maps given before them on an
// earlier layer: a command line's --imap wins over a profile's com1-imap.
bool set_both_maps(Parsing& p, MapSetting& both, MapSetting (&own)[2], const std::string& value, std::string& why) {
  if (!set_maps(p, both, value, why)) return false;
  // Strictly less, so that on one layer a port's own map stays, whatever the order. With com1-imap
  // in [default] (layer 0) and --imap on the command line (layer 2), 0 < 2 drops COM1's own map;
  // with both on the command line, 2 < 2 does not.
  for (MapSetting& port : own)
    if (port.layer < p.layer) port.given = false;
  return true;
}

// The bounds are also written out in set_speed's message and in usage_text; change them together.
constexpr std::uint32_t kLowestSpeed = 50;
constexpr std::uint32_t kHighestSpeed = 4000000;

// Takes decimal digits only, no sign, blank or suffix. A bad character sets baud to 0, which the
// range check refuses: "9600x" gets to 9600, then fails at the x. An empty value stays at 0 and is
// refused too.
bool set_speed(Parsing& p, SpeedSetting& setting, const std::string& value, std::string& why) {
  std::uint64_t baud = 0;
  for (char c : value) {
    // Testing the bound before the next digit is added keeps baud at 40000009 at most, so a long
    // row of digits cannot overflow.
    if (c < '0' || c > '9' || baud > kHighestSpeed) {
      baud = 0;
      break;
    }
    baud = baud * 10 + static_cast<unsigned>(c - '0');
  }
  if (baud < kLowestSpeed || baud > kHighestSpeed) {
    why = "'" + value + "' is no speed: BAUD is a whole number from 50 to 4000000";
    return false;
  }
  setting = {static_cast<std::uint32_t>(baud), true, p.layer};
  return true;
}

// As with the maps: the speed for both ports replaces the ports' own given
// on an earlier layer.
bool set_both_speeds(Parsing& p, const std::string& value, std::string& why) {
  if (!set_speed(p, p.both_speed, value, why)) return false;
  for (SpeedSetting& port : p.own_speed)
    if (port.layer < p.layer) port.given = false;
  return true;
}

// The lines a speed of their own applies to: a tty device and a remote
// port over RFC 2217. A pty made here, the loopback plug, the modem and
// plain TCP or telnet connections have no line speed to set.
bool takes_line_speed(const std::string& line) {
  // These names are matched whole, so a path that merely contains one, such as /dev/modem, counts
  // as a tty device.
  for (std::string_view other : {"loopback", "pty", "modem", "none"})
    if (line == other) return false;
  return !line.starts_with("tcp:") && !line.starts_with("telnet:");
}

// Every option of the launcher, in --help's order. A new option is a row
// here, and works in a profile as well.
const Option kOptions[] = {
    {"com1", "LINE", set_text<&LaunchOptions::com1>},
    {"com2", "LINE", set_text<&LaunchOptions::com2>},
    {"listen", "PORT", set_text<&LaunchOptions::listen>},
    {"imap", "MAPS",
     [](Parsing& p, const std::string& v, std::string& why) { return set_both_maps(p, p.both_in, p.own_in, v, why); }},
    {"omap", "MAPS",
     [](Parsing& p, const std::string& v, std::string& why) { return set_both_maps(p, p.both_out, p.own_out, v, why); }},
    {"com1-imap", "MAPS", [](Parsing& p, const std::string& v, std::string& why) { return set_maps(p, p.own_in[0], v, why); }},
    {"com1-omap", "MAPS", [](Parsing& p, const std::string& v, std::string& why) { return set_maps(p, p.own_out[0], v, why); }},
    {"com2-imap", "MAPS", [](Parsing& p, const std::string& v, std::string& why) { return set_maps(p, p.own_in[1], v, why); }},
    {"com2-omap", "MAPS", [](Parsing& p, const std::string& v, std::string& why) { return set_maps(p, p.own_out[1], v, why); }},
    {"line-speed", "BAUD", set_both_speeds},
    {"com1-line-speed", "BAUD",
     [](Parsing& p, const std::string& v, std::string& why) { return set_speed(p, p.own_speed[0], v, why); }},
    {"com2-line-speed", "BAUD",
     [](Parsing& p, const std::string& v, std::string& why) { return set_speed(p, p.own_speed[1], v, why); }},
    {"vt-keys", "", set_switch<&LaunchOptions::vt_keys>},
    {"no-reconnect", "", set_switch<&LaunchOptions::no_reconnect>},
    {"utf8", "", set_switch<&LaunchOptions::utf8>},
    {"pass-osc", "", set_switch<&LaunchOptions::pass_osc>},
    {"answers", "LIST",
     [](Parsing& p, const std::string& v, std::string&) {
       p.options.answers = split_answers(v);
       return true;
     }},
    {"log", "FILE", set_text<&LaunchOptions::log>},
    {"timestamps", "", set_switch<&LaunchOptions::timestamps>},
    {"profiles", "", set_action<&Parsing::list_profiles>, false},
    {"help", "", set_action<&Parsing::help>, false},
    {"version", "", set_action<&Parsing::version>, false},
};

const Option* find_option(std::string_view name) {
  for (const Option& option : kOptions)
    if (option.name == name) return &option;
  return nullptr;
}

// What an option's argument is called in messages: "a LINE", "MAPS".
std::string needs(const Option& option) {
  return (option.arg.ends_with('S') ? "" : "a ") + std::string(option.arg);
}

LaunchOptions failed_plain(const std::string& why) {
  LaunchOptions result;
  result.action = LaunchOptions::Action::error;
  result.output = "vellomar: " + why + "\n";
  result.exit_status = kUsageStatus;
  return result;
}

LaunchOptions failed(const std::string& why) {
  LaunchOptions result = failed_plain(why);
  result.output += "Try 'vellomar --help' for more information.\n";
  return result;
}

// One option as the command line gave it, kept so that it can be applied twice: first to check it
// and, after the profiles, for good. A switch has the value "yes".
struct Given {
  const Option* option;
  std::string value;
};

// A switch's value in a profile, as "yes" or "no"; empty when it is neither.
std::string switch_value(std::string_view text) {
  // Only A to Z are lowered, by adding 32, so the result does not depend on the locale: "ON"
  // becomes "on" and gives "yes".
  std::string lower(text);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  for (std::string_view yes : {"yes", "true", "on", "1"})
    if (lower == yes) return "yes";
  for (std::string_view no : {"no", "false", "off", "0"})
    if (lower == no) return "no";
  return {};
}

// Lets a profile name files under the home directory. substr(1) drops the '~' and keeps the slash:
// with HOME=/home/u, "~/s.log" becomes "/home/u/s.log". With HOME unset or empty the value stays
// as it is, and so does "~user/x".
std::string home_expanded(const std::string& value) {
  const char* home = std::getenv("HOME");
  if (!value.starts_with("~/") || home == nullptr || home[0] == 0) return value;
  return std::string(home) + value.substr(1);
}

// Applies a profile's entries; an error names the file, the line and the key.
bool apply_section(Parsing& p, const ConfigFile& config, const ConfigSection& section, std::string& error) {
  // Entries apply in file order, so a key given twice ends with its later value. The first error
  // stops the loop with the earlier entries already applied; the caller then gives up the whole
  // parse.
  for (const ConfigEntry& entry : section.entries) {
    const std::string where = config.path + ":" + std::to_string(entry.line) + ": ";
    const Option* option = find_option(entry.key);
    // help, version and profiles are options on the command line but count as unknown keys here.
    if (option == nullptr || !option->in_profile) {
      error = where + "unknown key '" + entry.key + "'";
      return false;
    }
    std::string value = entry.value;
    // Switches are brought to the "yes" or "no" that set_switch compares with; without this step
    // "on" would switch off.
    if (option->arg.empty()) {
      value = switch_value(entry.value);
      if (value.empty()) {
        error = where + entry.key + ": '" + entry.value + "' is neither yes nor no";
        return false;
      }
    } else if (value.empty()) {
      error = where + entry.key + " needs " + needs(*option);
      return false;
    } else {
      value = home_expanded(value);
    }
    std::string why;
    if (!option->apply(p, value, why)) {
      error = where + entry.key + ": " + why;
      return false;
    }
  }
  return true;
}

// Names come in file order, one per line. [default] is left out, as it applies to a run without
// being named.
std::string profile_names(const ConfigFile& config) {
  std::string names;
  for (const ConfigSection& section : config.sections)
    if (section.name != "default") names += section.name + "\n";
  return names;
}

}  // namespace

// Built on the first call and shared from then on. The text does not come from kOptions, so a new
// row there needs its entry here by hand.
const std::string& usage_text() {
  // Every entry is TERM, two blanks, what it does; longer texts go on
  // under the text's first column. doc/vellomar.1 has each entry's words.
  static const std::string text =
      "usage: vellomar [PROFILE] [--com1 LINE] [--com2 LINE] [--listen [HOST:]PORT]\n"
      "                [--imap MAPS] [--omap MAPS] [--com1-imap MAPS]\n"
      "                [--com1-omap MAPS] [--com2-imap MAPS] [--com2-omap MAPS]\n"
      "                [--line-speed BAUD] [--com1-line-speed BAUD]\n"
      "                [--com2-line-speed BAUD] [--vt-keys] [--no-reconnect]\n"
      "                [--utf8] [--pass-osc] [--answers LIST] [--log FILE]\n"
      "                [--timestamps] [--profiles] [--help] [--version]\n"
      "  PROFILE           start with the settings of the profile PROFILE\n"
      "                    (the [PROFILE] section of ~/.config/vellomar/config)\n"
      "  --com1 LINE       wire COM1 (I/O 0x3F8, IRQ 4) to LINE\n"
      "  --com2 LINE       wire COM2 (I/O 0x2F8, IRQ 3) to LINE\n"
      "  --listen [HOST:]PORT  the modem rings when called there (HOST 127.0.0.1)\n"
      "  --imap MAPS       map the bytes both ports receive, before the program\n"
      "                    sees them\n"
      "  --omap MAPS       map the bytes the program sends, on both ports\n"
      "  --com1-imap MAPS  map the bytes COM1 receives (instead of --imap)\n"
      "  --com1-omap MAPS  map the bytes sent on COM1 (instead of --omap)\n"
      "  --com2-imap MAPS  map the bytes COM2 receives (instead of --imap)\n"
      "  --com2-omap MAPS  map the bytes sent on COM2 (instead of --omap)\n"
      "  --line-speed BAUD  run the tty device and rfc2217: lines at BAUD (50 to\n"
      "                     4000000) whatever rate the program sets; the program\n"
      "                     then receives as fast as the line carries\n"
      "  --com1-line-speed BAUD  the same for COM1 only (instead of --line-speed)\n"
      "  --com2-line-speed BAUD  the same for COM2 only (instead of --line-speed)\n"
      "  --vt-keys         cursor, editing and function keys (also with Shift, Ctrl\n"
      "                    or Alt) send what an xterm sends (ESC [ A ...), following\n"
      "                    the cursor-key and keypad modes the remote sets; Alt with\n"
      "                    another key sends ESC and the key; PgUp, PgDn and the\n"
      "                    hot keys Alt-X/H/B/E/S/Q keep their meaning\n"
      "  --utf8            show the UTF-8 the remote sends as UTF-8 (every other\n"
      "                    byte as its code page 437 character)\n"
      "  --no-reconnect    a device or network line that goes away stays away (by\n"
      "                    default a device is opened again when it is back, a\n"
      "                    connection made again)\n"
      "  --pass-osc        pass the OSC, DCS, APC, PM and SOS strings the program shows\n"
      "                    (window title, clipboard, queries) to the terminal; without\n"
      "                    it they are dropped\n"
      "  --answers LIST    type the dialog's answers ahead: port, baud rate, parity,\n"
      "                    data bits, stop bits, buffer length, XON/XOFF and modem\n"
      "                    string, separated by commas (the modem string is the rest\n"
      "                    of LIST, commas and all); fewer leave the rest to you\n"
      "  --log FILE        append the session to FILE as plain text, as the screen\n"
      "                    showed it (UTF-8, LF line ends, no escape sequences)\n"
      "  --timestamps      begin each line of the log with the local time (ms)\n"
      "  --profiles        list the profiles and exit\n"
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
      "A line that goes away comes back: a device path is looked for every half\n"
      "second, a connection tried again after 1 s, then up to every 10 s.\n"
      "A profile's keys are the long options without dashes; the command line wins.\n"
      "defaults: --com1 loopback, --com2 modem\n";
  return text;
}

// Cuts at the first seven commas at most: "1,2,3,4,5,6,7,a,b" gives eight answers, the last "a,b".
// Empty fields are kept, so "1,,n" gives three answers with the second empty, and an empty list
// gives one empty answer.
std::vector<std::string> split_answers(std::string_view list) {
  constexpr std::size_t kSettingsAnswers = 7;  // the modem string, the eighth, is the rest
  std::vector<std::string> answers;
  for (;;) {
    const std::size_t comma = list.find(',');
    if (answers.size() == kSettingsAnswers || comma == std::string_view::npos) {
      answers.emplace_back(list);
      return answers;
    }
    answers.emplace_back(list.substr(0, comma));
    list.remove_prefix(comma + 1);
  }
}

// Checks come in a fixed order: unknown options and missing values, then refused values, then
// --help and its like, then the configuration file and the profile, then whether lines and
// settings fit together. The first mistake found is the one reported.
LaunchOptions parse_launch_options(int argc, const char* const* argv, const ConfigFile* config) {
  // The command line, read once: its own mistakes are told first.
  std::vector<Given> given;
  std::string profile;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (!arg.starts_with("--")) {
      // A single dash begins no option here, so "-h" and a lone "-" are refused rather than taken
      // for a profile.
      if (arg.starts_with("-")) return failed("unknown option '" + std::string(arg) + "'");
      if (!profile.empty()) return failed("unexpected argument '" + std::string(arg) + "'");
      profile = arg;
      continue;
    }
    const std::size_t equals = arg.find('=');
    // "--com1=pty" has its '=' at 6, and 6 - 2 = 4 characters from position 2 give "com1". Later
    // '=' signs belong to the value.
    const Option* option = find_option(arg.substr(2, equals == std::string_view::npos ? arg.npos : equals - 2));
    if (option == nullptr) return failed("unknown option '" + std::string(arg) + "'");
    const std::string name = "--" + std::string(option->name);
    if (option->arg.empty()) {
      if (equals != std::string_view::npos) return failed("option '" + name + "' takes no value");
      given.push_back({option, "yes"});
      continue;
    }
    std::string value;
    if (equals != std::string_view::npos) {
      value = std::string(arg.substr(equals + 1));
    } else if (i + 1 < argc && !std::string_view(argv[i + 1]).starts_with("-")) {
      // No value begins with '-': "--com1 --com2 pty" lacks one.
      value = argv[++i];
    } else {
      return failed("option '" + name + "' needs " + needs(*option));
    }
    if (value.empty()) return failed("option '" + name + "' needs " + needs(*option));
    given.push_back({option, value});
  }

  // A trial run: it reports refused values before the configuration is looked at and finds out
  // whether an action is asked for. Its settings are dropped before the profiles apply.
  Parsing p;
  const auto apply_command_line = [&](Parsing& into) -> std::string {
    into.layer = kCommandLine;
    for (const Given& g : given) {
      std::string why;
      if (!g.option->apply(into, g.value, why)) return "option '--" + std::string(g.option->name) + "': " + why;
    }
    return {};
  };
  if (const std::string why = apply_command_line(p); !why.empty()) return failed(why);
  // Answered before a run's check of the configuration, so a broken file does not keep --help or
  // --version from working; only --profiles looks at it. With several given, help goes before
  // version and version before profiles.
  if (p.help || p.version || p.list_profiles) {
    LaunchOptions result;
    if (p.help) {
      result.action = LaunchOptions::Action::help;
      result.output = usage_text();
    } else if (p.version) {
      result.action = LaunchOptions::Action::version;
      result.output = std::string("vellomar ") + VELLOMAR_VERSION + "\n";
    } else {
      if (config != nullptr && !config->error.empty()) return failed_plain(config->error);
      result.action = LaunchOptions::Action::profiles;
      if (config != nullptr) result.output = profile_names(*config);
    }
    return result;
  }

  // The profiles first, then the command line over them.
  if (config != nullptr && !config->error.empty()) return failed_plain(config->error);
  // A profile asked for must exist, while a missing file alone is no error: without a PROFILE the
  // run goes on with the built-in settings and the command line.
  const ConfigSection* named = nullptr;
  if (!profile.empty()) {
    if (config == nullptr || config->path.empty()) return failed_plain("no profile '" + profile + "': no configuration file");
    if (!config->present) return failed_plain("no profile '" + profile + "': " + config->path + " does not exist");
    named = config->find(profile);
    if (named == nullptr) return failed_plain("no profile '" + profile + "' in " + config->path);
  }
  p = Parsing{};
  std::string error;
  if (config != nullptr) {
    p.layer = kDefaultProfile;
    const ConfigSection* defaults = config->find("default");
    if (defaults != nullptr && !apply_section(p, *config, *defaults, error)) return failed_plain(error);
    p.layer = kNamedProfile;
    // "vellomar default" finds the same section twice; comparing the pointers keeps it from being
    // applied again as a named profile, so its settings stay on the lowest layer.
    if (named != nullptr && named != defaults && !apply_section(p, *config, *named, error)) return failed_plain(error);
  }
  // The returned message is not looked at, since the trial run has already accepted the same
  // values.
  apply_command_line(p);
  p.options.profile = profile;

  LaunchOptions& result = p.options;
  for (int port = 0; port < 2; ++port) {
    // A port's own list replaces the one for both, the two are not joined: --imap lfcrlf with
    // --com1-imap igncr gives COM1 igncr alone and COM2 lfcrlf.
    result.imap[port] = p.own_in[port].given ? p.own_in[port].list : p.both_in.list;
    result.omap[port] = p.own_out[port].given ? p.own_out[port].list : p.both_out.list;
  }
  // Tested on the merged lines, so a modem from a profile or the built-in com2 counts, and a
  // listen key in a profile can fail here as well.
  if (!result.listen.empty() && result.com1 != "modem" && result.com2 != "modem")
    return failed("option '--listen' needs a modem line");
  // --line-speed sets the ports whose lines have a speed of their own. One
  // that cannot apply is an error when the command line gives it; a
  // profile's applies where it can (a [default] speed for the boards does
  // not stop a run on the loopback plug).
  bool speed_taken = false;
  // With --line-speed 9600, com1 on /dev/ttyUSB0 and com2 on the modem, line_speed becomes {9600,
  // 0}: com2 is passed over, and as one port took a speed there is no error.
  for (int port = 0; port < 2; ++port) {
    const std::string& line = port == 0 ? result.com1 : result.com2;
    const std::string com = "com" + std::to_string(port + 1);
    const SpeedSetting& own = p.own_speed[port];
    const SpeedSetting& speed = own.given ? own : p.both_speed;
    if (!speed.given) continue;
    if (takes_line_speed(line)) {
      result.line_speed[port] = speed.baud;
      speed_taken = true;
    } else if (own.given && own.layer == kCommandLine) {
      // Only for a speed the command line gives to this very port; from a profile it is passed
      // over without a message, and line_speed stays 0.
      return failed("option '--" + com + "-line-speed' needs a tty device or an rfc2217: line, and " + com + " is " +
                    line);
    }
  }
  // With the built-in loopback and modem lines, --line-speed 9600 is refused here, while the same
  // setting in [default] has no effect and the run goes on.
  if (p.both_speed.given && p.both_speed.layer == kCommandLine && !speed_taken)
    return failed("option '--line-speed' needs a tty device or an rfc2217: line (com1 is " + result.com1 + ", com2 " +
                  result.com2 + ")");
  return result;
}

}  // namespace vellomar::host
