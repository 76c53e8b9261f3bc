// The launcher's options for today's hosts, seen from outside: line maps
// (--imap, --omap, per port) and VT keys (--vt-keys). Without them every
// byte is as the program has always sent and shown it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "e2e/checks.h"
#include "e2e/vellomar.h"

namespace vellomar::e2e {
namespace {

// Keys as an xterm sends them in normal cursor mode.
namespace vt {
inline constexpr std::string_view kUp = "\x1b[A";
inline constexpr std::string_view kHome = "\x1b[H";
inline constexpr std::string_view kF1 = "\x1bOP";
}  // namespace vt

struct MapCase {
  const char* name;
  std::vector<std::string> options;
  std::string received_shown;  // what a peer's "a\nb\r\nc\n" shows
  std::string backspace_sent;  // what Backspace sends
  std::string enter_sent;      // what Enter sends
  std::string keys_sent;       // what Up, Home, F1 send
};

void PrintTo(const MapCase& c, std::ostream* os) { *os << c.name; }

// The program ignores LF and starts a line at CR (shown as CR, then its LF
// as CR LF): a bare LF runs lines together unless --imap lfcrlf makes it CR
// LF; a CR LF stays one line end.
const MapCase kMapCases[] = {
    {"NoOptionsAsAlways", {}, "ab\r\r\nc", "\x08", "\r", ""},
    {"ImapLfcrlf", {"--imap", "lfcrlf"}, "a\r\r\nb\r\r\nc\r\r\n", "\x08", "\r", ""},
    {"PortsOwnImap", {"--com2-imap", "ignlf", "--com1-imap=lfcrlf"}, "a\r\r\nb\r\r\nc\r\r\n", "\x08", "\r", ""},
    {"OtherPortsImapOnly", {"--com2-imap", "lfcrlf"}, "ab\r\r\nc", "\x08", "\r", ""},
    {"OmapBsdel", {"--omap", "bsdel"}, "ab\r\r\nc", "\x7f", "\r", ""},
    {"OmapCrlf", {"--omap", "crlf,bsdel"}, "ab\r\r\nc", "\x7f", "\r\n", ""},
    {"VtKeys", {"--vt-keys"}, "ab\r\r\nc", "\x08", "\r", "\x1b[A\x1b[H\x1bOP"},
    {"LinuxHost", {"--imap", "lfcrlf", "--omap", "bsdel,ignlf", "--vt-keys"}, "a\r\r\nb\r\r\nc\r\r\n", "\x7f",
     "\r", "\x1b[A\x1b[H\x1bOP"},
};

class LineMapTest : public ::testing::TestWithParam<MapCase> {};

TEST_P(LineMapTest, ShowsAndSendsWhatTheMapsSay) {
  const MapCase& c = GetParam();
  RunOptions options;
  options.extra_args = c.options;
  Vellomar run(options);
  ASSERT_OK(run.start());
  ASSERT_OK(run.line().received().expect("ATZ" + c.enter_sent));  // the modem string's CR is mapped too

  ASSERT_TRUE(run.line().send("a\nb\r\nc\n"));
  ASSERT_OK(run.screen().expect(c.received_shown));
  // A '#' after each key shows that the key sent exactly what it should.
  ASSERT_TRUE(run.type(keys::kBackspace));
  ASSERT_TRUE(run.type("#"));
  ASSERT_OK(run.line().received().expect(c.backspace_sent + "#"));
  ASSERT_TRUE(run.type(keys::kEnter));
  ASSERT_TRUE(run.type("#"));
  ASSERT_OK(run.line().received().expect(c.enter_sent + "#"));
  for (std::string_view key : {vt::kUp, vt::kHome, vt::kF1}) ASSERT_TRUE(run.type(key));
  ASSERT_TRUE(run.type("#"));
  ASSERT_OK(run.line().received().expect(c.keys_sent + "#"));
  // PgUp still starts an upload (an empty name ends it at once).
  ASSERT_TRUE(run.type(keys::kPgUp));
  ASSERT_OK(run.screen().expect(texts::upload_prompt()));
  ASSERT_OK(run.answer(""));
  ASSERT_OK(run.screen().expect(texts::upload_not_found("")));
  ASSERT_OK(run.finish());
}

INSTANTIATE_TEST_SUITE_P(Maps, LineMapTest, ::testing::ValuesIn(kMapCases),
                         [](const auto& info) { return std::string(info.param.name); });

// An upload of a Unix text file into a Linux host's tty, whose input modes
// turn CR into a newline (ICRNL): the upload sends each line's LF followed
// by a CR. As it is, every line end arrives twice; with --omap ignlf (the
// map named for a Linux host in the README) the file arrives byte for byte,
// and Enter (CR) still ends a line there.
struct UploadCase {
  const char* name;
  std::vector<std::string> options;
  std::string arrives;
};

void PrintTo(const UploadCase& c, std::ostream* os) { *os << c.name; }

const std::string kUnixText = "first line\n\nthird line, after an empty one\nlast\n";

class UploadIntoLinuxTtyTest : public ::testing::TestWithParam<UploadCase> {};

TEST_P(UploadIntoLinuxTtyTest, ArrivesAsTheMapsSay) {
  const UploadCase& c = GetParam();
  RunOptions options;
  options.com1 = Wiring::kOwnPty;
  options.extra_args = c.options;
  Vellomar run(options);
  // The far end: a Linux tty's default input modes, read in raw so that the
  // bytes can be compared (ICRNL acts before the line discipline's reader).
  termios modes = run.line().modes();
  modes.c_iflag |= ICRNL;
  run.line().pty().set_modes(modes);
  run.dir().write("up.txt", kUnixText);
  ASSERT_OK(run.start());
  ASSERT_OK(run.line().received().expect("ATZ\n"));  // Enter's CR, turned into a newline

  ASSERT_TRUE(run.type(keys::kPgUp));
  ASSERT_OK(run.screen().expect(texts::upload_prompt()));
  ASSERT_OK(run.answer("up.txt"));
  ASSERT_OK(run.screen().expect(texts::uploading("up.txt")));
  ASSERT_OK(run.screen().expect(texts::upload_complete()));
  ASSERT_OK(run.line().received().expect(c.arrives));
  ASSERT_TRUE(run.type("ls\r"));
  ASSERT_OK(run.line().received().expect("ls\n"));
  EXPECT_EQ(run.line().received().take_quiet(Millis(200)), "");
  ASSERT_OK(run.finish());
}

INSTANTIATE_TEST_SUITE_P(
    Maps, UploadIntoLinuxTtyTest,
    ::testing::Values(UploadCase{"AsItIs", {}, "first line\n\n\n\nthird line, after an empty one\n\nlast\n\n"},
                      UploadCase{"OmapIgnlf", {"--omap", "bsdel,ignlf"}, kUnixText}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vellomar::e2e
