// Network lines against servers that misbehave on purpose, all on
// 127.0.0.1: one that sends nothing but protocol as fast as it can, one
// that suspends our sending while the user types, one that stops reading
// while it floods us with requests, one that never answers COM-PORT-OPTION;
// and the launcher's words for a line name it cannot take and for a modem
// that takes calls from the network.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "e2e/checks.h"
#include "e2e/line_runs.h"
#include "e2e/net_peer.h"
#include "e2e/vellomar.h"

namespace vellomar::e2e {
namespace {

using namespace std::chrono_literals;

// How long a key or the screen may take while the server misbehaves: the
// program is busy with the server, yet the user sees no delay.
constexpr auto kPrompt = 100ms;

std::string repeated(std::string_view piece, std::size_t times) {
  std::string out;
  out.reserve(piece.size() * times);
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

std::string hold_notice(const NetPeer& server) {
  return "vellomar: COM1: 127.0.0.1:" + std::to_string(server.port()) +
         " holds the line: what is sent waits for it (64 KiB at most)\r\n";
}

// The server sends protocol and nothing else, as fast as the program takes
// it, until the connection ends (or a bound far beyond the test). Why it
// stopped tells whether the program left while it was still flooded.
class Flood {
 public:
  Flood(NetPeer& server, std::string chunk)
      : thread_([this, &server, chunk = std::move(chunk)] {
          const auto bound = Clock::now() + 60s;
          server.wait_connected();
          while (!stop_.load() && Clock::now() < bound && server.send(chunk)) {
          }
          ended_by_the_program_.store(!stop_.load() && Clock::now() < bound);
          running_.store(false);
        }) {}
  ~Flood() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
  }
  bool running() const { return running_.load(); }
  bool ended_by_the_program() {
    if (thread_.joinable()) thread_.join();
    return ended_by_the_program_.load();
  }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<bool> running_{true};
  std::atomic<bool> ended_by_the_program_{false};
  std::thread thread_;
};

struct FloodCase {
  const char* name;
  NetPeer::Mode mode;
  std::string piece;  // repeated to make the flood
  bool from_the_start;  // the flood begins with the connection, before the dialog
};

// Keys typed during the flood reach the server at once, each while the
// flood still runs, and Alt-X ends the run without waiting for it. A flood
// from the first moment leaves the set-up and the dialog as they are.
TEST(HostileNetworkTest, ProtocolFloodLeavesKeysAndAltXOnTime) {
  const FloodCase cases[] = {
      {"telnet IAC NOP", NetPeer::Mode::telnet, "\xFF\xF1", false},
      {"rfc2217 NOTIFY-MODEMSTATE", NetPeer::Mode::rfc2217, "\xFF\xFA\x2C\x6B\xB0\xFF\xF0", false},
      {"telnet IAC NOP from the start", NetPeer::Mode::telnet, "\xFF\xF1", true},
  };
  for (const FloodCase& c : cases) {
    SCOPED_TRACE(c.name);
    NetPeer server(c.mode);
    Vellomar run(wired_to(server.line_name()));
    const std::string chunk = repeated(c.piece, 64 * 1024 / c.piece.size());
    std::optional<Flood> flood;
    if (c.from_the_start) flood.emplace(server, chunk);
    ASSERT_OK(run.start(without_flow_control()));
    ASSERT_OK(server.data().expect("ATZ\r"));
    if (c.mode == NetPeer::Mode::rfc2217) ASSERT_OK(server.commands().skip_past("SB 44 5 8\nSB 44 5 11\n"));
    if (!flood) flood.emplace(server, chunk);
    std::this_thread::sleep_for(200ms);  // the flood fills the sockets
    for (char marker = 'a'; marker < 'a' + 12; ++marker) {
      std::this_thread::sleep_for(100ms);
      const std::size_t at = server.data().size();
      const auto typed = Clock::now();
      ASSERT_TRUE(run.type(std::string(1, marker)));
      ASSERT_OK(server.data().expect(std::string(1, marker)));
      const auto late = server.data().arrival_of(at) - typed;
      EXPECT_LE(late, kPrompt) << "key " << marker << " reached the server "
                               << std::chrono::duration_cast<Millis>(late).count() << " ms after it was typed";
      ASSERT_TRUE(flood->running()) << "the flood ended before key " << marker;
    }
    ASSERT_OK(run.finish());
    EXPECT_TRUE(flood->ended_by_the_program()) << "the run ended only once the flood did";
  }
}

// A suspension from the server: the keys typed meanwhile wait in the line
// (a real 8250 never holds its transmitter), the user is told once, the
// screen answers Alt-H at once, and on RESUME every key goes, in order.
TEST(HostileNetworkTest, SuspendedLineKeepsEveryTypedKeyAndTheScreenAnswers) {
  NetPeer server(NetPeer::Mode::rfc2217);
  Vellomar run(wired_to(server.line_name()));
  ASSERT_OK(run.start(without_flow_control()));
  ASSERT_OK(server.data().expect("ATZ\r"));
  ASSERT_OK(suspend_seen(server, run.screen()));
  std::string typed;
  for (int i = 0; i < 64; ++i) {
    const std::string key(1, static_cast<char>('!' + i));
    ASSERT_TRUE(run.type(key));
    typed += key;
  }
  ASSERT_OK(run.screen().expect(hold_notice(server)));
  EXPECT_EQ(server.data().take_quiet(300ms), "");
  const std::size_t at = run.screen().size();
  const auto asked = Clock::now();
  ASSERT_TRUE(run.type(keys::kAltH));
  ASSERT_OK(run.screen().expect(texts::help()));
  const auto late = run.screen().arrival_of(at + texts::help().size() - 1) - asked;
  EXPECT_LE(late, kPrompt) << "the help came " << std::chrono::duration_cast<Millis>(late).count()
                           << " ms after Alt-H";
  EXPECT_EQ(server.data().take_quiet(100ms), "");
  ASSERT_TRUE(server.send_com_port({109}));
  ASSERT_OK(server.data().expect(typed));
  ASSERT_OK(run.finish());
  EXPECT_EQ(count_of(run.screen().all(), "holds the line"), 1u);
}

// The wire as a telnet peer reads it: the data, and each command, which
// must be one the program answers a DO with (WONT 99), whole.
struct Wire {
  std::string data;
  std::size_t answers = 0;
  std::string strange;  // every other command, escaped
};

Wire parse_wire(const std::string& raw) {
  Wire wire;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '\xFF') {
      wire.data += raw[i];
      continue;
    }
    if (i + 1 < raw.size() && raw[i + 1] == '\xFF') {
      wire.data += '\xFF';
      ++i;
      continue;
    }
    if (raw.compare(i, 3, "\xFF\xFC\x63") == 0) {
      ++wire.answers;
    } else {
      wire.strange += escaped(raw.substr(i, 3)) + " ";
    }
    i += 2;
  }
  return wire;
}

// The most a TCP socket's send buffer may grow to on this host.
std::size_t largest_send_buffer() {
  std::ifstream limits("/proc/sys/net/ipv4/tcp_wmem");
  std::size_t least = 0, initial = 0, most = 0;
  if (limits >> least >> initial >> most) return most;
  return 4 << 20;  // the kernel's usual bound
}

// A server that stops reading and sends requests by the thousand: the
// answers fill every queue on the way, then keys are typed. Once it reads
// again it finds whole commands only, and the keys as typed: a command
// is never cut in two by a full queue, whatever its room (the leading
// keys shift where the queue ends).
TEST(HostileNetworkTest, FullQueueNeverCutsACommand) {
  for (int lead = 0; lead < 3; ++lead) {
    SCOPED_TRACE(std::to_string(lead) + " keys ahead");
    NetPeer server(NetPeer::Mode::telnet);
    server.limit_receive_buffer(4096);
    Vellomar run(wired_to(server.line_name()));
    Settings settings = without_flow_control();
    settings.modem = "";
    ASSERT_OK(run.start(settings));
    ASSERT_OK(server.data().expect("\r"));
    ASSERT_OK(server.commands().skip_past("DO 1\n"));
    const std::size_t before = server.raw().size();
    server.pause_reading(true);
    const std::string ahead(static_cast<std::size_t>(lead), 'L');
    if (lead > 0) {
      ASSERT_TRUE(run.type(ahead));
    }
    std::this_thread::sleep_for(100ms);
    // More answers than the program's socket can ever hold (its send buffer
    // grows up to the system's bound); the byte after the requests is shown
    // once the program has read them all.
    const std::size_t requests = (largest_send_buffer() + (1 << 20)) / 3;
    ASSERT_TRUE(server.send(repeated("\xFF\xFD\x63", requests) + "!"));
    ASSERT_OK(run.screen().expect("!"));
    ASSERT_TRUE(run.type("keys"));
    std::this_thread::sleep_for(100ms);
    server.pause_reading(false);
    ASSERT_OK(server.data().skip_past(ahead + "keys"));
    const Wire wire = parse_wire(server.raw().all().substr(before));
    EXPECT_EQ(escaped(wire.data), escaped(ahead + "keys"));
    EXPECT_EQ(wire.strange, "");
    EXPECT_GT(wire.answers, 0u);
    EXPECT_LT(wire.answers, requests) << "the queues never filled";
    // Keys that found the queue full were held, and that was told.
    const std::string shown = run.screen().take_quiet(100ms);
    EXPECT_TRUE(shown.empty() || shown == hold_notice(server)) << escaped(shown);
    ASSERT_OK(run.finish());
  }
}

// A port server that never answers WILL COM-PORT-OPTION: the line carries
// the data, and the user is told once, at the end of the set-up wait, as
// for a refusal.
TEST(HostileNetworkTest, ComPortOptionNeverAnsweredIsToldOnce) {
  NetPeer server(NetPeer::Mode::telnet);  // a telnet server: it answers no option it is offered
  const std::string name = "rfc2217:127.0.0.1:" + std::to_string(server.port());
  Vellomar run(wired_to(name));
  const std::string notice = "vellomar: COM1: 127.0.0.1:" + std::to_string(server.port()) +
                             " did not answer COM-PORT-OPTION: the port keeps its own speed, frame and modem lines";
  // Written before the terminal is raw: its own CR comes before the line end.
  ASSERT_OK(run.screen().expect(notice));
  ASSERT_OK(run.screen().expect("\r\r\n"));
  ASSERT_OK(run.start(without_flow_control()));
  ASSERT_OK(server.data().expect("ATZ\r"));
  ASSERT_TRUE(server.send("x"));
  ASSERT_OK(run.screen().expect("x"));
  ASSERT_OK(run.finish());
  EXPECT_EQ(count_of(run.screen().all(), "COM-PORT-OPTION"), 1u);
}

// Brackets hold an IPv6 address: a line name with anything else in them is
// refused as written, before anything is dialled.
TEST(HostileNetworkTest, BracketsAroundNoIpv6AddressAreABadLine) {
  const struct {
    std::string line;
    std::string why;
  } cases[] = {
      {"tcp:[[6]:23", "brackets hold an IPv6 address, not '[6', in '[[6]:23'"},
      {"telnet:[board.lab]", "brackets hold an IPv6 address, not 'board.lab', in '[board.lab]'"},
      {"rfc2217:board]:2217", "a bracket outside an IPv6 address in 'board]:2217'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    ProgramOptions options;
    options.path = kBuiltProgram;
    options.args = {"--com1", c.line};
    const Ended ended = run_to_end(options);
    EXPECT_EQ(ended.status, 2);
    EXPECT_EQ(ended.screen, "vellomar: COM1: bad line '" + c.line + "': " + c.why + "\r\n");
    EXPECT_OK(ended.modes);
  }
}

// A modem listening on every interface says so on stderr before the run;
// on the loopback it says only where it takes calls.
TEST(HostileNetworkTest, ListeningBeyondThisHostIsSaid) {
  for (const std::string listen : {"0.0.0.0:0", "127.0.0.1:0"}) {
    SCOPED_TRACE(listen);
    RunOptions options;
    options.com1 = Wiring::kLoopback;
    options.com2 = "modem";
    options.extra_args = {"--listen", listen};
    options.env = {"VELLOMAR_PHONEBOOK=/dev/null"};
    Vellomar run(options);
    const std::string host = listen.substr(0, listen.find(':'));
    auto where = run.screen().take_until("\r\n");
    ASSERT_OK(where);
    ASSERT_TRUE(where.bytes.starts_with("COM2 takes calls on " + host + ":")) << escaped(where.bytes);
    const std::string address = where.bytes.substr(20, where.bytes.size() - 22);
    if (host != "127.0.0.1") {
      ASSERT_OK(run.screen().expect("vellomar: COM2: the modem answers calls from the network on " + address +
                                    ", not only from this host\r\n"));
    }
    Settings settings;
    settings.port = "2";
    ASSERT_OK(run.start(settings));
    ASSERT_OK(run.finish());
    EXPECT_EQ(count_of(run.screen().all(), "from the network"), host == "127.0.0.1" ? 0u : 1u);
  }
}

}  // namespace
}  // namespace vellomar::e2e
