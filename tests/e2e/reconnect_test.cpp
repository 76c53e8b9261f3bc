// A line that goes away comes back, and the run goes on: a serial adapter
// unplugged and plugged in again (a pty pair of the test's own under a
// fixed link name, ended and made anew), a TCP server that closes and
// listens again on its port, ser2net restarted under RFC 2217. And with
// --no-reconnect, lost stays lost. Every run ends normally afterwards.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "e2e/checks.h"
#include "e2e/line_runs.h"
#include "e2e/net_peer.h"
#include "e2e/ser2net.h"
#include "e2e/vellomar.h"

namespace vellomar::e2e {
namespace {

using namespace std::chrono_literals;

// A serial adapter the test plugs in and pulls out: a pty pair whose slave
// the program knows only by a link in a directory of the test's.
class Adapter {
 public:
  explicit Adapter(const TempDir& dir) : link_(dir.file("ttyADAPTER")) { plug(); }

  void plug() {
    peer_ = std::make_unique<PeerLine>();
    modes_at_plug_ = peer_->modes();
    lock_file_ = lock_file_of(peer_->path());
    if (symlink(peer_->path().c_str(), link_.c_str()) != 0) ADD_FAILURE() << "cannot link " << link_;
  }
  // The node goes, and the far end with it: the program's side hangs up.
  void unplug() {
    unlink(link_.c_str());
    peer_.reset();
  }

  const std::string& link() const { return link_; }
  PeerLine& peer() { return *peer_; }
  const termios& modes_at_plug() const { return modes_at_plug_; }
  // The lock file of the last node plugged in names `pid`.
  bool locked_by(pid_t pid) const { return lock_holder(lock_file_) == pid; }

 private:

  std::string link_;
  std::unique_ptr<PeerLine> peer_;
  termios modes_at_plug_{};
  std::string lock_file_;
};

// Waits until the tty's output speed is `speed`; false at the deadline.
bool reaches_speed(int fd, unsigned speed) {
  const auto deadline = Clock::now() + kPatience;
  while (line_speed(fd) != speed) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

TEST(ReconnectTest, UnpluggedAdapterComesBackAtTheDialogsSettings) {
  TempDir devices;
  Adapter adapter(devices);
  Vellomar run(wired_to(adapter.link()));
  ASSERT_OK(run.start(without_flow_control("2400")));
  ASSERT_OK(adapter.peer().received().expect("ATZ\r"));
  EXPECT_EQ(line_speed(adapter.peer().pty().slave()), 2400u);
  // What the device sent just before it went reaches the screen.
  ASSERT_TRUE(adapter.peer().send("last words|"));
  ASSERT_TRUE(adapter.peer().wait_taken());
  adapter.unplug();
  // The loss is told when it is read, while the last characters may still
  // be on their way to the screen at the line's rate (4 ms each): the
  // notice may stand among them, but they all come, whole and in order.
  const Outcome before = run.screen().skip_past("vellomar: COM1 line " + adapter.link() + " is gone (");
  ASSERT_OK(before);
  ASSERT_OK(run.screen().skip_past("\r\n"));
  const std::string last = "last words|";
  std::size_t shown = last.size();
  while (shown > 0 && !before.bytes.ends_with(last.substr(0, shown))) --shown;
  if (shown < last.size()) ASSERT_OK(run.screen().expect(last.substr(shown)));
  EXPECT_TRUE(adapter.locked_by(run.session().pid())) << "the lock file went with the device";

  // Typed while the adapter is out: into the void, as with a cable pulled.
  // Local echo shows when the program has sent it; a moment more and the
  // last one has left the UART, 4 ms a character.
  ASSERT_TRUE(run.type(keys::kAltE));
  ASSERT_TRUE(run.type("lost"));
  ASSERT_OK(run.screen().skip_past("lost"));
  ASSERT_TRUE(run.type(keys::kAltE));
  std::this_thread::sleep_for(200ms);
  adapter.plug();
  ASSERT_OK(run.screen().skip_past("vellomar: COM1 line " + adapter.link() + " is back\r\n"));
  EXPECT_TRUE(reaches_speed(adapter.peer().pty().slave(), 2400))
      << "the new node runs at " << line_speed(adapter.peer().pty().slave());
  EXPECT_TRUE(adapter.locked_by(run.session().pid())) << "the new node is not locked";

  ASSERT_TRUE(run.type("found"));
  ASSERT_OK(adapter.peer().received().expect("found"));
  ASSERT_TRUE(adapter.peer().send("back again|"));
  ASSERT_OK(run.screen().skip_past("back again|"));
  EXPECT_EQ(run.screen().all().find(" is gone (", run.screen().all().find(" is back")), std::string::npos)
      << "the line was reported gone again";

  ASSERT_OK(run.finish());
  EXPECT_OK(same_modes(adapter.modes_at_plug(), adapter.peer().modes()));
  EXPECT_EQ(lock_files_naming(run.session().pid()), std::vector<std::string>{}) << "left behind";
}

// The run ends while the adapter is out: the lock file kept for it goes too.
TEST(ReconnectTest, RunEndedWhileTheAdapterIsOutGivesBackItsLock) {
  TempDir devices;
  Adapter adapter(devices);
  Vellomar run(wired_to(adapter.link()));
  ASSERT_OK(run.start(without_flow_control()));
  ASSERT_OK(adapter.peer().received().expect("ATZ\r"));
  adapter.unplug();
  ASSERT_OK(run.screen().skip_past(" is gone ("));
  EXPECT_TRUE(adapter.locked_by(run.session().pid()));
  ASSERT_OK(run.finish());
  EXPECT_EQ(lock_files_naming(run.session().pid()), std::vector<std::string>{}) << "left behind";
}

// Unplugged twice: each time it goes and comes back once, said once each.
TEST(ReconnectTest, AdapterComesBackEveryTime) {
  TempDir devices;
  Adapter adapter(devices);
  Vellomar run(wired_to(adapter.link()));
  ASSERT_OK(run.start(without_flow_control("1200")));
  ASSERT_OK(adapter.peer().received().expect("ATZ\r"));
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    adapter.unplug();
    ASSERT_OK(run.screen().skip_past(" is gone ("));
    adapter.plug();
    ASSERT_OK(run.screen().skip_past(" is back\r\n"));
    EXPECT_TRUE(reaches_speed(adapter.peer().pty().slave(), 1200));
    const std::string word = "round" + std::to_string(round);
    ASSERT_TRUE(run.type(word));
    ASSERT_OK(adapter.peer().received().expect(word));
    ASSERT_TRUE(adapter.peer().send(word + "|"));
    ASSERT_OK(run.screen().skip_past(word + "|"));
  }
  EXPECT_EQ(count_of(run.screen().all(), " is gone ("), 2u);
  EXPECT_EQ(count_of(run.screen().all(), " is back\r\n"), 2u);
  ASSERT_OK(run.finish());
  EXPECT_EQ(lock_files_naming(run.session().pid()), std::vector<std::string>{}) << "left behind";
}

// A TCP server that closes and, a moment later, listens again on its port:
// the line connects anew within the first step of the backoff.
TEST(ReconnectTest, RestartedTcpServerIsConnectedAgain) {
  auto server = std::make_unique<NetPeer>(NetPeer::Mode::raw);
  const unsigned port = server->port();
  const std::string where = "127.0.0.1:" + std::to_string(port);
  Vellomar run(wired_to(server->line_name()));
  ASSERT_OK(run.start(without_flow_control()));
  ASSERT_TRUE(server->wait_connected());
  ASSERT_OK(server->raw().expect("ATZ\r"));
  ASSERT_TRUE(server->send("before|"));
  std::this_thread::sleep_for(100ms);
  server->hang_up();
  server.reset();
  ASSERT_OK(run.screen().skip_past("before|"));
  ASSERT_OK(run.screen().skip_past("vellomar: COM1: connection to " + where + " lost (closed by the server)\r\n"));
  server = std::make_unique<NetPeer>(NetPeer::Mode::raw, port);
  ASSERT_TRUE(server->wait_connected());
  ASSERT_OK(run.screen().skip_past("vellomar: COM1: connection to " + where + " is back\r\n"));
  ASSERT_TRUE(run.type("again"));
  ASSERT_OK(server->raw().expect("again"));
  ASSERT_TRUE(server->send("after|"));
  ASSERT_OK(run.screen().skip_past("after|"));
  ASSERT_OK(run.finish());
}

// Nobody listens for a while (each try refused), then the server is back.
TEST(ReconnectTest, RefusingServerIsTriedUntilItListens) {
  auto server = std::make_unique<NetPeer>(NetPeer::Mode::raw);
  const unsigned port = server->port();
  Vellomar run(wired_to(server->line_name()));
  ASSERT_OK(run.start(without_flow_control()));
  ASSERT_TRUE(server->wait_connected());
  server->hang_up();
  server.reset();
  ASSERT_OK(run.screen().skip_past(" lost (closed by the server)\r\n"));
  // Past the first try (1 s after the loss): the next comes 2 s later.
  std::this_thread::sleep_for(1500ms);
  server = std::make_unique<NetPeer>(NetPeer::Mode::raw, port);
  ASSERT_TRUE(server->wait_connected());
  ASSERT_OK(run.screen().skip_past(" is back\r\n"));
  ASSERT_TRUE(run.type("x"));
  ASSERT_OK(server->raw().expect("x"));
  ASSERT_OK(run.finish());
}

// A remote port that comes back hears the UART's settings in its opening,
// once, not its own defaults first: 1200 baud 8N1, DTR and RTS up.
TEST(ReconnectTest, RestartedRfc2217PortHearsTheSettingsInItsOpening) {
  auto server = std::make_unique<NetPeer>(NetPeer::Mode::rfc2217);
  const unsigned port = server->port();
  Vellomar run(wired_to(server->line_name()));
  ASSERT_OK(run.start(without_flow_control("1200")));
  ASSERT_OK(server->commands().skip_past("SB 44 5 8\nSB 44 5 11\n"));
  ASSERT_OK(server->data().expect("ATZ\r"));
  server->hang_up();
  server.reset();
  ASSERT_OK(run.screen().skip_past(" lost (closed by the server)\r\n"));
  server = std::make_unique<NetPeer>(NetPeer::Mode::rfc2217, port);
  ASSERT_TRUE(server->wait_connected());
  ASSERT_OK(server->commands().expect(
      "WILL 0\nDO 0\nDO 3\nWILL 44\nDO 1\nSB 44 5 1\nSB 44 11 255\nSB 44 10 28\n"
      "SB 44 1 0 0 4 176\nSB 44 2 8\nSB 44 3 1\nSB 44 4 1\nSB 44 5 8\nSB 44 5 11\n"));
  ASSERT_OK(run.screen().skip_past(" is back\r\n"));
  ASSERT_TRUE(run.type("again"));
  ASSERT_OK(server->data().expect("again"));
  EXPECT_EQ(server->commands().take_all(), "") << "settings sent twice";
  ASSERT_OK(run.finish());
}

// ser2net restarted (with the device back at its own 9600 baud): the
// settings are sent again and the device runs at the dialog's 1200.
TEST(ReconnectTest, RestartedSer2netPortTakesTheSettingsAgain) {
  PeerLine device;
  const unsigned before = line_speed(device.pty().slave());
  TempDir dir;
  auto server = std::make_unique<Ser2net>("telnet(rfc2217),tcp", device.path(), dir);
  ASSERT_TRUE(server->error().empty()) << server->error();
  const unsigned port = server->port();
  Vellomar run(wired_to("rfc2217:127.0.0.1:" + std::to_string(port)));
  ASSERT_OK(run.start(without_flow_control("1200")));
  ASSERT_OK(device.received().expect("ATZ\r"));
  EXPECT_EQ(line_speed(device.pty().slave()), 1200u);

  server.reset();
  ASSERT_OK(run.screen().skip_past(" lost ("));
  ASSERT_TRUE(reaches_speed(device.pty().slave(), before)) << "ser2net did not give the device back";
  server = std::make_unique<Ser2net>("telnet(rfc2217),tcp", device.path(), dir, std::vector<std::string>{}, port);
  ASSERT_TRUE(server->error().empty()) << server->error();
  ASSERT_OK(run.screen().skip_past(" is back\r\n"));
  EXPECT_TRUE(reaches_speed(device.pty().slave(), 1200)) << "the device runs at " << line_speed(device.pty().slave());
  ASSERT_TRUE(run.type("hello"));
  ASSERT_OK(device.received().expect("hello"));
  ASSERT_TRUE(device.send("world|"));
  ASSERT_OK(run.screen().skip_past("world|"));
  ASSERT_OK(run.finish());
}

// --no-reconnect: the line that went stays away, whatever comes back.
TEST(ReconnectTest, NoReconnectKeepsALostLineLost) {
  struct Case {
    const char* name;
    bool network;
  };
  for (const Case& c : {Case{"device", false}, Case{"tcp", true}}) {
    SCOPED_TRACE(c.name);
    TempDir devices;
    Adapter adapter(devices);
    std::unique_ptr<NetPeer> server;
    if (c.network) server = std::make_unique<NetPeer>(NetPeer::Mode::raw);
    RunOptions options = wired_to(c.network ? server->line_name() : adapter.link());
    options.extra_args.push_back("--no-reconnect");
    Vellomar run(options);
    ASSERT_OK(run.start(without_flow_control()));
    unsigned port = 0;
    if (c.network) {
      ASSERT_TRUE(server->wait_connected());
      port = server->port();
      server->hang_up();
      server.reset();
      ASSERT_OK(run.screen().skip_past(" lost (closed by the server)\r\n"));
      server = std::make_unique<NetPeer>(NetPeer::Mode::raw, port);
      EXPECT_FALSE(server->wait_connected(2500ms)) << "connected again with --no-reconnect";
    } else {
      ASSERT_OK(adapter.peer().received().expect("ATZ\r"));
      adapter.unplug();
      ASSERT_OK(run.screen().skip_past(" is gone ("));
      adapter.plug();
      std::this_thread::sleep_for(1500ms);
      ASSERT_TRUE(run.type("x"));
      EXPECT_EQ(adapter.peer().received().take_quiet(300ms), "") << "the new node was opened";
    }
    EXPECT_EQ(run.screen().all().find(" is back"), std::string::npos);
    ASSERT_OK(run.finish());
  }
}

}  // namespace
}  // namespace vellomar::e2e
