#include "machine/live_clock.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/auxv.h>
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

LiveClock::~LiveClock() = default;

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

void LiveClock::kick(unsigned long thread) { pthread_kill(static_cast<pthread_t>(thread), kMachineSignal); }

void LiveClock::wake(unsigned long thread) { pthread_kill(static_cast<pthread_t>(thread), kWakeSignal); }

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

int LiveClock::sleep_blocked(pollfd* fds, nfds_t count, Time until) {
  timespec timeout{};
  // The raw call: the kernel's sigset is 8 bytes, and glibc's wrapper
  // would add its cancellation bookkeeping to every sleep.
  return static_cast<int>(
      syscall(SYS_ppoll, fds, count, timeout_until(until, timeout), &sleep_mask_, sizeof(std::uint64_t)));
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
