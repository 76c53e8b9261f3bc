// A live run on the real clock: a line floods COM1 at 38400 baud while the
// program takes bytes with port_getc and port_read as fast as it can. The
// receive interrupt comes in as a signal between any two instructions of
// the program side, port_getc and port_read included.
//
// The ring is larger than everything the line sends, so no byte can be
// dropped whatever the scheduling: a missing, repeated or reordered byte is
// a fault of the driver or the machine, never of a slow host.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include "driver_fixture.h"
#include "machine/console_io.h"
#include "machine/line.h"
#include "platform/pc_hardware.h"

namespace vellomar {
namespace {

using drivertest::DriverTest;
using machine::kMillisecond;
using machine::kSecond;
using machine::kNever;
using machine::Time;

constexpr std::uint32_t kSequence = 251;

// Always has the next bytes of the sequence 0, 1, ... 250, 0, 1, ... ready,
// until `total` have gone. Called on the machine's interrupt path: no
// allocation, no locks.
class FloodLine : public machine::Line {
 public:
  // `read_cost`: real time each receive() takes, as a slow host read would.
  explicit FloodLine(std::uint32_t total, std::chrono::microseconds read_cost = {})
      : total_(total), read_cost_(read_cost) {}

  std::size_t receive(machine::ReceivedByte* out, std::size_t max, Time now) override {
    polled_at_ = now;
    if (read_cost_.count() > 0) {
      const auto until = std::chrono::steady_clock::now() + read_cost_;
      while (std::chrono::steady_clock::now() < until) {
      }
    }
    std::size_t n = 0;
    while (n < max && produced_ < total_) {
      out[n++] = machine::ReceivedByte{static_cast<std::uint8_t>(produced_ % kSequence), 0};
      ++produced_;
    }
    return n;
  }
  void transmit(std::uint8_t, Time) override {}
  void set_format(const machine::LineFormat&) override {}
  void set_break(bool, Time) override {}
  void set_modem_control(std::uint8_t) override {}
  std::uint8_t modem_status(Time) override { return 0xB0; }
  // Keeps the machine's timer coming back for more while bytes remain.
  Time next_event() const override { return produced_ < total_ ? polled_at_ + kMillisecond : kNever; }

  std::uint32_t produced() const { return produced_; }

 private:
  const std::uint32_t total_;
  const std::chrono::microseconds read_cost_;
  std::uint32_t produced_ = 0;
  Time polled_at_ = 0;
};

int live_hook_calls = 0;
std::uint16_t lowest_stack = 0xFFFF;

void live_hook() {
  ++live_hook_calls;
  const std::uint16_t sp = current_stack_pointer();
  if (sp < lowest_stack) lowest_stack = sp;
}

TEST_F(DriverTest, LiveFloodArrivesExactlyOnceAndInOrder) {
  // About three seconds of line at 38400 baud.
  constexpr std::uint32_t kTotal = 11000;
  constexpr std::int16_t kRingSize = 32767;
  static_assert(kTotal < static_cast<std::uint32_t>(kRingSize));

  machine::Pc live(machine::ClockMode::real_clock);
  FloodLine line(kTotal);
  live.wire_com(1, &line);
  live_hook_calls = 0;
  lowest_stack = 0xFFFF;

  std::uint32_t received = 0;
  std::uint32_t wrong = 0;
  std::int64_t first_wrong_at = -1;
  std::uint32_t getc_bytes = 0, read_bytes = 0;
  std::int16_t max_count = 0;
  bool consistent = false;
  std::int16_t count_at_end = -1;
  std::uint16_t program_stack = 0;

  run_on(live, [&] {
    ASSERT_EQ(port_open(1, 9600, 0, 8, 1, kRingSize), 1);
    ASSERT_EQ(port_set_hook(1, live_hook), 1);
    // Divisor 3: 38400 baud, a receive interrupt every 260 us. Not faster:
    // after a late interrupt the characters behind it follow a quarter
    // character apart, and a handler slower than that (the sanitizer build
    // on a busy host, at 115200) nests once per character until the line's
    // timeline is reached, deep enough to overrun the 64 KiB stack.
    // With the latch open the handler would read DLL for RBR: interrupts off.
    interrupts_off();
    outport_byte(hw::kCom1Base + hw::uart::kLcr, 0x03 | hw::uart::kLcrDlab);
    outport_byte(hw::kCom1Base + hw::uart::kDll, 3);
    outport_byte(hw::kCom1Base + hw::uart::kDlm, 0);
    outport_byte(hw::kCom1Base + hw::uart::kLcr, 0x03);
    interrupts_on();
    program_stack = current_stack_pointer();

    auto take = [&](std::uint8_t value) {
      if (value != received % kSequence) {
        if (first_wrong_at < 0) first_wrong_at = received;
        ++wrong;
      }
      ++received;
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(45);
    std::uint8_t block[127];
    for (std::uint32_t pass = 0; received < kTotal; ++pass) {
      if ((pass & 0x3FF) == 0 && std::chrono::steady_clock::now() > deadline) break;
      const std::int16_t held = port_count(1);
      if (held > max_count) max_count = held;
      if (pass % 3 == 0) {
        const std::int16_t value = port_getc(1);
        if (value >= 0) {
          take(static_cast<std::uint8_t>(value));
          ++getc_bytes;
        }
      } else {
        const std::int16_t n = port_read(1, block, static_cast<std::int16_t>(1 + pass % 127));
        for (std::int16_t i = 0; i < n; ++i) take(block[i]);
        if (n > 0) read_bytes += static_cast<std::uint32_t>(n);
      }
    }
    // Nothing more is on its way: the ring must be empty and consistent.
    interrupts_off();
    const PortRecord& r = port_table[0];
    count_at_end = r.count.load();
    consistent = r.head == (r.tail + r.count.load()) % r.size;
    interrupts_on();
    EXPECT_EQ(port_close(1, 0), 1);
  });

  EXPECT_EQ(line.produced(), kTotal);
  EXPECT_EQ(received, kTotal);
  EXPECT_EQ(wrong, 0u) << "first wrong byte at " << first_wrong_at;
  EXPECT_TRUE(consistent);
  EXPECT_EQ(count_at_end, 0);
  EXPECT_LT(max_count, kRingSize);
  // Both ways of taking bytes had their share.
  EXPECT_GT(getc_bytes, 0u);
  EXPECT_GT(read_bytes, 0u);
  // The hook ran at interrupt time on the program's stack, below its frame.
  EXPECT_GT(live_hook_calls, 0);
  EXPECT_LE(live_hook_calls, static_cast<int>(kTotal));
  EXPECT_LT(lowest_stack, program_stack);
}

// A host line whose every read takes 50 us: more than a quarter character
// time at 115200 baud passes between the handler's RBR read and the next
// look at the line, so the next character is already in RBR by then. The
// interrupt controller must still see the line drop and rise again, or the
// receive interrupt is gone for good. (The handler is then slower than the
// line, as on a PC too slow for its baud rate, and each interrupt nests in
// the one before: a short burst keeps the stack small.)
TEST_F(DriverTest, LiveSlowHostLineLosesNoInterrupt) {
  constexpr std::uint32_t kTotal = 16;
  machine::Pc live(machine::ClockMode::real_clock);
  FloodLine line(kTotal, std::chrono::microseconds(50));
  live.wire_com(1, &line);
  std::vector<std::uint8_t> got;
  run_on(live, [&] {
    ASSERT_EQ(port_open(1, 9600, 0, 8, 1, 64), 1);
    interrupts_off();
    outport_byte(hw::kCom1Base + hw::uart::kLcr, 0x03 | hw::uart::kLcrDlab);
    outport_byte(hw::kCom1Base + hw::uart::kDll, 1);
    outport_byte(hw::kCom1Base + hw::uart::kDlm, 0);
    outport_byte(hw::kCom1Base + hw::uart::kLcr, 0x03);
    interrupts_on();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (got.size() < kTotal && std::chrono::steady_clock::now() < deadline) {
      const std::int16_t value = port_getc(1);
      if (value >= 0) got.push_back(static_cast<std::uint8_t>(value));
    }
    EXPECT_EQ(port_close(1, 0), 1);
  });
  ASSERT_EQ(got.size(), kTotal) << "the receive interrupt stopped coming";
  for (std::uint32_t i = 0; i < kTotal; ++i) ASSERT_EQ(got[i], i % kSequence) << i;
}

// A pipe whose read end never blocks, closed with its owner.
struct Pipe {
  Pipe() {
    if (pipe(fds) == 0) fcntl(fds[0], F_SETFL, O_NONBLOCK);
  }
  ~Pipe() {
    close(fds[0]);
    close(fds[1]);
  }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  int fds[2] = {-1, -1};
};

// A line on a pipe that is watched for its edges but hands over one byte
// per receive(), leaving the rest in the pipe: no edge will tell of what it
// left behind, so the machine has to read it before it sleeps again.
class OneByteAtATimeLine : public machine::Line {
 public:
  bool write_all(const std::vector<std::uint8_t>& bytes) {
    return write(pipe_.fds[1], bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  }

  std::size_t receive(machine::ReceivedByte* out, std::size_t max, Time) override {
    std::uint8_t byte = 0;
    if (max == 0) return 0;
    const ssize_t n = read(pipe_.fds[0], &byte, 1);
    drained_ = n <= 0;
    if (n <= 0) return 0;
    out[0] = machine::ReceivedByte{byte, 0};
    return 1;
  }
  int wait_fd() const override { return pipe_.fds[0]; }
  bool edge_wait() const override { return true; }
  bool drained() const override { return drained_; }
  void transmit(std::uint8_t, Time) override {}
  void set_format(const machine::LineFormat&) override {}
  void set_break(bool, Time) override {}
  void set_modem_control(std::uint8_t) override {}
  std::uint8_t modem_status(Time) override { return 0xB0; }

 private:
  Pipe pipe_;
  bool drained_ = false;
};

// The program waits for each character asleep (a keyboard poll of a machine
// without a keyboard sleeps until the line or a device wakes it); the line
// gets all of them in one write, one edge, and nothing after it.
TEST_F(DriverTest, LiveInputALineLeftBehindIsReadBeforeTheMachineSleeps) {
  const std::vector<std::uint8_t> sent = drivertest::letters(40);
  machine::Pc live(machine::ClockMode::real_clock);
  OneByteAtATimeLine line;
  live.wire_com(1, &line);
  std::vector<std::uint8_t> got;
  run_on(live, [&] {
    ASSERT_EQ(port_open(1, 9600, 0, 8, 1, 256), 1);
    // The program is asleep when the bytes come.
    pass(20 * kMillisecond);
    EXPECT_TRUE(line.write_all(sent));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (got.size() < sent.size() && std::chrono::steady_clock::now() < deadline) {
      RegisterSet regs{};
      regs.ax = 0x0100;
      call_interrupt(0x16, &regs, &regs);
      for (std::int16_t value; (value = port_getc(1)) >= 0;) got.push_back(static_cast<std::uint8_t>(value));
    }
    EXPECT_EQ(port_close(1, 0), 1);
  });
  EXPECT_EQ(got, sent);
}

// A peer that floods only protocol (telnet commands): the line always has
// input its last read left behind, and never a byte for the UART.
class ProtocolFloodLine : public OneByteAtATimeLine {
 public:
  ProtocolFloodLine() { write_all({0xFF}); }
  std::size_t receive(machine::ReceivedByte*, std::size_t, Time) override { return 0; }
  bool drained() const override { return false; }
};

// Keys typed on a pipe, one byte each.
class PipeKeyboard : public machine::Keyboard {
 public:
  bool type(char key) { return write(pipe_.fds[1], &key, 1) == 1; }
  int next_key(Time) override {
    unsigned char key = 0;
    return read(pipe_.fds[0], &key, 1) == 1 ? key : -1;
  }
  int wait_fd() const override { return pipe_.fds[0]; }

 private:
  Pipe pipe_;
};

// The program waits for a key while the line keeps the machine reading it:
// the flood must not hold the machine's time still, or the keyboard, looked
// at every few milliseconds of it, is never asked again.
TEST_F(DriverTest, LiveKeyComesThroughAFloodTheProgramNeverSees) {
  machine::Pc live(machine::ClockMode::real_clock);
  ProtocolFloodLine line;
  PipeKeyboard keyboard;
  live.wire_com(1, &line);
  live.set_keyboard(&keyboard);
  std::thread typist([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    keyboard.type('k');
  });
  RegisterSet regs{};
  run_on(live, [&] {
    ASSERT_EQ(port_open(1, 9600, 0, 8, 1, 256), 1);
    regs.ax = 0x0000;  // wait for a key
    call_interrupt(0x16, &regs, &regs);
    EXPECT_EQ(port_close(1, 0), 1);
  });
  typist.join();
  EXPECT_EQ(regs.ax & 0xFF, 'k');
}

// A host line on a pipe with nothing coming in: the machine's passes over
// it find nothing to do, and it skips them; what the program writes to
// the UART must still reach the line within the write.
class QuietLine : public OneByteAtATimeLine {
 public:
  void transmit(std::uint8_t byte, Time) override { sent.push_back(byte); }
  void set_modem_control(std::uint8_t value) override { mcr = value; }
  std::vector<std::uint8_t> sent;
  std::uint8_t mcr = 0xFF;
};

TEST_F(DriverTest, LiveRegisterWritesReachAQuietLineAtOnce) {
  machine::Pc live(machine::ClockMode::real_clock);
  QuietLine line;
  live.wire_com(1, &line);
  run_on(live, [&] {
    ASSERT_EQ(port_open(1, 9600, 0, 8, 1, 256), 1);
    pass(5 * kMillisecond);
    const std::uint16_t mcr = hw::kCom1Base + hw::uart::kMcr;
    for (const std::uint8_t value : {std::uint8_t{0x0A}, std::uint8_t{0x09}, std::uint8_t{0x0B}}) {
      // Two reads first, as the terminal loop makes them: the machine has
      // nothing to do for them.
      inport_byte(hw::kCom1Base + hw::uart::kLsr);
      inport_byte(hw::kCom1Base + hw::uart::kMsr);
      outport_byte(mcr, value);
      EXPECT_EQ(line.mcr, value & 0x0F);
    }
    outport_byte(hw::kCom1Base + hw::uart::kThr, 'x');
    EXPECT_EQ(line.sent, std::vector<std::uint8_t>{'x'});
    EXPECT_EQ(port_close(1, 0), 1);
  });
}

// The host holds the program up between two characters of a send (the
// thread does not run for ten frames): the line stood idle for time the
// program never had. Its machine time is behind the host's by that much,
// and the characters it sends next follow each other without a gap until
// it has caught up: in machine time the line never stood idle, and the
// line time the host took is given back.
TEST_F(DriverTest, LiveLateWriteTakesBackTheLineTimeTheHostHeld) {
  machine::Pc live(machine::ClockMode::real_clock);
  QuietLine line;
  live.wire_com(1, &line);
  Time first_write = 0, last_sent = 0;
  const std::vector<std::uint8_t> text = drivertest::letters(9);
  run_on(live, [&] {
    ASSERT_EQ(port_open(1, 9600, 0, 8, 1, 256), 1);
    first_write = live.now();
    ASSERT_EQ(port_putc(1, text[0]), 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    for (std::size_t i = 1; i < text.size(); ++i) ASSERT_EQ(port_putc(1, text[i]), 1);
    last_sent = live.now();
    EXPECT_EQ(port_close(1, 0), 1);
  });
  live.drain_transmitters(kSecond);
  EXPECT_EQ(line.sent, text);
  // The last character went into THR as the one before it started: eight
  // frames after the first, and a few accesses.
  const Time frame = live.uart(1).character_time();
  EXPECT_GE(last_sent - first_write, 7 * frame);
  EXPECT_LT(last_sent - first_write, 9 * frame);
}

// The signal-burst case: each of the first kBursts calls of COM1's hook
// asks for a burst and holds its handler open (IF set, the EOI sent), one
// instruction after another as a slow handler of the PC would, until the
// burst has been sent.
constexpr int kBursts = 6;
constexpr int kSignalsPerBurst = 2000;
std::atomic<int> bursts_asked{0};
std::atomic<int> bursts_sent{0};

void holding_hook() {
  if (bursts_asked.load() >= kBursts) return;
  const int burst = bursts_asked.fetch_add(1) + 1;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (bursts_sent.load() < burst && std::chrono::steady_clock::now() < until) inport_byte(0x80);
}

// Both ports flood while the program's thread gets bursts of machine
// signals and COM1's hook keeps its handler running. Each signal may only
// note that service is due or serve the machine between two instructions;
// a handler nests only under one of higher priority (COM2's IRQ 3 under
// COM1's IRQ 4), never under its own. What the run used of the 64 KiB
// stack is measured from the painted segment, signal frames (this CPU's
// xsave state) included.
TEST_F(DriverTest, BurstOfSignalsDuringAHandlerStacksNoFrames) {
  constexpr std::uint32_t kTotal = 3000;
  machine::Pc live(machine::ClockMode::real_clock);
  FloodLine com1(kTotal), com2(kTotal);
  live.wire_com(1, &com1);
  live.wire_com(2, &com2);
  machine::LiveClock::reset_statistics();
  bursts_asked = 0;
  bursts_sent = 0;
  std::atomic<unsigned long> program_thread{0};
  std::atomic<bool> stop{false};
  std::thread sender([&] {
    for (int burst = 1; burst <= kBursts; ++burst) {
      while (bursts_asked.load() < burst && !stop.load()) std::this_thread::yield();
      if (stop.load()) return;
      for (int i = 0; i < kSignalsPerBurst; ++i) pthread_kill(static_cast<pthread_t>(program_thread.load()), SIGIO);
      bursts_sent = burst;
    }
  });
  std::uint32_t got1 = 0, got2 = 0;
  run_on(live, [&] {
    program_thread = static_cast<unsigned long>(pthread_self());
    ASSERT_EQ(port_open(1, 9600, 0, 8, 1, 8000), 1);
    ASSERT_EQ(port_open(2, 9600, 0, 8, 1, 8000), 1);
    ASSERT_EQ(port_set_hook(1, holding_hook), 1);
    for (int port = 1; port <= 2; ++port) {
      const std::uint16_t base = port == 1 ? hw::kCom1Base : hw::kCom2Base;
      interrupts_off();
      outport_byte(base + hw::uart::kLcr, 0x03 | hw::uart::kLcrDlab);
      outport_byte(base + hw::uart::kDll, 3);  // 38400 baud
      outport_byte(base + hw::uart::kDlm, 0);
      outport_byte(base + hw::uart::kLcr, 0x03);
      interrupts_on();
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while ((got1 < kTotal || got2 < kTotal) && std::chrono::steady_clock::now() < deadline) {
      if (port_getc(1) >= 0) ++got1;
      if (port_getc(2) >= 0) ++got2;
    }
    EXPECT_EQ(port_close(1, 0), 1);
    EXPECT_EQ(port_close(2, 0), 1);
  });
  stop = true;
  sender.join();

  EXPECT_EQ(bursts_sent.load(), kBursts);
  EXPECT_EQ(got1, kTotal);
  EXPECT_EQ(got2, kTotal);
  EXPECT_LE(machine::LiveClock::deepest_signal_nesting(), 2);
  EXPECT_LE(live.deepest_handler_nesting(), 2) << "one handler per priority level";
  // The deepest the design allows: what the run used, plus the signal
  // frames it did not happen to stack (two at most).
  const std::size_t used = live.deepest_stack_use();
  const int frames = machine::LiveClock::deepest_signal_nesting();
  const std::size_t worst = used + static_cast<std::size_t>(2 - std::min(frames, 2)) * machine::LiveClock::signal_frame_size();
  EXPECT_LE(worst, machine::Pc::kStackBudget)
      << "the run used " << used << " of the stack's " << machine::Pc::kStackSize << " bytes";
  RecordProperty("deepest_stack_use", static_cast<int>(used));
  std::printf("deepest stack use %zu of %zu bytes (signal frame %zu bytes, %d signal frames, %d handlers deep)\n",
              used, machine::Pc::kStackSize, machine::LiveClock::signal_frame_size(),
              machine::LiveClock::deepest_signal_nesting(), live.deepest_handler_nesting());
}

}  // namespace
}  // namespace vellomar
