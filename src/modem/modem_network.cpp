#include "modem/modem_network.h"

#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "net/telnet_codec.h"

namespace vellomar::host {

namespace {


void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

void drain(int fd) {
  char buffer[64];
  while (::read(fd, buffer, sizeof buffer) > 0) {
  }
}

void poke(int fd) {
  const char byte = 1;
  const ssize_t written = ::write(fd, &byte, 1);  // a full pipe is awake already
  (void)written;
}

}  // namespace

// The data path's protocol: telnet both ways, binary asked for, so that
// every byte (0xFF and CR included) arrives as it was sent.
struct SocketNetwork::Telnet : TelnetCodec {};

SocketNetwork::SocketNetwork() = default;

SocketNetwork::~SocketNetwork() {
  stop_.store(true);
  if (thread_wake_[1] >= 0) poke(thread_wake_[1]);
  if (thread_.joinable()) thread_.join();
  for (int* fd : {&listen_fd_, &caller_fd_, &connecting_fd_, &call_fd_, &machine_wake_[0], &machine_wake_[1],
                  &thread_wake_[0], &thread_wake_[1]})
    close_fd(*fd);
}

std::unique_ptr<SocketNetwork> SocketNetwork::open(const std::string& listen, std::string& error) {
  std::unique_ptr<SocketNetwork> network(new SocketNetwork());
  if (pipe2(network->machine_wake_, O_NONBLOCK | O_CLOEXEC) != 0 ||
      pipe2(network->thread_wake_, O_NONBLOCK | O_CLOEXEC) != 0) {
    error = std::string("cannot make a pipe: ") + std::strerror(errno);
    return nullptr;
  }
  if (!listen.empty() && !network->start_listening(listen, error)) return nullptr;
  network->thread_ = std::thread([n = network.get()] { n->run(); });
  return network;
}

bool SocketNetwork::start_listening(const std::string& listen, std::string& error) {
  std::string host = "127.0.0.1";
  std::string port = listen;
  if (const std::size_t colon = listen.rfind(':'); colon != std::string::npos) {
    host = listen.substr(0, colon);
    port = listen.substr(colon + 1);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  }
  const std::string where = "cannot listen on " + listen + ": ";
  if (port.empty() || port.size() > 5 || !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
      std::stoul(port) > 65535 || host.empty()) {
    error = where + "not a PORT or HOST:PORT";
    return false;
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (const int status = getaddrinfo(host.c_str(), port.c_str(), &hints, &found); status != 0) {
    error = where + gai_strerror(status);
    return false;
  }
  int last_errno = 0;
  for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
    const int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) {
      last_errno = errno;
      continue;
    }
    const int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (::bind(fd, a->ai_addr, a->ai_addrlen) != 0 || ::listen(fd, 8) != 0) {
      last_errno = errno;
      ::close(fd);
      continue;
    }
    sockaddr_storage bound{};
    socklen_t length = sizeof bound;
    getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length);
    listening_port_ = ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                                        : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
    listen_fd_ = fd;
    if (bound.ss_family == AF_INET6) {
      const in6_addr& a6 = reinterpret_cast<sockaddr_in6*>(&bound)->sin6_addr;
      listening_on_loopback_ =
          IN6_IS_ADDR_LOOPBACK(&a6) || (IN6_IS_ADDR_V4MAPPED(&a6) && a6.s6_addr[12] == 127);
    } else {
      listening_on_loopback_ = (ntohl(reinterpret_cast<sockaddr_in*>(&bound)->sin_addr.s_addr) >> 24) == 127;
    }
    char name[NI_MAXHOST] = "";
    getnameinfo(reinterpret_cast<sockaddr*>(&bound), length, name, sizeof name, nullptr, 0, NI_NUMERICHOST);
    listening_address_ = (bound.ss_family == AF_INET6 ? "[" + std::string(name) + "]" : std::string(name)) + ":" +
                         std::to_string(listening_port_);
    break;
  }
  freeaddrinfo(found);
  if (listen_fd_ < 0) {
    error = where + std::strerror(last_errno);
    return false;
  }
  return true;
}

// ---------------------------------------------------------------- the modem's side
//
// The machine calls these one at a time (it serialises its service passes);
// they take no lock and allocate nothing.

void SocketNetwork::request(Request& r) {
  r.number = requests_made_ + 1;
  // What the old call still had to say is gone with it: the thread drops
  // the computer's data up to here, the machine the remote's up to where
  // the thread stood when it took the hang-up.
  if (r.order == Order::hang_up) r.to_remote_end = to_remote_.written.load(std::memory_order_relaxed);
  if (!requests_.push(r)) return;  // cannot happen: the modem asks one thing at a time
  requests_made_ = r.number;
  if (r.order == Order::hang_up) last_hang_up_ = r.number;
  poke(thread_wake_[1]);
}

void SocketNetwork::dial(std::string_view host, unsigned port) {
  Request r;
  r.order = Order::dial;
  const std::size_t n = std::min(host.size(), r.host.size() - 1);
  std::memcpy(r.host.data(), host.data(), n);
  r.port = port;
  request(r);
}

void SocketNetwork::answer() {
  Request r;
  r.order = Order::answer;
  request(r);
}

void SocketNetwork::hang_up() {
  Request r;
  r.order = Order::hang_up;
  request(r);
}

std::size_t SocketNetwork::send(const std::uint8_t* data, std::size_t length) {
  const std::uint64_t w = to_remote_.written.load(std::memory_order_relaxed);
  const std::size_t room = kToRemoteSize - static_cast<std::size_t>(w - to_remote_.read.load(std::memory_order_acquire));
  const std::size_t taken = std::min(length, room);
  for (std::size_t k = 0; k < taken; ++k) to_remote_.slots[(w + k) % kToRemoteSize] = data[k];
  if (taken == 0) return 0;
  to_remote_.written.store(w + taken, std::memory_order_release);
  poke(thread_wake_[1]);
  return taken;
}

std::size_t SocketNetwork::receive(std::uint8_t* out, std::size_t max, machine::Time /*now*/) {
  // The old call's end before the count: the count is at least there.
  const bool hang_up_taken = requests_taken_.load(std::memory_order_acquire) >= last_hang_up_;
  const std::uint64_t old_end = from_remote_end_.load(std::memory_order_acquire);
  const std::uint64_t w = from_remote_.written.load(std::memory_order_acquire);
  std::uint64_t r = from_remote_.read.load(std::memory_order_relaxed);
  std::size_t taken = 0;
  if (!hang_up_taken) {
    r = w;  // all of it the old call's
  } else {
    r = std::max(r, old_end);
    while (taken < max && r < w) out[taken++] = from_remote_.slots[r++ % kRingSize];
  }
  if (r == from_remote_.read.load(std::memory_order_relaxed)) return taken;
  // The thread stops reading the socket while the ring is full; it says so
  // before it looks at the room a last time, so one of the two sees the other.
  from_remote_.read.store(r, std::memory_order_seq_cst);
  if (thread_needs_room_.exchange(false, std::memory_order_seq_cst)) poke(thread_wake_[1]);
  return taken;
}

NetEvent SocketNetwork::next_net_event(machine::Time /*now*/) {
  // One byte is in the pipe for each time the flag was set; it is cleared
  // once the byte is read, so the pipe holds nothing without it (no read
  // for nothing, no wake-up forever).
  if (machine_woken_.load(std::memory_order_acquire)) {
    char byte;
    if (::read(machine_wake_[0], &byte, 1) == 1) machine_woken_.exchange(false, std::memory_order_acq_rel);
  }
  for (Posted posted; events_.pop(posted);) {
    if (posted.request == requests_made_) return posted.event;
  }
  return NetEvent::none;
}

machine::Time SocketNetwork::ready_at(bool with_data) const {
  if (!events_.empty()) return 0;
  if (with_data && requests_taken_.load(std::memory_order_acquire) >= last_hang_up_) {
    // The old call's end before the count, as in receive().
    const std::uint64_t r = std::max(from_remote_.read.load(std::memory_order_relaxed),
                                     from_remote_end_.load(std::memory_order_acquire));
    if (from_remote_.written.load(std::memory_order_acquire) > r) return 0;
  }
  return machine::kNever;
}

// ---------------------------------------------------------------- the thread's side of the rings

bool SocketNetwork::requests_pending() const { return !requests_.empty(); }

void SocketNetwork::push_event(NetEvent event) {
  if (!events_.push(Posted{event, taken_})) return;
  wake_machine();
}

void SocketNetwork::wake_machine() {
  if (!machine_woken_.exchange(true, std::memory_order_acq_rel)) poke(machine_wake_[1]);
}

std::size_t SocketNetwork::from_remote_room() {
  const std::uint64_t w = from_remote_.written.load(std::memory_order_relaxed);
  return kRingSize - static_cast<std::size_t>(w - from_remote_.read.load(std::memory_order_seq_cst));
}

// ---------------------------------------------------------------- the thread

void SocketNetwork::run() {
  while (!stop_.load()) {
    take_requests();
    pollfd fds[5];
    nfds_t count = 0;
    fds[count++] = pollfd{thread_wake_[0], POLLIN, 0};
    if (listen_fd_ >= 0) fds[count++] = pollfd{listen_fd_, POLLIN, 0};
    if (caller_fd_ >= 0) fds[count++] = pollfd{caller_fd_, POLLRDHUP, 0};
    if (connecting_fd_ >= 0) fds[count++] = pollfd{connecting_fd_, POLLOUT, 0};
    if (call_fd_ >= 0) {
      short events = 0;
      fill_wire();
      // Read only what the ring can take: a computer that does not read
      // holds the remote end back.
      if (from_remote_room() >= kReadChunk) {
        events |= POLLIN;
      } else {
        thread_needs_room_.store(true, std::memory_order_seq_cst);
        if (from_remote_room() >= kReadChunk) {
          thread_needs_room_.store(false, std::memory_order_relaxed);
          events |= POLLIN;
        }
      }
      if (wire_out_size_ > 0) events |= POLLOUT;
      // A socket that has ended reports so whatever is asked: with nothing
      // to read into nor to write, it waits for the computer to read.
      if (events != 0) fds[count++] = pollfd{call_fd_, events, 0};
    }
    if (::poll(fds, count, -1) < 0 && errno != EINTR) break;
    for (nfds_t i = 0; i < count; ++i) {
      if (fds[i].revents == 0) continue;
      const int fd = fds[i].fd;
      if (fd == thread_wake_[0]) {
        drain(fd);
      } else if (fd == listen_fd_) {
        accept_caller();
      } else if (fd == caller_fd_) {
        ::close(caller_fd_);
        caller_fd_ = -1;
        if (!requests_pending()) push_event(NetEvent::caller_gone);
      } else if (fd == connecting_fd_) {
        connect_finished();
      } else if (fd == call_fd_) {
        // An ended socket may report only that: the send finds out how.
        if ((fds[i].revents & (POLLOUT | POLLHUP | POLLERR)) != 0) write_call();
        if (call_fd_ >= 0 && (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) != 0) read_call();
      }
    }
  }
}

void SocketNetwork::take_requests() {
  for (Request r; requests_.pop(r);) {
    taken_ = r.number;  // what follows is this request's outcome
    switch (r.order) {
      case Order::hang_up: {
        close_fd(caller_fd_);
        close_fd(connecting_fd_);
        close_call();
        addresses_.clear();
        const std::uint64_t read = to_remote_.read.load(std::memory_order_relaxed);
        to_remote_.read.store(std::max(read, r.to_remote_end), std::memory_order_release);
        from_remote_end_.store(from_remote_.written.load(std::memory_order_relaxed), std::memory_order_release);
        break;
      }
      case Order::answer:
        if (caller_fd_ < 0) {
          // The caller hung up just before: the answer finds nobody.
          if (!requests_pending()) push_event(NetEvent::closed);
          break;
        }
        call_fd_ = caller_fd_;
        caller_fd_ = -1;
        awaiting_answer_ = false;
        telnet_ = std::make_unique<Telnet>();
        telnet_->start();
        call_up_ = true;
        break;
      case Order::dial:
        close_fd(caller_fd_);  // a caller is turned away by a call going out
        start_dial(std::string(r.host.data()), r.port);
        break;
    }
    requests_taken_.store(r.number, std::memory_order_release);
  }
}

void SocketNetwork::start_dial(const std::string& host, unsigned port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  addresses_.clear();
  address_lengths_.clear();
  next_address_ = 0;
  refused_ = false;
  if (getaddrinfo(host.c_str(), service.c_str(), &hints, &found) == 0) {
    for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
      sockaddr_storage address{};
      std::memcpy(&address, a->ai_addr, a->ai_addrlen);
      addresses_.push_back(address);
      address_lengths_.push_back(a->ai_addrlen);
    }
    freeaddrinfo(found);
  }
  try_next_address();
}

void SocketNetwork::try_next_address() {
  while (next_address_ < addresses_.size()) {
    const sockaddr_storage& address = addresses_[next_address_];
    const socklen_t length = address_lengths_[next_address_];
    ++next_address_;
    const int fd = ::socket(address.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) continue;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), length) == 0 || errno == EINPROGRESS) {
      connecting_fd_ = fd;
      return;
    }
    if (errno == ECONNREFUSED) refused_ = true;
    ::close(fd);
  }
  // Taking a new request first: a hang-up already asked for makes the
  // outcome nobody's business.
  if (!requests_pending()) push_event(refused_ ? NetEvent::refused : NetEvent::failed);
}

void SocketNetwork::connect_finished() {
  int failure = 0;
  socklen_t length = sizeof failure;
  getsockopt(connecting_fd_, SOL_SOCKET, SO_ERROR, &failure, &length);
  if (failure != 0) {
    if (failure == ECONNREFUSED) refused_ = true;
    close_fd(connecting_fd_);
    try_next_address();
    return;
  }
  call_fd_ = connecting_fd_;
  connecting_fd_ = -1;
  set_up_call_socket(call_fd_);
  // Connected is not answered: the call is up once the remote end speaks
  // (a telnet server negotiates at once, an answering modem when it
  // answers); the modem's wait for carrier runs meanwhile.
  awaiting_answer_ = true;
  telnet_ = std::make_unique<Telnet>();
  telnet_->start();
  call_up_ = true;
}

void SocketNetwork::set_up_call_socket(int fd) {
  const int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &kSendBufferSize, sizeof kSendBufferSize);
}

void SocketNetwork::accept_caller() {
  const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (fd < 0) return;
  if (caller_fd_ >= 0 || connecting_fd_ >= 0 || call_fd_ >= 0) {
    // One call at a time: a second caller finds the line busy.
    ::close(fd);
    return;
  }
  set_up_call_socket(fd);
  caller_fd_ = fd;
  if (!requests_pending()) push_event(NetEvent::incoming);
}

void SocketNetwork::close_call() {
  close_fd(call_fd_);
  telnet_.reset();
  wire_out_size_ = 0;
  output_lost_ = false;
  awaiting_answer_ = false;
  call_up_ = false;
}

void SocketNetwork::read_call() {
  // What the remote end sent stays in the socket until the ring has room.
  if (from_remote_room() < kReadChunk) return;
  std::uint8_t wire[kReadChunk];
  const ssize_t n = ::read(call_fd_, wire, sizeof wire);
  if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
  if (n <= 0) {
    const bool was_answered = !awaiting_answer_;
    close_call();
    if (!requests_pending()) push_event(was_answered ? NetEvent::closed : NetEvent::refused);
    return;
  }
  std::uint8_t data[kReadChunk];
  const std::size_t decoded = telnet_->decode(wire, static_cast<std::size_t>(n), data);
  if (requests_pending()) return;  // hung up meanwhile
  if (awaiting_answer_) {
    awaiting_answer_ = false;
    push_event(NetEvent::answered);
  }
  if (decoded == 0) return;
  // Room was checked before the read; the machine only makes more.
  const std::uint64_t w = from_remote_.written.load(std::memory_order_relaxed);
  for (std::size_t k = 0; k < decoded; ++k) from_remote_.slots[(w + k) % kRingSize] = data[k];
  from_remote_.written.store(w + decoded, std::memory_order_release);
  wake_machine();
}

void SocketNetwork::fill_wire() {
  if (telnet_ == nullptr) return;
  if (output_lost_) {
    // The remote end takes nothing more: the computer's data goes into the
    // void, as to a line whose other end is gone.
    telnet_->consume(telnet_->output_size());
    to_remote_.read.store(to_remote_.written.load(std::memory_order_acquire), std::memory_order_release);
    return;
  }
  // What the protocol has to say goes before the data encoded after it.
  while (telnet_->output_size() > 0 && wire_out_size_ < wire_out_.size()) {
    const std::size_t n = std::min(telnet_->output_size(), wire_out_.size() - wire_out_size_);
    std::memcpy(wire_out_.data() + wire_out_size_, telnet_->output(), n);
    wire_out_size_ += n;
    telnet_->consume(n);
  }
  // Data waits for the answer; a hang-up asked for drops it.
  if (!call_up_ || awaiting_answer_ || requests_pending()) return;
  const std::uint64_t w = to_remote_.written.load(std::memory_order_acquire);
  std::uint64_t r = to_remote_.read.load(std::memory_order_relaxed);
  if (r == w) return;
  while (r < w && wire_out_.size() - wire_out_size_ >= Telnet::kMaxEncoded) {
    wire_out_size_ += telnet_->encode(to_remote_.slots[r++ % kToRemoteSize], wire_out_.data() + wire_out_size_);
  }
  to_remote_.read.store(r, std::memory_order_release);
}

void SocketNetwork::write_call() {
  if (wire_out_size_ == 0) return;
  const ssize_t n = ::send(call_fd_, wire_out_.data(), wire_out_size_, MSG_NOSIGNAL);
  if (n < 0) {
    if (errno == EAGAIN || errno == EINTR) return;
    // The remote end no longer takes what we send (it has closed, or reset
    // the call), but what it said before may still wait in the socket: the
    // call ends once the reading side has seen the end.
    output_lost_ = true;
    wire_out_size_ = 0;
    return;
  }
  std::memmove(wire_out_.data(), wire_out_.data() + n, wire_out_size_ - static_cast<std::size_t>(n));
  wire_out_size_ -= static_cast<std::size_t>(n);
}

}  // namespace vellomar::host
