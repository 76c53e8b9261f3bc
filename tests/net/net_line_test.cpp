// Network lines against a peer of the test's own: a socketpair for the byte
// stream, real loopback sockets for connecting. What the UART side sees,
// what reaches the peer byte for byte, and what becomes of the line when
// the peer goes.
#include "net/net_line.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "lines/line_factory.h"
#include "machine/registers.h"
#include "support/loopback.h"

namespace vellomar::host {
namespace {

using namespace telnet;
using namespace hw::uart;
using machine::LineFormat;
using machine::ReceivedByte;
using Bytes = std::vector<std::uint8_t>;

// Everything the peer can read within `wait` of quiet.
Bytes drain(int fd, int wait_ms = 50) {
  Bytes out;
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, wait_ms) <= 0) return out;
    std::uint8_t buffer[4096];
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n <= 0) return out;
    out.insert(out.end(), buffer, buffer + n);
  }
}

void send_all(int fd, const Bytes& bytes) {
  ASSERT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
}

// What the UART would take from the line: everything, polling for a while.
std::vector<ReceivedByte> take(machine::Line& line, std::size_t want, int patience_ms = 2000) {
  std::vector<ReceivedByte> got;
  for (int waited = 0; got.size() < want && waited < patience_ms; ++waited) {
    ReceivedByte buffer[256];
    const std::size_t n = line.receive(buffer, sizeof buffer / sizeof buffer[0], 0);
    got.insert(got.end(), buffer, buffer + n);
    if (n == 0) {
      pollfd p{line.wait_fd(), POLLIN, 0};
      if (line.wait_fd() >= 0) poll(&p, 1, 1);
      else usleep(1000);
    }
  }
  return got;
}

Bytes values(const std::vector<ReceivedByte>& bytes) {
  Bytes out;
  for (const ReceivedByte& b : bytes) out.push_back(b.value);
  return out;
}

void send_line(machine::Line& line, const Bytes& bytes) {
  for (std::uint8_t b : bytes) {
    ASSERT_TRUE(line.can_transmit());
    line.transmit(b, 0);
  }
}

Bytes sb(Bytes body) {
  Bytes out = {kIac, kSb, 44};
  for (std::uint8_t b : body) {
    out.push_back(b);
    if (b == kIac) out.push_back(kIac);
  }
  out.insert(out.end(), {kIac, kSe});
  return out;
}

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

const Bytes kAllBytes = [] {
  Bytes b;
  for (int i = 0; i < 256; ++i) b.push_back(static_cast<std::uint8_t>(i));
  b.insert(b.end(), {0xFF, 0xFF, 13, 0, 13, 10, 0x11, 0x13});
  return b;
}();

struct Pair {
  int line_end = -1;
  int peer = -1;
  Pair() {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) == 0) {
      line_end = fds[0];
      peer = fds[1];
    }
  }
  ~Pair() {
    if (peer >= 0) close(peer);
  }
};

NetLineOptions quiet_options(int notice_fd = -1) {
  NetLineOptions options;
  options.notice_fd = notice_fd;
  return options;
}

TEST(NetLineTest, RawCarriesEveryByteBothWaysUnchanged) {
  Pair pair;
  NetLine line(pair.line_end, NetProtocol::raw, "peer:1", quiet_options());
  EXPECT_EQ(drain(pair.peer, 20), Bytes{});  // no negotiation on a raw line
  send_line(line, kAllBytes);
  EXPECT_EQ(drain(pair.peer), kAllBytes);
  send_all(pair.peer, kAllBytes);
  const auto got = take(line, kAllBytes.size());
  EXPECT_EQ(values(got), kAllBytes);
  for (const ReceivedByte& b : got) EXPECT_EQ(b.errors, 0);
  EXPECT_EQ(line.modem_status(0), kMsrCts | kMsrDsr | kMsrDcd);
}

// A telnet server that mixes negotiation, commands and subnegotiations with
// its data (and data 255): only the data reaches the UART, each request is
// answered, and the line's data reaches the server with 255 doubled.
TEST(NetLineTest, TelnetShowsOnlyDataAndDoublesIacOut) {
  Pair pair;
  NetLine line(pair.line_end, NetProtocol::telnet, "peer:23", quiet_options());
  EXPECT_EQ(drain(pair.peer), (Bytes{kIac, kWill, 0, kIac, kDo, 0, kIac, kDo, 3}));
  send_all(pair.peer, {kIac, kWill, 1, kIac, kWill, 3, kIac, kDo, 24, 'l', 'o', kIac, kIac, kIac, kNop, 'g',
                       kIac, kSb, 24, 1, kIac, kSe, 'i', 'n', 13, 0, kIac, kDo, 0, kIac, kWill, 0, 13, 0, ':'});
  // The first CR NUL came while the server's side was not binary: a bare
  // CR. The second came after BINARY was granted: the NUL is data.
  const Bytes shown = {'l', 'o', 0xFF, 'g', 'i', 'n', 13, 13, 0, ':'};
  EXPECT_EQ(values(take(line, shown.size())), shown);
  EXPECT_EQ(drain(pair.peer), (Bytes{kIac, kDo, 1, kIac, kWont, 24}));
  EXPECT_TRUE(line.codec().sending_binary());
  send_line(line, {'u', 0xFF, 0, 13, 0xFF, 0xFF});
  EXPECT_EQ(drain(pair.peer), (Bytes{'u', 0xFF, 0xFF, 0, 13, 0xFF, 0xFF, 0xFF, 0xFF}));
}

TEST(NetLineTest, TelnetCarriesEveryByteOnceBinaryIsAgreed) {
  Pair pair;
  NetLine line(pair.line_end, NetProtocol::telnet, "peer:23", quiet_options());
  drain(pair.peer);
  send_all(pair.peer, {kIac, kDo, 0, kIac, kWill, 0, kIac, kWill, 3});
  EXPECT_EQ(take(line, 1, 50).size(), 0u);
  Bytes doubled;
  for (std::uint8_t b : kAllBytes) {
    doubled.push_back(b);
    if (b == 0xFF) doubled.push_back(0xFF);
  }
  send_line(line, kAllBytes);
  EXPECT_EQ(drain(pair.peer), doubled);
  send_all(pair.peer, doubled);
  EXPECT_EQ(values(take(line, kAllBytes.size())), kAllBytes);
}

// The socket takes no more: the line still takes what the UART sends, as
// the wire behind a real 8250 does, and keeps it for the peer up to its
// bound; past the bound the newest bytes go. Each is told once; nothing
// kept is lost or reordered, and it goes once the peer reads.
TEST(NetLineTest, FullSendBufferKeepsWhatTheUartSendsUpToItsBound) {
  int notices[2];
  ASSERT_EQ(pipe2(notices, O_NONBLOCK), 0);
  Pair pair;
  const int small = 4096;
  setsockopt(pair.line_end, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  NetLine line(pair.line_end, NetProtocol::raw, "peer:1", quiet_options(notices[1]));
  Bytes sent;
  while (line.held_output() < NetLine::kHeldSize && sent.size() < 1'000'000) {
    ASSERT_TRUE(line.can_transmit());
    const auto b = static_cast<std::uint8_t>(sent.size() * 7);
    line.transmit(b, 0);
    sent.push_back(b);
  }
  ASSERT_EQ(line.held_output(), NetLine::kHeldSize) << "the socket never filled";
  EXPECT_EQ(line.dropped_output(), 0u);
  for (int i = 0; i < 10; ++i) {
    EXPECT_TRUE(line.can_transmit());
    line.transmit('!', 0);
  }
  EXPECT_EQ(line.dropped_output(), 10u);
  EXPECT_NE(line.next_event(), machine::kNever);  // asked back to retry
  char text[512] = {};
  const ssize_t n = read(notices[0], text, sizeof text - 1);
  EXPECT_EQ(std::string(text, n > 0 ? n : 0),
            "vellomar: COM1: peer:1 holds the line: what is sent waits for it (64 KiB at most)\r\n"
            "vellomar: COM1: peer:1 still holds the line: 64 KiB wait for it, what is sent now is dropped\r\n");
  Bytes got;
  for (int i = 0; i < 20000 && (got.size() < sent.size() || line.queued_output() > 0); ++i) {
    const Bytes part = drain(pair.peer, 1);
    got.insert(got.end(), part.begin(), part.end());
    line.flush_output();
  }
  EXPECT_EQ(line.queued_output(), 0u);
  EXPECT_EQ(take(line, 1, 5).size(), 0u);
  EXPECT_EQ(line.next_event(), machine::kNever);  // nothing left to do
  EXPECT_EQ(got, sent);
  close(notices[0]);
  close(notices[1]);
}

// The server closes: what it sent before is all delivered, one notice, the
// modem lines drop, and the line stays quiet and harmless.
// Whether the line finds out by reading or by a send that fails first (a
// key typed just then), nothing the server sent before is lost.
TEST(NetLineTest, ServerClosingMidRunLeavesAQuietLine) {
  for (bool send_first : {false, true}) {
    SCOPED_TRACE(send_first ? "a send fails first" : "a read sees the end");
    int notices[2];
    ASSERT_EQ(pipe2(notices, O_NONBLOCK), 0);
    Pair pair;
    NetLine line(pair.line_end, NetProtocol::telnet, "board.lab:2001", quiet_options(notices[1]));
    drain(pair.peer);
    send_all(pair.peer, {'b', 'y', 'e', kIac, kIac});
    close(pair.peer);
    pair.peer = -1;
    if (send_first) {
      line.transmit('k', 0);
      EXPECT_FALSE(line.gone());
      EXPECT_NE(line.next_event(), machine::kNever);  // asked back to read to the end
    }
    EXPECT_EQ(values(take(line, 4)), (Bytes{'b', 'y', 'e', 0xFF}));
    EXPECT_EQ(take(line, 1, 20).size(), 0u);
    EXPECT_TRUE(line.gone());
    EXPECT_EQ(line.wait_fd(), -1);
    EXPECT_EQ(line.modem_status(0), 0);
    EXPECT_TRUE(line.can_transmit());
    line.transmit('x', 0);
    line.set_break(true, 0);
    line.set_modem_control(kMcrDtr);
    char text[512] = {};
    const ssize_t n = read(notices[0], text, sizeof text - 1);
    EXPECT_EQ(std::string(text, n > 0 ? n : 0),
              "vellomar: COM1: connection to board.lab:2001 lost (closed by the server)\r\n");
    close(notices[0]);
    close(notices[1]);
  }
}

// ------------------------------------------------------------ RFC 2217

// A line whose server agreed to COM-PORT-OPTION, with what it sent at once
// taken off.
struct PortFixture {
  Pair pair;
  int notices[2] = {-1, -1};
  std::unique_ptr<NetLine> line;
  Bytes opening;  // what the line sent once the option was agreed
  explicit PortFixture(std::uint32_t line_speed = 0) {
    if (pipe2(notices, O_NONBLOCK) != 0) return;
    NetLineOptions options = quiet_options(notices[1]);
    options.line_speed = line_speed;
    line = std::make_unique<NetLine>(pair.line_end, NetProtocol::rfc2217, "port:7000", options);
    drain(pair.peer);
    send_all(pair.peer, {kIac, kDo, 0, kIac, kWill, 0, kIac, kWill, 3, kIac, kDo, 44});
    take(*line, 1, 30);
    opening = drain(pair.peer);
  }
  ~PortFixture() {
    close(notices[0]);
    close(notices[1]);
  }
  std::string notice_text() {
    char text[512] = {};
    const ssize_t n = read(notices[0], text, sizeof text - 1);
    return std::string(text, n > 0 ? n : 0);
  }
};

TEST(NetLineTest, ComPortOptionIsOfferedAndSettingsGoOnceAgreed) {
  Pair pair;
  NetLine line(pair.line_end, NetProtocol::rfc2217, "port:7000", quiet_options());
  EXPECT_EQ(drain(pair.peer), (Bytes{kIac, kWill, 0, kIac, kDo, 0, kIac, kDo, 3, kIac, kWill, 44}));
  // What the UART asks before the server has agreed waits for it.
  line.set_format(LineFormat{12, 0x03});
  line.set_modem_control(kMcrDtr | kMcrOut2);
  EXPECT_EQ(drain(pair.peer, 20), Bytes{});
  EXPECT_FALSE(line.com_port_active());
  send_all(pair.peer, {kIac, kDo, 44});
  take(line, 1, 30);
  EXPECT_TRUE(line.com_port_active());
  EXPECT_EQ(drain(pair.peer), concat({sb({5, 1}), sb({11, 0xFF}), sb({10, 0x1C}), sb({1, 0, 0, 0x25, 0x80}),
                                      sb({2, 8}), sb({3, 1}), sb({4, 1}), sb({5, 8}), sb({5, 12})}));
}

// A server that refuses the option still carries data; the user is told
// the settings will not reach the port. One that takes it says nothing.
TEST(NetLineTest, RefusedComPortOptionIsToldBeforeTheRun) {
  for (bool refuse : {true, false}) {
    int notices[2];
    ASSERT_EQ(pipe2(notices, O_NONBLOCK), 0);
    Pair pair;
    NetLine line(pair.line_end, NetProtocol::rfc2217, "port:7000", quiet_options(notices[1]));
    drain(pair.peer);
    send_all(pair.peer, {kIac, kDo, 0, kIac, kWill, 0, kIac, kWill, 3, kIac, refuse ? kDont : kDo, 44});
    line.settle(2 * machine::kSecond);
    line.settled_notices();
    EXPECT_FALSE(line.codec().negotiating());
    EXPECT_EQ(line.com_port_active(), !refuse);
    char text[512] = {};
    const ssize_t n = read(notices[0], text, sizeof text - 1);
    EXPECT_EQ(std::string(text, n > 0 ? n : 0),
              refuse ? "vellomar: COM1: port:7000 refused COM-PORT-OPTION: the port keeps its own speed, frame and "
                       "modem lines\r\n"
                     : "");
    close(notices[0]);
    close(notices[1]);
  }
}

// Each frame the program's dialog can set, as the subnegotiations that
// follow from the LCR alone (the divisor unchanged).
TEST(NetLineTest, EveryFrameSettingBecomesItsSubnegotiation) {
  PortFixture f;
  ASSERT_TRUE(f.line->com_port_active());
  struct Case {
    std::uint8_t lcr;
    Bytes expected;
  };
  f.line->set_format(LineFormat{12, 0x03});  // 8N1
  drain(f.pair.peer);
  const std::vector<Case> cases = {
      {0x0B, sb({3, 2})},                        // odd
      {0x1B, sb({3, 3})},                        // even
      {0x2B, sb({3, 4})},                        // mark
      {0x3B, sb({3, 5})},                        // space
      {0x03, sb({3, 1})},                        // none again
      {0x00, concat({sb({2, 5})})},              // 5 data bits
      {0x01, sb({2, 6})},
      {0x02, sb({2, 7})},
      {0x03, sb({2, 8})},
      {0x07, sb({4, 2})},                        // 2 stop bits
      {0x03, sb({4, 1})},
      {0x04, concat({sb({2, 5}), sb({4, 3})})},  // 5 data bits, "2" stop: 1.5
  };
  for (const Case& c : cases) {
    f.line->set_format(LineFormat{12, c.lcr});
    EXPECT_EQ(drain(f.pair.peer), c.expected) << "LCR " << int(c.lcr);
  }
}

TEST(NetLineTest, EveryDialogBaudRateIsSentExactly) {
  PortFixture f;
  f.line->set_format(LineFormat{1, 0x03});
  drain(f.pair.peer);
  for (unsigned baud : {110u, 150u, 300u, 450u, 600u, 1200u, 2400u, 4800u, 9600u}) {
    const auto divisor = static_cast<std::uint16_t>(115200 / baud);
    f.line->set_format(LineFormat{divisor, 0x03});
    const unsigned rate = (115200 + divisor / 2) / divisor;
    EXPECT_EQ(rate, baud);
    EXPECT_EQ(drain(f.pair.peer),
              sb({1, 0, 0, static_cast<std::uint8_t>(rate >> 8), static_cast<std::uint8_t>(rate & 0xFF)}))
        << baud;
  }
}

// A remote port with a speed of its own gets that speed, once, whatever
// divisor the program sets; the frame still follows the LCR, and the
// program's other rate is told once.
TEST(NetLineTest, LineSpeedIsSentWhateverTheDivisor) {
  PortFixture f(921600);
  f.line->set_format(LineFormat{12, 0x03});  // the program's 9600 8N1
  EXPECT_EQ(drain(f.pair.peer), concat({sb({1, 0, 0x0E, 0x10, 0x00}), sb({2, 8}), sb({3, 1}), sb({4, 1})}));
  f.line->set_format(LineFormat{96, 0x03});  // 1200: nothing to send
  EXPECT_EQ(drain(f.pair.peer, 20), Bytes{});
  f.line->set_format(LineFormat{96, 0x1B});  // even parity goes
  EXPECT_EQ(drain(f.pair.peer), sb({3, 3}));
  EXPECT_EQ(f.notice_text(), "COM1 runs at 921600; the program set 9600\r\n");
}

TEST(NetLineTest, BreakAndModemControlGoAsSetControl) {
  PortFixture f;
  f.line->set_break(true, 0);
  EXPECT_EQ(drain(f.pair.peer), sb({5, 5}));
  f.line->set_break(false, 0);
  EXPECT_EQ(drain(f.pair.peer), sb({5, 6}));
  f.line->set_modem_control(kMcrDtr | kMcrRts | kMcrOut2);
  EXPECT_EQ(drain(f.pair.peer), concat({sb({5, 8}), sb({5, 11})}));
  f.line->set_modem_control(kMcrRts | kMcrOut2);
  EXPECT_EQ(drain(f.pair.peer), sb({5, 9}));
  f.line->set_modem_control(kMcrOut2);  // OUT2 alone reaches no connector pin
  EXPECT_EQ(drain(f.pair.peer), sb({5, 12}));
  f.line->set_modem_control(0);
  EXPECT_EQ(drain(f.pair.peer, 20), Bytes{});
}

TEST(NetLineTest, NotificationsBecomeModemLinesAndLineErrors) {
  PortFixture f;
  // Until told, a connected peer.
  EXPECT_EQ(f.line->modem_status(0), kMsrCts | kMsrDsr | kMsrDcd);
  send_all(f.pair.peer, concat({sb({107, 0xB1})}));  // DCD, DSR, CTS, delta CTS
  take(*f.line, 1, 30);
  EXPECT_EQ(f.line->modem_status(0), kMsrDcd | kMsrDsr | kMsrCts);
  send_all(f.pair.peer, concat({sb({107, 0x40 | 0x04})}));  // RI alone
  take(*f.line, 1, 30);
  EXPECT_EQ(f.line->modem_status(0), kMsrRi);

  // A break in the middle of data is a 0 with BI and FE in its place; a
  // framing or parity error marks the next character.
  send_all(f.pair.peer, concat({{'a'}, sb({106, 0x10}), {'b'}, sb({106, 0x08}), {'c'}, sb({106, 0x04}), {'d', 'e'}}));
  const auto got = take(*f.line, 6);
  ASSERT_EQ(got.size(), 6u);
  const std::vector<std::pair<int, int>> expected = {{'a', 0}, {0, kLsrBreak | kLsrFramingError}, {'b', 0},
                                                     {'c', kLsrFramingError}, {'d', kLsrParityError}, {'e', 0}};
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].value, expected[i].first) << i;
    EXPECT_EQ(got[i].errors, expected[i].second) << i;
  }
}

// A suspension holds the data the UART sends (the transmitter goes on),
// not the protocol: a request meanwhile is answered at once. On RESUME the
// data goes, in order, encoded as it goes.
TEST(NetLineTest, FlowControlSuspendHoldsTheDataUntilResume) {
  PortFixture f;
  EXPECT_TRUE(f.line->can_transmit());
  send_all(f.pair.peer, sb({108}));
  take(*f.line, 1, 30);
  EXPECT_TRUE(f.line->suspended());
  const Bytes typed = {'h', 0xFF, 'l', 'd'};
  send_line(*f.line, typed);
  EXPECT_EQ(f.line->held_output(), typed.size());
  EXPECT_EQ(f.line->next_event(), machine::kNever);  // the RESUME comes with a signal
  send_all(f.pair.peer, {kIac, kDo, 99});
  take(*f.line, 1, 30);
  EXPECT_EQ(drain(f.pair.peer), (Bytes{kIac, kWont, 99}));
  EXPECT_EQ(f.notice_text(), "vellomar: COM1: port:7000 holds the line: what is sent waits for it (64 KiB at most)\r\n");
  send_all(f.pair.peer, sb({109}));
  take(*f.line, 1, 30);
  EXPECT_FALSE(f.line->suspended());
  EXPECT_EQ(drain(f.pair.peer), (Bytes{'h', 0xFF, 0xFF, 'l', 'd'}));
  EXPECT_EQ(f.line->queued_output(), 0u);
  // Told once a connection: the next hold says nothing.
  send_all(f.pair.peer, sb({108}));
  take(*f.line, 1, 30);
  send_line(*f.line, {'x'});
  EXPECT_EQ(f.notice_text(), "");
}

// The server answers each setting with what is in force; one it did not
// take is told once on the notice descriptor.
TEST(NetLineTest, RefusedSettingIsToldOnce) {
  PortFixture f;
  f.line->set_format(LineFormat{96, 0x1B});  // 1200 baud, 8 bits, even parity
  drain(f.pair.peer);
  send_all(f.pair.peer, concat({sb({101, 0, 0, 0x25, 0x80}), sb({102, 8}), sb({103, 1}), sb({104, 1})}));
  take(*f.line, 1, 30);
  EXPECT_EQ(f.notice_text(),
            "vellomar: COM1: the remote port refused baud rate 1200 (it has 9600)\r\n"
            "vellomar: COM1: the remote port refused parity even (it has none)\r\n");
  // Answers that agree say nothing, also when several requests are out
  // before the first answer comes; the server's own news is no answer.
  f.line->set_format(LineFormat{12, 0x07});
  f.line->set_format(LineFormat{12, 0x03});
  drain(f.pair.peer);
  send_all(f.pair.peer, concat({sb({101, 0, 0, 0x25, 0x80}), sb({103, 1}), sb({104, 2}), sb({104, 1}),
                                sb({102, 7})}));
  take(*f.line, 1, 30);
  EXPECT_EQ(f.notice_text(), "");
}

// ------------------------------------------------------------ connecting


TEST(NetLineTest, HostAndPortAreParsed) {
  struct Case {
    std::string text;
    unsigned default_port;
    bool ok;
    std::string host;
    unsigned port;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"board.lab:4001", 0, true, "board.lab", 4001, ""},
      {"10.0.0.7:23", 0, true, "10.0.0.7", 23, ""},
      {"[::1]:4001", 0, true, "::1", 4001, ""},
      {"[fe80::1%eth0]:2217", 0, true, "fe80::1%eth0", 2217, ""},
      {"host", 23, true, "host", 23, ""},
      {"[::1]", 23, true, "::1", 23, ""},
      {"host", 0, false, "", 0, "no port in 'host'"},
      {"host:", 0, false, "", 0, "bad port in 'host:'"},
      {"host:0", 0, false, "", 0, "bad port in 'host:0'"},
      {"host:65536", 0, false, "", 0, "bad port in 'host:65536'"},
      {"host:23x", 0, false, "", 0, "bad port in 'host:23x'"},
      {":23", 0, false, "", 0, "no host in ':23'"},
      {"::1:23", 0, false, "", 0, "an IPv6 address must be in brackets in '::1:23'"},
      {"[::1:23", 0, false, "", 0, "no closing ']' in '[::1:23'"},
      {"[::1]x", 0, false, "", 0, "unexpected text after ']' in '[::1]x'"},
      {"[[6]:23", 0, false, "", 0, "brackets hold an IPv6 address, not '[6', in '[[6]:23'"},
      {"[board.lab]:23", 0, false, "", 0, "brackets hold an IPv6 address, not 'board.lab', in '[board.lab]:23'"},
      {"board]:23", 0, false, "", 0, "a bracket outside an IPv6 address in 'board]:23'"},
      {"bo[ard:23", 0, false, "", 0, "a bracket outside an IPv6 address in 'bo[ard:23'"},
  };
  for (const Case& c : cases) {
    HostPort where;
    std::string error;
    EXPECT_EQ(parse_host_port(c.text, c.default_port, where, error), c.ok) << c.text;
    EXPECT_EQ(error, c.error) << c.text;
    if (c.ok) {
      EXPECT_EQ(where.host, c.host) << c.text;
      EXPECT_EQ(where.port, c.port) << c.text;
    }
  }
  EXPECT_EQ((HostPort{"::1", 4001}).text(), "[::1]:4001");
  EXPECT_EQ((HostPort{"board", 23}).text(), "board:23");
}

TEST(NetLineTest, ConnectFailuresAreTheLaunchersMessages) {
  unsigned closed_port = 0;
  const int bound = test::loopback_socket(-1, closed_port);  // bound, not listening: refused
  ASSERT_GE(bound, 0);
  std::string error;
  LineFactoryOptions options;
  options.notice_fd = -1;
  EXPECT_EQ(open_line("tcp:127.0.0.1:" + std::to_string(closed_port), 1, error, options), nullptr);
  EXPECT_EQ(error, "vellomar: COM1: cannot connect to 127.0.0.1:" + std::to_string(closed_port) +
                       ": Connection refused");
  EXPECT_EQ(open_line("rfc2217:[::1]:" + std::to_string(closed_port), 2, error, options), nullptr);
  EXPECT_TRUE(error.starts_with("vellomar: COM2: cannot connect to [::1]:" + std::to_string(closed_port) + ": "))
      << error;
  close(bound);

  // An unknown host: the resolver's own words for it.
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int status = getaddrinfo("no-such-host.invalid", "23", &hints, &found);
  ASSERT_NE(status, 0);
  EXPECT_EQ(open_line("telnet:no-such-host.invalid", 1, error, options), nullptr);
  EXPECT_EQ(error, std::string("vellomar: COM1: cannot connect to no-such-host.invalid:23: ") +
                       gai_strerror(status));

  EXPECT_EQ(open_line("tcp:board", 1, error, options), nullptr);
  EXPECT_EQ(error, "vellomar: COM1: bad line 'tcp:board': no port in 'board'");
}

// A server whose accept queue is full never completes the handshake: the
// bound runs out and says so.
TEST(NetLineTest, ConnectGivesUpAtItsBound) {
  unsigned port = 0;
  const int server = test::loopback_socket(0, port);
  ASSERT_GE(server, 0);
  // Fill the queue: connections the server never accepts.
  std::vector<int> fillers;
  const HostPort where{"127.0.0.1", port};
  for (int i = 0; i < 8; ++i) {
    const Connection c = connect_tcp(where, 200 * machine::kMillisecond);
    if (c.fd < 0) break;
    fillers.push_back(c.fd);
  }
  ASSERT_FALSE(fillers.empty());
  ASSERT_LT(fillers.size(), 8u) << "the accept queue never filled";
  std::string error;
  LineFactoryOptions options;
  options.notice_fd = -1;
  options.connect_timeout = 300 * machine::kMillisecond;
  EXPECT_EQ(open_line("tcp:127.0.0.1:" + std::to_string(port), 1, error, options), nullptr);
  EXPECT_EQ(error, "vellomar: COM1: cannot connect to 127.0.0.1:" + std::to_string(port) +
                       ": no answer within 300 ms");
  for (int fd : fillers) close(fd);
  close(server);
}

// Whether this host's resolver gives NAME an IPv4 loopback address: a
// "127.0.0.1 localhost" line in /etc/hosts, which a bare root file system
// does not have.
bool resolves_to_ipv4_loopback(const char* name) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(name, nullptr, &hints, &found) != 0) return false;
  bool loopback = false;
  for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(a->ai_addr);
    loopback = loopback || (ntohl(in->sin_addr.s_addr) >> 24) == 127;
  }
  freeaddrinfo(found);
  return loopback;
}

// By address, and by name where the host resolves "localhost".
TEST(NetLineTest, OpenedLineCarriesBytesOverARealConnection) {
  std::vector<std::string> hosts{"127.0.0.1"};
  const bool named = resolves_to_ipv4_loopback("localhost");
  if (named) hosts.push_back("localhost");
  for (const std::string& host : hosts) {
    SCOPED_TRACE(host);
    unsigned port = 0;
    const int server = test::loopback_socket(1, port);
    ASSERT_GE(server, 0);
    std::string error;
    LineFactoryOptions options;
    options.notice_fd = -1;
    auto line = open_line("tcp:" + host + ":" + std::to_string(port), 1, error, options);
    ASSERT_NE(line, nullptr) << error;
    const int peer = accept(server, nullptr, nullptr);
    ASSERT_GE(peer, 0);
    send_line(*line, {'h', 0xFF, 0});
    EXPECT_EQ(drain(peer), (Bytes{'h', 0xFF, 0}));
    send_all(peer, {0x13, 0x11, 0x0D});
    EXPECT_EQ(values(take(*line, 3)), (Bytes{0x13, 0x11, 0x0D}));
    close(peer);
    close(server);
  }
  if (!named) {
    GTEST_SKIP() << "connecting by name is not checked: this host does not resolve localhost "
                    "to 127.0.0.1 (/etc/hosts lacks the line \"127.0.0.1 localhost\"); "
                    "by address it works";
  }
}

// A server that answers the connection with a few words and closes it (a
// port server whose port is busy): no line, its words in the message.
TEST(NetLineTest, ServerThatHangsUpAtOnceIsAConnectionNotMade) {
  unsigned port = 0;
  const int server = test::loopback_socket(1, port);
  ASSERT_GE(server, 0);
  std::thread answering([server] {
    const int peer = accept(server, nullptr, nullptr);
    if (peer < 0) return;
    drain(peer);  // the opening requests, read so the close is a plain FIN
    const char words[] = "Port already in use\r\n";
    if (write(peer, words, sizeof words - 1) < 0) {
    }
    close(peer);
  });
  std::string error;
  LineFactoryOptions options;
  options.notice_fd = -1;
  EXPECT_EQ(open_line("telnet:127.0.0.1:" + std::to_string(port), 1, error, options), nullptr);
  answering.join();
  EXPECT_EQ(error, "vellomar: COM1: cannot connect to 127.0.0.1:" + std::to_string(port) +
                       ": closed by the server (it said \"Port already in use\")");
  close(server);
}

// tcp:[::1]:PORT reaches a server on the IPv6 loopback.
TEST(NetLineTest, BracketedIpv6AddressConnects) {
  const int server = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_addr = in6addr_loopback;
  if (server < 0 || bind(server, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(server, 1) != 0) {
    if (server >= 0) close(server);
    GTEST_SKIP() << "this host has no IPv6 loopback to listen on";
  }
  socklen_t size = sizeof address;
  getsockname(server, reinterpret_cast<sockaddr*>(&address), &size);
  std::string error;
  LineFactoryOptions options;
  options.notice_fd = -1;
  auto line = open_line("tcp:[::1]:" + std::to_string(ntohs(address.sin6_port)), 1, error, options);
  ASSERT_NE(line, nullptr) << error;
  const int peer = accept(server, nullptr, nullptr);
  ASSERT_GE(peer, 0);
  send_line(*line, {'6'});
  EXPECT_EQ(drain(peer), (Bytes{'6'}));
  close(peer);
  close(server);
}

}  // namespace
}  // namespace vellomar::host
