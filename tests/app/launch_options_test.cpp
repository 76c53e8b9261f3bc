// The launcher's command line, case by case.

#include "app/launch_options.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "app/config_file.h"

namespace vellomar::host {
namespace {

using Action = LaunchOptions::Action;

// Puts the program name in front, as argv[0], so the cases list only what a user types. No profile
// file is passed; tests that need one call parse_launch_options themselves.
LaunchOptions parse(std::vector<const char*> args) {
  args.insert(args.begin(), "vellomar");
  return parse_launch_options(static_cast<int>(args.size()), args.data());
}

TEST(LaunchOptions, WiringCases) {
  struct Case {
    std::vector<const char*> args;
    std::string com1;
    std::string com2;
  };
  // The empty row pins the defaults, and rows that set one port show that the other keeps its own.
  // In "--com1=a=b" only the first equals sign separates, so the value is "a=b". The --listen row
  // is accepted because COM1 is the modem there; MistakesExitWithStatusTwo has the refusal.
  const Case cases[] = {
      {{}, "loopback", "modem"},
      {{"--com1", "/dev/ttyUSB0"}, "/dev/ttyUSB0", "modem"},
      {{"--com1=/dev/ttyUSB0"}, "/dev/ttyUSB0", "modem"},
      {{"--com2", "pty"}, "loopback", "pty"},
      {{"--com2", "none"}, "loopback", "none"},
      {{"--com2=loopback", "--com1=none"}, "none", "loopback"},
      {{"--com1", "pty", "--com2", "/dev/pts/7"}, "pty", "/dev/pts/7"},
      {{"--com1", "pty", "--com1", "/dev/ttyS0"}, "/dev/ttyS0", "modem"},  // the later one counts
      {{"--com1=a=b"}, "a=b", "modem"},
      {{"--com1", "modem", "--com2", "none", "--listen", "2323"}, "modem", "none"},
  };
  for (const Case& c : cases) {
    const LaunchOptions o = parse(c.args);
    SCOPED_TRACE(c.com1 + " " + c.com2);
    EXPECT_EQ(o.action, Action::run);
    EXPECT_EQ(o.com1, c.com1);
    EXPECT_EQ(o.com2, c.com2);
    // A run has nothing to print; output is filled for help, version and errors.
    EXPECT_EQ(o.output, "");
  }
}

TEST(LaunchOptions, ListenTakesAPortOrHostAndPort) {
  // The value comes back exactly as typed, with the brackets of an IPv6 address, in both the
  // separate and the equals form.
  for (const char* where : {"2323", "127.0.0.1:2323", "[::1]:2323"}) {
    EXPECT_EQ(parse({"--listen", where}).listen, where);
    // The temporary string lives until the end of the whole statement, so the pointer from c_str()
    // stays valid while parse reads it.
    EXPECT_EQ(parse({std::string("--listen=").append(where).c_str()}).listen, where);
  }
  EXPECT_EQ(parse({}).listen, "") << "no calls taken unless asked";
}

TEST(LaunchOptions, LinesComeBackUnlessTurnedOff) {
  EXPECT_FALSE(parse({}).no_reconnect);
  EXPECT_FALSE(parse({"--com1", "/dev/ttyUSB0"}).no_reconnect);
  // The switch takes no value, so the --com1 that follows it must still be read as an option.
  const LaunchOptions off = parse({"--no-reconnect", "--com1", "tcp:host:4001"});
  EXPECT_EQ(off.action, Action::run);
  EXPECT_TRUE(off.no_reconnect);
  EXPECT_EQ(off.com1, "tcp:host:4001");
  // A profile's key as well.
  const ConfigFile config = parse_config("[default]\nno-reconnect = yes\n", "/home/u/.config/vellomar/config");
  // The command line is empty apart from the program name, so the setting can come only from the
  // [default] section.
  const char* const args[] = {"vellomar"};
  EXPECT_TRUE(parse_launch_options(1, args, &config).no_reconnect);
}

// A line speed goes to the ports whose lines have one (tty devices and
// rfc2217:); a port's own wins over the one for both, whatever the order.
TEST(LaunchOptions, LineSpeedGoesToDeviceAndRemotePortLines) {
  struct Case {
    std::vector<const char*> args;
    std::uint32_t com1, com2;
  };
  // A 0 means that no speed is set for that port. One --line-speed reaches both ports in the third
  // row, but skips the tcp: line in the fourth. The values 50 and 4000000 are the ends of the
  // accepted range; the next test refuses 49 and 4000001. When the option is repeated, the last
  // value counts.
  const Case cases[] = {
      {{}, 0, 0},
      {{"--com1", "/dev/ttyUSB0", "--line-speed", "115200"}, 115200, 0},
      {{"--com1=/dev/ttyUSB0", "--com2=rfc2217:host:4001", "--line-speed=921600"}, 921600, 921600},
      {{"--com1", "/dev/ttyUSB0", "--com2", "tcp:host:4001", "--line-speed", "50"}, 50, 0},
      {{"--com1-line-speed", "57600", "--com1", "/dev/ttyS0", "--com2", "/dev/ttyS1", "--line-speed", "4000000"},
       57600, 4000000},
      {{"--com2", "/dev/pts/7", "--com2-line-speed", "250000"}, 0, 250000},
      {{"--com1", "/dev/ttyS0", "--line-speed", "9600", "--line-speed", "38400"}, 38400, 0},
  };
  for (const Case& c : cases) {
    const LaunchOptions o = parse(c.args);
    // back() on an empty vector is undefined, and the first case has no arguments.
    SCOPED_TRACE(c.args.empty() ? "" : c.args.back());
    EXPECT_EQ(o.action, Action::run) << o.output;
    // Index 0 is COM1 and index 1 is COM2, here and in the map arrays.
    EXPECT_EQ(o.line_speed[0], c.com1);
    EXPECT_EQ(o.line_speed[1], c.com2);
  }
}

TEST(LaunchOptions, LineSpeedRefusedWhereNoLineTakesIt) {
  struct Case {
    std::vector<const char*> args;
    std::string message;
  };
  // The option for both ports fails only when neither line can take a speed, and its message names
  // both lines. A port's own option fails on that port alone, even though COM1 is a tty device in
  // the third row. The twenty-digit value does not fit in 64 bits and must be refused, not wrapped
  // into range; a sign or a suffix is refused too.
  const Case cases[] = {
      {{"--line-speed", "115200"}, "option '--line-speed' needs a tty device or an rfc2217: line (com1 is loopback, com2 modem)"},
      {{"--com1", "pty", "--com2", "telnet:host", "--line-speed", "115200"},
       "option '--line-speed' needs a tty device or an rfc2217: line (com1 is pty, com2 telnet:host)"},
      {{"--com1", "/dev/ttyS0", "--com2-line-speed", "115200"},
       "option '--com2-line-speed' needs a tty device or an rfc2217: line, and com2 is modem"},
      {{"--com1", "/dev/ttyS0", "--line-speed", "49"}, "option '--line-speed': '49' is no speed"},
      {{"--com1", "/dev/ttyS0", "--line-speed", "4000001"}, "option '--line-speed': '4000001' is no speed"},
      {{"--com1", "/dev/ttyS0", "--line-speed", "99999999999999999999"}, "is no speed"},
      {{"--com1", "/dev/ttyS0", "--com1-line-speed", "115k"}, "option '--com1-line-speed': '115k' is no speed"},
      {{"--com1", "/dev/ttyS0", "--line-speed", "+9600"}, "is no speed"},
  };
  for (const Case& c : cases) {
    const LaunchOptions o = parse(c.args);
    SCOPED_TRACE(c.args.back());
    EXPECT_EQ(o.action, Action::error);
    EXPECT_EQ(o.exit_status, 2);
    // Some messages here are only a part of the line, so the output is searched and not compared
    // whole.
    EXPECT_NE(o.output.find(c.message), std::string::npos) << o.output;
  }
}

// A profile's speed applies where it can: a [default] one for the boards
// does not stop a run on the loopback plug; the command line's line wins.
TEST(LaunchOptions, ProfileLineSpeedAppliesWhereItCan) {
  // The [board] section has a speed of its own for COM1, so the 115200 from [default] must give
  // way to 1500000 when that profile is chosen.
  const ConfigFile config =
      parse_config("[default]\nline-speed = 115200\n[board]\ncom1 = /dev/ttyUSB0\ncom1-line-speed = 1500000\n",
                   "/home/u/.config/vellomar/config");
  // Does the same as parse, but hands over the profiles.
  const auto run = [&](std::vector<const char*> args) {
    args.insert(args.begin(), "vellomar");
    return parse_launch_options(static_cast<int>(args.size()), args.data(), &config);
  };
  // COM1 is the loopback plug here. The same speed typed on the command line would be an error, as
  // the test before shows; from a profile it is dropped and the run goes on.
  const LaunchOptions plain = run({});
  EXPECT_EQ(plain.action, Action::run) << plain.output;
  EXPECT_EQ(plain.line_speed[0], 0u);
  const LaunchOptions board = run({"board"});
  EXPECT_EQ(board.line_speed[0], 1500000u);
  // The command line replaces the profile's device with a line that has no speed, so the profile's
  // 1500000 no longer applies and is no error either.
  const LaunchOptions elsewhere = run({"board", "--com1", "loopback"});
  EXPECT_EQ(elsewhere.action, Action::run) << elsewhere.output;
  EXPECT_EQ(elsewhere.line_speed[0], 0u);
  // The command line's speed for both ports replaces the profile's own.
  EXPECT_EQ(run({"board", "--line-speed", "230400"}).line_speed[0], 230400u);
}

TEST(LaunchOptions, HelpAndVersion) {
  struct Case {
    std::vector<const char*> args;
    Action action;
  };
  // Help wins over version even when it comes second, and other valid options beside either of
  // them do not matter.
  const Case cases[] = {
      {{"--help"}, Action::help},
      {{"--com1", "pty", "--help"}, Action::help},
      {{"--version"}, Action::version},
      {{"--version", "--com2=pty"}, Action::version},
      {{"--version", "--help"}, Action::help},
  };
  for (const Case& c : cases) {
    const LaunchOptions o = parse(c.args);
    EXPECT_EQ(o.action, c.action);
    EXPECT_EQ(o.exit_status, 0);
    const std::string expected =
        c.action == Action::help ? usage_text() : std::string("vellomar ") + VELLOMAR_VERSION + "\n";
    EXPECT_EQ(o.output, expected);
  }
  const std::string& usage = usage_text();
  // rfind with position 0 can match only at the start, so this tests that the usage line comes
  // first.
  EXPECT_EQ(usage.rfind("usage: vellomar [PROFILE] [--com1 LINE] [--com2 LINE] [--listen [HOST:]PORT]\n", 0), 0u);
  // The blanks in these pieces matter: parse_help in the manual page test tells terms, texts and
  // continuation lines apart by their columns.
  for (const char* part : {"  --com1 LINE       wire COM1 (I/O 0x3F8, IRQ 4) to LINE\n",
                           "  --com2 LINE       wire COM2 (I/O 0x2F8, IRQ 3) to LINE\n",
                           "  --vt-keys         cursor, editing and function keys (also with Shift, Ctrl\n",
                           "  --utf8            show the UTF-8 the remote sends as UTF-8 (every other\n",
                           "      lfcrlf   a LF not after a CR becomes CR LF (CR LF stays one line end)\n",
                           "LINE: PATH       a tty device (/dev/ttyUSB0, /dev/ttyS0, a pty slave path)\n",
                           "      loopback   a loopback plug: TX to RX, RTS to CTS, DTR to DSR and DCD,\n",
                           "                 a break comes back as a break\n",
                           "      pty        a new pseudo-terminal; \"COM1 is /dev/pts/N\" goes to stderr\n",
                           "      none       no port: the program finds no such port and refuses it\n",
                           "      modem      a modem that takes AT commands and dials telnet hosts\n",
                           "  --listen [HOST:]PORT  the modem rings when called there (HOST 127.0.0.1)\n",
                           "defaults: --com1 loopback, --com2 modem\n"})
    EXPECT_NE(usage.find(part), std::string::npos) << part;
  // An 80-column terminal shows each line of the help as one line.
  std::istringstream lines(usage);
  // The length is counted in bytes and without the newline, so a line of exactly 80 passes.
  for (std::string line; std::getline(lines, line);) EXPECT_LE(line.size(), 80u) << line;
}

TEST(LaunchOptions, MistakesExitWithStatusTwo) {
  const std::string hint = "Try 'vellomar --help' for more information.\n";
  struct Case {
    std::vector<const char*> args;
    std::string first_line;
  };
  // A word that starts like an option is never taken as a value, so "--com1 --com2 pty" lacks its
  // LINE. The first bare word is the profile, which makes the second one unexpected. A mistake
  // after --help still counts, and "--com1pty" is not read as --com1 with a value. The last row
  // has no modem: COM1 is the loopback plug by default and COM2 is none.
  const Case cases[] = {
      {{"--com3", "pty"}, "vellomar: unknown option '--com3'"},
      {{"-h"}, "vellomar: unknown option '-h'"},
      {{"--com1"}, "vellomar: option '--com1' needs a LINE"},
      {{"--com2="}, "vellomar: option '--com2' needs a LINE"},
      {{"--com1", "--com2", "pty"}, "vellomar: option '--com1' needs a LINE"},
      {{"board1", "/dev/ttyUSB0"}, "vellomar: unexpected argument '/dev/ttyUSB0'"},
      {{"--vt-keys=yes"}, "vellomar: option '--vt-keys' takes no value"},
      {{"--answers"}, "vellomar: option '--answers' needs a LIST"},
      {{"--help", "--bogus"}, "vellomar: unknown option '--bogus'"},
      {{"--com1pty"}, "vellomar: unknown option '--com1pty'"},
      {{"--no-reconnect=yes"}, "vellomar: option '--no-reconnect' takes no value"},
      {{"--listen"}, "vellomar: option '--listen' needs a PORT"},
      {{"--listen", "2323", "--com2", "none"}, "vellomar: option '--listen' needs a modem line"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.first_line);
    const LaunchOptions o = parse(c.args);
    EXPECT_EQ(o.action, Action::error);
    EXPECT_EQ(o.exit_status, 2);
    // Compares the whole output, so a mistake prints one message and the hint, nothing more.
    EXPECT_EQ(o.output, c.first_line + "\n" + hint);
  }
}

TEST(LaunchOptions, LineMaps) {
  // A port's own map wins over the one for both, whatever the order.
  const LaunchOptions o = parse({"--com1-imap", "ignlf", "--imap=lfcrlf", "--omap", "bsdel", "--vt-keys"});
  // Stops the test here on an error, because the checks below would only repeat it.
  ASSERT_EQ(o.action, LaunchOptions::Action::run) << o.output;
  EXPECT_TRUE(o.vt_keys);
  // The count has to hold before maps[0] is read, so this is an ASSERT. It also shows that COM1's
  // own map replaces the one for both ports and is not added to it: ignlf alone, without lfcrlf.
  ASSERT_EQ(o.imap[0].count, 1u);
  EXPECT_EQ(o.imap[0].maps[0], Map::ignlf);
  ASSERT_EQ(o.imap[1].count, 1u);
  EXPECT_EQ(o.imap[1].maps[0], Map::lfcrlf);
  // No port has an --omap of its own in this command line, so both get bsdel.
  EXPECT_EQ(o.omap[0].maps[0], Map::bsdel);
  EXPECT_EQ(o.omap[1].maps[0], Map::bsdel);
  const LaunchOptions none = parse({});
  EXPECT_FALSE(none.vt_keys);
  EXPECT_TRUE(none.imap[0].empty() && none.imap[1].empty() && none.omap[0].empty() && none.omap[1].empty());

  // An option that follows is not taken as the list of maps, and an empty value counts as a
  // missing one. An unknown name is answered with the names that are accepted, so a new map
  // changes this message too.
  const struct {
    std::vector<const char*> args;
    const char* first_line;
  } mistakes[] = {
      {{"--imap"}, "vellomar: option '--imap' needs MAPS"},
      {{"--omap", "--vt-keys"}, "vellomar: option '--omap' needs MAPS"},
      {{"--com2-omap="}, "vellomar: option '--com2-omap' needs MAPS"},
      {{"--imap", "lf"}, "vellomar: option '--imap': unknown map 'lf' (maps: crlf, lfcrlf, lfcr, igncr, ignlf, "
                         "bsdel, delbs)"},
  };
  for (const auto& m : mistakes) {
    const LaunchOptions r = parse(m.args);
    EXPECT_EQ(r.action, LaunchOptions::Action::error);
    EXPECT_EQ(r.exit_status, 2);
    // Compares the first line only; the hint after it is covered by MistakesExitWithStatusTwo.
    EXPECT_EQ(r.output.substr(0, r.output.find('\n')), m.first_line);
  }
}

}  // namespace
}  // namespace vellomar::host
