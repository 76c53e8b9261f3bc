// The modem's network on real sockets: calls out over TCP, callers taken
// from a listening socket, telnet on the data path.
//
// The sockets live on a thread of their own, so that nothing the machine
// calls (the modem's side of the seam, possibly from its signal handler)
// resolves a name, blocks, allocates or takes a lock. The two sides share
// small fixed rings, each with one writer and one reader, through atomic
// counts; the thread wakes the machine through a pipe, the wait_fd, and the
// machine wakes the thread through another.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <sys/socket.h>

#include "modem/modem.h"

namespace vellomar::host {

class SocketNetwork final : public ModemNetwork {
 public:
  static constexpr std::size_t kRingSize = 8192;
  // The computer's data on its way to the socket: small, as a modem's own
  // buffers are. What the remote end does not take waits in the modem,
  // bounded and told (HeldBytes), so a caller that stops reading is found
  // out after a few KiB, not after the kernel's megabytes.
  static constexpr std::size_t kToRemoteSize = 1024;
  static constexpr int kSendBufferSize = 4096;  // SO_SNDBUF of a call
  // The socket is read this much at a time, and only while the ring has
  // room for it.
  static constexpr std::size_t kReadChunk = 512;

  // `listen` empty: no incoming calls. Otherwise "PORT" (on 127.0.0.1) or
  // "HOST:PORT"; nullptr and `error` when it cannot be listened on.
  static std::unique_ptr<SocketNetwork> open(const std::string& listen, std::string& error);
  ~SocketNetwork() override;
  SocketNetwork(const SocketNetwork&) = delete;
  SocketNetwork& operator=(const SocketNetwork&) = delete;

  // The port being listened on (0 when none): "--listen 127.0.0.1:0" picks one.
  unsigned listening_port() const { return listening_port_; }
  // "127.0.0.1:PORT", "[::1]:PORT": where calls are taken.
  const std::string& listening_address() const { return listening_address_; }
  // Calls come from this host only (127.0.0.0/8, ::1); otherwise from
  // whoever can reach the address.
  bool listening_on_loopback() const { return listening_on_loopback_; }

  void dial(std::string_view host, unsigned port) override;
  void answer() override;
  void hang_up() override;
  std::size_t send(const std::uint8_t* data, std::size_t length) override;
  std::size_t receive(std::uint8_t* out, std::size_t max, machine::Time now) override;
  NetEvent next_net_event(machine::Time now) override;
  machine::Time ready_at(bool with_data) const override;
  int wait_fd() const override { return machine_wake_[0]; }

 private:
  enum class Order : std::uint8_t { dial, answer, hang_up };
  struct Request {
    Order order = Order::hang_up;
    std::array<char, 256> host{};
    unsigned port = 0;
    std::uint64_t number = 0;         // counts the requests, from 1
    std::uint64_t to_remote_end = 0;  // hang-up: the computer's data up to here is dropped
  };
  // An event with the number of the request the thread had last taken: the
  // outcome of a request that a newer one has overtaken is nobody's business.
  struct Posted {
    NetEvent event = NetEvent::none;
    std::uint64_t request = 0;
  };
  // A ring with one writer and one reader, on either side. The counts only
  // grow: the writer owns `written`, the reader `read`; a slot is handed
  // over by the release of the count that covers it.
  template <typename T, std::size_t N>
  struct Ring {
    std::array<T, N> slots{};
    alignas(64) std::atomic<std::uint64_t> written{0};
    alignas(64) std::atomic<std::uint64_t> read{0};
    bool push(const T& value) {
      const std::uint64_t w = written.load(std::memory_order_relaxed);
      if (w - read.load(std::memory_order_acquire) == N) return false;
      slots[w % N] = value;
      written.store(w + 1, std::memory_order_release);
      return true;
    }
    bool pop(T& value) {
      const std::uint64_t r = read.load(std::memory_order_relaxed);
      if (r == written.load(std::memory_order_acquire)) return false;
      value = slots[r % N];
      read.store(r + 1, std::memory_order_release);
      return true;
    }
    bool empty() const { return read.load(std::memory_order_acquire) == written.load(std::memory_order_acquire); }
  };
  using ByteRing = Ring<std::uint8_t, kRingSize>;

  SocketNetwork();
  bool start_listening(const std::string& listen, std::string& error);
  void request(Request& r);
  void push_event(NetEvent event);
  void wake_machine();
  bool requests_pending() const;
  std::size_t from_remote_room();

  // The thread.
  void run();
  void take_requests();
  void start_dial(const std::string& host, unsigned port);
  void try_next_address();
  void connect_finished();
  void accept_caller();
  void close_call();
  void read_call();
  void write_call();
  void fill_wire();
  static void set_up_call_socket(int fd);

  // Shared, each ring with one writer and one reader.
  Ring<Request, 8> requests_;  // machine -> thread
  Ring<Posted, 16> events_;    // thread -> machine
  Ring<std::uint8_t, kToRemoteSize> to_remote_;  // data from the computer, not yet encoded
  ByteRing from_remote_;       // data for the computer, decoded
  // The thread: the number of the last request it has taken, and where
  // from_remote_ stood when it took the last hang-up (what came before is
  // the old call's).
  std::atomic<std::uint64_t> requests_taken_{0};
  std::atomic<std::uint64_t> from_remote_end_{0};
  std::atomic<bool> machine_woken_{false};  // a byte is (or is about to be) in machine_wake_
  std::atomic<bool> thread_needs_room_{false};  // the thread waits for room in from_remote_

  // The machine's own.
  std::uint64_t requests_made_ = 0;
  std::uint64_t last_hang_up_ = 0;

  // The thread's own.
  int listen_fd_ = -1;
  unsigned listening_port_ = 0;
  std::string listening_address_;
  bool listening_on_loopback_ = false;
  int caller_fd_ = -1;      // a caller waiting to be answered
  int connecting_fd_ = -1;  // a call being made
  int call_fd_ = -1;        // the call
  bool call_up_ = false;    // a call is connected (data flows)
  std::uint64_t taken_ = 0;  // the number of the last request taken
  bool awaiting_answer_ = false;
  std::vector<sockaddr_storage> addresses_;
  std::vector<socklen_t> address_lengths_;
  std::size_t next_address_ = 0;
  bool refused_ = false;  // some address of the dial refused
  struct Telnet;  // the data path's protocol
  std::unique_ptr<Telnet> telnet_;
  std::array<std::uint8_t, kToRemoteSize> wire_out_{};
  std::size_t wire_out_size_ = 0;
  bool output_lost_ = false;  // a send failed: the call's end is read, not assumed

  int machine_wake_[2] = {-1, -1};  // thread -> machine
  int thread_wake_[2] = {-1, -1};   // machine -> thread
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The network a NetworkModem owns; a base, so that it is made before the
// modem and goes after it.
struct OwnedSocketNetwork {
  std::unique_ptr<SocketNetwork> owned_network;
};

// A modem with its network: what `--com2 modem` wires.
class NetworkModem final : private OwnedSocketNetwork, public Modem {
 public:
  NetworkModem(std::unique_ptr<SocketNetwork> network, PhoneBook book)
      : OwnedSocketNetwork{std::move(network)}, Modem(*owned_network, std::move(book)) {}
  SocketNetwork& network() { return *owned_network; }
};

}  // namespace vellomar::host
