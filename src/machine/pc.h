// The emulated PC: low memory (vector table, BIOS data area), the CPU's
// interrupt flag and interrupt dispatch, the I/O bus with the master 8259
// and two 8250s, the program's heap, and the machine clock. Beside it:
// the BIOS services (bios.h), the program's thread and stack
// (program_thread.h) and the real clock's signals, timer and sleep
// (live_clock.h).
//
// Two clocks, one model of time (time_model.h): machine time moves by the
// modelled cost of what the program does and by waits, which end at the
// next thing the program can see; device events are taken at the
// boundaries of platform calls. On the real clock the program runs on its
// own thread, kept within a bound of host time: waits sleep in host time
// when what they wait for is still to come there, and end at once when the
// machine is behind; the lines' input comes in stamped with when the host
// produced it, and a signal carries line readiness and the device timer.
//
// Every platform call is one indivisible instruction: it runs inside an
// Access scope, during which no interrupt is dispatched; a signal that comes
// meanwhile is noted and served when the scope ends.
#pragma once

#include <array>
#include <atomic>
#include <csetjmp>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "machine/bios.h"
#include "machine/console_io.h"
#include "machine/cpu.h"
#include "machine/line.h"
#include "machine/live_clock.h"
#include "machine/pic8259.h"
#include "machine/program_thread.h"
#include "machine/time.h"
#include "machine/time_model.h"
#include "machine/uart8250.h"

namespace vellomar::machine {

enum class ClockMode { virtual_clock, real_clock };

// Where a live machine's stamps can be watched (tests): each byte a line
// brought, as the receiver will see it. Called on the interrupt path.
class ArrivalRecorder {
 public:
  virtual ~ArrivalRecorder() = default;
  virtual void arrived(int port, ReceivedByte byte, Time at) = 0;
};

// What the program was doing when it found nothing to do.
enum class IdleKind { keyboard_poll, tick_poll };

class Pc : public BlockingNotice {
 public:
  // Modelled cost of one I/O port access: 65535 LSR polls last about 0.52 s,
  // more than three character times at 110 baud.
  static constexpr Time kIoAccessTime = 8 * kMicrosecond;
  // Modelled cost of a software interrupt into the BIOS.
  static constexpr Time kServiceCallTime = 10 * kMicrosecond;
  static constexpr std::size_t kStackSize = ProgramThread::kStackSize;
  // The most of it a run may use: the deepest nesting the design allows
  // (the program's deepest call, two signal frames, one handler per wired
  // priority level) fits under this with room to spare; the rest is margin.
  static constexpr std::size_t kStackBudget = 48 * 1024;
  static constexpr std::uint16_t kCodeSegment = 0x1000;
  static constexpr std::uint16_t kDataSegment = 0x2000;
  static constexpr std::uint16_t kBiosSegment = 0xF000;

  explicit Pc(ClockMode mode);
  ~Pc();
  Pc(const Pc&) = delete;
  Pc& operator=(const Pc&) = delete;

  ClockMode clock_mode() const { return mode_; }

  // ---- wiring, before the program runs
  // Wires COM`port` (1 or 2) to `line` and puts its base address into the
  // BIOS data area; nullptr leaves the port out (the word stays 0).
  void wire_com(int port, Line* line);
  void set_keyboard(Keyboard* keyboard) { bios_.set_keyboard(keyboard); }
  void add_flush_hook(FlushHook* hook);
  // A flush hook is about to wait for the host: interrupts keep coming.
  void before_blocking() override;
  // Virtual clock only: the time of day at power-on, in BIOS ticks.
  void set_ticks_at_power_on(std::uint32_t ticks) { bios_.set_ticks_at_power_on(ticks); }

  // ---- memory (segment:offset, real-mode addressing over the first 64 KiB
  // that the PC's low memory needs; other addresses read 0xFF).
  std::uint8_t read_byte(std::uint16_t segment, std::uint16_t offset) const;
  void write_byte(std::uint16_t segment, std::uint16_t offset, std::uint8_t value);
  std::uint16_t read_word(std::uint16_t segment, std::uint16_t offset) const;
  void write_word(std::uint16_t segment, std::uint16_t offset, std::uint16_t value);

  // ---- I/O bus; absent ports read 0xFF. Each access costs kIoAccessTime.
  std::uint8_t io_read(std::uint16_t port);
  void io_write(std::uint16_t port, std::uint8_t value);

  // ---- CPU
  bool interrupt_flag() const { return interrupt_flag_.load(std::memory_order_relaxed); }
  void clear_interrupt_flag();
  // Sets the flag and dispatches at once whatever is pending.
  void set_interrupt_flag();
  std::uint16_t code_segment() const { return kCodeSegment; }
  std::uint16_t data_segment() const { return data_segment_; }
  void set_data_segment(std::uint16_t segment) { data_segment_ = segment; }
  // The offset at which `routine` lies in the program's code segment; the
  // same routine always gets the same offset.
  std::uint16_t code_offset(Routine routine);
  // Software interrupt: BIOS keyboard (16h) and time of day (1Ah); returns
  // the flags. Any other vector is a machine fault.
  std::uint16_t software_interrupt(std::uint8_t vector, RegisterSet& regs);

  // ---- the program's heap
  void* allocate(std::size_t bytes);
  void release(void* block);
  void set_allocation_refused(bool refused) { allocation_refused_ = refused; }
  // Blocks allocated and not yet released (tests: a refused open keeps none).
  std::size_t heap_blocks_in_use() const { return heap_blocks_in_use_; }

  // ---- time
  Time now() { return time_.now(); }
  // The same: machine time needs no clock read on either clock.
  Time recent_time() const { return time_.now(); }
  // The program spends CPU time (a busy loop of known length); interrupts
  // are served meanwhile.
  void spend(Time duration);
  // The program polled and found nothing. When its next pass can find
  // nothing new either (time_model.h, 5), the machine sleeps until
  // something can happen.
  void idle_poll(IdleKind kind);
  // Blocking input: sleeps until `fd` is readable (fd >= 0), a key arrives
  // (when wake_on_key), `deadline` passes, or an interrupt was dispatched.
  // Returns at once when an interrupt is pending.
  void wait(int fd, bool wake_on_key, Time deadline);
  // Anything the program did that an idle poll must not sleep over.
  void note_activity() { activity_.fetch_add(1, std::memory_order_relaxed); }
  std::uint32_t ticks_since_midnight() { return bios_.ticks_since_midnight(); }

  // ---- BIOS keyboard queue (int 16h), also read by the DOS console.
  // Key word of the first waiting key without taking it, or -1.
  int peek_key() { return bios_.peek_key(); }
  // Takes the first waiting key, or -1 when none waits.
  int take_key() { return bios_.take_key(); }

  // ---- devices, for tests and diagnostics
  Uart8250& uart(int port) { return uarts_[port - 1]; }
  Pic8259& pic() { return pic_; }

  // ---- running the program
  // Runs `entry` on the program's own 64 KiB stack (a 64 KiB-aligned
  // segment, so a stack pointer's low 16 bits are its offset in it) and
  // returns its result, or 128 + signal when request_stop ended the run.
  // On the real clock interrupts arrive asynchronously.
  int run_program(int (*entry)());
  // After the run: lets the transmitters finish what the program wrote,
  // for at most `limit`.
  void drain_transmitters(Time limit);
  // From any thread or a signal handler: end the run at the next safe point.
  void request_stop(int signal);
  // The stack segment's base address (valid while the program runs).
  const std::byte* stack_base() const { return thread_.stack_base(); }
  // The most of the program's stack the last run used, in bytes from its
  // top, and the deepest nesting of interrupt handlers it reached.
  std::size_t deepest_stack_use() const { return thread_.deepest_use(); }
  int deepest_handler_nesting() const { return deepest_dispatch_; }

  // Virtual clock: give up when the program waits with nothing scheduled.
  // The handler is called instead of sleeping forever; it must not return
  // normally (tests fail there) or must request a stop.
  using StuckHandler = void (*)(Pc&);
  void set_stuck_handler(StuckHandler handler) { stuck_handler_ = handler; }
  // Virtual clock: a run that reaches this time is stopped (tests).
  void set_time_limit(Time limit) { time_limit_ = limit; }
  // Every byte a line brings is told to `recorder` with its stamp.
  void set_arrival_recorder(ArrivalRecorder* recorder) { arrival_recorder_ = recorder; }

  // Scope of one indivisible platform call.
  class Access {
   public:
    explicit Access(Pc& pc) : pc_(pc) { pc_.enter_access(); }
    ~Access() { pc_.leave_access(); }
    Access(const Access&) = delete;
    Access& operator=(const Access&) = delete;

   private:
    Pc& pc_;
  };

  // Called from the machine's signal handler (live_clock.cpp).
  void on_signal();

  // A fault of the machine (an interrupt through a vector that points
  // nowhere known): the run ends at once, run_program returns kFaultStatus
  // and fault_message() says why.
  static constexpr int kFaultStatus = 70;
  [[noreturn]] void fault(const char* message);
  const char* fault_message() const { return fault_message_; }

 private:
  friend class Access;
  struct Port {
    Line* line = nullptr;
    LineOutputs applied{};
    bool applied_valid = false;
    std::uint32_t applied_writes = 0;  // the UART's writes() when applied was last checked
    int irq = 0;
    std::uint16_t base = 0;
  };

  // Adds `delta` to the access depth; the depth before.
  int step_depth(int delta);
  void enter_access();
  void leave_access();
  void run_pending();
  // Moves bytes between lines and UARTs, lets the devices advance to now,
  // drives the IRQ lines.
  void service_devices();
  void service_devices(Time t);
  // Real clock: after a pass at `t`, whether and until when the lines need
  // no look; and whether a pass at `t` would find nothing to do.
  void note_settled(Time t);
  bool devices_settled(Time t) const;
  void sync_line_outputs(Port& port, Time t);
  void update_irq_lines();
  void update_irq_line(int index);
  // IF set and a request the CPU would take now: the controller's; on the
  // real clock also of higher priority than every handler still running.
  bool interrupt_due() const;
  void dispatch_interrupts();
  void dispatch(std::uint8_t vector);
  Time next_device_event();
  // When a wait ends in machine time: the next event the program can see
  // without touching a register (both clocks).
  Time next_wake_up();
  // When a line may bring something of its own (a scripted peer's byte, a
  // modem's reply): a look at it is due then, which ends no wait.
  Time next_line_event();
  // When the host may wake for it: later by the backlog slack when a long
  // backlog waits (the catch-up runs through it in machine time).
  Time host_wake_up();
  static constexpr Time kBacklogSlack = 25 * kMillisecond;
  static constexpr Time kBacklogSlackCharacters = 24;
  Time backlog_slack(int index) const;
  // The device timer's time: the next wake-up when it is still to come in
  // host time, otherwise a look a millisecond on (a program that makes no
  // progress lets its time follow the host's then).
  Time timer_time();
  void sleep_until(int fd, bool wake_on_key, Time deadline, std::uint32_t activity_before);
  void sleep_live(int fd, bool wake_on_key, Time deadline, std::uint32_t activity_before);
  Time wait_due(bool wake_on_key, Time deadline);
  // Within a wait: reads the lines at the machine's time (what they hold
  // goes onto the wire with its stamp); true when that made something the
  // program sees (a character in RBR, an interrupt): the wait ends then.
  bool look_at_lines();
  bool nothing_due(std::uint32_t activity_before) const;
  void check_stop();
  // Runs the flush hooks; a stop requested meanwhile is taken after them.
  void flush_host_output();
  void bios_default_irq();
  Time real_now() {
    last_real_ = live_.now();
    return last_real_;
  }
  void charge(Time cost);
  // Pauses until real time has caught up with the CPU's, when it is more
  // than `slack` ahead.
  void catch_up(Time slack);
  // One stretch of such a pause on the program's own flow, ending at
  // `until` at the latest.
  void pause_blocked(Time until);
  // The host lines a sleep watches, appended to `fds`; the new count. Those
  // watched for their edges are marked in `edge` (bit k for fds[k]). One of
  // them that may hold input its last read left behind, which no edge will
  // announce, is due for a read: service is asked for, and the sleep does
  // not begin.
  // `left_input` (when given) tells whether such a line was found.
  nfds_t add_line_fds(pollfd* fds, nfds_t count, unsigned& edge, bool* left_input = nullptr);
  // A wait for `due` that a line with input left behind cut short.
  void wait_went_on(Time due, std::uint32_t activity_before, bool left_input);
  // The program's own flow: the machine signal blocked from now on (until
  // leave_access opens it again), and a sleep on `fds` with it blocked,
  // until `until` or the next wake-up; the number of ready descriptors.
  void block_machine_signal();
  int sleep_signal_blocked(pollfd* fds, nfds_t count, unsigned edge, Time until);
  void line_poll(Port& port, Time now, bool signalled);
  void run_on_program_thread();
  void skip_unchanged_poll(int index, std::uint8_t lsr);
  struct Poll {
    bool valid = false;
    std::uint8_t lsr = 0;
    std::uint32_t activity = 0;
    std::uint32_t charges = 0;
  };
  std::array<Poll, 2> lsr_polls_{};
  bool poll_pause_ = false;  // a poll loop's time was spent at once: pause after the instruction
  std::size_t live_line_fds(int* fds) const;

  ClockMode mode_;
  std::array<std::uint8_t, 0x600> low_memory_{};  // vector table, BIOS data area
  std::array<Port, 2> ports_;
  Pic8259 pic_;
  Bios bios_{*this};
  LiveClock live_;
  ProgramThread thread_;
  std::vector<FlushHook*> flush_hooks_;

  std::atomic<bool> interrupt_flag_{true};
  std::uint16_t data_segment_ = kDataSegment;
  std::array<Routine, 64> code_map_{};
  std::size_t code_map_size_ = 0;
  bool allocation_refused_ = false;
  std::size_t heap_blocks_in_use_ = 0;

  // Time.
  TimeModel time_;
  Time time_limit_ = kNever;
  ArrivalRecorder* arrival_recorder_ = nullptr;
  StuckHandler stuck_handler_ = nullptr;

  // Idle detection.
  std::atomic<std::uint32_t> activity_{0};
  std::uint32_t dispatches_ = 0;  // hardware interrupts dispatched

  // Interrupt and signal discipline.
  std::atomic<int> access_depth_{0};
  std::atomic<bool> service_pending_{false};
  std::atomic<int> stop_signal_{0};
  int dispatch_depth_ = 0;
  int deepest_dispatch_ = 0;
  // IRQ levels whose handlers have been entered and not yet returned.
  std::atomic<std::uint8_t> running_levels_{0};
  // A signal frame is serving the machine; later signals only note. The
  // frame keeps the signal blocked unless a handler it dispatched runs
  // longer than kHandlerHeldOpen.
  bool serving_ = false;
  bool flushing_ = false;  // the flush hooks run: a stop waits for their end
  // A flush hook waits for the host (before_blocking): machine time may
  // follow host time meanwhile.
  bool blocked_in_host_ = false;
  // The program thread's CPU time when a signal frame first found the
  // program where the last one left it.
  Time still_cpu_ = 0;
  bool still_cpu_valid_ = false;
  bool serving_open_ = false;
  Time serving_since_ = 0;
  static constexpr Time kHandlerHeldOpen = 100 * kMicrosecond;
  // The most device events one frame takes for a program that makes no
  // progress; the device timer brings the next frame for the rest.
  static constexpr int kEventsPerFrame = 256;
  // The program's own flow: the machine signal open (the mask of its
  // thread), and when it last woke from a sleep with the signal blocked.
  bool signal_open_ = true;
  Time woke_at_ = 0;
  Time last_real_ = 0;  // the real clock's last reading
  static constexpr Time kOpenAfterWaking = kMillisecond;
  std::atomic<bool> line_signal_{false};
  std::uint32_t line_reads_ = 0;  // looks at a host line's descriptor
  static constexpr int kStuckWaits = 1000;
  int waits_with_nothing_scheduled_ = 0;
  Time lines_looked_at_ = -1;  // a wait's last look at the lines for their own events
  // A line's last look: host time on the real clock (stamps are never
  // before it), machine time on the virtual one.
  std::array<Time, 2> last_line_poll_{};
  std::array<Time, 2> last_stamp_{};  // the stamp of a line's last byte
  // A host line is read at least this often while the program is busy.
  static constexpr Time kLinePollInterval = 2 * kMillisecond;
  bool lines_settled_ = false;
  Time lines_settled_until_ = 0;
  // A line's descriptor reported its end with an edge: read before any sleep.
  std::array<bool, 2> line_ended_{};
  const char* fault_message_ = nullptr;

  // The run.
  sigjmp_buf stop_jump_{};
  bool stop_jump_armed_ = false;
  std::atomic<bool> running_{false};
  int (*entry_)() = nullptr;
  int result_ = 0;

  // Last: each holds the characters on its wire (64 KiB), after the state
  // every access looks at.
  std::array<Uart8250, 2> uarts_;
};

}  // namespace vellomar::machine
