#include "console/host_terminal.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "files/host_files.h"
#include "machine/dos.h"
#include "machine/pc.h"
#include "platform/binding.h"
#include "platform/console.h"
#include "posix/restore.h"
#include "support/machine_fixture.h"
#include "support/scoped_env.h"

namespace vellomar::host {
namespace {

using machine::kMillisecond;
using machine::Time;
using testing::ScopedEnv;

// A pseudo-terminal of the test's own; the slave stands for the user's
// terminal, the master for what the user types and sees.
class Pty {
 public:
  Pty() {
    if (openpty(&master_, &slave_, name_, nullptr, nullptr) != 0) ADD_FAILURE() << "openpty";
    // Original modes that are not the raw or line ones, nor a "sane" set:
    // restore must give back exactly these.
    termios t{};
    tcgetattr(slave_, &t);
    t.c_cc[VERASE] = 0x08;
    t.c_cc[VKILL] = 0x15;
    t.c_iflag |= IXON | ICRNL;
    t.c_lflag |= ECHOCTL;
    cfsetspeed(&t, B19200);
    tcsetattr(slave_, TCSANOW, &t);
    tcgetattr(slave_, &original_);
  }
  ~Pty() {
    if (slave_ >= 0) close(slave_);
    close(master_);
  }
  int master() const { return master_; }
  int slave() const { return slave_; }
  const char* name() const { return name_; }
  const termios& original() const { return original_; }
  void close_slave() {
    close(slave_);
    slave_ = -1;
  }

  // The terminal's modes as they are now (the master sees the slave's).
  termios modes() const {
    termios t{};
    tcgetattr(master_, &t);
    return t;
  }

  void type(const std::string& bytes) const {
    ASSERT_EQ(write(master_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }

  // Reads what the terminal shows until `text` has appeared (or 10 s).
  std::string read_until(const std::string& text) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (shown_.find(text) == std::string::npos && std::chrono::steady_clock::now() < until) {
      pollfd p{master_, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      char buffer[512];
      const ssize_t n = read(master_, buffer, sizeof buffer);
      if (n <= 0) break;
      shown_.append(buffer, static_cast<std::size_t>(n));
    }
    EXPECT_NE(shown_.find(text), std::string::npos) << "waited for \"" << text << "\", shown: \"" << shown_ << "\"";
    return shown_;
  }

  // Whatever the terminal shows within `ms` milliseconds.
  std::string read_for(int ms) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < until) {
      pollfd p{master_, POLLIN, 0};
      if (poll(&p, 1, 10) <= 0) continue;
      char buffer[512];
      const ssize_t n = read(master_, buffer, sizeof buffer);
      if (n <= 0) break;
      shown_.append(buffer, static_cast<std::size_t>(n));
    }
    return shown_;
  }

  std::string& shown() { return shown_; }

  // Waits until the terminal's modes satisfy `test` (or 10 s).
  bool wait_modes(const std::function<bool(const termios&)>& test) const {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < until) {
      if (test(modes())) return true;
      usleep(2000);
    }
    return test(modes());
  }

 private:
  int master_ = -1;
  int slave_ = -1;
  char name_[128] = {};
  termios original_{};
  std::string shown_;
};

bool same_modes(const termios& a, const termios& b) {
  return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag && a.c_lflag == b.c_lflag &&
         std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0 && cfgetispeed(&a) == cfgetispeed(&b) &&
         cfgetospeed(&a) == cfgetospeed(&b);
}

bool is_raw(const termios& t) {
  return (t.c_lflag & (ICANON | ECHO | ISIG | IEXTEN)) == 0 && (t.c_iflag & (IXON | IXOFF | ICRNL | INLCR)) == 0 &&
         (t.c_oflag & OPOST) == 0 && (t.c_cflag & CSIZE) == CS8;
}

HostTerminal::Options on(const Pty& pty) {
  HostTerminal::Options options;
  options.input_fd = pty.slave();
  options.output_fd = pty.slave();
  options.tty_path = nullptr;
  options.meta_sends_escape = false;
  return options;
}

// Standard input redirected from `input_fd`: the keyboard is the pty, found
// as the tty.
HostTerminal::Options redirected(const Pty& pty, int input_fd) {
  HostTerminal::Options options = on(pty);
  options.input_fd = input_fd;
  options.tty_path = pty.name();
  return options;
}

// ---------------------------------------------------------------- screen

TEST(HostTerminalScreen, CodePage437ReachesAUtf8TerminalAsItsCharacters) {
  ScopedEnv all("LC_ALL", nullptr), ctype("LC_CTYPE", nullptr), lang("LANG", "C.UTF-8");
  Pty pty;
  HostTerminal terminal(on(pty));
  terminal.start();
  EXPECT_TRUE(terminal.utf8_screen());
  const std::uint8_t bytes[] = {0xB0, 0xC4, 0xDB, '\r', '\n'};
  terminal.display(bytes, sizeof bytes, 0);
  terminal.flush();
  EXPECT_EQ(pty.read_until("\n"), "░─█\r\n");
}

TEST(HostTerminalScreen, BytesPassAsTheyAreWithoutUtf8) {
  struct Case {
    const char* what;
    const char* lc_all;
    const char* lang;
    bool utf8;
  } cases[] = {
      {"C locale", nullptr, "C", false},
      {"Latin-1 locale", nullptr, "de_DE.ISO-8859-1", false},
      {"LC_ALL wins over LANG", "C", "en_US.UTF-8", false},
      {"utf8 spelled without the dash", nullptr, "en_US.utf8", true},
  };
  for (const Case& c : cases) {
    ScopedEnv all("LC_ALL", c.lc_all), ctype("LC_CTYPE", nullptr), lang("LANG", c.lang);
    EXPECT_EQ(HostTerminal::locale_is_utf8(), c.utf8) << c.what;
  }
  ScopedEnv lang("LANG", "C");
  Pty pty;
  HostTerminal terminal(on(pty));
  terminal.start();
  const std::uint8_t bytes[] = {0xB0, 0xC4, 0xDB, '\n'};
  terminal.display(bytes, sizeof bytes, 0);
  terminal.flush();
  EXPECT_EQ(pty.read_until("\n"), "\xb0\xc4\xdb\n");
}

TEST(HostTerminalScreen, OutputThatIsNotATerminalGetsTheBytes) {
  ScopedEnv lang("LANG", "C.UTF-8");
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  HostTerminal::Options options;
  options.input_fd = pipe_fds[0];
  options.output_fd = pipe_fds[1];
  options.tty_path = nullptr;
  HostTerminal terminal(options);
  EXPECT_FALSE(terminal.utf8_screen());
  const std::uint8_t bytes[] = {'a', 0xB0, 0xFF};
  terminal.display(bytes, sizeof bytes, 0);
  terminal.flush();
  char got[8] = {};
  ASSERT_EQ(read(pipe_fds[0], got, sizeof got), 3);
  EXPECT_EQ(std::string(got, 3), "a\xb0\xff");
  close(pipe_fds[0]);
  close(pipe_fds[1]);
}

TEST(HostTerminalScreen, EscapeSequencesAndControlsPassUntranslated) {
  ScopedEnv all("LC_ALL", nullptr), lang("LANG", "C.UTF-8");
  Pty pty;
  HostTerminal terminal(on(pty));
  terminal.start();
  const std::string program =
      "\x1b[1;31m\xb0\x1b[0m"  // a colour around a shade
      "\x07\x08\r\n"           // BEL, BS, CR, LF
      "\x1b[2J\x1b[H"          // clear, home
      "\x1b(B\xdb"             // a designation, then a block
      "\x1b[\xc4"              // a sequence cut short by a high byte: the byte shown
      "|";
  terminal.display(reinterpret_cast<const std::uint8_t*>(program.data()), program.size(), 0);
  terminal.flush();
  EXPECT_EQ(pty.read_until("|"), "\x1b[1;31m░\x1b[0m\x07\x08\r\n\x1b[2J\x1b[H\x1b(B█─|");
}

// Title sets, clipboard writes and queries stay away from the terminal,
// unless asked for; the text around them, in CP437, is shown either way.
TEST(HostTerminalScreen, TerminalStringsAreDroppedUnlessPassed) {
  ScopedEnv all("LC_ALL", nullptr), lang("LANG", "C.UTF-8");
  const std::string program =
      "a\x1b]0;echo INJECTED\x07"  // a title set
      "\xb0\x1b]52;c;?\x1b\\"       // a clipboard query
      "b\x1bP$qm\x1b\\"             // DECRQSS
      "\x1b[21t|";                 // a title report: a CSI, passed
  for (bool pass : {false, true}) {
    Pty pty;
    HostTerminal::Options options = on(pty);
    options.pass_strings = pass;
    HostTerminal terminal(options);
    terminal.start();
    terminal.display(reinterpret_cast<const std::uint8_t*>(program.data()), program.size(), 0);
    terminal.flush();
    EXPECT_EQ(pty.read_until("|"), pass ? "a\x1b]0;echo INJECTED\x07░\x1b]52;c;?\x1b\\b\x1bP$qm\x1b\\\x1b[21t|"
                                        : "a░b\x1b[21t|");
  }
}

TEST(HostTerminalScreen, OutputIsHeldBackUntilFlushedOrOld) {
  Pty pty;
  HostTerminal terminal(on(pty));
  const std::uint8_t a[] = {'a', 'b'};
  terminal.display(a, 2, 0);
  terminal.display(a, 2, HostTerminal::kOutputHoldTime - 1);
  EXPECT_EQ(pty.read_for(50), "") << "held back";
  terminal.flush();
  EXPECT_EQ(pty.read_until("abab"), "abab");
  pty.shown().clear();
  terminal.display(a, 1, 10 * kMillisecond);
  terminal.display(a + 1, 1, 10 * kMillisecond + HostTerminal::kOutputHoldTime);
  EXPECT_EQ(pty.read_until("ab"), "ab") << "written once the oldest byte waited long enough";
  pty.shown().clear();
  // A busy program that writes nothing more still polls the keyboard.
  terminal.display(a, 1, 20 * kMillisecond);
  terminal.next_key(20 * kMillisecond + HostTerminal::kOutputHoldTime - 1);
  EXPECT_EQ(pty.read_for(50), "");
  terminal.next_key(20 * kMillisecond + HostTerminal::kOutputHoldTime);
  EXPECT_EQ(pty.read_until("a"), "a") << "written at a keyboard poll";
  pty.shown().clear();
  // A flood fills the buffer and goes out in few writes, none of it lost.
  std::vector<std::uint8_t> flood(3 * HostTerminal::kOutputBufferSize, 'x');
  flood.back() = '!';
  std::string received;
  std::thread reader([&] { received = pty.read_until("!"); });
  terminal.display(flood.data(), flood.size(), 30 * kMillisecond);
  terminal.flush();
  reader.join();
  EXPECT_EQ(received.size(), flood.size());
}

// The end of a run gives the shell a line of its own: a CR LF when the last
// text shown did not end a line, nothing when it did.
TEST(HostTerminalScreen, RestoreEndsALineLeftOpen) {
  const struct {
    std::string shown;
    std::string then;
  } cases[] = {
      {"was 60200", "\r\n"},
      {"done\r\n", ""},
      {"text\n\x1b[0m", ""},       // an escape sequence after the line end opens no line
      {"text\x1b[0m", "\r\n"},
      {"", ""},
  };
  for (const auto& c : cases) {
    Pty pty;
    HostTerminal terminal(on(pty));
    terminal.start();
    terminal.display(reinterpret_cast<const std::uint8_t*>(c.shown.data()), c.shown.size(), 0);
    terminal.flush();
    terminal.restore();
    EXPECT_EQ(pty.read_for(50), c.shown + c.then) << "after \"" << c.shown << "\"";
  }
}

// A screen that takes nothing holds the output while the run lasts (flow
// control) and for no more than the bound once the way out has begun.
TEST(HostTerminalScreen, ABoundedFlushGivesUpOnAScreenThatDoesNotRead) {
  Pty pty;
  const int screen = ::open(pty.name(), O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(screen, 0);
  HostTerminal::Options options = on(pty);
  options.output_fd = screen;
  HostTerminal terminal(options);
  std::vector<std::uint8_t> flood(256 * 1024, 'x');
  std::atomic<bool> flushed{false};
  std::thread program([&] {
    terminal.display(flood.data(), flood.size(), 0);
    terminal.flush();
    flushed.store(true);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(flushed.load()) << "the screen's output did not wait for the terminal";
  const auto bounded = std::chrono::steady_clock::now();
  terminal.bound_output(100 * kMillisecond);
  program.join();
  EXPECT_LT(std::chrono::steady_clock::now() - bounded, std::chrono::seconds(3));
  EXPECT_LT(pty.read_for(100).size(), flood.size()) << "the rest was dropped";
  ::close(screen);
}

// ---------------------------------------------------------------- keyboard

TEST(HostTerminalKeyboard, KeysFromTheTerminalDecodedAcrossReads) {
  Pty pty;
  HostTerminal terminal(on(pty));
  terminal.start();
  EXPECT_TRUE(is_raw(pty.modes()));
  EXPECT_EQ(terminal.next_key(0), -1);
  pty.type("a\x1b[5~\x03\x13\x11\x1a");
  std::vector<int> keys;
  for (int key; (key = terminal.next_key(0)) >= 0;) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<int>{0x1E61, 0x4900, 0x2E03, 0x1F13, 0x1011, 0x2C1A}))
      << "Ctrl-C, Ctrl-S, Ctrl-Q and Ctrl-Z are keys";

  pty.type("\x1b[");  // the rest of the sequence comes in a later read
  EXPECT_EQ(terminal.next_key(kMillisecond), -1);
  EXPECT_NE(terminal.deadline(), machine::kNever);
  pty.type("6~");
  EXPECT_EQ(terminal.next_key(2 * kMillisecond), 0x5100);

  pty.type("\x1b");  // a lone Esc, decided by time
  const Time t = 10 * kMillisecond;
  EXPECT_EQ(terminal.next_key(t), -1);
  EXPECT_EQ(terminal.deadline(), t + KeyDecoder::kSequenceTimeout);
  EXPECT_EQ(terminal.next_key(t + KeyDecoder::kSequenceTimeout), 0x011B);
  EXPECT_EQ(terminal.deadline(), machine::kNever);
  terminal.restore();
  EXPECT_TRUE(same_modes(pty.modes(), pty.original()));
}

// With VT keys, a key that a Linux host reads as an xterm sequence is typed
// as that sequence's characters where the program reads the BIOS keyboard;
// the hot keys stay keys. Cursor keys and the keypad follow the modes the
// program's output set.
TEST(HostTerminalKeyboard, VtKeysAreTypedAsWhatAnXtermSends) {
  Pty pty;
  HostTerminal::Options options = on(pty);
  options.vt_keys = true;
  HostTerminal terminal(options);
  terminal.start();
  auto typed_as = [&](const char* typed) {
    pty.type(typed);
    std::string sent;
    for (int key; (key = terminal.next_key(0)) >= 0;) {
      const char* text = terminal.typed_as(key);
      sent += text != nullptr ? std::string(text) : "<" + std::to_string(key & 0xFFFF) + ">";
    }
    return sent;
  };
  const struct {
    const char* typed;
    std::string sent;
  } cases[] = {
      {"\x1b[A", "\x1b[A"},        {"\x1b[B", "\x1b[B"},          {"\x1b[C", "\x1b[C"},
      {"\x1b[D", "\x1b[D"},        {"\x1bOA", "\x1b[A"},          {"\x1b[1~", "\x1b[H"},
      {"\x1b[4~", "\x1b[F"},       {"\x1b[2~", "\x1b[2~"},        {"\x1b[3~", "\x1b[3~"},
      {"\x1bOP", "\x1bOP"},        {"\x1b[[A", "\x1bOP"},         {"\x1bOS", "\x1bOS"},
      {"\x1b[15~", "\x1b[15~"},    {"\x1b[17~", "\x1b[17~"},      {"\x1b[21~", "\x1b[21~"},
      {"\x1b[24~", "\x1b[24~"},    {"\x1b[1;5C", "\x1b[1;5C"},    {"\x1b[1;2A", "\x1b[1;2A"},
      {"\x1b[1;3D", "\x1b[1;3D"},  {"\x1b[1;6B", "\x1b[1;6B"},    {"\x1b[3;5~", "\x1b[3;5~"},
      {"\x1b[1;2P", "\x1b[1;2P"},  {"\x1b[15;5~", "\x1b[15;5~"},  {"\x1b[24;3~", "\x1b[24;3~"},
      {"\x1b[5;5~", "\x1b[5;5~"},  {"\x1bOc", "\x1b[1;5C"},       // rxvt's Ctrl-Right
      {"\x1b[Z", "\x1b[Z"},        {"\x1b\t", "\x1b[Z"},          // Shift-Tab, the Linux console's too
      {"\x1b" "f", "\x1b" "f"},    {"\x1b" "F", "\x1b" "F"},      {"\x1b" "1", "\x1b" "1"},
      {"\x1b.", "\x1b."},          {"\xfa", "\x1b" "z"},          // 8-bit meta
      // The hot keys, and a key with a character, stay keys.
      {"\x1b[5~", "<18688>"},      {"\x1b[6~", "<20736>"},        {"\x1bx", "<11520>"},
      {"\x1b" "e", "<4608>"},      {"\x1b" "h", "<8960>"},        {"a", "<7777>"},
      {"\x1bOq", "<20273>"},       // keypad 1 in the numeric keypad mode
  };
  for (const auto& c : cases) EXPECT_EQ(typed_as(c.typed), c.sent) << "typed " << c.typed + 1;

  // The modes, as the program's output sets and resets them, across writes.
  const struct {
    std::string shown;
    std::string up, keypad_one;
  } modes[] = {
      {"\x1b[?1h", "\x1bOA", "<20273>"},          {"\x1b[?1l", "\x1b[A", "<20273>"},
      {"\x1b[?1049;1h", "\x1bOA", "<20273>"},     {"\x1b=", "\x1bOA", "\x1bOq"},
      {"\x1b>", "\x1bOA", "<20273>"},             {"\x1b[?25l", "\x1bOA", "<20273>"},
      {"\x1b[?12l", "\x1bOA", "<20273>"},         {"\x1b=\x1b" "c", "\x1b[A", "<20273>"},
      {"\x1b[1h", "\x1b[A", "<20273>"},           // not a private mode
  };
  for (const auto& m : modes) {
    for (char b : m.shown) terminal.display(reinterpret_cast<const std::uint8_t*>(&b), 1, 0);
    EXPECT_EQ(typed_as("\x1b[A"), m.up) << "after ESC" << m.shown.substr(1);
    EXPECT_EQ(typed_as("\x1bOq"), m.keypad_one) << "after ESC" << m.shown.substr(1);
    EXPECT_EQ(typed_as("\x1b[1;5A"), "\x1b[1;5A") << "modified keys are the same in either mode";
  }
  terminal.restore();
}

TEST(HostTerminalKeyboard, WithoutVtKeysKeysAreThePcs) {
  Pty pty;
  HostTerminal terminal(on(pty));
  terminal.start();
  pty.type("\x1b[A\x1b[1;2A\x1b" "f\x1b[15~");
  std::vector<int> keys;
  for (int key; (key = terminal.next_key(0)) >= 0;) {
    keys.push_back(key);
    EXPECT_EQ(terminal.typed_as(key), nullptr);
  }
  EXPECT_EQ(keys, (std::vector<int>{0x4800, 0x4800, 0x2100, 0x3F00}));
  terminal.restore();
}

TEST(HostTerminalKeyboard, InputNotYetTakenStaysForLater) {
  Pty pty;
  HostTerminal terminal(on(pty));
  terminal.start();
  std::string many;
  for (int i = 0; i < 600; ++i) many += static_cast<char>('a' + i % 26);
  pty.type(many);
  int count = 0;
  for (int key; (key = terminal.next_key(0)) >= 0; ++count) EXPECT_EQ(key & 0xFF, many[count]);
  EXPECT_EQ(count, 600);
}

TEST(HostTerminalKeyboard, KeyboardFromTheTtyWhenStandardInputIsRedirected) {
  Pty pty;
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  HostTerminal::Options options = redirected(pty, pipe_fds[0]);
  {
    HostTerminal terminal(options);
    EXPECT_FALSE(terminal.input_is_console());
    EXPECT_TRUE(terminal.has_keyboard());
    terminal.start();
    EXPECT_TRUE(is_raw(pty.modes()));
    pty.type("q");
    EXPECT_EQ(terminal.next_key(0), 0x1071);
    ASSERT_EQ(write(pipe_fds[1], "file", 4), 4);
    std::uint8_t got[8];
    EXPECT_EQ(terminal.read_redirected(got, sizeof got), 4);
    close(pipe_fds[1]);
    EXPECT_EQ(terminal.read_redirected(got, sizeof got), 0) << "the end of the redirected input";
  }
  EXPECT_TRUE(same_modes(pty.modes(), pty.original())) << "given back when the terminal goes";
  close(pipe_fds[0]);

  HostTerminal::Options none = options;
  int other[2];
  ASSERT_EQ(pipe(other), 0);
  none.input_fd = other[0];
  none.tty_path = "/nonexistent/tty";
  HostTerminal without(none);
  EXPECT_FALSE(without.has_keyboard());
  EXPECT_EQ(without.next_key(0), -1);
  EXPECT_EQ(without.wait_fd(), -1);
  close(other[0]);
  close(other[1]);
}

// Where the program's lines come from a file, the answers typed ahead are
// its first lines; the keyboard (the tty) gives its keys as ever.
TEST(HostTerminalKeyboard, AnswersAreTheFirstLinesOfARedirectedInput) {
  Pty pty;
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  HostTerminal::Options options = redirected(pty, pipe_fds[0]);
  options.answers = {"1", "9600"};
  HostTerminal terminal(options);
  terminal.start();
  ASSERT_EQ(write(pipe_fds[1], "0\r\n", 3), 3);
  close(pipe_fds[1]);
  std::string lines;
  std::uint8_t got[4];
  for (long n; (n = terminal.read_redirected(got, sizeof got)) != 0;) {
    if (n > 0) lines.append(reinterpret_cast<char*>(got), static_cast<std::size_t>(n));
  }
  EXPECT_EQ(lines, "1\r\n9600\r\n0\r\n");
  pty.type("q");
  EXPECT_EQ(terminal.next_key(0), 0x1071);
  close(pipe_fds[0]);
}

TEST(HostTerminalKeyboard, HungUpTerminalGivesNoKeysAndNoDescriptor) {
  Pty pty;
  int slave = dup(pty.slave());
  HostTerminal::Options options = on(pty);
  options.input_fd = slave;
  options.output_fd = slave;
  HostTerminal terminal(options);
  terminal.start();
  pty.close_slave();
  close(pty.master());  // hang-up
  EXPECT_EQ(terminal.next_key(0), -1);
  EXPECT_EQ(terminal.wait_fd(), -1);
  EXPECT_FALSE(terminal.has_keyboard());
  terminal.restore();
  close(slave);
}

TEST(HostTerminalModes, RestoreWinsOverALaterModeSwitch) {
  Pty pty;
  HostTerminal terminal(on(pty));
  terminal.start();
  terminal.restore();
  EXPECT_TRUE(same_modes(pty.modes(), pty.original()));
  terminal.start();
  EXPECT_TRUE(same_modes(pty.modes(), pty.original())) << "modes stay given back";
}

TEST(HostTerminalModes, XtermIsAskedForMetaSendsEscapeWhileTheRunLasts) {
  ScopedEnv term("TERM", "xterm-256color");
  Pty pty;
  HostTerminal::Options options = on(pty);
  options.meta_sends_escape = true;
  HostTerminal terminal(options);
  terminal.start();
  EXPECT_EQ(pty.read_until("1036h"), "\x1b[?1036s\x1b[?1036h");
  pty.shown().clear();
  terminal.restore();
  EXPECT_EQ(pty.read_until("1036r"), "\x1b[?1036r");

  ScopedEnv linux_console("TERM", "linux");
  Pty other;
  HostTerminal::Options other_options = on(other);
  other_options.meta_sends_escape = true;
  HostTerminal plain(other_options);
  plain.start();
  plain.restore();
  EXPECT_EQ(other.read_for(50), "") << "only xterm has the mode";
}

// ---------------------------------------------------------------- a whole run

// Runs `body` as the program of a machine on the real clock, in a child
// process whose terminal is the pty's slave, as the launcher does: the
// host terminal goes raw at the start and is restored at the end; SIGINT,
// SIGTERM and SIGHUP stop the run. The child's exit status is the run's.
pid_t run_child(Pty& pty, const char* term, const std::function<void()>& body,
                const HostTerminal::Options& options = {}) {
  const pid_t pid = fork();
  if (pid != 0) return pid;
  install_crash_handlers();
  setsid();
  ioctl(pty.slave(), TIOCSCTTY, 0);
  dup2(pty.slave(), STDIN_FILENO);
  dup2(pty.slave(), STDOUT_FILENO);
  close(pty.master());
  setenv("TERM", term, 1);
  setenv("LANG", "C", 1);
  unsetenv("LC_ALL");

  sigset_t stops;
  sigemptyset(&stops);
  sigaddset(&stops, SIGINT);
  sigaddset(&stops, SIGTERM);
  sigaddset(&stops, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &stops, nullptr);

  static machine::Pc* pc_for_signals = nullptr;
  machine::Pc pc(machine::ClockMode::real_clock);
  HostTerminal terminal(options);
  HostFiles files("/dev/null");
  terminal.attach(pc);
  machine::Dos dos(pc, terminal, files);
  pc_for_signals = &pc;
  pthread_t waiter;
  pthread_create(&waiter, nullptr, [](void* set) -> void* {
    int sig = 0;
    sigwait(static_cast<sigset_t*>(set), &sig);
    pc_for_signals->request_stop(sig);
    return nullptr;
  }, &stops);

  terminal.start();
  const int status = testing::run_program(pc, [&] {
    body();
    return 0;
  }, &dos);
  dos.flush_all();
  terminal.restore();
  _exit(status);
}

// The child's exit status, or 1000 + the signal that killed it.
int wait_child(pid_t pid) {
  int status = 0;
  for (int i = 0; i < 1000; ++i) {
    if (waitpid(pid, &status, WNOHANG) == pid) {
      if (WIFSIGNALED(status)) return 1000 + WTERMSIG(status);
      return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    usleep(10000);
  }
  kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
  ADD_FAILURE() << "the child did not end";
  return -1;
}

TEST(HostTerminalRun, RawForKeysAndLinesOriginalModesAtTheEnd) {
  Pty pty;
  const pid_t child = run_child(pty, "xterm", [] {
    con_puts("keys?\n");
    for (int taken = 0; taken < 4;) {
      const int key = con_key_waiting();
      if (key == 0) continue;
      con_printf("%u ", key);
      ++taken;
    }
    con_puts("line?\n");
    char line[128];
    con_gets(line, 128);
    con_puts("got ");
    con_puts(line);
    con_puts("\nkey?\n");
    con_discard_pending_key();  // the Ctrl-Z that con_key_waiting left
    con_getche();
  });

  pty.read_until("keys?\r\n");
  EXPECT_TRUE(pty.wait_modes(is_raw)) << "raw while keys are polled";
  pty.type("\x03\x13\x11\x1a");
  pty.read_until("3 19 17 26 ");

  pty.read_until("line?\r\n");
  EXPECT_TRUE(is_raw(pty.modes())) << "the DOS edits and echoes the line itself";
  pty.shown().clear();
  pty.type("hi thx\x7f" "ere\r");
  // Enter's echo returns the cursor alone; the program's "\n" moves it down.
  EXPECT_EQ(pty.read_until("key?\r\n"), "hi thx\b \bere\rgot hi there\r\nkey?\r\n");
  EXPECT_TRUE(pty.wait_modes(is_raw)) << "raw again for the key";
  pty.type("k");
  EXPECT_EQ(wait_child(child), 0);
  EXPECT_TRUE(same_modes(pty.modes(), pty.original())) << "the original modes after a normal end";
  EXPECT_NE(pty.read_for(50).find("\x1b[?1036r"), std::string::npos) << "xterm's meta mode given back";
}

TEST(HostTerminalRun, AnswersTypedAheadComeOneLineAtATimeBeforeKeysTypedMeanwhile) {
  Pty pty;
  HostTerminal::Options options;
  options.answers = {"one", "tw\x7fwo"};  // typed as keys: Backspace erases
  const pid_t child = run_child(pty, "dumb", [] {
    char line[128];
    const auto ask = [&line](const char* prompt) {
      con_puts(prompt);
      con_gets(line, 128);
      con_puts("[");
      con_puts(line);
      con_puts("]\n");
    };
    ask("first? ");
    con_puts("ready\n");
    platform::dos().flush_all();
    // The user types before the next line is asked for.
    pollfd keys{STDIN_FILENO, POLLIN, 0};
    poll(&keys, 1, 10000);
    ask("second? ");
    ask("third? ");
  }, options);
  pty.read_until("ready\r\n");
  pty.type("late\r");
  EXPECT_EQ(wait_child(child), 0);
  // Each answer shows as typed ahead at a DOS line input: its echo, then
  // Enter's CR; the keys typed meanwhile follow the answers.
  EXPECT_EQ(pty.read_until("[late]\r\n"),
            "first? one\r[one]\r\nready\r\nsecond? tw\b \bwo\r[two]\r\nthird? late\r[late]\r\n");
}

// However the run is ended, the terminal gets its original modes back.
TEST(HostTerminalRun, OriginalModesWhateverEndsTheRun) {
  const struct {
    const char* name;
    void (*program)();
    const char* prompt;  // shown once the program waits for keys or a line
    const char* typed;
    int signal;  // then sent to the run; 0: none
    int status;  // the child's
  } cases[] = {
      {"SIGTERM while polling keys",
       [] {
         con_puts("polling\n");
         for (;;) con_key_waiting();
       },
       "polling\r\n", "", SIGTERM, 128 + SIGTERM},
      {"SIGHUP during line input",
       [] {
         con_puts("name? ");
         char line[128];
         con_gets(line, 128);
       },
       "name? ", "half a li", SIGHUP, 128 + SIGHUP},
      {"a crash: the crash handler gives the modes back",
       [] {
         con_puts("crash?\n");
         con_getche();
         raise(SIGSEGV);
       },
       "crash?\r\n", "y", 0, 1000 + SIGSEGV},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pty pty;
    const pid_t child = run_child(pty, "dumb", c.program);
    pty.read_until(c.prompt);
    EXPECT_TRUE(pty.wait_modes(is_raw));
    pty.type(c.typed);
    if (c.signal != 0) kill(child, c.signal);
    EXPECT_EQ(wait_child(child), c.status);
    EXPECT_TRUE(same_modes(pty.modes(), pty.original()));
  }
}

TEST(HostTerminalRun, CtrlCDuringLineInputEndsTheRun) {
  Pty pty;
  const pid_t child = run_child(pty, "dumb", [] {
    con_puts("name? ");
    char line[128];
    con_gets(line, 128);
    con_puts("not reached\n");
  });
  pty.read_until("name? ");
  ASSERT_TRUE(pty.wait_modes(is_raw));
  pty.type("na\x03");
  EXPECT_EQ(wait_child(child), 128 + SIGINT);
  EXPECT_NE(pty.read_until("^C\r\n").find("name? na^C\r\n"), std::string::npos);
  EXPECT_EQ(pty.read_for(50).find("not reached"), std::string::npos);
  EXPECT_TRUE(same_modes(pty.modes(), pty.original()));
}

}  // namespace
}  // namespace vellomar::host
