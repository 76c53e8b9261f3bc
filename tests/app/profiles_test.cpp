// Profiles: the configuration file, read and parsed, and its sections under
// the command line.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "app/config_file.h"
#include "app/launch_options.h"
#include "support/scoped_env.h"

namespace vellomar::host {
namespace {

using Action = LaunchOptions::Action;

// Only a label here: the text goes straight to parse_config and nothing is read from this path. It
// matters because the expected messages quote it.
const char* const kPath = "/home/u/.config/vellomar/config";

// Runs the two real steps, parsing the text and then the arguments against it. args is taken by
// value so that the program name can be put in front, as argv[0]; a case lists only what follows
// it.
LaunchOptions parse(std::vector<const char*> args, const std::string& config_text) {
  const ConfigFile config = parse_config(config_text, kPath);
  args.insert(args.begin(), "vellomar");
  return parse_launch_options(static_cast<int>(args.size()), args.data(), &config);
}

// Flattens a list to its map numbers, each followed by a space, so that a mismatch prints
// readably. Order counts in the comparison, and an empty list gives "", which the cases use for a
// port without maps.
std::string maps_of(const MapList& list) {
  std::string names;
  for (std::size_t i = 0; i < list.count; ++i) names += std::to_string(static_cast<int>(list.maps[i])) + " ";
  return names;
}

// Builds an expected value with the parser itself, so the cases don't depend on the numbers behind
// the map names. A name that does not parse is reported, but the test goes on.
std::string maps(const char* text) {
  MapList list;
  std::string why;
  EXPECT_TRUE(parse_maps(text, list, why)) << why;
  return maps_of(list);
}

// The layout varies on purpose: both comment signs, blanks around a key, a value and a section
// name, an equals sign without spaces, and a "No" with a capital.
const char* const kBoards =
    "# boards on the bench\n"
    "[default]\n"
    "imap = lfcrlf\n"
    "vt-keys = yes\n"
    "\n"
    "[board1]\n"
    "  com1 = /dev/ttyUSB0  \n"
    "com1-imap = crlf\n"
    "omap=bsdel\n"
    "answers = 1,9600,0,8,1,1024,y,ATDT5551234,,1\n"
    "; the console of the second board\n"
    "[ board2 ]\n"
    "com1 = pty\n"
    "vt-keys = No\n";

TEST(Profiles, LayersApplyDefaultThenProfileThenCommandLine) {
  struct Case {
    const char* name;
    std::vector<const char*> args;
    std::string com1;
    bool vt_keys;
    std::string com1_in, com2_in, com1_out;
    std::vector<std::string> answers;
  };
  // Eight answers from a value with nine commas: the eighth keeps the last two, since commas
  // belong to the modem string.
  const std::vector<std::string> board1_answers = {"1", "9600", "0", "8", "1", "1024", "y", "ATDT5551234,,1"};
  const Case cases[] = {
      {"the [default] alone", {}, "loopback", true, maps("lfcrlf"), maps("lfcrlf"), "", {}},
      {"a profile over the default", {"board1"}, "/dev/ttyUSB0", true, maps("crlf"), maps("lfcrlf"), maps("bsdel"),
       board1_answers},
      {"a switch turned off by the profile", {"board2"}, "pty", false, maps("lfcrlf"), maps("lfcrlf"), "", {}},
      {"the command line over the profile", {"--com1", "loopback", "board1", "--answers=2,300"}, "loopback", true,
       maps("crlf"), maps("lfcrlf"), maps("bsdel"), {"2", "300"}},
      {"--imap on the command line replaces the profile's own map", {"board1", "--imap", "igncr"}, "/dev/ttyUSB0",
       true, maps("igncr"), maps("igncr"), maps("bsdel"), board1_answers},
      {"a port's own map on the command line", {"board1", "--com2-imap", "ignlf"}, "/dev/ttyUSB0", true,
       maps("crlf"), maps("ignlf"), maps("bsdel"), board1_answers},
      {"a switch on the command line over the profile's no", {"--vt-keys", "board2"}, "pty", true, maps("lfcrlf"),
       maps("lfcrlf"), "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const LaunchOptions o = parse(c.args, kBoards);
    ASSERT_EQ(o.action, Action::run) << o.output;
    EXPECT_EQ(o.com1, c.com1);
    // No layer sets com2 in these cases, so it must keep its built-in value, just as com1 stays
    // "loopback" when nothing names it.
    EXPECT_EQ(o.com2, "modem");
    EXPECT_EQ(o.vt_keys, c.vt_keys);
    // Index 0 is com1 and index 1 is com2. The profile's com1-imap changes index 0 alone and
    // leaves the default's lfcrlf on index 1, whereas --imap on the command line replaces both.
    EXPECT_EQ(maps_of(o.imap[0]), c.com1_in);
    EXPECT_EQ(maps_of(o.imap[1]), c.com2_in);
    EXPECT_EQ(maps_of(o.omap[0]), c.com1_out);
    EXPECT_EQ(o.answers, c.answers);
  }
}

TEST(Profiles, MistakesNameTheFileTheLineAndTheKey) {
  struct Case {
    std::vector<const char*> args;
    std::string config;
    std::string message;  // after "vellomar: "
  };
  const std::string where = std::string(kPath) + ":";
  const Case cases[] = {
      {{"b"}, "[b]\ncolour = blue\n", where + "2: unknown key 'colour'"},
      {{}, "[default]\n\nimap = lfcrl\n", where + "3: imap: unknown map 'lfcrl' (maps: " + map_names() + ")"},
      {{"b"}, "[b]\nvt-keys = maybe\n", where + "2: vt-keys: 'maybe' is neither yes nor no"},
      {{"b"}, "[b]\ncom1 =\n", where + "2: com1 needs a LINE"},
      {{"b"}, "[b]\nhelp = yes\n", where + "2: unknown key 'help'"},
      {{"b"}, "[b]\n--com1 = pty\n", where + "2: unknown key '--com1'"},
      {{}, "com1 = pty\n[b]\n", where + "1: 'com1' before the first [NAME]"},
      {{}, "[b]\njust words\n", where + "2: expected KEY = VALUE or [NAME]"},
      {{}, "[b\n", where + "1: a section is a [NAME] line"},
      {{}, "[b]\n[c]\n[b]\n", where + "3: [b] is already at line 1"},
      {{"c"}, "[b]\n", "no profile 'c' in " + std::string(kPath)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    const LaunchOptions o = parse(c.args, c.config);
    EXPECT_EQ(o.action, Action::error);
    EXPECT_EQ(o.exit_status, 2);
    // The whole output is compared, so a second message or a missing newline fails too.
    EXPECT_EQ(o.output, "vellomar: " + c.message + "\n");
  }
}

// Keys are checked when a section is applied, not when the file is parsed: "colour" does no harm
// until "broken" is the profile asked for.
TEST(Profiles, OnlyTheSectionsUsedAreChecked) {
  const std::string config = "[b]\ncom1 = pty\n[broken]\ncolour = blue\n";
  EXPECT_EQ(parse({"b"}, config).action, Action::run) << "a mistake in another profile does not stop this one";
  EXPECT_EQ(parse({"broken"}, config).action, Action::error);
}

TEST(Profiles, ListedByNameAndNotNeededForHelp) {
  LaunchOptions o = parse({"--profiles"}, kBoards);
  EXPECT_EQ(o.action, Action::profiles);
  EXPECT_EQ(o.output, "board1\nboard2\n") << "[default] is no profile to start";
  EXPECT_EQ(o.exit_status, 0);
  // An empty configuration lists nothing, and that is not an error message either.
  EXPECT_EQ(parse({"--profiles"}, "").output, "");

  // A broken file stops what needs it, not --help or --version.
  const std::string broken = "[b]\nno equals sign\n";
  EXPECT_EQ(parse({"--help"}, broken).action, Action::help);
  EXPECT_EQ(parse({"--version", "b"}, broken).action, Action::version);
  EXPECT_EQ(parse({"--profiles"}, broken).action, Action::error);
  EXPECT_EQ(parse({}, broken).action, Action::error) << "[default] applies to every start";
}

TEST(Profiles, AProfileNeedsTheFile) {
  const char* args[] = {"vellomar", "board1"};
  // Stands for a file that was looked for and not found: only the path is filled in. The null
  // pointer below is the other case, no file to look for at all, and gets its own message.
  ConfigFile missing;
  missing.path = kPath;
  EXPECT_EQ(parse_launch_options(2, args, &missing).output,
            "vellomar: no profile 'board1': " + std::string(kPath) + " does not exist\n");
  EXPECT_EQ(parse_launch_options(2, args, nullptr).output, "vellomar: no profile 'board1': no configuration file\n");
  // A count of 1 hides "board1" from the parser, so the same array serves as a start without a
  // profile.
  EXPECT_EQ(parse_launch_options(1, args, &missing).action, Action::run) << "no file, no profiles: a plain start";
}

TEST(Profiles, AValueBeginningWithTildeBeginsAtHome) {
  // HOME is fixed before parsing because the tilde expands from it. In com2 the tilde is not the
  // first character, so the value stays as written.
  const testing::ScopedEnv home("HOME", "/home/u");
  const LaunchOptions o = parse({"b"}, "[b]\ncom1 = ~/ttys/board\ncom2 = a~/b\n");
  EXPECT_EQ(o.com1, "/home/u/ttys/board");
  EXPECT_EQ(o.com2, "a~/b");
}

// Every option --help lists works as a profile's key, whoever added it.
TEST(Profiles, EveryOptionOfHelpIsAProfileKey) {
  // Keyed by the argument as the help prints it; the empty key is for switches, which take yes in
  // a profile.
  const std::map<std::string, std::string> sample = {
      {"LINE", "pty"}, {"MAPS", "crlf"}, {"[HOST:]PORT", "2323"}, {"LIST", "1,9600"}, {"FILE", "/tmp/x.log"},
      {"BAUD", "115200"}, {"", "yes"}};
  std::istringstream help(usage_text());
  int keys = 0;
  for (std::string line; std::getline(help, line);) {
    if (!line.starts_with("  --")) continue;
    // The term runs from after the indent to the next double space: "  --com1 LINE  text" gives
    // "--com1 LINE", then the name "com1" and the argument "LINE". Where a search finds nothing,
    // the huge length is cut to the end of the string, so a bare switch works too.
    const std::string term = line.substr(2, line.find("  ", 2) - 2);
    const std::string name = term.substr(2, term.find(' ') - 2);
    const std::string arg = term.find(' ') == std::string::npos ? "" : term.substr(term.find(' ') + 1);
    if (name == "help" || name == "version" || name == "profiles") continue;  // not for a start
    SCOPED_TRACE(term);
    ASSERT_TRUE(sample.contains(arg)) << "give a sample value for " << arg << " here";
    const LaunchOptions o = parse({"p"}, "[p]\n" + name + " = " + sample.at(arg) + "\n");
    EXPECT_EQ(o.action, Action::run) << o.output;
    ++keys;
  }
  // Without this, a change in the help's layout could match no line and let the test pass having
  // checked nothing.
  EXPECT_GT(keys, 10) << "the options were found in --help";
}

// The first seven commas separate answers and whatever follows the seventh is the eighth answer,
// commas included. An empty field is kept as an empty answer, also after a trailing comma.
TEST(Answers, SplitAtCommasTheModemStringKeepsTheRest) {
  struct Case {
    const char* list;
    std::vector<std::string> answers;
  };
  const Case cases[] = {
      {"1", {"1"}},
      {"1,9600", {"1", "9600"}},
      {"1,9600,", {"1", "9600", ""}},
      {"1,,0", {"1", "", "0"}},
      {"1,9600,0,8,1,1024,y", {"1", "9600", "0", "8", "1", "1024", "y"}},
      {"1,9600,0,8,1,1024,y,", {"1", "9600", "0", "8", "1", "1024", "y", ""}},
      {"1,9600,0,8,1,1024,n,ATDT5551234,,1", {"1", "9600", "0", "8", "1", "1024", "n", "ATDT5551234,,1"}},
      {"2,300,1,7,2,64,yes,AT&F,E0", {"2", "300", "1", "7", "2", "64", "yes", "AT&F,E0"}},
  };
  for (const Case& c : cases) EXPECT_EQ(split_answers(c.list), c.answers) << c.list;
}

// Gives each test a fresh directory, removed with its contents afterwards.
class ConfigFileOnDisk : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, since mkdtemp replaces the X's in place.
    char name[] = "/tmp/vellomar-config-XXXXXX";
    ASSERT_NE(mkdtemp(name), nullptr);
    dir_ = name;
  }
  void TearDown() override {
    ASSERT_EQ(std::system(("rm -rf '" + dir_ + "'").c_str()), 0);
  }
  std::string file(const std::string& name) const { return dir_ + "/" + name; }
  // The temporary stream closes at the end of the statement, so the text is on disk before the
  // test reads it.
  void write(const std::string& name, const std::string& text) const { std::ofstream(file(name)) << text; }

  std::string dir_;
};

TEST_F(ConfigFileOnDisk, ReadWhenRegularAndSmall) {
  write("config", "[b]\ncom1 = pty\n");
  ConfigFile config = read_config_file(file("config"));
  EXPECT_EQ(config.error, "");
  ASSERT_NE(config.find("b"), nullptr);
  EXPECT_EQ(config.find("b")->entries.at(0).value, "pty");

  ASSERT_EQ(symlink(file("config").c_str(), file("link").c_str()), 0);
  EXPECT_NE(read_config_file(file("link")).find("b"), nullptr) << "a link to the file, as dotfile managers make";

  // An absent file is no error: present is false and error stays empty, unlike a file that exists
  // but is refused.
  config = read_config_file(file("absent"));
  EXPECT_FALSE(config.present);
  EXPECT_EQ(config.error, "");
  EXPECT_TRUE(config.sections.empty());
}

TEST_F(ConfigFileOnDisk, RefusedWhenNotARegularFileOrTooLarge) {
  ASSERT_EQ(mkfifo(file("fifo").c_str(), 0600), 0);
  ASSERT_EQ(mkdir(file("dir").c_str(), 0700), 0);
  // The filler is a comment line, so the size is the only thing to object to.
  write("large", "[b]\n" + std::string(kConfigFileLimit, '#') + "\n");
  struct Case {
    std::string name;
    std::string why;
  };
  const Case cases[] = {
      {"fifo", "not a regular file"},  // opened without waiting for a writer
      {"dir", "not a regular file"},
      {"large", "larger than 256 KiB"},
  };
  for (const Case& c : cases) {
    const ConfigFile config = read_config_file(file(c.name));
    EXPECT_TRUE(config.present);
    EXPECT_EQ(config.error, "cannot read " + file(c.name) + ": " + c.why);
  }
  // A device that never ends has to be refused by its type, as reading it for its size would not
  // finish.
  EXPECT_EQ(read_config_file("/dev/zero").error, "cannot read /dev/zero: not a regular file");
}

TEST(ConfigFilePath, FromXdgConfigHomeElseHome) {
  struct Case {
    const char* xdg;
    const char* home;
    std::string path;
  };
  const Case cases[] = {
      {"/x/conf", "/home/u", "/x/conf/vellomar/config"},
      {nullptr, "/home/u", "/home/u/.config/vellomar/config"},
      {"", "/home/u", "/home/u/.config/vellomar/config"},
      {"relative/conf", "/home/u", "/home/u/.config/vellomar/config"},  // ignored, as the XDG rules say
      {nullptr, nullptr, ""},
  };
  // Null means unset, which the cases keep apart from an empty value. With neither variable there
  // is no path, and the result is empty.
  testing::ScopedEnv xdg("XDG_CONFIG_HOME", nullptr), home("HOME", nullptr);
  for (const Case& c : cases) {
    xdg.set(c.xdg);
    home.set(c.home);
    EXPECT_EQ(config_file_path(), c.path);
  }
}

}  // namespace
}  // namespace vellomar::host
