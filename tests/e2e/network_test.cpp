// Network lines as a user meets them, against servers the test plays
// itself (a raw TCP port, a telnet server, an RFC 2217 port server): bytes
// both ways, what a telnet server's protocol leaves on the screen, the
// COM-PORT-OPTION dialog of each setting, and the ways a connection fails.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "e2e/checks.h"
#include "e2e/line_runs.h"
#include "e2e/net_peer.h"
#include "e2e/vellomar.h"

namespace vellomar::e2e {
namespace {

using namespace std::chrono_literals;

// The bytes that trip up a line: NUL, CR, XON, XOFF, IAC.
const std::string kAwkward = std::string("<\x00\x0D\x11\x13\xFF\xFF>", 8);
// An upload sends a file's lines, each ended by a CR, with the file's own
// CRs dropped: the CR is what Enter sends.
const std::string kUploadFile = std::string("<\x00\x11\x13\xFF\xFF>\n", 8);
const std::string kUploaded = kUploadFile + "\r";

TEST(NetworkLineTest, RawLineCarriesEveryByteBothWays) {
  NetPeer server(NetPeer::Mode::raw);
  Vellomar run(wired_to(server.line_name()));
  ASSERT_OK(run.start(without_flow_control()));
  ASSERT_TRUE(server.wait_connected());
  ASSERT_OK(server.raw().expect("ATZ\r"));

  run.dir().write("up.bin", kUploadFile);
  ASSERT_OK(upload_file(run, "up.bin"));
  ASSERT_OK(server.raw().expect(kUploaded));
  ASSERT_TRUE(run.type(keys::kEnter));
  ASSERT_OK(server.raw().expect("\r"));

  ASSERT_OK(capture_file(run, "cap.bin", [&] { return server.send(kAwkward); }, ">"));
  ASSERT_OK(received_exactly(run, "cap.bin", kAwkward));
}

// The network is faster than the line: the UART still paces what comes
// and what goes at the rate the program set. At 300 baud (30 characters a
// second) 16 characters take half a second; the bound is kept wide.
TEST(NetworkLineTest, BytesArePacedAtTheProgrammedRateBothWays) {
  NetPeer server(NetPeer::Mode::raw);
  Vellomar run(wired_to(server.line_name()));
  Settings settings = without_flow_control("300");
  settings.modem = "";
  ASSERT_OK(run.start(settings));
  const std::string text = "0123456789abcdef";
  ASSERT_OK(server.raw().expect("\r"));  // the empty modem string's Enter
  const std::size_t from = run.screen().size();
  ASSERT_TRUE(server.send(text));  // in one segment
  ASSERT_OK(run.screen().expect(text));
  const auto shown = run.screen().arrival_of(from + text.size() - 1) - run.screen().arrival_of(from);
  EXPECT_GE(shown, 250ms) << "16 characters at 300 baud reached the screen unpaced";

  const std::size_t start = server.raw().size();
  ASSERT_TRUE(run.type(text));  // one write of 16 keys
  ASSERT_OK(server.raw().expect(text));
  const auto sent = server.raw().arrival_of(start + text.size() - 1) - server.raw().arrival_of(start);
  EXPECT_GE(sent, 250ms) << "16 characters at 300 baud left unpaced";
  ASSERT_OK(run.finish());
}

// ------------------------------------------------------------ telnet

std::string iac_doubled(std::string_view bytes) {
  std::string out;
  for (char c : bytes) {
    out += c;
    if (c == '\xFF') out += c;
  }
  return out;
}

// The server's protocol never reaches the screen: commands, negotiation
// and a subnegotiation between data bytes leave the data, a doubled IAC
// is one 255.
TEST(NetworkLineTest, TelnetServerProtocolLeavesOnlyDataOnTheScreen) {
  NetPeer server(NetPeer::Mode::telnet);
  Vellomar run(wired_to(server.line_name()));
  ASSERT_OK(run.start(without_flow_control()));
  ASSERT_OK(server.data().expect("ATZ\r"));
  // Asked BINARY both ways and SGA, then accepted the server's ECHO.
  ASSERT_OK(server.commands().expect("WILL 0\nDO 0\nDO 3\nDO 1\n"));
  ASSERT_TRUE(server.send(std::string("ab\xFF\xF1" "c\xFF\xFA\x18\x01\xFF\xF0" "d\xFF\xFF" "e\xFF\xFB\x05" "f\xFF\xF9|", 22)));
  // 255 is a non-breaking space in the program's character set.
  ASSERT_OK(run.screen().expect("abcd\xC2\xA0" "ef|"));
  ASSERT_OK(server.commands().expect("DONT 5\n"));
  ASSERT_OK(run.finish());
}

TEST(NetworkLineTest, TelnetCarriesEveryByteBothWaysWithIacDoubledOnTheWire) {
  NetPeer server(NetPeer::Mode::telnet);
  Vellomar run(wired_to(server.line_name()));
  ASSERT_OK(run.start(without_flow_control()));
  ASSERT_OK(server.data().expect("ATZ\r"));

  run.dir().write("up.bin", kUploadFile);
  ASSERT_OK(upload_file(run, "up.bin"));
  ASSERT_OK(server.data().expect(kUploaded));  // undoubled by the server
  ASSERT_OK(server.raw().skip_past(iac_doubled(kUploaded)));

  ASSERT_OK(capture_file(run, "cap.bin", [&] { return server.send(iac_doubled(kAwkward)); }, ">"));
  ASSERT_OK(received_exactly(run, "cap.bin", kAwkward));
}

// ------------------------------------------------------------ RFC 2217

struct DialogCase {
  std::string baud;
  std::string parity;     // the dialog's answer, 0..4
  std::string data_bits;  // 5..8
  std::string stop_bits;  // 1, 2
  std::string expected;   // the server's log of the settings
};

std::string baud_bytes(unsigned rate) {
  return std::to_string(rate >> 24) + " " + std::to_string((rate >> 16) & 0xFF) + " " +
         std::to_string((rate >> 8) & 0xFF) + " " + std::to_string(rate & 0xFF);
}

// What the line sends the moment the server takes COM-PORT-OPTION, before
// the program runs: no flow control, the masks, DTR and RTS as the chip
// powers up (off).
constexpr std::string_view kPortOpening =
    "WILL 0\nDO 0\nDO 3\nWILL 44\nDO 1\nSB 44 5 1\nSB 44 11 255\nSB 44 10 28\nSB 44 5 9\nSB 44 5 12\n";

// Each run of the dialog: one baud rate (all nine over the runs), the five
// parities, the four data sizes and both stop sizes, and DTR and RTS
// raised when the program opens the port.
TEST(NetworkLineTest, EveryDialogSettingReachesTheRemotePort) {
  const unsigned rates[] = {110, 150, 300, 450, 600, 1200, 2400, 4800, 9600};
  for (int i = 0; i < 9; ++i) {
    const unsigned parity = static_cast<unsigned>(i % 5);
    const unsigned bits = 5 + static_cast<unsigned>(i % 4);
    const unsigned stop = 1 + static_cast<unsigned>(i % 2);
    // Two stop bits with five data bits are one and a half on the chip.
    const unsigned stop_code = stop == 1 ? 1 : bits == 5 ? 3 : 2;
    SCOPED_TRACE(std::to_string(rates[i]) + " baud");
    NetPeer server(NetPeer::Mode::rfc2217);
    Vellomar run(wired_to(server.line_name()));
    Settings settings = without_flow_control(std::to_string(rates[i]));
    settings.parity = std::to_string(parity);
    settings.data_bits = std::to_string(bits);
    settings.stop_bits = std::to_string(stop);
    settings.modem = "";
    ASSERT_OK(run.start(settings));
    ASSERT_OK(server.commands().expect(kPortOpening));
    const std::string expected = "SB 44 1 " + baud_bytes(rates[i]) + "\nSB 44 2 " + std::to_string(bits) +
                                 "\nSB 44 3 " + std::to_string(parity + 1) + "\nSB 44 4 " +
                                 std::to_string(stop_code) + "\nSB 44 5 8\nSB 44 5 11\n";
    ASSERT_OK(server.commands().expect(expected));
    ASSERT_OK(run.finish(i % 2 == 1));
  }
}

TEST(NetworkLineTest, BreakAndLeavingThePortReachTheRemotePort) {
  for (bool leave : {false, true}) {
    SCOPED_TRACE(leave ? "left initialized" : "not left initialized");
    NetPeer server(NetPeer::Mode::rfc2217);
    Vellomar run(wired_to(server.line_name()));
    ASSERT_OK(run.start(without_flow_control()));
    ASSERT_OK(server.commands().skip_past("SB 44 5 8\nSB 44 5 11\n"));
    ASSERT_OK(server.data().expect("ATZ\r"));
    ASSERT_TRUE(run.type(keys::kAltB));
    ASSERT_OK(server.commands().expect("SB 44 5 5\nSB 44 5 6\n"));
    ASSERT_OK(run.finish(leave));
    // Left initialized, DTR and RTS stay up: nothing more is said.
    if (leave) {
      EXPECT_EQ(server.commands().take_quiet(200ms), "");
    } else {
      ASSERT_OK(server.commands().expect("SB 44 5 9\nSB 44 5 12\n"));
    }
  }
}

TEST(NetworkLineTest, RemoteLineStateBreakShowsTheBreakNotice) {
  NetPeer server(NetPeer::Mode::rfc2217);
  Vellomar run(wired_to(server.line_name()));
  ASSERT_OK(run.start(without_flow_control()));
  ASSERT_OK(server.data().expect("ATZ\r"));
  ASSERT_TRUE(server.send("x"));
  ASSERT_TRUE(server.send_com_port({106, 0x10}));
  // The program shows what it has received before it looks at the line
  // status: "y" is sent once the notice is there.
  ASSERT_OK(run.screen().expect("x" + texts::break_notice()));
  ASSERT_TRUE(server.send("y"));
  ASSERT_OK(run.screen().expect("y"));
  ASSERT_OK(run.finish());
}

// While the server has suspended our sending, typed keys wait in the
// line (the transmitter goes on); on resume they all go, in order.
TEST(NetworkLineTest, FlowControlSuspendHoldsTypedKeysUntilResume) {
  NetPeer server(NetPeer::Mode::rfc2217);
  Vellomar run(wired_to(server.line_name()));
  ASSERT_OK(run.start(without_flow_control()));
  ASSERT_OK(server.data().expect("ATZ\r"));
  ASSERT_OK(suspend_seen(server, run.screen()));
  ASSERT_TRUE(run.type("held"));
  EXPECT_EQ(server.data().take_quiet(300ms), "");
  ASSERT_TRUE(server.send_com_port({109}));
  ASSERT_OK(server.data().expect("held"));
  ASSERT_OK(run.finish());
}

TEST(NetworkLineTest, RefusedBaudRateIsToldOnStderr) {
  NetPeer server(NetPeer::Mode::rfc2217);
  server.keep_baud_rate(9600);
  Vellomar run(wired_to(server.line_name()));
  const Settings settings = without_flow_control("1200");
  ASSERT_OK(run.answer_settings_to_the_last(settings));
  // Told as the program opens the port, once the last answer is in, once.
  // The screen holds its output a few milliseconds (until the program
  // waits) and stderr does not: the notice may come before the echo of
  // that answer, or after the modem question.
  EXPECT_EQ(run.screen().all().find("refused"), std::string::npos) << "told before the port opens";
  ASSERT_TRUE(run.type(settings.xonxoff + "\r"));
  const std::string dialog = settings.xonxoff + "\r" + texts::modem_prompt();
  const Outcome shown =
      run.screen().skip_past_around(dialog, "vellomar: COM1: the remote port refused baud rate 1200 (it has 9600)");
  ASSERT_OK(shown);
  EXPECT_EQ(shown.bytes, dialog) << "the dialog goes on around the notice";
  EXPECT_EQ(count_of(run.screen().all(), "refused"), 1u);
  ASSERT_TRUE(run.type("ATZ\r"));
  ASSERT_OK(server.data().expect("ATZ\r"));
  ASSERT_OK(run.finish());
}

// ------------------------------------------------------------ failures

Ended run_to_end(const std::string& line_name) {
  ProgramOptions options;
  options.path = kBuiltProgram;
  options.args = {"--com1", line_name};
  return run_to_end(options);
}

// A port nobody listens on, and a host nobody knows: one line, status 2,
// before the program touches the terminal.
TEST(NetworkLineTest, ConnectionThatCannotBeMadeIsOneErrorAndStatusTwo) {
  unsigned port = 0;
  {
    NetPeer closed(NetPeer::Mode::raw);  // a port that was free a moment ago
    port = closed.port();
  }
  const std::string where = "127.0.0.1:" + std::to_string(port);
  Ended refused = run_to_end("rfc2217:" + where);
  EXPECT_EQ(refused.status, 2);
  EXPECT_EQ(refused.screen, "vellomar: COM1: cannot connect to " + where + ": Connection refused\r\n");
  EXPECT_OK(refused.modes);

  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int status = getaddrinfo("no-such-host.invalid", "23", &hints, &found);
  ASSERT_NE(status, 0);
  Ended unknown = run_to_end("telnet:no-such-host.invalid");
  EXPECT_EQ(unknown.status, 2);
  EXPECT_EQ(unknown.screen,
            std::string("vellomar: COM1: cannot connect to no-such-host.invalid:23: ") + gai_strerror(status) + "\r\n");
  EXPECT_OK(unknown.modes);
}

// A server whose accept queue is full: a connection to it never completes
// the handshake. (A non-routable address would do too, but is not ours to
// use.)
class UnansweredServer {
 public:
  UnansweredServer() {
    server_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(server_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(server_, 0) != 0) return;
    socklen_t size = sizeof address;
    getsockname(server_, reinterpret_cast<sockaddr*>(&address), &size);
    where_ = "127.0.0.1:" + std::to_string(ntohs(address.sin_port));
    // Connections the server never accepts, until one is left hanging.
    for (bool hanging = false; !hanging && fillers_.size() < 8;) {
      const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
      pollfd p{fd, POLLOUT, 0};
      hanging = poll(&p, 1, 200) == 0;
      fillers_.push_back(fd);
      full_ = hanging;
    }
  }
  ~UnansweredServer() {
    for (int fd : fillers_) close(fd);
    close(server_);
  }
  bool full() const { return full_; }
  const std::string& where() const { return where_; }

 private:
  int server_ = -1;
  std::vector<int> fillers_;
  bool full_ = false;
  std::string where_;
};

// The launcher gives up at its bound, says so, and exits 2 before the
// program runs.
TEST(NetworkLineTest, ConnectionWithNoAnswerGivesUpAtItsBound) {
  UnansweredServer server;
  ASSERT_TRUE(server.full()) << "the accept queue never filled";
  ProgramOptions options;
  options.path = kBuiltProgram;
  options.args = {"--com1", "tcp:" + server.where()};
  const auto started = Clock::now();
  Session session(options);
  const auto status = session.wait_exit(Millis(30000));
  const auto waited = Clock::now() - started;
  EXPECT_EQ(status.value_or(-1), 2);
  EXPECT_EQ(session.screen().take_quiet(200ms), "vellomar: COM1: cannot connect to " + server.where() +
                                                    ": no answer within 10 seconds\r\n");
  // About ten seconds: neither at once nor long after.
  EXPECT_GE(waited, 9s);
  EXPECT_LE(waited, 25s);
  EXPECT_OK(same_modes(session.modes_at_start(), session.modes_now()));
}

// While the connection is being made, Ctrl-C and SIGTERM end the start at
// once, as they end a run: the status tells the signal, the terminal is as
// it was, and nothing is left of the start. (It would end by itself only
// after 10 s.)
TEST(NetworkLineTest, SignalsEndAConnectionThatTakesItsTime) {
  struct Case {
    const char* what;
    std::function<void(Session&)> stop;
    int status;
    const char* echo;  // what the terminal itself shows
  };
  const Case cases[] = {
      {"SIGTERM", [](Session& s) { s.signal(SIGTERM); }, 128 + SIGTERM, ""},
      {"Ctrl-C", [](Session& s) { s.type("\x03"); }, 128 + SIGINT, "^C"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    UnansweredServer server;
    ASSERT_TRUE(server.full()) << "the accept queue never filled";
    ProgramOptions options;
    options.path = kBuiltProgram;
    options.args = {"--com1", "tcp:" + server.where(), "--com2", "none"};
    Session session(options);
    // Under way: the program is at its connect, not yet at the terminal.
    EXPECT_EQ(session.screen().take_quiet(300ms), "");
    c.stop(session);
    EXPECT_EQ(session.wait_exit(Millis(5000)).value_or(-1), c.status);
    EXPECT_EQ(session.screen().take_quiet(100ms), c.echo);
    EXPECT_OK(same_modes(session.modes_at_start(), session.modes_now()));
  }
}

// The server goes away mid-run: what it sent before is shown, one notice,
// and the run goes on to a normal end.
TEST(NetworkLineTest, ServerClosingMidRunIsToldOnceAndTheRunGoesOn) {
  NetPeer server(NetPeer::Mode::telnet);
  Vellomar run(wired_to(server.line_name()));
  ASSERT_OK(run.start(without_flow_control()));
  ASSERT_OK(server.data().expect("ATZ\r"));
  ASSERT_TRUE(server.send("last words"));
  server.hang_up();
  // The notice is written when the end is seen; the words may still be on
  // their way through the UART then, and follow it.
  const std::string notice =
      "vellomar: COM1: connection to 127.0.0.1:" + std::to_string(server.port()) + " lost (closed by the server)\r\n";
  const Outcome before = run.screen().skip_past(notice);
  ASSERT_OK(before);
  const std::string words = "last words";
  ASSERT_TRUE(words.starts_with(before.bytes)) << escaped(before.bytes);
  ASSERT_OK(run.screen().expect(words.substr(before.bytes.size())));
  ASSERT_TRUE(run.type("typed into the void"));
  ASSERT_TRUE(run.type(keys::kAltB));
  EXPECT_EQ(run.screen().take_quiet(300ms), "");
  ASSERT_OK(run.finish());
  EXPECT_EQ(count_of(run.screen().all(), "lost ("), 1u);
}

}  // namespace
}  // namespace vellomar::e2e
