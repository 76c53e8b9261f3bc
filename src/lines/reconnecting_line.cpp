#include "lines/reconnecting_line.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

#include "posix/monotonic.h"
#include "posix/restore.h"
#include "posix/saved_errno.h"

namespace vellomar::host {

using machine::Line;
using machine::Time;

namespace {

// How long the way out waits for a watcher in the middle of a try (a
// connection being made) before it leaves the thread to end with the process.
constexpr auto kWatcherGrace = std::chrono::milliseconds(300);

void signal_fd(int fd) {
  const std::uint64_t one = 1;
  const ssize_t n = write(fd, &one, sizeof one);
  (void)n;
}

void drain_fd(int fd) {
  std::uint64_t count = 0;
  const ssize_t n = read(fd, &count, sizeof count);
  (void)n;
}

}  // namespace

// What the program's side and the watcher share. The watcher holds it too,
// so one left to end with the process never reaches freed memory.
struct ReconnectingLine::Shared {
  std::unique_ptr<LineSource> source;
  int notice_fd = -1;
  int wake_watcher = -1;  // the program's side: a line ended; the way out: stop
  int wake_program = -1;  // the watcher: a line is ready (the machine's sleeps watch it)
  std::atomic<Line*> ended{nullptr};
  std::atomic<Line*> fresh{nullptr};
  // A line is told back and not yet taken over: from the notice on, what the
  // program sends is for it (the byte waits in the UART until it is there).
  std::atomic<bool> told_back{false};
  std::atomic<std::uint64_t> settings{0};  // pack_settings()
  std::mutex mutex;  // the watcher's hand-over against the way out
  std::condition_variable finished;
  bool watching = false;  // a watcher thread runs
  bool stop = false;
  bool done = false;

  ~Shared() {
    delete fresh.exchange(nullptr);
    delete ended.exchange(nullptr);
    source.reset();
    if (wake_watcher >= 0) close(wake_watcher);
    if (wake_program >= 0) close(wake_program);
  }
  bool stopping() {
    std::lock_guard<std::mutex> lock(mutex);
    return stop;
  }
};

namespace {

// Divisor bits 0-15, LCR 16-23, MCR 24-31, break 32, format known 33.
std::uint64_t pack_settings(const LineSource::Settings& s) {
  return std::uint64_t{s.format.divisor} | std::uint64_t{s.format.lcr} << 16 | std::uint64_t{s.mcr} << 24 |
         std::uint64_t{s.break_on} << 32 | std::uint64_t{s.format_known} << 33;
}

LineSource::Settings unpack_settings(std::uint64_t word) {
  LineSource::Settings s;
  s.format.divisor = static_cast<std::uint16_t>(word & 0xFFFF);
  s.format.lcr = static_cast<std::uint8_t>(word >> 16);
  s.mcr = static_cast<std::uint8_t>(word >> 24);
  s.break_on = ((word >> 32) & 1) != 0;
  s.format_known = ((word >> 33) & 1) != 0;
  return s;
}

void watch(std::shared_ptr<ReconnectingLine::Shared> shared) {
  prepare_crash_stack();
  LineSource& source = *shared->source;
  bool lost = false;
  Time next_try = 0;
  for (;;) {
    int timeout = -1;
    // Rounded up: a try is never early.
    if (lost)
      timeout = static_cast<int>((std::max<Time>(0, next_try - monotonic_now()) + machine::kMillisecond - 1) /
                                 machine::kMillisecond);
    pollfd p{shared->wake_watcher, POLLIN, 0};
    if (poll(&p, 1, timeout) > 0) drain_fd(shared->wake_watcher);
    if (shared->stopping()) break;
    if (Line* old = shared->ended.exchange(nullptr)) {
      source.release(std::unique_ptr<Line>(old));
      lost = true;
      next_try = monotonic_now() + source.first_delay();
      continue;
    }
    if (!lost || monotonic_now() < next_try) continue;
    LineSource::Try result;
    std::unique_ptr<Line> line = source.reopen(unpack_settings(shared->settings.load()), result);
    if (line == nullptr) {
      // A line that will never come back stays lost: the thread only waits
      // for the way out.
      if (result.give_up) lost = false;
      next_try = monotonic_now() + result.retry_in;
      continue;
    }
    // Told before the program's side can take it: a line that goes again at
    // once says so after it was back.
    shared->told_back.store(true);
    if (shared->notice_fd >= 0) {
      const std::string text = source.back_notice();
      const ssize_t n = write(shared->notice_fd, text.data(), text.size());
      (void)n;
    }
    {
      std::lock_guard<std::mutex> lock(shared->mutex);
      if (shared->stop) break;  // the line is given back as it goes out of scope
      shared->fresh.store(line.release());
    }
    signal_fd(shared->wake_program);
    lost = false;
  }
  std::lock_guard<std::mutex> lock(shared->mutex);
  shared->done = true;
  shared->finished.notify_all();
}

}  // namespace

ReconnectingLine::ReconnectingLine(std::unique_ptr<Line> first, std::unique_ptr<LineSource> source, int notice_fd)
    : line_(std::move(first)), shared_(std::make_shared<Shared>()) {
  shared_->source = std::move(source);
  shared_->notice_fd = notice_fd;
  shared_->wake_watcher = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  shared_->wake_program = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  line_fd_ = line_ != nullptr ? line_->wait_fd() : -1;
  if (shared_->wake_watcher < 0 || shared_->wake_program < 0) return;  // the line stays lost once gone
  shared_->watching = true;
  watcher_ = std::thread(watch, shared_);
}

ReconnectingLine::~ReconnectingLine() {
  bool done = false;
  {
    std::unique_lock<std::mutex> lock(shared_->mutex);
    shared_->stop = true;
    if (shared_->wake_watcher >= 0) signal_fd(shared_->wake_watcher);
    // A try in progress (a connection being made) is not waited out: that
    // thread ends with the process, and what it holds with it.
    done = shared_->finished.wait_for(lock, kWatcherGrace, [&] { return shared_->done || !shared_->watching; });
  }
  // Joined, the watcher has let go of what it shares: the lines it holds
  // and a lock file kept for a device away are given back here.
  if (watcher_.joinable()) {
    if (done) {
      watcher_.join();
    } else {
      watcher_.detach();
    }
  }
  line_.reset();
}

void ReconnectingLine::publish_settings() {
  shared_->settings.store(pack_settings({format_, format_known_, mcr_, break_on_}), std::memory_order_relaxed);
}

void ReconnectingLine::check_ended() {
  // Without a watcher the line stays as it is, quiet, as with --no-reconnect.
  if (line_ == nullptr || !shared_->watching || !shared_->source->ended(*line_)) return;
  SavedErrno guard;
  if (line_fd_ >= 0) {
    f_owner_ex owner{};
    if (fcntl(line_fd_, F_GETOWN_EX, &owner) == 0 && owner.pid > 0) {
      owner_type_ = owner.type;
      owner_id_ = owner.pid;
      owner_signal_ = fcntl(line_fd_, F_GETSIG);
    }
  }
  line_fd_ = -1;
  shared_->ended.store(line_.release());
  signal_fd(shared_->wake_watcher);
}

void ReconnectingLine::adopt(Time now) {
  if (line_ != nullptr) return;
  Line* fresh = shared_->fresh.exchange(nullptr);
  if (fresh == nullptr) return;
  SavedErrno guard;
  drain_fd(shared_->wake_program);
  shared_->told_back.store(false);
  line_.reset(fresh);
  line_fd_ = line_->wait_fd();
  // Its input signals the machine as the old line's did.
  if (line_fd_ >= 0 && owner_id_ > 0) {
    const f_owner_ex owner{static_cast<__pid_type>(owner_type_), owner_id_};
    fcntl(line_fd_, F_SETOWN_EX, &owner);
    if (owner_signal_ > 0) fcntl(line_fd_, F_SETSIG, owner_signal_);
    fcntl(line_fd_, F_SETFL, fcntl(line_fd_, F_GETFL) | O_ASYNC);
  }
  if (format_known_) line_->set_format(format_);
  line_->set_break(break_on_, now);
  line_->set_modem_control(mcr_);
  check_ended();
}

std::size_t ReconnectingLine::receive(machine::ReceivedByte* out, std::size_t max, Time now) {
  adopt(now);
  if (line_ == nullptr) return 0;
  const std::size_t n = line_->receive(out, max, now);
  check_ended();
  return n;
}

bool ReconnectingLine::can_transmit() {
  if (line_ != nullptr) return line_->can_transmit();
  // A key typed once the line is told back is for that line, not the void.
  if (shared_->told_back.load()) return shared_->fresh.load() != nullptr;
  return true;
}

void ReconnectingLine::transmit(std::uint8_t byte, Time now) {
  adopt(now);
  // With no line the byte leaves the UART into the void, as with the cable out.
  if (line_ == nullptr) return;
  line_->transmit(byte, now);
  check_ended();
}

void ReconnectingLine::set_format(const machine::LineFormat& format) {
  format_ = format;
  format_known_ = true;
  publish_settings();
  if (line_ == nullptr) return;
  line_->set_format(format);
  check_ended();
}

void ReconnectingLine::set_break(bool on, Time now) {
  break_on_ = on;
  publish_settings();
  if (line_ == nullptr) return;
  line_->set_break(on, now);
  check_ended();
}

void ReconnectingLine::set_modem_control(std::uint8_t mcr) {
  mcr_ = mcr;
  publish_settings();
  if (line_ == nullptr) return;
  line_->set_modem_control(mcr);
  check_ended();
}

std::uint8_t ReconnectingLine::modem_status(Time now) {
  adopt(now);
  if (line_ == nullptr) return 0;  // no cable: every input off
  const std::uint8_t lines = line_->modem_status(now);
  check_ended();
  return lines;
}

// While the line is away the machine's sleeps watch for it to come back.
int ReconnectingLine::wait_fd() const { return line_ != nullptr ? line_->wait_fd() : shared_->wake_program; }

bool ReconnectingLine::edge_wait() const { return line_ != nullptr && line_->edge_wait(); }

bool ReconnectingLine::drained() const { return line_ != nullptr && line_->drained(); }

Time ReconnectingLine::next_event() const { return line_ != nullptr ? line_->next_event() : machine::kNever; }

void ReconnectingLine::flush_output() {
  if (line_ == nullptr) return;
  line_->flush_output();
  check_ended();
}

}  // namespace vellomar::host
