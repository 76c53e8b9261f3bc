#include "machine/pc.h"

#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "machine/registers.h"

namespace vellomar::machine {
namespace {

// BIOS default handler for hardware IRQs: acknowledges the controller.
constexpr std::uint16_t kBiosIrqHandlerOffset = 0xFF53;
constexpr std::uint16_t kFirstRoutineOffset = 0x0100;
constexpr std::uint16_t kRoutineSpacing = 0x0010;

timespec to_timespec(Time ns) {
  timespec ts{};
  ts.tv_sec = ns / kSecond;
  ts.tv_nsec = ns % kSecond;
  return ts;
}

}  // namespace

Pc::Pc(ClockMode mode) : mode_(mode) {
  // Every vector points at the BIOS until someone installs a handler; the
  // hardware IRQ vectors at the BIOS's acknowledge-only handler.
  for (int vector = 0; vector < 256; ++vector) {
    write_word(0, static_cast<std::uint16_t>(vector * 4), kBiosIrqHandlerOffset);
    write_word(0, static_cast<std::uint16_t>(vector * 4 + 2), kBiosSegment);
  }
  // The BIOS leaves the timer, keyboard, cascade and floppy lines unmasked
  // and the serial lines masked.
  pic_.set_imr(0xB8);
  ports_[0].irq = hw::kCom1Irq;
  ports_[0].base = hw::kCom1Base;
  ports_[1].irq = hw::kCom2Irq;
  ports_[1].base = hw::kCom2Base;
  if (mode_ == ClockMode::real_clock) bios_.set_ticks_at_power_on_from_local_time();
}

Pc::~Pc() = default;

// ---------------------------------------------------------------- wiring

void Pc::wire_com(int port, Line* line) {
  if (port < 1 || port > 2) return;
  Port& p = ports_[port - 1];
  p.line = line;
  line_ended_[port - 1] = false;
  lines_settled_ = false;
  const std::uint16_t bda_offset = port == 1 ? hw::kBdaCom1Offset : hw::kBdaCom2Offset;
  write_word(hw::kBiosDataSegment, bda_offset, line != nullptr ? p.base : 0);
  // Equipment word, bits 9-11: number of serial ports.
  int count = (ports_[0].line != nullptr) + (ports_[1].line != nullptr);
  std::uint16_t equipment = read_word(hw::kBiosDataSegment, 0x10);
  equipment = static_cast<std::uint16_t>((equipment & ~0x0E00) | (count << 9));
  write_word(hw::kBiosDataSegment, 0x10, equipment);
  if (line != nullptr) {
    // The connector starts as the powered-up chip drives it: MCR 0.
    p.applied = uarts_[port - 1].line_outputs();
    p.applied_valid = true;
    p.applied_writes = uarts_[port - 1].writes();
    line->set_modem_control(p.applied.mcr);
  }
}

void Pc::add_flush_hook(FlushHook* hook) {
  flush_hooks_.push_back(hook);
  hook->set_blocking_notice(this);
}

void Pc::before_blocking() {
  // Host output about to wait for a terminal that does not read: the
  // program's flow may have the machine signal blocked since its last
  // wake-up; interrupts must come while it waits.
  if (mode_ != ClockMode::real_clock || !ProgramThread::on_program_thread() || serving_) return;
  blocked_in_host_ = true;
  if (signal_open_) return;
  signal_open_ = true;
  live_.unblock_signal();
  live_.arm_timer(timer_time());
}

// ---------------------------------------------------------------- memory

std::uint8_t Pc::read_byte(std::uint16_t segment, std::uint16_t offset) const {
  const std::uint32_t linear = (static_cast<std::uint32_t>(segment) << 4) + offset;
  return linear < low_memory_.size() ? low_memory_[linear] : 0xFF;
}

void Pc::write_byte(std::uint16_t segment, std::uint16_t offset, std::uint8_t value) {
  const std::uint32_t linear = (static_cast<std::uint32_t>(segment) << 4) + offset;
  if (linear < low_memory_.size()) low_memory_[linear] = value;
}

std::uint16_t Pc::read_word(std::uint16_t segment, std::uint16_t offset) const {
  return static_cast<std::uint16_t>(read_byte(segment, offset) |
                                    (read_byte(segment, static_cast<std::uint16_t>(offset + 1)) << 8));
}

void Pc::write_word(std::uint16_t segment, std::uint16_t offset, std::uint16_t value) {
  write_byte(segment, offset, static_cast<std::uint8_t>(value & 0xFF));
  write_byte(segment, static_cast<std::uint16_t>(offset + 1), static_cast<std::uint8_t>(value >> 8));
}

// ---------------------------------------------------------------- I/O bus

std::uint8_t Pc::io_read(std::uint16_t port) {
  charge(kIoAccessTime);
  const Time t = now();
  if (port == hw::pic::kCommandPort || port == hw::pic::kMaskPort) return pic_.read(port);
  for (int i = 0; i < 2; ++i) {
    Port& p = ports_[i];
    if (p.line == nullptr || port < p.base || port >= p.base + hw::uart::kRegisterCount) continue;
    service_devices(t);
    const unsigned offset = port - p.base;
    if (offset == hw::uart::kMsr) {
      uarts_[i].set_modem_inputs(p.line->modem_status(t), t);
      // The look may find the device gone: the passes then read it again.
      if (p.line->wait_fd() < 0) lines_settled_ = false;
    }
    const std::uint8_t value = uarts_[i].read(offset, t);
    // The controller sees what the access did to the IRQ line (an RBR read
    // drops it) before time moves on: if the next character came in within
    // the same pass, its edge would be lost and the line stay high for good.
    // Only this port's line can have changed since the pass.
    update_irq_line(i);
    // A read changes nothing that goes to the line: what it can bring is
    // the next character into RBR (after an RBR read) and its edge; no
    // other read moves the UART's next event (a DLL read at this offset
    // changes nothing, and advancing again finds nothing). The lines and
    // the transmitter are seen to at the next access, or at the
    // instruction's end when a signal came meanwhile.
    if (offset == hw::uart::kRbr) {
      uarts_[i].advance_to(t);
      update_irq_line(i);
    }
    if (offset == hw::uart::kLsr) skip_unchanged_poll(i, value);
    return value;
  }
  return 0xFF;
}

void Pc::skip_unchanged_poll(int index, std::uint8_t lsr) {
  // On the real clock, an LSR read that finds what the last one found, with
  // nothing done in between, is a poll loop waiting for the transmitter: the reads
  // until the UART's next event would all find the same, so the CPU spends
  // that time at once (at most a millisecond) and pauses once the
  // instruction is over (catch_up) instead of spinning. The UART's timing
  // is untouched: the next read sees THRE as soon as it is there.
  const std::uint32_t activity = activity_.load(std::memory_order_relaxed);
  const std::uint32_t charges = time_.charges();
  Poll& poll = lsr_polls_[index];
  // The same value, nothing done, and no other charged access in between:
  // the loop reads LSR and nothing else, one read per access time.
  const bool same = poll.valid && poll.lsr == lsr && poll.activity == activity && poll.charges + 1 == charges;
  poll = Poll{true, lsr, activity, charges};
  // Only a wait for THRE while a frame is being sent (THRE comes within
  // two frames) is skipped: a look at LSR now and then by a loop that also
  // waits elsewhere (the terminal loop's break check) must not turn its
  // sleeps into pauses.
  if (mode_ != ClockMode::real_clock || !same || (lsr & hw::uart::kLsrThre) != 0 || !uarts_[index].sending()) return;
  // The reads up to the machine's next event would all find the same:
  // their time is spent at once (time_model.h, 6), and the CPU pauses once
  // the instruction is over instead of spinning.
  const Time skipped = time_.skippable_reads(next_device_event(), kIoAccessTime);
  if (skipped == 0) return;
  time_.advance_to(time_.now() + skipped);
  poll_pause_ = true;
}

void Pc::io_write(std::uint16_t port, std::uint8_t value) {
  charge(kIoAccessTime);
  note_activity();
  const Time t = now();
  if (port == hw::pic::kCommandPort || port == hw::pic::kMaskPort) {
    pic_.write(port, value);
    return;
  }
  for (int i = 0; i < 2; ++i) {
    Port& p = ports_[i];
    if (p.line == nullptr || port < p.base || port >= p.base + hw::uart::kRegisterCount) continue;
    service_devices(t);
    uarts_[i].write(port - p.base, value, t);
    update_irq_lines();  // as for a read
    service_devices(t);
    return;
  }
}

// ---------------------------------------------------------------- devices

void Pc::line_poll(Port& port, Time t, bool signalled) {
  const int index = &port == &ports_[0] ? 0 : 1;
  Uart8250& uart = uarts_[index];
  // A line without an edge-watched descriptor (gone, or away until it comes
  // back) has no end left to read.
  if (!port.line->edge_wait()) line_ended_[index] = false;
  // On the real clock a host line is read when it signalled, when it has
  // something of its own due (a modem's reply), and every few milliseconds
  // as a safety net while the program is busy; a line without a descriptor
  // (the plug) costs nothing to ask.
  const bool host_line = port.line->wait_fd() >= 0;
  const bool live_line = mode_ == ClockMode::real_clock && host_line;
  const Time look = live_line ? real_now() : t;
  if (!signalled && live_line && look - last_line_poll_[index] < kLinePollInterval && port.line->next_event() > t)
    return;
  // Characters of a host line found together arrived at the host at some
  // time since the last look; taking them as having come at the line's rate,
  // the last one a character time ago (its stop bit came in no later than
  // the host handed it over), never before the last look, lets the receiver
  // catch up a late look (host scheduling) instead of carrying the delay for
  // the rest of the run, and a character that a jittery sender put a little
  // closer than a frame behind the one before is not held for a second
  // wake-up. The timeline still keeps them a receive spacing apart.
  if (host_line) ++line_reads_;
  Time previous_look = last_line_poll_[index];
  last_line_poll_[index] = look;
  const Time frame = uart.character_time();
  ReceivedByte incoming[256];
  std::size_t room = std::min(uart.receive_room(), sizeof incoming / sizeof incoming[0]);
  while (room > 0) {
    const std::size_t n = port.line->receive(incoming, room, t);
    // A read that fills the buffer found more than a line adapter hands
    // over at once: a backlog the host gathered (a burst written at once,
    // a long hold-up), not a packet off the wire. It is not back-dated; the
    // receiver takes it at its spacing from the look on.
    if (n == std::size(incoming)) previous_look = std::max(previous_look, look - frame);
    for (std::size_t k = 0; k < n; ++k) {
      // Stamped (time_model.h, 4); on the virtual clock a scripted byte
      // is seen when it is due.
      Time arrival = t;
      if (live_line) {
        // Never before a byte the line brought earlier: the pieces of one
        // look are back-dated each from the look.
        arrival = std::max(time_.stamp(look, previous_look, static_cast<Time>(n - k), frame), last_stamp_[index]);
        last_stamp_[index] = arrival;
      } else if (const Time stamp = port.line->stamp_of(k); stamp != kNever) {
        arrival = stamp;
      }
      if (arrival_recorder_ != nullptr) arrival_recorder_->arrived(index + 1, incoming[k], arrival);
      uart.receive(incoming[k], t, arrival);
    }
    if (n < room) break;
    room = std::min(uart.receive_room(), sizeof incoming / sizeof incoming[0]);
  }
}

void Pc::service_devices() { service_devices(now()); }

// One access is one instant: the passes before and after it share the
// time read at its start.
void Pc::service_devices(Time t) {
  // Most passes (each poll of LSR or MSR, each STI) find the devices as the
  // last one left them.
  if (devices_settled(t)) return;
  // Taken before the lines are read: a signal that comes during the read
  // leaves it set for the next pass, so its bytes are not left unread.
  const bool signalled = line_signal_.exchange(false, std::memory_order_relaxed);
  for (int i = 0; i < 2; ++i) {
    Port& p = ports_[i];
    if (p.line == nullptr) continue;
    Uart8250& uart = uarts_[i];
    line_poll(p, t, signalled);
    uart.advance_to(t);
    std::uint8_t byte = 0;
    while (p.line->can_transmit() && uart.take_transmitted(byte)) p.line->transmit(byte, t);
    p.line->flush_output();
    sync_line_outputs(p, t);
  }
  update_irq_lines();
  note_settled(t);
}

void Pc::note_settled(Time t) {
  // After a pass at `t`, the lines need no look until the one line_poll
  // makes every few milliseconds anyway, or a line's signal. That holds for
  // lines whose state changes only through the machine's own calls and
  // that hold nothing of their own to do (no output waiting, no input kept
  // back).
  lines_settled_ = mode_ == ClockMode::real_clock;
  lines_settled_until_ = kNever;
  for (int i = 0; i < 2 && lines_settled_; ++i) {
    const Line* line = ports_[i].line;
    if (line == nullptr) continue;
    lines_settled_ = line->wait_fd() >= 0 && line->edge_wait() && line->next_event() == kNever;
    lines_settled_until_ = std::min(lines_settled_until_, last_line_poll_[i] + kLinePollInterval);
  }
  if (lines_settled_until_ <= t) lines_settled_ = false;
}

bool Pc::devices_settled(Time t) const {
  if (!lines_settled_ || t >= lines_settled_until_ || line_signal_.load(std::memory_order_relaxed)) return false;
  // The UARTs as a pass would find them: no event due, no character
  // waiting for the line, no register written since the outputs were
  // applied.
  for (int i = 0; i < 2; ++i) {
    const Port& p = ports_[i];
    if (p.line == nullptr) continue;
    const Uart8250& uart = uarts_[i];
    if (uart.writes() != p.applied_writes || uart.holds_transmitted() || uart.next_event() <= t) return false;
  }
  return true;
}

void Pc::sync_line_outputs(Port& port, Time t) {
  const int index = &port == &ports_[0] ? 0 : 1;
  Uart8250& uart = uarts_[index];
  // What goes to the connector follows the registers: unchanged unless
  // something was written since the last look.
  if (port.applied_valid && uart.writes() == port.applied_writes) return;
  port.applied_writes = uart.writes();
  LineOutputs outputs = uart.line_outputs();
  // The frame is applied only once the divisor latch is closed again, so
  // the line never sees the half-programmed states of a set-up sequence.
  const bool latch_open = (uart.peek_lcr() & hw::uart::kLcrDlab) != 0;
  if (latch_open || outputs.format.divisor == 0) outputs.format = port.applied.format;
  if (port.applied_valid && outputs == port.applied) return;
  if (!port.applied_valid || !(outputs.format == port.applied.format)) port.line->set_format(outputs.format);
  if (!port.applied_valid || outputs.break_on != port.applied.break_on) port.line->set_break(outputs.break_on, t);
  if (!port.applied_valid || outputs.mcr != port.applied.mcr) port.line->set_modem_control(outputs.mcr);
  port.applied = outputs;
  port.applied_valid = true;
}

void Pc::update_irq_lines() {
  for (int i = 0; i < 2; ++i) {
    if (ports_[i].line != nullptr) update_irq_line(i);
  }
}

void Pc::update_irq_line(int index) { pic_.set_irq_line(ports_[index].irq, uarts_[index].irq_line()); }

Time Pc::next_device_event() {
  Time next = kNever;
  for (int i = 0; i < 2; ++i) {
    if (ports_[i].line == nullptr) continue;
    next = std::min(next, uarts_[i].next_event());
    // A line holding bytes the UART has no room for waits for the UART's
    // next load; its arrival time, long past, would stop the clock.
    if (uarts_[i].receive_room() > 0) next = std::min(next, ports_[i].line->next_event());
  }
  return next;
}

Time Pc::next_wake_up() {
  Time next = kNever;
  for (int i = 0; i < 2; ++i) {
    // What a program can see without a register access (a frame's end
    // that leaves only TEMT to show is seen by the LSR read that asks).
    if (ports_[i].line != nullptr) next = std::min(next, uarts_[i].next_wake(0));
  }
  return next;
}

Time Pc::next_line_event() {
  Time next = kNever;
  for (int i = 0; i < 2; ++i) {
    // A line holding bytes the UART has no room for waits for the UART's
    // next load; its arrival time, long past, would stop the clock.
    if (ports_[i].line != nullptr && uarts_[i].receive_room() > 0) next = std::min(next, ports_[i].line->next_event());
  }
  return next;
}

Time Pc::host_wake_up() {
  Time next = kNever;
  for (int i = 0; i < 2; ++i) {
    if (ports_[i].line == nullptr) continue;
    // A long backlog lets the host sleep for a few character times more:
    // the wait still ends where the next character is due, and the
    // program runs through those that came meanwhile one by one.
    next = std::min(next, uarts_[i].next_wake(backlog_slack(i)));
  }
  return next;
}

Time Pc::timer_time() {
  const Time next = std::min(next_wake_up(), next_line_event());
  const Time host = real_now();
  if (next > host || (time_.stuck() && next != kNever)) return next;
  return host + kMillisecond;
}

Time Pc::backlog_slack(int index) const {
  return std::min(kBacklogSlack, kBacklogSlackCharacters * uarts_[index].character_time());
}

// ---------------------------------------------------------------- CPU

void Pc::clear_interrupt_flag() { interrupt_flag_.store(false, std::memory_order_relaxed); }

void Pc::set_interrupt_flag() {
  interrupt_flag_.store(true, std::memory_order_relaxed);
  // What is pending is dispatched when the current instruction ends.
  service_pending_.store(true, std::memory_order_relaxed);
}

std::uint16_t Pc::code_offset(Routine routine) {
  for (std::size_t i = 0; i < code_map_size_; ++i) {
    if (code_map_[i] == routine) return static_cast<std::uint16_t>(kFirstRoutineOffset + i * kRoutineSpacing);
  }
  if (code_map_size_ == code_map_.size()) fault("code map full");
  code_map_[code_map_size_] = routine;
  return static_cast<std::uint16_t>(kFirstRoutineOffset + code_map_size_++ * kRoutineSpacing);
}

// Only the program's thread and its own signal frames change the depth,
// and a frame leaves it as it found it: a plain read and write will do,
// without a locked instruction at every access.
int Pc::step_depth(int delta) {
  const int old = access_depth_.load(std::memory_order_relaxed);
  access_depth_.store(old + delta, std::memory_order_relaxed);
  return old;
}

void Pc::enter_access() { step_depth(1); }

void Pc::leave_access() {
  if (access_depth_.load(std::memory_order_relaxed) == 1) {
    // Device events the instruction scheduled must come in even if the
    // program goes on without touching the hardware. Armed while still
    // inside the instruction: a signal now only notes itself, and cannot
    // come between the timer's bookkeeping and timer_settime.
    // Events the instruction's cost reached are taken at its end,
    // whatever port it touched, on both clocks.
    if (next_device_event() <= time_.now()) service_pending_.store(true, std::memory_order_relaxed);
    if (mode_ == ClockMode::real_clock && signal_open_) live_.arm_timer(timer_time());
  }
  if (step_depth(-1) != 1) return;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  // Machine time tells how long the program has been busy, without a
  // clock read at every access.
  if (!signal_open_ && !serving_ && !poll_pause_ && time_.now() - woke_at_ > kOpenAfterWaking) {
    // Busy for a while after a wake-up: interrupts come asynchronously
    // again, from the line's signal and the device timer. A poll loop
    // about to pause is not busy: it pauses with the signal blocked.
    signal_open_ = true;
    live_.unblock_signal();
    live_.arm_timer(timer_time());
  }
  if (serving_ && !serving_open_ && dispatch_depth_ > 0 && real_now() - serving_since_ > kHandlerHeldOpen) {
    // A handler that a signal frame dispatched runs with the signal
    // blocked. One that runs long (a slow hook, a host that took the CPU
    // away) opens it, so that a request of higher priority can nest as on
    // the CPU; the frames that come then only note.
    serving_open_ = true;
    live_.unblock_signal();
  }
  if (service_pending_.load(std::memory_order_relaxed) || stop_signal_.load(std::memory_order_relaxed) != 0 ||
      interrupt_due())
    run_pending();
  if (mode_ == ClockMode::real_clock && dispatch_depth_ == 0) {
    // Real time has moved on since the last clock read: when the CPU was
    // not far enough ahead of that, it is not ahead now either.
    const Time at_most_ahead = time_.ahead_of(last_real_);
    if (at_most_ahead > TimeModel::kAheadBound || (poll_pause_ && at_most_ahead > 0)) {
      const Time ahead = time_.ahead_of(real_now());
      if (ahead > TimeModel::kAheadBound || (poll_pause_ && ahead > 0))
        catch_up(poll_pause_ ? 0 : TimeModel::kAheadBound / 2);
    }
    poll_pause_ = false;
  }
}

void Pc::run_pending() {
  do {
    step_depth(1);
    service_pending_.store(false, std::memory_order_relaxed);
    service_devices();
    if (mode_ == ClockMode::real_clock && signal_open_) live_.arm_timer(timer_time());
    step_depth(-1);
    check_stop();
    if (interrupt_flag()) dispatch_interrupts();
  } while (service_pending_.load(std::memory_order_relaxed));
}

void Pc::on_signal() {
  // Interrupts belong to the program's thread; a signal that reached
  // another thread is passed on.
  if (!running_.load(std::memory_order_relaxed)) return;
  if (!ProgramThread::on_program_thread()) {
    LiveClock::kick(thread_.tid());
    return;
  }
  line_signal_.store(true, std::memory_order_relaxed);
  // Inside an instruction, or while another frame serves the machine (it
  // dispatched a handler that is still running), this frame only notes
  // that service is due: the instruction's end or the serving frame's next
  // look takes it. So signal frames never pile up on the program's stack,
  // whatever the host's scheduling.
  if (access_depth_.load(std::memory_order_relaxed) > 0 || serving_) {
    service_pending_.store(true, std::memory_order_relaxed);
    return;
  }
  serving_ = true;
  serving_open_ = false;
  serving_since_ = real_now();
  // A program that made no progress since the last frame has its time
  // follow the host's (time_model.h, 7).
  bool follow = false;
  if (!time_.still()) {
    still_cpu_valid_ = false;
  } else if (blocked_in_host_ || time_.stuck()) {
    follow = true;
  } else if (!still_cpu_valid_) {
    still_cpu_ = ProgramThread::cpu_time();
    still_cpu_valid_ = true;
  } else if (ProgramThread::cpu_time() - still_cpu_ >= TimeModel::kAheadBound) {
    follow = true;
  }
  // A program waiting in a host write has the frame take every device
  // event host time has reached, each served (its interrupt dispatched)
  // before the next: one event per frame left machine time ever further
  // behind on a host that runs the frames late, and the program's XOFF
  // then went out only after more had come than its ring holds. A program
  // that spins takes one event per frame: it needs the CPU in between.
  const bool every_event = follow && blocked_in_host_;
  for (int events = 0;; ++events) {
    if (follow) time_.follow(serving_since_, next_device_event());
    run_pending();
    if (!every_event || events == kEventsPerFrame || stop_signal_.load(std::memory_order_relaxed) != 0 ||
        next_device_event() > serving_since_)
      break;
  }
  time_.frame_done();
  serving_ = false;
}

bool Pc::interrupt_due() const {
  if (!interrupt_flag()) return false;
  const int level = pic_.request();
  if (level < 0) return false;
  if (mode_ == ClockMode::virtual_clock) return true;
  // On the real clock a handler's time may be partly the host's (a signal
  // frame the host held up while the line went on): a backlog would nest
  // the handler once per character. On the PC its few instructions
  // end long before the next character, so a handler that has sent its EOI
  // but not returned still holds its level and every lower one. Only a
  // request of higher priority nests: handlers nest at most once per
  // priority level.
  return (running_levels_.load(std::memory_order_relaxed) & ((2u << level) - 1)) == 0;
}

void Pc::dispatch_interrupts() {
  for (;;) {
    // The acknowledge cycle is one step, as on the bus: a signal between
    // the test and the acknowledge, or inside it, would take the same
    // request a second time (the handler would read a stale RBR again).
    step_depth(1);
    const bool take = interrupt_due();
    const std::uint8_t vector = take ? pic_.acknowledge() : 0;
    step_depth(-1);
    if (!take) return;
    dispatch(vector);
  }
}

void Pc::dispatch(std::uint8_t vector) {
  const std::uint16_t offset = read_word(0, static_cast<std::uint16_t>(vector * 4));
  const std::uint16_t segment = read_word(0, static_cast<std::uint16_t>(vector * 4 + 2));
  Routine routine = nullptr;
  if (segment == kCodeSegment && offset >= kFirstRoutineOffset &&
      (offset - kFirstRoutineOffset) % kRoutineSpacing == 0) {
    const std::size_t index = (offset - kFirstRoutineOffset) / kRoutineSpacing;
    if (index < code_map_size_) routine = code_map_[index];
  }
  note_activity();
  ++dispatches_;
  // The CPU pushes the flags and the return address and clears IF; the
  // return from interrupt restores both, and the entry saved the rest.
  const bool saved_flag = interrupt_flag();
  const std::uint16_t saved_data_segment = data_segment_;
  const std::uint8_t saved_levels = running_levels_.load(std::memory_order_relaxed);
  const int level = vector - pic_.vector_base();
  if (level >= 0 && level < 8)
    running_levels_.store(static_cast<std::uint8_t>(saved_levels | (1u << level)), std::memory_order_relaxed);
  clear_interrupt_flag();
  if (++dispatch_depth_ > deepest_dispatch_) deepest_dispatch_ = dispatch_depth_;
  if (routine != nullptr) {
    routine();
  } else if (segment == kBiosSegment && offset == kBiosIrqHandlerOffset) {
    bios_default_irq();
  } else {
    fault("interrupt through a vector that points to no known code");
  }
  --dispatch_depth_;
  running_levels_.store(saved_levels, std::memory_order_relaxed);
  data_segment_ = saved_data_segment;
  interrupt_flag_.store(saved_flag, std::memory_order_relaxed);
}

void Pc::bios_default_irq() {
  Access access(*this);
  pic_.write(hw::pic::kCommandPort, hw::pic::kNonSpecificEoi);
}

void Pc::fault(const char* message) {
  fault_message_ = message;
  static const char kPrefix[] = "\r\nvellomar: machine fault: ";
  ssize_t ignored = write(STDERR_FILENO, kPrefix, sizeof kPrefix - 1);
  ignored = write(STDERR_FILENO, message, std::strlen(message));
  ignored = write(STDERR_FILENO, "\r\n", 2);
  (void)ignored;
  stop_signal_.store(-1, std::memory_order_relaxed);
  if (stop_jump_armed_) siglongjmp(stop_jump_, 1);
  std::abort();
}

void Pc::request_stop(int signal) {
  stop_signal_.store(signal, std::memory_order_relaxed);
  if (mode_ == ClockMode::real_clock) {
    // The thread is named once: the wake may end the run, and the thread,
    // before the kick goes out.
    const int tid = thread_.tid();
    LiveClock::wake(tid);
    LiveClock::kick(tid);
  }
}

void Pc::check_stop() {
  if (stop_signal_.load(std::memory_order_relaxed) == 0 || !stop_jump_armed_ || flushing_) return;
  access_depth_.store(0, std::memory_order_relaxed);
  siglongjmp(stop_jump_, 1);
}

// ---------------------------------------------------------------- BIOS

std::uint16_t Pc::software_interrupt(std::uint8_t vector, RegisterSet& regs) {
  charge(kServiceCallTime);
  return bios_.service(vector, regs);
}

// ---------------------------------------------------------------- heap

void* Pc::allocate(std::size_t bytes) {
  if (allocation_refused_ || bytes == 0) return nullptr;
  void* block = std::malloc(bytes);
  if (block != nullptr) ++heap_blocks_in_use_;
  return block;
}

void Pc::release(void* block) {
  if (block != nullptr) --heap_blocks_in_use_;
  std::free(block);
}

// ---------------------------------------------------------------- time

void Pc::charge(Time cost) {
  time_.charge(cost);
  if (mode_ == ClockMode::virtual_clock) {
    if (time_.now() >= time_limit_) request_stop(SIGALRM);
    return;
  }
  // The program may run ahead of real time by a millisecond; beyond that it
  // pauses once the instruction is over (catch_up), so a polling loop costs
  // the time it models and no more CPU.
}

void Pc::catch_up(Time slack) {
  // Between instructions, where interrupts are served: a signal that cuts a
  // pause short is dispatched, and the pause goes on until real time has
  // caught up, so machine time never runs away from real time.
  bool flushed = false;
  for (;;) {
    const Time ahead = time_.ahead_of(real_now());
    if (ahead <= slack) return;
    if (stop_signal_.load(std::memory_order_relaxed) != 0) return;
    if (!flushed) {
      // A pause is a wait: what the program wrote must be on the screen.
      flush_host_output();
      flushed = true;
    }
    // A poll loop's pause sleeps with the signal blocked: the loop's next
    // access opens it again once the program is busy. Any other pause keeps
    // the signal as it is, since what follows may be a loop that makes no
    // access at all and lives on interrupts alone.
    if (poll_pause_ && !serving_ && ProgramThread::on_program_thread()) {
      pause_blocked(time_.now());
      continue;
    }
    const timespec pause = to_timespec(ahead);
    nanosleep(&pause, nullptr);
  }
}

void Pc::drain_transmitters(Time limit) {
  // What the program wrote to a transmitter still leaves the line after the
  // program has ended, as from a real UART.
  if (mode_ == ClockMode::real_clock) time_.advance_to(real_now());
  const Time until = now() + limit;
  for (;;) {
    access_depth_.store(1, std::memory_order_relaxed);
    // After the run nothing holds machine time back from the host's.
    if (mode_ == ClockMode::real_clock) time_.advance_to(real_now());
    service_devices();
    bool busy = false;
    for (int i = 0; i < 2; ++i) {
      if (ports_[i].line == nullptr) continue;
      if ((uarts_[i].peek_lsr() & hw::uart::kLsrTemt) == 0) busy = true;
    }
    const Time t = now();
    if (!busy || t >= until) break;
    const Time next = std::min(until, next_device_event());
    if (mode_ == ClockMode::virtual_clock) {
      time_.advance_to(next);
      continue;
    }
    const timespec pause = to_timespec(std::max<Time>(next - t, 50 * kMicrosecond));
    nanosleep(&pause, nullptr);
  }
  for (Port& p : ports_) {
    if (p.line != nullptr) p.line->flush_output();
  }
}

void Pc::spend(Time duration) {
  const Time until = now() + duration;
  while (now() < until) {
    if (stop_signal_.load(std::memory_order_relaxed) != 0) break;
    wait(-1, false, until);
  }
}

void Pc::idle_poll(IdleKind kind) {
  const std::uint32_t activity = activity_.load(std::memory_order_relaxed);
  if (!time_.poll_may_sleep(activity, dispatches_)) return;
  // Nothing new for the next pass: a keyboard poll is idle now. A tick poll
  // must first see the same value twice, since the read right after a
  // change (noting the new value) is no wait yet.
  if (kind == IdleKind::tick_poll && !time_.second_idle_look()) return;
  wait(-1, kind == IdleKind::keyboard_poll, kind == IdleKind::tick_poll ? bios_.next_tick_time() : kNever);
  time_.poll_slept(activity_.load(std::memory_order_relaxed));
}

void Pc::wait(int fd, bool wake_on_key, Time deadline) {
  // Waiting is not part of any instruction: interrupts are served while the
  // machine sleeps, whatever platform call is waiting.
  const int depth = access_depth_.exchange(0, std::memory_order_relaxed);
  const std::uint32_t before = activity_.load(std::memory_order_relaxed);
  run_pending();
  if (activity_.load(std::memory_order_relaxed) == before) sleep_until(fd, wake_on_key, deadline, before);
  run_pending();
  access_depth_.store(depth, std::memory_order_relaxed);
}

void Pc::flush_host_output() {
  // Interrupts are served while a hook writes (a stalled screen must not
  // stop the line), but a stop must not leave from the middle of one: the
  // bytes it has handed to the host would still be in its buffer, and the
  // last flush of the run would write them a second time.
  flushing_ = true;
  for (FlushHook* hook : flush_hooks_) hook->flush();
  flushing_ = false;
  blocked_in_host_ = false;
  check_stop();
}

bool Pc::look_at_lines() {
  std::uint8_t ready_before = 0;
  for (int i = 0; i < 2; ++i) ready_before |= uarts_[i].peek_lsr() & hw::uart::kLsrDataReady;
  step_depth(1);
  service_devices();
  step_depth(-1);
  lines_looked_at_ = time_.now();
  std::uint8_t ready_after = 0;
  for (int i = 0; i < 2; ++i) ready_after |= uarts_[i].peek_lsr() & hw::uart::kLsrDataReady;
  return interrupt_due() || (ready_after & ~ready_before) != 0;
}

Time Pc::wait_due(bool wake_on_key, Time deadline) {
  Time due = std::min(deadline, next_wake_up());
  Keyboard* const keyboard = bios_.keyboard();
  if (wake_on_key && keyboard != nullptr) due = std::min({due, keyboard->deadline(), keyboard->next_event()});
  return due;
}

void Pc::sleep_until(int fd, bool wake_on_key, Time deadline, std::uint32_t activity_before) {
  if (mode_ == ClockMode::real_clock) {
    sleep_live(fd, wake_on_key, deadline, activity_before);
    return;
  }
  flush_host_output();
  Time until = wait_due(wake_on_key, deadline);
  // What a line brings before then does not end the wait (time_model.h, 2):
  // it is taken onto the wire at its time, and the wait ends where the
  // first of it is due.
  for (Time line_event; (line_event = next_line_event()) < until && line_event < time_limit_;) {
    if (line_event <= time_.now() && lines_looked_at_ == time_.now()) {
      until = line_event;  // a line that keeps something due ends the wait
      break;
    }
    time_.advance_to(line_event);
    if (look_at_lines()) {
      until = time_.now();
      break;
    }
    until = wait_due(wake_on_key, deadline);
  }
  if (until == kNever) {
    // Nothing will ever happen: a program that keeps waiting is stuck.
    // One that waits a few times and goes on (a single poll) is not.
    if (++waits_with_nothing_scheduled_ < kStuckWaits) return;
    if (stuck_handler_ != nullptr) stuck_handler_(*this);
    request_stop(SIGALRM);
    check_stop();
    return;
  }
  waits_with_nothing_scheduled_ = 0;
  time_.advance_to(std::min(until, std::max(time_limit_, time_.now())));
  if (time_.now() >= time_limit_) request_stop(SIGALRM);
}

void Pc::sleep_live(int fd, bool wake_on_key, Time deadline, std::uint32_t activity_before) {
  Keyboard* const keyboard = bios_.keyboard();
  const bool keyboard_watched = wake_on_key && keyboard != nullptr && keyboard->wait_fd() >= 0;
  bool flushed = false;
  for (;;) {
    // The wait ends in machine time where the virtual clock's would
    // (time_model.h, 2); when host time is past that, at once.
    const Time due = wait_due(wake_on_key, deadline);
    if (TimeModel::ends_at_once(due, real_now())) {
      time_.end_wait(due, last_real_);
      break;
    }
    if (!flushed) {
      // A sleep is a wait: what the program wrote must be on the screen.
      flush_host_output();
      flushed = true;
    }
    const Time line_event = next_line_event();
    Time host_until = std::min({deadline, host_wake_up(), line_event});
    if (wake_on_key && keyboard != nullptr) host_until = std::min({host_until, keyboard->deadline(), keyboard->next_event()});
    pollfd fds[5];
    nfds_t count = 0;
    if (fd >= 0) fds[count++] = pollfd{fd, POLLIN, 0};
    if (keyboard_watched) fds[count++] = pollfd{keyboard->wait_fd(), POLLIN, 0};
    unsigned edge = 0;
    bool left_input = false;
    count = add_line_fds(fds, count, edge, &left_input);
    const std::uint32_t line_reads_before = line_reads_;
    int ready = 0;
    if (!serving_) {
      // The program's own flow sleeps with the machine signal blocked, and
      // keeps it blocked for a moment after it wakes: the descriptors wake
      // the sleep themselves, a timeout stands for the next device event,
      // and a stop request comes as the wake signal. The signal a
      // line raised meanwhile stays pending and costs nothing; a program
      // that then runs on opens it again (leave_access). Blocked, nothing
      // can come between the last look and the sleep.
      block_machine_signal();
      if (!nothing_due(activity_before)) {
        wait_went_on(due, activity_before, left_input);
        return;
      }
      ready = sleep_signal_blocked(fds, count, edge, host_until);
    } else {
      // A serving frame (rarely asleep): ppoll opens the signal for the
      // sleep, and a frame that comes then only notes.
      live_.block();
      if (!nothing_due(activity_before)) {
        live_.unblock();
        wait_went_on(due, activity_before, left_input);
        return;
      }
      ready = live_.sleep(fds, count, host_until);
    }
    const Time host = real_now();
    bool ends = ready < 0 || host >= due || stop_signal_.load(std::memory_order_relaxed) != 0;
    bool line_ready = false;
    if (ready > 0) {
      for (nfds_t i = 0; i < count; ++i) {
        if (fds[i].revents == 0) continue;
        if (keyboard_watched && fds[i].fd == keyboard->wait_fd()) {
          bios_.note_keyboard_ready();
          ends = true;
        } else if (fds[i].fd == fd) {
          ends = true;
        } else {
          line_ready = true;
          // A line a signal frame has read during the sleep has nothing
          // more for a read now (its next bytes bring their own signal).
          if (line_reads_ == line_reads_before) line_signal_.store(true, std::memory_order_relaxed);
        }
      }
    }
    // A line that still has something due after a look ends the wait.
    if (host >= line_event && lines_looked_at_ == time_.now()) ends = true;
    if (ends) {
      time_.end_wait(due, host);
      woke_at_ = time_.now();
      if (keyboard_watched) bios_.note_keyboard_quiet(time_.now());
      if (ready > 0) {
        for (nfds_t i = 0; i < count; ++i) {
          if (keyboard_watched && fds[i].fd == keyboard->wait_fd() && fds[i].revents != 0) bios_.note_keyboard_ready();
        }
      }
      break;
    }
    // What woke the sleep is read now, at the machine's time: its stamps
    // go back into the sleep as the line's rule allows, and the wait ends
    // where the first of it is due, on the next turn. A line's own event
    // comes at its time.
    if (host >= line_event) time_.advance_to(line_event);
    if (keyboard_watched) bios_.note_keyboard_quiet(time_.now());  // the sleep looked at it
    if ((line_ready || host >= line_event) && look_at_lines()) break;
  }
  // The wait's end, wherever the host woke it: the program is busy from
  // here on (the signal stays blocked for a moment, leave_access).
  woke_at_ = time_.now();
  // A wait that ended by time may have been for a decision of the keyboard.
  if (keyboard != nullptr && keyboard->deadline() <= time_.now()) bios_.note_keyboard_ready();
  service_pending_.store(true, std::memory_order_relaxed);
}

void Pc::wait_went_on(Time due, std::uint32_t activity_before, bool left_input) {
  // The wait is cut short only to read a line again whose last read left
  // input behind; nothing the program can see has come. It waited all the
  // while, as a sleep that line woke would have: machine time goes on with
  // host time up to the wait's end. A flood the program never sees (a peer
  // sending only protocol) so cannot hold machine time still, and with it
  // the keyboard's looks and the deadlines the program waits for.
  if (!left_input || interrupt_due() || activity_.load(std::memory_order_relaxed) != activity_before) return;
  time_.end_wait(due, last_real_);
}

nfds_t Pc::add_line_fds(pollfd* fds, nfds_t count, unsigned& edge, bool* left_input) {
  for (int i = 0; i < 2; ++i) {
    // A line whose UART holds a long backlog is read at the wake-ups that
    // backlog brings (the UART's next loads, a timeout); watching its
    // descriptor too would end every sleep at once while more waits.
    const Port& p = ports_[i];
    if (p.line == nullptr || p.line->wait_fd() < 0 || uarts_[i].receive_room() == 0 ||
        uarts_[i].receive_queued() > Uart8250::kLongBacklog)
      continue;
    if (p.line->edge_wait()) {
      edge |= 1u << count;
      if (!p.line->drained() || line_ended_[i]) {
        if (left_input != nullptr) *left_input = true;
        line_signal_.store(true, std::memory_order_relaxed);
        service_pending_.store(true, std::memory_order_relaxed);
      }
    }
    fds[count++] = pollfd{p.line->wait_fd(), POLLIN, 0};
  }
  return count;
}

void Pc::pause_blocked(Time until) {
  // The program's flow pauses as it sleeps (sleep_until): the machine
  // signal blocked, the lines' descriptors and the next device event end
  // the pause, and what they bring is served before it goes on. No device
  // timer and no signal frame per pause.
  block_machine_signal();
  pollfd fds[2];
  unsigned edge = 0;
  const nfds_t count = add_line_fds(fds, 0, edge);
  if (service_pending_.load(std::memory_order_relaxed) || interrupt_due()) {
    run_pending();
    return;
  }
  const std::uint32_t line_reads_before = line_reads_;
  const int ready = sleep_signal_blocked(fds, count, edge, until);
  if (ready > 0 && line_reads_ == line_reads_before) line_signal_.store(true, std::memory_order_relaxed);
  run_pending();
}

void Pc::block_machine_signal() {
  if (!signal_open_) return;
  live_.block_signal();
  signal_open_ = false;
}

int Pc::sleep_signal_blocked(pollfd* fds, nfds_t count, unsigned edge, Time until) {
  const int ready = live_.sleep_blocked(fds, count, edge, until);
  const Time woke = real_now();
  woke_at_ = time_.now();
  // A line the sleep watched and found with nothing to read was looked at
  // just now: the busy program's look every few milliseconds need not read
  // it again, and what it brings later came after this. One that woke the
  // sleep was watched until its input came: what a line adapter held back
  // for a packet goes back into the sleep, as much as a backlog may gather
  // (backlog_slack), not more however much came (a burst written at once
  // after a long sleep is not back-dated to the sleep's start).
  // A line whose end came with an edge is read until it is gone: no edge
  // follows the end, and the read that takes the last input may not see it.
  if (ready < 0) return ready;
  for (nfds_t k = 0; k < count; ++k) {
    for (int i = 0; i < 2; ++i) {
      if (ports_[i].line == nullptr || ports_[i].line->wait_fd() != fds[k].fd) continue;
      if (fds[k].revents == 0) last_line_poll_[i] = woke;
      else last_line_poll_[i] = std::max(last_line_poll_[i], woke - backlog_slack(i));
      if ((edge & (1u << k)) != 0 && (fds[k].revents & (POLLHUP | POLLERR | POLLRDHUP)) != 0) line_ended_[i] = true;
    }
  }
  return ready;
}

bool Pc::nothing_due(std::uint32_t activity_before) const {
  return !service_pending_.load(std::memory_order_relaxed) && stop_signal_.load(std::memory_order_relaxed) == 0 &&
         !interrupt_due() && activity_.load(std::memory_order_relaxed) == activity_before;
}

// ---------------------------------------------------------------- program

std::size_t Pc::live_line_fds(int* fds) const {
  std::size_t count = 0;
  for (const Port& p : ports_) {
    if (p.line != nullptr && p.line->wait_fd() >= 0) fds[count++] = p.line->wait_fd();
  }
  return count;
}

void Pc::run_on_program_thread() {
  const bool live = mode_ == ClockMode::real_clock;
  int line_fds[2];
  const std::size_t line_count = live_line_fds(line_fds);
  running_.store(true, std::memory_order_relaxed);
  if (live) live_.start(*this, thread_.tid(), line_fds, line_count);
  int result = 0;
  if (sigsetjmp(stop_jump_, 1) == 0) {
    stop_jump_armed_ = true;
    result = entry_();
  } else {
    const int sig = stop_signal_.load(std::memory_order_relaxed);
    result = sig < 0 ? kFaultStatus : 128 + sig;
  }
  stop_jump_armed_ = false;
  access_depth_.store(1, std::memory_order_relaxed);  // nothing more is dispatched
  if (live) live_.stop(line_fds, line_count);
  running_.store(false, std::memory_order_relaxed);
  result_ = result;
}

int Pc::run_program(int (*entry)()) {
  entry_ = entry;
  result_ = kFaultStatus;
  stop_signal_.store(0, std::memory_order_relaxed);
  access_depth_.store(0, std::memory_order_relaxed);
  // A run ended by a stop or a fault may have left from inside a handler.
  dispatch_depth_ = 0;
  deepest_dispatch_ = 0;
  running_levels_.store(0, std::memory_order_relaxed);
  serving_ = false;
  signal_open_ = true;
  line_ended_ = {};
  lines_settled_ = false;
  if (mode_ == ClockMode::real_clock) {
    time_.advance_to(real_now());  // the run starts at host time
    LiveClock::install_handler(*this);
  }
  const bool ran = thread_.run([](void* self) { static_cast<Pc*>(self)->run_on_program_thread(); }, this);
  for (FlushHook* hook : flush_hooks_) hook->flush();
  if (mode_ == ClockMode::real_clock) LiveClock::remove_handler();
  return ran ? result_ : kFaultStatus;
}

}  // namespace vellomar::machine
