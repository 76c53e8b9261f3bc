#include "machine/live_clock.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/auxv.h>
#include <sys/epoll.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <time.h>

#include <algorithm>

#include "machine/pc.h"

#ifndef AT_MINSIGSTKSZ
#define AT_MINSIGSTKSZ 51
#endif

namespace vellomar::machine {
namespace {

constexpr int kMachineSignal = SIGIO;
// Ends the program's blocked sleep (a stop request): blocked on the
// program's thread except inside that sleep's ppoll, so it can neither be
// lost between the last look and the sleep nor cut into anything else.
const int kWakeSignal = SIGRTMIN + 1;

Pc* signal_target = nullptr;
std::atomic<int> signal_frames{0};
std::atomic<int> deepest_signal_frames{0};

// The wake signal only has to end the ppoll; the stop it stands for is
// already noted.
void wake_handler(int) {}

void signal_handler(int) {
  const int saved_errno = errno;
  const int frames = signal_frames.fetch_add(1, std::memory_order_relaxed) + 1;
  if (frames > deepest_signal_frames.load(std::memory_order_relaxed))
    deepest_signal_frames.store(frames, std::memory_order_relaxed);
  if (signal_target != nullptr) signal_target->on_signal();
  signal_frames.fetch_sub(1, std::memory_order_relaxed);
  errno = saved_errno;
}

Time monotonic_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<Time>(ts.tv_sec) * kSecond + ts.tv_nsec;
}

timespec to_timespec(Time ns) {
  timespec ts{};
  ts.tv_sec = ns / kSecond;
  ts.tv_nsec = ns % kSecond;
  return ts;
}

sigset_t machine_signal_only() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, kMachineSignal);
  return set;
}

// The calling thread's mask: the machine signal blocked or let in.
void change_mask(int how) {
  const sigset_t set = machine_signal_only();
  pthread_sigmask(how, &set, nullptr);
}

}  // namespace

LiveClock::LiveClock() : epoch_ns_(monotonic_ns()) {}

LiveClock::~LiveClock() { forget_watches(); }

Time LiveClock::now() const { return monotonic_ns() - epoch_ns_; }

void LiveClock::install_handler(Pc& pc) {
  signal_target = &pc;
  struct sigaction action {};
  action.sa_handler = signal_handler;
  sigemptyset(&action.sa_mask);
  // No SA_NODEFER: the signal stays blocked while its handler runs.
  action.sa_flags = SA_RESTART;
  sigaction(kMachineSignal, &action, nullptr);
  struct sigaction wake {};
  wake.sa_handler = wake_handler;
  sigemptyset(&wake.sa_mask);
  sigaction(kWakeSignal, &wake, nullptr);
}

void LiveClock::remove_handler() { signal_target = nullptr; }

void LiveClock::start(Pc&, int tid, const int* line_fds, std::size_t count) {
  sigevent event{};
  event.sigev_notify = SIGEV_THREAD_ID;
  event.sigev_signo = kMachineSignal;
  event._sigev_un._tid = tid;
  timer_t timer{};
  if (timer_create(CLOCK_MONOTONIC, &event, &timer) == 0) {
    timer_ = timer;
    timer_created_ = true;
    timer_armed_at_ = kNever;
  }
  sigset_t wake;
  sigemptyset(&wake);
  sigaddset(&wake, kWakeSignal);
  pthread_sigmask(SIG_BLOCK, &wake, &sleep_mask_);
  sigdelset(&sleep_mask_, kWakeSignal);
  sigaddset(&sleep_mask_, kMachineSignal);
  for (std::size_t i = 0; i < count; ++i) {
    const int fd = line_fds[i];
    f_owner_ex owner{F_OWNER_TID, tid};
    fcntl(fd, F_SETOWN_EX, &owner);
    fcntl(fd, F_SETSIG, kMachineSignal);
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_ASYNC);
  }
  change_mask(SIG_UNBLOCK);
}

void LiveClock::stop(const int* line_fds, std::size_t count) {
  change_mask(SIG_BLOCK);
  // The next run's descriptors may reuse these numbers for other files.
  forget_watches();
  // A stop or a fault may have left a frame by a jump.
  signal_frames.store(0, std::memory_order_relaxed);
  if (timer_created_) timer_delete(static_cast<timer_t>(timer_));
  timer_ = nullptr;
  timer_created_ = false;
  for (std::size_t i = 0; i < count; ++i) {
    const int fd = line_fds[i];
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_ASYNC);
  }
}

void LiveClock::arm_timer(Time at) {
  if (!timer_created_ || at == timer_armed_at_ || at == kNever) return;
  // A timer that fires before `at` and is still to come wakes the service,
  // which arms again: no system call here. One left over from an event that
  // went away costs at most one spurious service.
  if (timer_armed_at_ != kNever && timer_armed_at_ <= at && timer_armed_at_ > now()) return;
  timer_armed_at_ = at;
  itimerspec setting{};
  setting.it_value = to_timespec(epoch_ns_ + std::max<Time>(at, 1));
  timer_settime(static_cast<timer_t>(timer_), TIMER_ABSTIME, &setting, nullptr);
}

namespace {

// By kernel id, within this process: a thread that has ended (a stop
// racing the run's end) makes it fail with ESRCH, nothing worse.
void signal_thread(int tid, int sig) {
  if (tid > 0) syscall(SYS_tgkill, getpid(), tid, sig);
}

}  // namespace

void LiveClock::kick(int tid) { signal_thread(tid, kMachineSignal); }

void LiveClock::wake(int tid) { signal_thread(tid, kWakeSignal); }

void LiveClock::block() {
  const sigset_t set = machine_signal_only();
  pthread_sigmask(SIG_BLOCK, &set, &saved_mask_);
}

void LiveClock::unblock() { pthread_sigmask(SIG_SETMASK, &saved_mask_, nullptr); }

timespec* LiveClock::timeout_until(Time until, timespec& storage) const {
  if (until == kNever) return nullptr;
  storage = to_timespec(std::max<Time>(0, until - now()));
  return &storage;
}

int LiveClock::sleep(pollfd* fds, nfds_t count, Time until) {
  timespec timeout{};
  sigset_t during = saved_mask_;
  sigdelset(&during, kMachineSignal);
  const int ready = ppoll(fds, count, timeout_until(until, timeout), &during);
  unblock();
  return ready;
}

int LiveClock::sleep_blocked(pollfd* fds, nfds_t count, unsigned edge, Time until) {
  timespec timeout{};
  // The raw calls: the kernel's sigset is 8 bytes, and glibc's wrappers
  // would add their cancellation bookkeeping to every sleep.
  if (watch(fds, count, edge)) {
    epoll_event ready[kMaxWatches];
    const int n = static_cast<int>(syscall(SYS_epoll_pwait2, epoll_fd_, ready, static_cast<int>(kMaxWatches),
                                           timeout_until(until, timeout), &sleep_mask_, sizeof(std::uint64_t)));
    if (n >= 0 || errno == EINTR) {
      for (nfds_t k = 0; k < count; ++k) fds[k].revents = 0;
      for (int i = 0; i < n; ++i) {
        const std::uint32_t events = ready[i].events;
        short revents = 0;
        if ((events & EPOLLIN) != 0) revents |= POLLIN;
        if ((events & EPOLLHUP) != 0) revents |= POLLHUP;
        if ((events & EPOLLRDHUP) != 0) revents |= POLLRDHUP;
        if ((events & EPOLLERR) != 0) revents |= POLLERR;
        for (nfds_t k = 0; k < count; ++k) {
          if (fds[k].fd == ready[i].data.fd) fds[k].revents = revents;
        }
      }
      return n;
    }
    // A kernel without the call (before 5.11) or a filter that refuses it:
    // this and every later sleep polls.
    forget_watches();
    epoll_refused_ = true;
  }
  return static_cast<int>(
      syscall(SYS_ppoll, fds, count, timeout_until(until, timeout), &sleep_mask_, sizeof(std::uint64_t)));
}

bool LiveClock::watch(const pollfd* fds, nfds_t count, unsigned edge) {
  if (epoll_refused_ || count > kMaxWatches) return false;
  for (nfds_t k = 0; k < count; ++k) {
    if (fds[k].fd == unwatchable_fd_ || fds[k].events != POLLIN) return false;
  }
  if (epoll_fd_ < 0) {
    epoll_fd_ = epoll_create1(EPOLL_CLOEXEC);
    if (epoll_fd_ < 0) return false;
  }
  // What the last sleep watched and this one does not is taken out: a
  // descriptor left in would end the sleep with its hang-up or its input.
  for (std::size_t w = 0; w < watch_count_;) {
    bool wanted = false;
    for (nfds_t k = 0; k < count; ++k) wanted = wanted || fds[k].fd == watches_[w].fd;
    if (wanted) {
      ++w;
      continue;
    }
    epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, watches_[w].fd, nullptr);
    watches_[w] = watches_[--watch_count_];
  }
  for (nfds_t k = 0; k < count; ++k) {
    // An edge that brought input and the peer's end together is the last
    // one: the end is reported (EPOLLRDHUP for a socket), so that the line
    // is read until it says it is gone.
    const std::uint32_t events =
        EPOLLIN | ((edge & (1u << k)) != 0 ? static_cast<std::uint32_t>(EPOLLET | EPOLLRDHUP) : 0u);
    std::size_t w = 0;
    while (w < watch_count_ && watches_[w].fd != fds[k].fd) ++w;
    if (w < watch_count_ && watches_[w].events == events) continue;
    epoll_event event{};
    event.events = events;
    event.data.fd = fds[k].fd;
    // Added or changed, epoll looks at the descriptor at once: input already
    // there is reported, whatever the watch.
    const int op = w < watch_count_ ? EPOLL_CTL_MOD : EPOLL_CTL_ADD;
    if (epoll_ctl(epoll_fd_, op, fds[k].fd, &event) != 0) {
      if (errno == EPERM) unwatchable_fd_ = fds[k].fd;
      if (w < watch_count_) {
        epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, fds[k].fd, nullptr);
        watches_[w] = watches_[--watch_count_];
      }
      return false;
    }
    if (w == watch_count_) ++watch_count_;
    watches_[w] = Watch{fds[k].fd, events};
  }
  return true;
}

void LiveClock::forget_watches() {
  if (epoll_fd_ >= 0) close(epoll_fd_);
  epoll_fd_ = -1;
  watch_count_ = 0;
  unwatchable_fd_ = -1;
}

void LiveClock::block_signal() { change_mask(SIG_BLOCK); }

void LiveClock::unblock_signal() { change_mask(SIG_UNBLOCK); }

int LiveClock::deepest_signal_nesting() { return deepest_signal_frames.load(std::memory_order_relaxed); }

void LiveClock::reset_statistics() { deepest_signal_frames.store(0, std::memory_order_relaxed); }

std::size_t LiveClock::signal_frame_size() {
  const unsigned long kernel = getauxval(AT_MINSIGSTKSZ);
  return kernel != 0 ? kernel : static_cast<std::size_t>(MINSIGSTKSZ);
}

}  // namespace vellomar::machine
