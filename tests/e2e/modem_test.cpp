// The modem on COM2 as a user meets it: AT commands from the dialog and the
// keyboard, two vellomars calling each other, a real telnet server, and the
// ways a call fails. Every socket is on 127.0.0.1, every port picked by the
// system.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "e2e/checks.h"
#include "e2e/line_runs.h"
#include "e2e/vellomar.h"
#include "support/loopback.h"

namespace vellomar::e2e {
namespace {

using namespace std::chrono_literals;

const std::string kIdentity = "vellomar modem " VELLOMAR_VERSION;
constexpr const char* kTelnetd = "/usr/sbin/telnetd";

// What the modem says, as the terminal loop shows it: LF dropped, CR as the
// program's line end (CR LF, its LF written as CR LF by the console).
std::string shown(std::string_view modem_text) {
  std::string out;
  for (char c : modem_text) {
    if (c == '\n') continue;
    out += c == '\r' ? std::string("\r\r\n") : std::string(1, c);
  }
  return out;
}

std::string verbose(std::string_view word) { return shown("\r\n" + std::string(word) + "\r\n"); }

// A run with the modem on COM2 (COM1 on the loopback plug), its dialog
// answered for port 2 with `modem` as the modem string. With `listen`, the
// port it takes calls on is read from its notice first.
struct ModemRun {
  explicit ModemRun(bool listen = false, std::vector<std::string> env = {}) {
    RunOptions options;
    options.com1 = Wiring::kLoopback;
    options.com2 = "modem";
    if (listen) options.extra_args = {"--listen", "127.0.0.1:0"};
    // No phone book of the user's: an empty one unless the test gives one.
    options.env = std::move(env);
    options.env.push_back("VELLOMAR_PHONEBOOK=/dev/null");  // the first of a name counts
    run = std::make_unique<Vellomar>(options);
    if (listen) {
      auto notice = run->screen().take_until("\r\n");
      const std::string prefix = "COM2 takes calls on 127.0.0.1:";
      if (notice && notice.bytes.starts_with(prefix)) port = std::stoi(notice.bytes.substr(prefix.size()));
    }
  }
  Outcome start(const std::string& modem) {
    Settings s;
    s.port = "2";
    s.modem = modem;
    return run->start(s);
  }
  // Types a command line and checks its echo.
  Outcome command(const std::string& line) {
    if (!run->type(line + "\r")) return Outcome::failure("the terminal took no input");
    return screen().expect(shown(line + "\r"));
  }
  ByteLog& screen() { return run->screen(); }

  std::unique_ptr<Vellomar> run;
  int port = 0;
};

// A listening socket on 127.0.0.1 that takes calls only when asked to.
class Listener {
 public:
  Listener() {
    unsigned port = 0;
    fd_ = test::loopback_socket(8, port);
    port_ = static_cast<int>(port);
  }
  ~Listener() { close(fd_); }
  int port() const { return port_; }
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A telnet server as inetd would run it: each connection on the listening
// socket gets telnetd with the socket as its standard input and output, and
// `program` instead of a login.
class TelnetServer {
 public:
  explicit TelnetServer(std::string program) : program_(std::move(program)) {
    thread_ = std::thread([this] { serve(); });
  }
  ~TelnetServer() {
    stop_ = true;
    thread_.join();
    for (pid_t pid : children_) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
  int port() const { return listener_.port(); }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{listener_.fd(), POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      const int fd = accept(listener_.fd(), nullptr, nullptr);
      if (fd < 0) continue;
      const pid_t pid = fork();
      if (pid == 0) {
        dup2(fd, 0);
        dup2(fd, 1);
        dup2(fd, 2);
        close_range(3, ~0U, 0);
        execl(kTelnetd, "telnetd", "-h", "-E", program_.c_str(), static_cast<char*>(nullptr));
        _exit(127);
      }
      close(fd);
      children_.push_back(pid);
    }
  }

  Listener listener_;
  std::string program_;
  std::atomic<bool> stop_{false};
  std::vector<pid_t> children_;
  std::thread thread_;
};

// Starts an upload of `name` and takes the texts up to the sending.
Outcome begin_upload(Vellomar& run, std::string_view name) {
  if (!run.type(keys::kPgUp)) return Outcome::failure("the terminal took no input");
  if (auto prompt = run.screen().skip_past(texts::upload_prompt()); !prompt) return prompt;
  if (auto answered = run.answer(name); !answered) return answered;
  return run.screen().expect(texts::uploading(name));
}

Outcome begin_download(Vellomar& run, std::string_view name) {
  if (!run.type(keys::kPgDn)) return Outcome::failure("the terminal took no input");
  if (auto prompt = run.screen().skip_past(texts::download_prompt()); !prompt) return prompt;
  if (auto answered = run.answer(name); !answered) return answered;
  if (auto creating = run.screen().expect(texts::creating(name)); !creating) return creating;
  return run.screen().expect(texts::downloading());
}

// One line of every byte an upload sends and a capture keeps as it is:
// all but NUL, LF, CR and Ctrl-Z, 0xFF among them, in two lines.
std::string every_byte_file() {
  std::string first, second;
  for (int b = 1; b < 256; ++b) {
    if (b == '\n' || b == '\r' || b == 0x1A) continue;
    (first.size() < 120 ? first : second) += static_cast<char>(b);
  }
  return first + "\r\n" + second + "\r\n";
}

// Sends `file` from one run's upload into the other's capture file and
// checks it arrived byte for byte: what the upload sends, each LF written
// to the file as CR LF.
void transfer(Vellomar& from, Vellomar& to, const std::string& file) {
  from.dir().write("up.txt", file);
  ASSERT_OK(begin_download(to, "cap.txt"));
  ASSERT_OK(begin_upload(from, "up.txt"));
  ASSERT_OK(from.screen().skip_past(texts::upload_complete()));
  std::string expected;
  for (char c : as_uploaded(file)) expected += c == '\n' ? std::string("\r\n") : std::string(1, c);
  const auto deadline = Clock::now() + kPatience;
  while (to.dir().read("cap.txt").value_or("").size() < expected.size() && Clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(to.type(keys::kPgDn));
  ASSERT_OK(to.screen().skip_past(texts::download_complete()));
  EXPECT_EQ(escaped(to.dir().read("cap.txt").value_or("(missing)")), escaped(expected));
}

// ------------------------------------------------------------ commands

TEST(ModemCommands, DialogStringAndTypedCommandsOnPort2) {
  ModemRun m;
  ASSERT_OK(m.start("ATZ"));
  ASSERT_OK(m.screen().expect(shown("ATZ\r") + verbose("OK")));
  ASSERT_OK(m.command("ATI"));
  ASSERT_OK(m.screen().expect(verbose(kIdentity) + verbose("OK")));
  ASSERT_OK(m.command("ATFOO"));
  ASSERT_OK(m.screen().expect(verbose("ERROR")));
  ASSERT_OK(m.command("ATV0"));
  ASSERT_OK(m.screen().expect(shown("0\r")));
  ASSERT_OK(m.command("AT"));
  ASSERT_OK(m.screen().expect(shown("0\r")));
  ASSERT_OK(m.run->finish());
}

TEST(ModemCommands, PhoneBookProblemsAreReportedAtStart) {
  TempDir dir;
  dir.write("book", "# lab\n5551234 127.0.0.1:9\nnonsense\n5559999 bad!host\n");
  ModemRun m(false, {"VELLOMAR_PHONEBOOK=" + dir.file("book")});
  const std::string where = "vellomar: " + dir.file("book");
  ASSERT_OK(m.screen().expect(where + ": line 3: a number and a host:port are needed, found 'nonsense' (skipped)\r\n" +
                              where + ": line 4: 'bad!host' is not a host or host:port (skipped)\r\n"));
  ASSERT_OK(m.start("AT"));
  ASSERT_OK(m.screen().expect(shown("AT\r") + verbose("OK")));
  // The good entry dials: nobody listens on port 9, so the line is busy.
  ASSERT_OK(m.command("ATDT555-1234"));
  ASSERT_OK(m.screen().expect(verbose("BUSY")));
  ASSERT_OK(m.run->finish());
}

// A phone book is read only when it is a regular file of at most 1 MiB:
// one far bigger (a million entries), a FIFO or an endless device is one
// message, and the run goes on with an empty book.
TEST(ModemCommands, PhoneBookThatIsTooBigOrNoFileIsRefused) {
  TempDir dir;
  std::string big;
  for (int i = 1; i <= 1000000; ++i) big += std::to_string(i) + " 127.0.0.1:9\n";
  dir.write("big", big);
  ASSERT_EQ(mkfifo(dir.file("fifo").c_str(), 0600), 0);
  const struct {
    std::string path;
    std::string why;
  } cases[] = {
      {dir.file("big"), "larger than 1 MiB"},
      {dir.file("fifo"), "not a regular file"},
      {"/dev/zero", "not a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    ModemRun m(false, {"VELLOMAR_PHONEBOOK=" + c.path});
    ASSERT_OK(m.screen().expect("vellomar: cannot read the phone book " + c.path + ": " + c.why + "\r\n"));
    ASSERT_OK(m.start("AT"));
    ASSERT_OK(m.screen().expect(shown("AT\r") + verbose("OK")));
    ASSERT_OK(m.command("ATDT1"));
    ASSERT_OK(m.screen().expect(verbose("NO CARRIER")));
    ASSERT_OK(m.run->finish());
  }
}

// An entry with an IPv6 address in brackets dials it.
TEST(ModemCommands, PhoneBookEntryWithAnIpv6AddressDials) {
  const int server = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_addr = in6addr_loopback;
  socklen_t size = sizeof address;
  if (bind(server, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) GTEST_SKIP() << "no ::1 here";
  ASSERT_EQ(listen(server, 4), 0);
  ASSERT_EQ(getsockname(server, reinterpret_cast<sockaddr*>(&address), &size), 0);
  TempDir dir;
  dir.write("book", "911 [::1]:" + std::to_string(ntohs(address.sin6_port)) + "\n");
  ModemRun m(false, {"VELLOMAR_PHONEBOOK=" + dir.file("book")});
  ASSERT_OK(m.start("ATDT911"));
  // The call is up once the far end speaks.
  pollfd p{server, POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 10000), 1) << "nobody called [::1]";
  const int call = accept4(server, nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(call, 0);
  ASSERT_EQ(write(call, "hello", 5), 5);
  ASSERT_OK(m.screen().expect(shown("ATDT911\r") + verbose("CONNECT 9600") + "hello"));
  ASSERT_OK(m.run->finish());
  close(call);
  close(server);
}

// ------------------------------------------------------------ two vellomars

TEST(ModemCall, TwoVellomarsCallEachOther) {
  ModemRun a(true);
  ASSERT_NE(a.port, 0) << a.screen().describe("the listening notice");
  ASSERT_OK(a.start("ATS0=1"));
  ASSERT_OK(a.screen().expect(shown("ATS0=1\r") + verbose("OK")));
  ModemRun b;
  const std::string dial = "ATDT127.0.0.1:" + std::to_string(a.port);
  ASSERT_OK(b.start(dial));
  ASSERT_OK(a.screen().expect(verbose("RING") + verbose("CONNECT 9600")));
  ASSERT_OK(b.screen().expect(shown(dial + "\r") + verbose("CONNECT 9600")));

  // Typed text both ways.
  ASSERT_TRUE(b.run->type("hello from b\r"));
  ASSERT_OK(a.screen().expect(shown("hello from b\r")));
  ASSERT_TRUE(a.run->type("hi from a\r"));
  ASSERT_OK(b.screen().expect(shown("hi from a\r")));
  // Every byte both ways, 0xFF (the telnet IAC) among them.
  transfer(*b.run, *a.run, every_byte_file());
  transfer(*a.run, *b.run, every_byte_file());

  // +++ with a second of silence around it, then ATH: both lose the carrier.
  std::this_thread::sleep_for(1200ms);
  ASSERT_TRUE(b.run->type("+++"));
  ASSERT_OK(b.screen().skip_past(verbose("OK")));
  ASSERT_OK(b.command("ATH"));
  ASSERT_OK(b.screen().expect(verbose("NO CARRIER")));
  ASSERT_OK(a.screen().skip_past(verbose("NO CARRIER")));
  ASSERT_OK(a.run->finish());
  ASSERT_OK(b.run->finish());
}

// A caller of the test's own: RING on the screen until ATA; then the
// modem's telnet opening and the typed text reach the caller, and what it
// sends reaches the screen. A caller nobody answers is let go after S7.
TEST(ModemCall, RingsUntilAnsweredAndLetsAnUnansweredCallerGo) {
  ModemRun a(true);
  ASSERT_OK(a.start("ATS7=3"));
  ASSERT_OK(a.screen().expect(shown("ATS7=3\r") + verbose("OK")));
  auto call = [&] {
    const int fd = test::connect_loopback(static_cast<unsigned>(a.port));
    EXPECT_GE(fd, 0);
    return fd;
  };
  // Nobody answers: one RING, then the caller is let go (EOF) after S7.
  const int unanswered = call();
  const auto rang = Clock::now();
  ASSERT_OK(a.screen().expect(verbose("RING")));
  pollfd p{unanswered, POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 10000), 1);
  char byte = 0;
  EXPECT_EQ(read(unanswered, &byte, 1), 0) << "closed without a byte";
  EXPECT_GE(Clock::now() - rang, 2500ms);
  close(unanswered);

  const int caller = call();
  ASSERT_OK(a.screen().expect(verbose("RING")));
  ASSERT_OK(a.command("ATA"));
  ASSERT_OK(a.screen().expect(verbose("CONNECT 9600")));
  ASSERT_TRUE(a.run->type("to the caller"));
  // The caller gets the telnet opening (IAC WILL BINARY ...), then the text.
  const std::string got = test::read_until(caller, "to the caller", kPatience);
  EXPECT_TRUE(got.starts_with("\xFF")) << escaped(got);
  EXPECT_NE(got.find("to the caller"), std::string::npos) << escaped(got);
  const std::string back = "from the caller \xFF\xFF";  // IAC IAC: one 0xFF
  ASSERT_EQ(write(caller, back.data(), back.size()), static_cast<ssize_t>(back.size()));
  ASSERT_OK(a.screen().skip_past("from the caller \xC2\xA0"));  // 0xFF as code page 437 shows it
  close(caller);
  ASSERT_OK(a.screen().skip_past(verbose("NO CARRIER")));
  ASSERT_OK(a.run->finish());
}

// A caller on 127.0.0.1 whose kernel buffers fill after a few KiB: a small
// receive buffer, small segments (the program's send buffer grows with
// them).
int small_caller(unsigned port) {
  return test::connect_loopback(port, [](int fd) {
    const int small = 2048;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    const int segment = 536;
    setsockopt(fd, IPPROTO_TCP, TCP_MAXSEG, &segment, sizeof segment);
  });
}

// The data a telnet peer gets that answers no option: the commands (three
// bytes each, the modem's opening) left out, IAC IAC as one 0xFF, CR NUL
// as CR.
std::string telnet_data(const std::string& raw) {
  std::string data;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '\xFF') {
      data += raw[i];
      if (raw[i] == '\r' && i + 1 < raw.size() && raw[i + 1] == '\0') ++i;
    } else if (i + 1 < raw.size() && raw[i + 1] == '\xFF') {
      data += raw[++i];
    } else {
      i += 2;
    }
  }
  return data;
}

// A caller that stops reading: an upload fills every buffer on the way,
// the user is told once that the call holds the line, and the keys typed
// meanwhile wait in the modem (a real 8250 never holds its transmitter);
// the screen answers Alt-H at once, and once the caller reads again it
// gets the upload and every key, in order.
TEST(ModemCall, ACallerThatStopsReadingGetsEveryTypedKeyAndTheScreenAnswers) {
  ModemRun a(true);
  Settings settings;
  settings.port = "2";
  settings.baud = "9600";
  settings.modem = "ATS0=1";
  ASSERT_OK(a.run->start(settings));
  ASSERT_OK(a.screen().expect(shown("ATS0=1\r") + verbose("OK")));
  const int caller = small_caller(static_cast<unsigned>(a.port));
  ASSERT_GE(caller, 0);
  ASSERT_OK(a.screen().expect(verbose("RING") + verbose("CONNECT 9600")));

  // An upload far longer than the buffers on the way hold, ended (PgUp)
  // once they are full: the program is told the call holds the line.
  std::string file;
  for (int i = 0; i < 200; ++i) file += "filler " + std::to_string(i) + std::string(80, '-') + "\r\n";
  a.run->dir().write("filler.txt", file);
  ASSERT_TRUE(a.run->type(keys::kPgUp));
  ASSERT_OK(a.screen().expect(texts::upload_prompt()));
  ASSERT_OK(a.run->answer("filler.txt"));
  ASSERT_OK(a.screen().expect(texts::uploading("filler.txt")));
  const std::string notice = "vellomar: COM2: the call holds the line: what is sent waits for it (64 KiB at most)\r\n";
  ASSERT_OK(a.screen().skip_past(notice));
  ASSERT_TRUE(a.run->type(keys::kPgUp));
  ASSERT_OK(a.screen().skip_past(texts::upload_complete()));

  std::string typed;
  for (int i = 0; i < 64; ++i) {
    const std::string key(1, static_cast<char>('!' + i));
    ASSERT_TRUE(a.run->type(key));
    typed += key;
  }
  const std::size_t at = a.screen().size();
  const auto asked = Clock::now();
  ASSERT_TRUE(a.run->type(keys::kAltH));
  ASSERT_OK(a.screen().expect(texts::help()));
  const auto late = a.screen().arrival_of(at + texts::help().size() - 1) - asked;
  EXPECT_LE(late, 100ms) << "the help came " << std::chrono::duration_cast<Millis>(late).count()
                         << " ms after Alt-H";

  const std::string got = telnet_data(test::read_until(caller, typed, kPatience));
  ASSERT_TRUE(got.ends_with(typed)) << escaped(got.substr(got.size() - std::min<std::size_t>(got.size(), 200)));
  const std::string uploaded = got.substr(0, got.size() - typed.size());
  const std::string whole = as_uploaded(file);
  ASSERT_LT(uploaded.size(), whole.size()) << "the upload was not ended early";
  EXPECT_EQ(whole.substr(0, uploaded.size()), uploaded) << "the upload as sent, then the keys";
  const std::string all = a.screen().all();
  EXPECT_EQ(all.find(notice), all.rfind(notice)) << "told once";
  EXPECT_EQ(all.find("still holds the line"), std::string::npos) << "nothing dropped";
  close(caller);
  ASSERT_OK(a.screen().skip_past(verbose("NO CARRIER")));
  ASSERT_OK(a.run->finish());
}

TEST(ModemCall, ASecondCallerFindsTheLineBusy) {
  ModemRun a(true);
  ASSERT_OK(a.start("ATS0=1"));
  ModemRun b;
  ASSERT_OK(b.start("ATDT127.0.0.1:" + std::to_string(a.port)));
  ASSERT_OK(b.screen().skip_past(verbose("CONNECT 9600")));
  ModemRun c;
  ASSERT_OK(c.start("ATDT127.0.0.1:" + std::to_string(a.port)));
  ASSERT_OK(c.screen().skip_past(verbose("BUSY")));
  ASSERT_OK(c.run->finish());
  ASSERT_OK(a.run->finish());
  ASSERT_OK(b.screen().skip_past(verbose("NO CARRIER")));
  ASSERT_OK(b.run->finish());
}

// ------------------------------------------------------------ a telnet server

class TelnetHost : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(access(kTelnetd, X_OK), 0) << kTelnetd << " is missing: .ci/run installs inetutils-telnetd";
  }
  // A login program for telnetd: a greeting, then `then`.
  std::string login(const std::string& then) {
    dir_.write("login", "#!/bin/sh\necho 'welcome to the test host'\n" + then + "\n", 0755);
    return dir_.file("login");
  }
  // Dials the server and takes its greeting.
  static Outcome call(ModemRun& m, const TelnetServer& server) {
    if (auto started = m.start("ATDT127.0.0.1:" + std::to_string(server.port())); !started) return started;
    if (auto connect = m.screen().skip_past(verbose("CONNECT 9600")); !connect) return connect;
    return m.screen().skip_past("welcome to the test host");
  }
  TempDir dir_;
};

TEST_F(TelnetHost, OutputTypedLinesAndAnUpload) {
  // No echo on the server's tty: what comes back is cat's, a line at a time.
  TelnetServer server(login("stty -echo\nexec /bin/cat"));
  ModemRun m;
  ASSERT_OK(call(m, server));
  ASSERT_TRUE(m.run->type("typed line\r"));
  ASSERT_OK(m.screen().skip_past(shown("typed line\r")));
  // +++ inside text, without the guard times, is text.
  ASSERT_TRUE(m.run->type("a+++b\r"));
  ASSERT_OK(m.screen().skip_past(shown("a+++b\r")));
  std::this_thread::sleep_for(1500ms);
  ASSERT_TRUE(m.run->type("still online\r"));
  ASSERT_OK(m.screen().skip_past(shown("still online\r")));
  // An upload: every line comes back.
  m.run->dir().write("up.txt", "first uploaded line\r\nsecond uploaded line\r\n");
  const std::size_t before = m.screen().size();
  ASSERT_OK(begin_upload(*m.run, "up.txt"));
  ASSERT_OK(m.screen().skip_past(texts::upload_complete()));
  // The lines come back during the upload and after it: the completion
  // text may stand in the middle of them.
  std::string since;
  const auto deadline = Clock::now() + kPatience;
  do {
    std::this_thread::sleep_for(20ms);
    since = m.screen().all().substr(before);
    since.erase(since.find(texts::upload_complete()), texts::upload_complete().size());
  } while (count_of(since, "second uploaded line") == 0 && Clock::now() < deadline);
  EXPECT_EQ(count_of(since, "first uploaded line"), 1u) << escaped(since);
  EXPECT_EQ(count_of(since, "second uploaded line"), 1u) << escaped(since);
  ASSERT_OK(m.run->finish());
}

TEST_F(TelnetHost, ServerClosingIsNoCarrier) {
  // telnetd ends as soon as its program does, dropping what the program
  // wrote and it has not yet forwarded: the program waits for a line, so
  // that the greeting is on its way before the server closes.
  TelnetServer server(login("read line\nexit 0"));
  ModemRun m;
  ASSERT_OK(call(m, server));
  ASSERT_TRUE(m.run->type("bye\r"));
  ASSERT_OK(m.screen().skip_past(verbose("NO CARRIER")));
  ASSERT_OK(m.command("AT"));
  ASSERT_OK(m.screen().expect(verbose("OK")));
  ASSERT_OK(m.run->finish());
}

// ------------------------------------------------------------ calls that fail

TEST(ModemCall, RefusedIsBusyAndSilenceIsNoAnswer) {
  Listener silent;  // listens, never answers
  ModemRun m;
  ASSERT_OK(m.start("ATS7=2"));
  ASSERT_OK(m.screen().expect(shown("ATS7=2\r") + verbose("OK")));
  const std::string refused = "ATDT127.0.0.1:" + std::to_string(free_port());
  ASSERT_OK(m.command(refused));
  ASSERT_OK(m.screen().expect(verbose("BUSY")));
  const auto dialled = Clock::now();
  ASSERT_OK(m.command("ATDT127.0.0.1:" + std::to_string(silent.port())));
  ASSERT_OK(m.screen().expect(verbose("NO ANSWER")));
  EXPECT_GE(Clock::now() - dialled, 1900ms) << "S7 is 2 seconds";
  ASSERT_OK(m.run->finish());
}

}  // namespace
}  // namespace vellomar::e2e
