// The real clock's live machinery: host time, the one signal that carries
// line readiness and device timers to the program's thread (the emulated
// PC's interrupt request wire), the device timer, and sleeping.
//
// The interrupt path, end to end:
//   a line's descriptor (O_ASYNC, aimed at the program's thread) or the
//   device timer raises the machine signal -> signal_handler() -> Pc::
//   on_signal(), which serves the machine only when the program is between
//   instructions and no other frame serves it; otherwise it notes that
//   service is due, and the end of the current instruction (Pc::Access) or
//   the serving frame's next look takes it.
// While the program sleeps, and for a moment after each wake-up, the signal
// stays blocked: the sleep is woken by the descriptors themselves, and the
// signal (left pending) costs nothing. A program busy for longer opens it.
// The signal is blocked while its handler runs (no SA_NODEFER), so a signal
// frame is never stacked on another; a wait inside a serving frame opens the
// signal for its sleep only, and a frame that comes then only notes. The
// program's stack therefore holds at most two signal frames, and interrupt
// handlers nest once per priority level (Pc::interrupt_due).
#pragma once

#include <poll.h>
#include <signal.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "machine/time.h"

namespace vellomar::machine {

class Pc;

class LiveClock {
 public:
  LiveClock();
  ~LiveClock();
  LiveClock(const LiveClock&) = delete;
  LiveClock& operator=(const LiveClock&) = delete;

  // Host time since power-on (CLOCK_MONOTONIC).
  Time now() const;

  // Around a live run, on the program's thread: the signal's handler aimed
  // at `pc`, the device timer, the lines' descriptors signalling this
  // thread, the signal open. stop() undoes all of it.
  void start(Pc& pc, int tid, const int* line_fds, std::size_t count);
  void stop(const int* line_fds, std::size_t count);
  // The handler, before the thread exists (a signal that reaches another
  // thread is passed on to the program's).
  static void install_handler(Pc& pc);
  static void remove_handler();

  // Asks for a signal at `at` (machine time); a timer already set to fire
  // earlier and still to come is left alone: the service it wakes arms
  // again.
  void arm_timer(Time at);

  // Sends the machine signal to the program's thread (`tid`, its kernel
  // id; 0 sends nothing), from any thread or handler.
  static void kick(int tid);

  // Sleeping without missing a signal: block() it, look once more whether
  // anything is due, then either unblock() or sleep() — ppoll opens the
  // signal atomically for the sleep and the mask is put back after it.
  void block();
  void unblock();
  // Returns ppoll's result: > 0 when a descriptor is ready.
  int sleep(pollfd* fds, nfds_t count, Time until);
  // The program's own flow sleeps with the signal blocked all along (see
  // Pc::sleep_until): only the wake signal is let in, so that a stop
  // request still ends it. Returns the number of ready descriptors, their
  // revents set as by ppoll. Bit k of `edge` marks fds[k] as watched for new
  // input only: nothing readable was left on it (Line::drained); its
  // revents then also tell a peer's end (POLLRDHUP, a socket's).
  // The descriptors stay registered with one epoll instance from sleep to
  // sleep, so a sleep costs one call with no poll table to build, and an
  // edge-watched descriptor is not asked again when the sleep begins (for a
  // tty that ask may wait for the tty's input work still running, a second
  // switch for nothing). What epoll cannot watch (a regular file) is
  // slept on with ppoll.
  int sleep_blocked(pollfd* fds, nfds_t count, unsigned edge, Time until);
  // Ends a sleep_blocked() of the program's thread (`tid` as for kick), or
  // the next one; from any thread or handler.
  static void wake(int tid);
  // The calling thread's mask: the signal blocked, or let in again (in a
  // serving signal frame the frames it then brings only note, and the
  // frame's return puts the mask back).
  void block_signal();
  void unblock_signal();

  // Signal frames on the program's stack right now, and the most there
  // were at once since reset_statistics() (tests and diagnostics).
  static int deepest_signal_nesting();
  static void reset_statistics();
  // The size of a signal frame on this host: the kernel's minimum signal
  // stack (AT_MINSIGSTKSZ, which holds the xsave state of this CPU), or
  // the C library's constant where the kernel does not say.
  static std::size_t signal_frame_size();

 private:
  // A sleep's timeout for `until` (nullptr: none), kept in `storage`.
  timespec* timeout_until(Time until, timespec& storage) const;
  // Registers exactly fds[0..count) with the epoll instance, `edge` as in
  // sleep_blocked(); false when it cannot (the sleep then polls).
  bool watch(const pollfd* fds, nfds_t count, unsigned edge);
  void forget_watches();

  static constexpr std::size_t kMaxWatches = 5;
  struct Watch {
    int fd = -1;
    std::uint32_t events = 0;
  };
  int epoll_fd_ = -1;
  Watch watches_[kMaxWatches];
  std::size_t watch_count_ = 0;
  int unwatchable_fd_ = -1;     // epoll refused it (a regular file): polled
  bool epoll_refused_ = false;  // the host has no epoll_pwait2: every sleep polls

  Time epoch_ns_ = 0;
  void* timer_ = nullptr;       // timer_t
  bool timer_created_ = false;  // timer_t 0 is a valid timer: glibc's first
  Time timer_armed_at_ = kNever;
  sigset_t saved_mask_{};  // restored by unblock() and after sleep()
  sigset_t sleep_mask_{};  // the program thread's mask, the wake signal let in
};

}  // namespace vellomar::machine
