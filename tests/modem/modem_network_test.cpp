// The modem's network on real sockets (127.0.0.1, ports the system picks):
// what each happening on a socket becomes for the modem, telnet on the data.

#include "modem/modem_network.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>

#include "support/loopback.h"

namespace vellomar::host {
namespace {

using namespace std::chrono_literals;

int connect_to(unsigned port) {
  const int fd = test::connect_loopback(port);
  EXPECT_GE(fd, 0);
  return fd;
}

// The next event, waited for on the wait_fd as the machine would.
NetEvent next_event(SocketNetwork& net) {
  for (int i = 0; i < 100; ++i) {
    const NetEvent event = net.next_net_event(0);
    if (event != NetEvent::none) return event;
    pollfd p{net.wait_fd(), POLLIN, 0};
    poll(&p, 1, 50);
  }
  return NetEvent::none;
}

// Everything the peer gets until `wanted` is in it (or 5 s pass).
std::string read_until(int fd, const std::string& wanted) { return test::read_until(fd, wanted, 5s); }

// What the network has for the computer until `n` bytes came (or 5 s pass).
std::string received(SocketNetwork& net, std::size_t n) {
  std::string got;
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (got.size() < n && std::chrono::steady_clock::now() < deadline) {
    std::uint8_t buffer[64];
    const std::size_t k = net.receive(buffer, sizeof buffer, 0);
    got.append(reinterpret_cast<const char*>(buffer), k);
    if (k == 0) std::this_thread::sleep_for(20ms);
  }
  return got;
}

// Whether data for the computer comes to wait (within 5 s), none read.
bool data_waits(SocketNetwork& net) {
  for (const auto deadline = std::chrono::steady_clock::now() + 5s; net.ready_at(true) != 0;) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

bool closed_by_peer(int fd) {
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, 5000) != 1) return false;
  char byte = 0;
  return read(fd, &byte, 1) == 0;
}

// Whether the peer's end comes within 5 s, whatever it says before.
bool ended_by_peer(int fd) {
  for (const auto deadline = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < deadline;) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 50) != 1) continue;
    char buffer[256];
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n <= 0) return n == 0;
  }
  return false;
}

struct Listening : ::testing::Test {
  void SetUp() override {
    net = SocketNetwork::open("127.0.0.1:0", error);
    ASSERT_NE(net, nullptr) << error;
    ASSERT_NE(net->listening_port(), 0u);
  }
  std::string error;
  std::unique_ptr<SocketNetwork> net;
};

TEST_F(Listening, CallerRingsAndGivingUpIsCallerGone) {
  const int caller = connect_to(net->listening_port());
  EXPECT_EQ(next_event(*net), NetEvent::incoming);
  const int second = connect_to(net->listening_port());
  EXPECT_TRUE(closed_by_peer(second)) << "one call at a time";
  close(second);
  close(caller);
  EXPECT_EQ(next_event(*net), NetEvent::caller_gone);
}

TEST_F(Listening, AnsweredCallerSpeaksTelnetEveryByteThrough) {
  const int caller = connect_to(net->listening_port());
  ASSERT_EQ(next_event(*net), NetEvent::incoming);
  net->answer();
  const std::uint8_t data[] = {'h', 'i', 0xFF, '!'};
  EXPECT_EQ(net->send(data, sizeof data), sizeof data);
  const std::string wire = read_until(caller, "hi\xFF\xFF!");
  EXPECT_TRUE(wire.starts_with("\xFF\xFB\x00")) << "IAC WILL BINARY opens the call";
  EXPECT_NE(wire.find("hi\xFF\xFF!"), std::string::npos) << "0xFF goes as IAC IAC";
  const std::string back = "ok\xFF\xFFyes";
  ASSERT_EQ(write(caller, back.data(), back.size()), static_cast<ssize_t>(back.size()));
  EXPECT_EQ(received(*net, 6), "ok\xFFyes");
  close(caller);
  EXPECT_EQ(next_event(*net), NetEvent::closed);
}

TEST_F(Listening, AnsweringACallerWhoLeftFindsNobody) {
  const int caller = connect_to(net->listening_port());
  ASSERT_EQ(next_event(*net), NetEvent::incoming);
  close(caller);
  // The modem answers before it has heard that the caller went.
  std::this_thread::sleep_for(100ms);
  net->answer();
  NetEvent event = next_event(*net);
  if (event == NetEvent::caller_gone) event = next_event(*net);
  EXPECT_EQ(event, NetEvent::closed);
}

// A server that listens on 127.0.0.1 and takes one call.
struct Server {
  Server() {
    fd = test::loopback_socket(1, port);
    EXPECT_GE(fd, 0);
  }
  ~Server() { close(fd); }
  int fd = -1;
  unsigned port = 0;
};

// A network that makes calls and takes none.
struct Dialling : ::testing::Test {
  void SetUp() override {
    net = SocketNetwork::open("", error);
    ASSERT_NE(net, nullptr) << error;
  }
  // Dials `server` and takes the call on its side.
  int call_to(Server& server) {
    net->dial("127.0.0.1", server.port);
    return accept(server.fd, nullptr, nullptr);
  }
  std::string error;
  std::unique_ptr<SocketNetwork> net;
};

TEST_F(Dialling, RefusedAnsweredAndClosed) {
  // Nobody listens on a port just given back: refused.
  auto probe = SocketNetwork::open("127.0.0.1:0", error);
  const unsigned free = probe->listening_port();
  probe.reset();
  net->dial("127.0.0.1", free);
  EXPECT_EQ(next_event(*net), NetEvent::refused);

  // A server that accepts, says hello, and hangs up.
  Server server;
  const int call = call_to(server);
  ASSERT_GE(call, 0);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(net->next_net_event(0), NetEvent::none) << "connected is not answered";
  ASSERT_EQ(write(call, "hello", 5), 5);
  EXPECT_EQ(next_event(*net), NetEvent::answered);
  EXPECT_EQ(received(*net, 5), "hello");
  close(call);
  EXPECT_EQ(next_event(*net), NetEvent::closed);
}

TEST_F(Dialling, ServerLastWordsArriveThoughOurSendFails) {
  Server server;
  const int call = call_to(server);
  ASSERT_GE(call, 0);
  // More than the ring takes, while the computer reads nothing: the last
  // words wait in the socket.
  const std::string said = std::string(SocketNetwork::kRingSize, 'x') + "last words";
  ASSERT_EQ(write(call, said.data(), said.size()), static_cast<ssize_t>(said.size()));
  ASSERT_EQ(next_event(*net), NetEvent::answered);
  std::this_thread::sleep_for(100ms);
  // The server goes with a reset: whatever is sent to it now fails.
  const linger at_once{1, 0};
  ASSERT_EQ(setsockopt(call, SOL_SOCKET, SO_LINGER, &at_once, sizeof at_once), 0);
  close(call);
  std::this_thread::sleep_for(100ms);
  const std::uint8_t typed[] = {'q', '\r'};
  EXPECT_EQ(net->send(typed, sizeof typed), sizeof typed);
  std::this_thread::sleep_for(100ms);
  const std::string got = received(*net, said.size());
  EXPECT_EQ(got.size(), said.size());
  EXPECT_TRUE(got.ends_with("last words")) << got.substr(got.size() > 20 ? got.size() - 20 : 0);
  EXPECT_EQ(next_event(*net), NetEvent::closed);
}

TEST_F(Dialling, HangingUpDropsWhatTheOldCallHadToSay) {
  Server first;
  const int old_call = call_to(first);
  ASSERT_GE(old_call, 0);
  ASSERT_EQ(write(old_call, "old words", 9), 9);
  ASSERT_EQ(next_event(*net), NetEvent::answered);
  // Answered is told as the words come, before they are in the ring.
  EXPECT_TRUE(data_waits(*net)) << "the old words wait";
  net->hang_up();
  EXPECT_EQ(net->ready_at(true), machine::kNever);
  std::uint8_t buffer[64];
  EXPECT_EQ(net->receive(buffer, sizeof buffer, 0), 0u);
  EXPECT_TRUE(ended_by_peer(old_call));
  close(old_call);

  Server second;
  const int call = call_to(second);
  ASSERT_GE(call, 0);
  ASSERT_EQ(write(call, "new", 3), 3);
  EXPECT_EQ(next_event(*net), NetEvent::answered);
  EXPECT_EQ(received(*net, 3), "new");
  close(call);
  EXPECT_EQ(next_event(*net), NetEvent::closed);
}

// Far more than the rings hold, both ways at once: every byte arrives, in
// order, across the exchange between the machine's side and the thread.
TEST_F(Dialling, BulkDataBothWaysArrivesWhole) {
  Server server;
  const int call = call_to(server);
  ASSERT_GE(call, 0);
  std::string pattern(40 * SocketNetwork::kRingSize, '\0');
  for (std::size_t i = 0; i < pattern.size(); ++i) pattern[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  std::string wire;
  // The wire holds the protocol's negotiation before the data: the remote
  // reads until the data's end is in, not merely as many bytes.
  std::thread remote([&] {
    std::size_t sent = 0;
    while (sent < pattern.size() || !wire.ends_with(pattern)) {
      pollfd p{call, static_cast<short>(POLLIN | (sent < pattern.size() ? POLLOUT : 0)), 0};
      if (poll(&p, 1, 5000) != 1) return;
      if ((p.revents & POLLOUT) != 0) {
        const ssize_t n = write(call, pattern.data() + sent, std::min<std::size_t>(4096, pattern.size() - sent));
        if (n > 0) sent += static_cast<std::size_t>(n);
      }
      if ((p.revents & POLLIN) != 0) {
        char in[4096];
        const ssize_t n = read(call, in, sizeof in);
        if (n <= 0) return;
        wire.append(in, static_cast<std::size_t>(n));
      }
    }
  });
  ASSERT_EQ(next_event(*net), NetEvent::answered);
  std::size_t sent = 0;
  std::string got;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while ((sent < pattern.size() || got.size() < pattern.size()) && std::chrono::steady_clock::now() < deadline) {
    if (sent < pattern.size()) {
      sent += net->send(reinterpret_cast<const std::uint8_t*>(pattern.data()) + sent,
                        std::min<std::size_t>(300, pattern.size() - sent));
    }
    std::uint8_t buffer[300];
    const std::size_t k = net->receive(buffer, sizeof buffer, 0);
    got.append(reinterpret_cast<const char*>(buffer), k);
    if (k == 0) {
      pollfd p{net->wait_fd(), POLLIN, 0};
      poll(&p, 1, 1);
      net->next_net_event(0);
    }
  }
  remote.join();
  EXPECT_EQ(got.size(), pattern.size());
  EXPECT_TRUE(got == pattern) << "the remote's data arrives in order";
  // The wire holds the protocol's negotiation first, then the data.
  ASSERT_GE(wire.size(), pattern.size());
  EXPECT_TRUE(wire.ends_with(pattern)) << "the computer's data arrives in order";
  close(call);
}

}  // namespace
}  // namespace vellomar::host
