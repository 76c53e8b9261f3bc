// The emulated PC's core on the virtual clock, through the platform
// routines a program uses: low memory, the I/O bus, the interrupt flag and
// dispatch through the vector table, the BIOS keyboard and time-of-day
// services, the program's own stack.

#include "machine/pc.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "machine/registers.h"
#include "platform/pc_hardware.h"
#include "support/machine_fixture.h"

namespace vellomar::machine {
namespace {

namespace uart = hw::uart;

constexpr std::uint16_t kCom1Lsr = hw::kCom1Base + uart::kLsr;
constexpr std::uint16_t kPostPort = 0x80;  // nothing answers there
constexpr std::uint8_t kCom1Eoi = hw::pic::kSpecificEoi + hw::kCom1Irq;

// Runs `body` as the program; a run that stops making progress is ended
// after a minute of real time instead of hanging the test.
int run(Pc& pc, const std::function<int()>& body) {
  std::mutex mutex;
  std::condition_variable done;
  bool finished = false;
  std::thread watchdog([&] {
    std::unique_lock lock(mutex);
    if (!done.wait_for(lock, std::chrono::seconds(60), [&] { return finished; })) pc.request_stop(SIGALRM);
  });
  const int status = testing::run_program(pc, body);
  {
    std::lock_guard lock(mutex);
    finished = true;
  }
  done.notify_one();
  watchdog.join();
  return status;
}

void spend(Time duration) {
  constexpr Time kStep = kIdleStepMicroseconds * kMicrosecond;
  while (duration > 0) {
    const Time chunk = std::min<Time>(duration, 32000 * kStep);
    idle_count(static_cast<std::int16_t>((chunk + kStep - 1) / kStep));
    duration -= chunk;
  }
}

// COM1 at 9600 8N1 with its received-data interrupt on IRQ4, unmasked.
void enable_com1_receive_interrupt() {
  outport_byte(hw::kCom1Base + uart::kLcr, uart::kLcrDlab);
  outport_byte(hw::kCom1Base + uart::kDll, 12);
  outport_byte(hw::kCom1Base + uart::kDlm, 0);
  outport_byte(hw::kCom1Base + uart::kLcr, 0x03);
  outport_byte(hw::kCom1Base + uart::kIer, uart::kIerReceivedData);
  outport_byte(hw::kCom1Base + uart::kMcr, uart::kMcrOut2);
  outport_byte(hw::pic::kMaskPort, inport_byte(hw::pic::kMaskPort) & ~hw::kCom1MaskBit);
}

void set_vector(std::uint8_t vector, std::uint16_t offset, std::uint16_t segment) {
  far_move(2, &offset, data_segment(), static_cast<std::uint16_t>(vector * 4), 0);
  far_move(2, &segment, data_segment(), static_cast<std::uint16_t>(vector * 4 + 2), 0);
}

// A receive interrupt routine: takes the byte, acknowledges the controller.
struct Received {
  int calls = 0;
  std::vector<std::uint8_t> bytes;
  Time last_at = 0;
  std::uint16_t stack_pointer = 0;
};
Received received;
Pc* current_pc = nullptr;

void com1_routine() {
  ++received.calls;
  received.stack_pointer = current_stack_pointer();
  received.bytes.push_back(static_cast<std::uint8_t>(inport_byte(hw::kCom1Base)));
  received.last_at = current_pc->now();
  outport_byte(hw::pic::kCommandPort, kCom1Eoi);
}

int other_routine_calls = 0;
void other_routine() {
  ++other_routine_calls;
  inport_byte(hw::kCom1Base);
  outport_byte(hw::pic::kCommandPort, kCom1Eoi);
}

class PcTest : public ::testing::Test {
 protected:
  PcTest() {
    pc.wire_com(1, &com1);
    received = Received{};
    other_routine_calls = 0;
    current_pc = &pc;
  }
  ~PcTest() override { current_pc = nullptr; }

  Pc pc{ClockMode::virtual_clock};
  testing::ScriptedLine com1;
};

// ---- low memory

TEST(PcMemory, BiosDataAreaHoldsTheWiredPorts) {
  struct Case {
    bool com1, com2;
    std::uint16_t word0, word2;
    int ports;
  };
  const Case cases[] = {
      {false, false, 0, 0, 0}, {true, false, 0x3F8, 0, 1}, {false, true, 0, 0x2F8, 1}, {true, true, 0x3F8, 0x2F8, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.com1 << c.com2);
    Pc pc(ClockMode::virtual_clock);
    testing::ScriptedLine a, b;
    if (c.com1) pc.wire_com(1, &a);
    if (c.com2) pc.wire_com(2, &b);
    EXPECT_EQ(pc.read_word(0x40, 0), c.word0);
    EXPECT_EQ(pc.read_word(0x40, 2), c.word2);
    EXPECT_EQ(pc.read_byte(0, 0x400), c.word0 & 0xFF);
    EXPECT_EQ(pc.read_byte(0, 0x401), c.word0 >> 8);
    // Equipment word: number of serial ports in bits 9-11.
    EXPECT_EQ((pc.read_word(0x40, 0x10) >> 9) & 7, c.ports);
    // The program reads the same through far_move.
    std::uint16_t seen[2] = {0xAAAA, 0xAAAA};
    EXPECT_EQ(testing::run_program(pc,
                                   [&] {
                                     far_move(2, std::uint16_t{0}, 0x40, &seen[0], data_segment());
                                     far_move(2, std::uint16_t{2}, 0x40, &seen[1], data_segment());
                                     return 0;
                                   }),
              0);
    EXPECT_EQ(seen[0], c.word0);
    EXPECT_EQ(seen[1], c.word2);
  }
}

TEST_F(PcTest, VectorTableIsRealBytesThatDispatchReads) {
  // At power-on every vector points into the BIOS.
  for (int vector : {0x08, 0x0B, 0x0C, 0x16}) {
    EXPECT_EQ(pc.read_word(0, static_cast<std::uint16_t>(vector * 4 + 2)), Pc::kBiosSegment) << vector;
  }
  std::uint16_t first = 0, second = 0;
  const int status = run(pc, [&] {
    first = code_offset_of(com1_routine);
    second = code_offset_of(other_routine);
    set_vector(0x0C, first, code_segment());
    enable_com1_receive_interrupt();
    com1.arrive(pc.now(), 'a');
    spend(2 * kMillisecond);
    EXPECT_EQ(received.calls, 1);
    // Rewrite the offset byte by byte: the next interrupt goes there.
    pc.write_byte(0, 0x30, static_cast<std::uint8_t>(second & 0xFF));
    pc.write_byte(0, 0x31, static_cast<std::uint8_t>(second >> 8));
    com1.arrive(pc.now(), 'b');
    spend(2 * kMillisecond);
    EXPECT_EQ(received.calls, 1);
    EXPECT_EQ(other_routine_calls, 1);
    return 0;
  });
  EXPECT_EQ(status, 0);
  EXPECT_EQ(pc.read_byte(0, 0x30), second & 0xFF);
  EXPECT_EQ(pc.read_byte(0, 0x31), second >> 8);
  EXPECT_EQ(pc.read_byte(0, 0x32), Pc::kCodeSegment & 0xFF);
  EXPECT_EQ(pc.read_byte(0, 0x33), Pc::kCodeSegment >> 8);
  EXPECT_NE(first, second);
}

// ---- I/O bus

TEST_F(PcTest, AbsentPortsReadFF) {
  std::vector<std::uint16_t> values;
  const std::vector<std::uint16_t> absent = {kPostPort, 0x2F8, 0x2FB, 0x2FD, 0x2FF, 0x378, 0x3F7, 0x400, 0xFFFF};
  const int status = run(pc, [&] {
    for (std::uint16_t port : absent) {
      outport_byte(port, 0x00);  // nothing listens
      values.push_back(inport_byte(port));
    }
    return 0;
  });
  EXPECT_EQ(status, 0);
  for (std::size_t i = 0; i < absent.size(); ++i) EXPECT_EQ(values[i], 0x00FF) << std::hex << absent[i];
}

TEST_F(PcTest, EveryPortAccessCostsBusTime) {
  Time elapsed = 0;
  const int status = run(pc, [&] {
    const Time start = pc.now();
    for (int i = 0; i < 100; ++i) inport_byte(i % 2 == 0 ? kCom1Lsr : kPostPort);
    for (int i = 0; i < 100; ++i) outport_byte(hw::kCom1Base + uart::kScr, 0);
    elapsed = pc.now() - start;
    return 0;
  });
  EXPECT_EQ(status, 0);
  EXPECT_EQ(elapsed, 200 * Pc::kIoAccessTime);
  // The driver's 65535 LSR reads: more than three character times at 110
  // baud (3 x 100 ms), at most about a second.
  EXPECT_GT(65535 * Pc::kIoAccessTime, 300 * kMillisecond);
  EXPECT_LT(65535 * Pc::kIoAccessTime, 1 * kSecond);
}

// ---- interrupt flag and dispatch

TEST_F(PcTest, InterruptsOffHoldsAnIrqBackAndOnDispatchesItAtOnce) {
  const int status = run(pc, [&] {
    set_vector(0x0C, code_offset_of(com1_routine), code_segment());
    enable_com1_receive_interrupt();
    interrupts_off();
    com1.arrive(pc.now(), 'x');
    spend(5 * kMillisecond);
    for (int i = 0; i < 10; ++i) inport_byte(kCom1Lsr);
    EXPECT_EQ(received.calls, 0);
    EXPECT_NE(pc.pic().irr() & hw::kCom1MaskBit, 0) << "the request waits at the controller";
    interrupts_on();
    EXPECT_EQ(received.calls, 1) << "not dispatched as interrupts_on returned";
    EXPECT_EQ(received.bytes, std::vector<std::uint8_t>{'x'});
    return 0;
  });
  EXPECT_EQ(status, 0);
}

// The interrupt flag as the routine sees it: off inside, restored after.
bool flag_inside = true;
void flag_routine() {
  flag_inside = current_pc->interrupt_flag();
  inport_byte(hw::kCom1Base);
  outport_byte(hw::pic::kCommandPort, kCom1Eoi);
}

TEST_F(PcTest, DispatchClearsTheFlagAndTheReturnRestoresIt) {
  const int status = run(pc, [&] {
    set_vector(0x0C, code_offset_of(flag_routine), code_segment());
    enable_com1_receive_interrupt();
    com1.arrive(pc.now(), 'x');
    spend(2 * kMillisecond);
    EXPECT_FALSE(flag_inside);
    EXPECT_TRUE(pc.interrupt_flag());
    return 0;
  });
  EXPECT_EQ(status, 0);
}

// A device event that falls due while the program only spends bus time on
// other ports is taken at the next instruction boundary.
TEST_F(PcTest, IrqIsTakenWhileTheProgramTouchesOtherPorts) {
  Time arrival = 0;
  const int status = run(pc, [&] {
    set_vector(0x0C, code_offset_of(com1_routine), code_segment());
    enable_com1_receive_interrupt();
    spend(2 * kMillisecond);  // the receiver is idle
    arrival = pc.now() + 100 * kMicrosecond;
    com1.arrive(arrival, 'p');
    for (int i = 0; i < 100 && received.calls == 0; ++i) inport_byte(kPostPort);
    EXPECT_EQ(received.calls, 1);
    return 0;
  });
  EXPECT_EQ(status, 0);
  EXPECT_GE(received.last_at, arrival);
  EXPECT_LE(received.last_at, arrival + 3 * Pc::kIoAccessTime);
}

// More bytes ready at once than the UART can queue: the clock goes on, and
// every byte comes in, in order.
TEST_F(PcTest, LongBurstKeepsTheClockGoing) {
  std::vector<std::uint8_t> burst(10000);
  for (std::size_t i = 0; i < burst.size(); ++i) burst[i] = static_cast<std::uint8_t>(i % 251);
  const int status = run(pc, [&] {
    set_vector(0x0C, code_offset_of(com1_routine), code_segment());
    enable_com1_receive_interrupt();
    com1.arrive_text(pc.now(), burst, 0);
    // 10000 characters at 9600 baud: about 10.4 s.
    for (int i = 0; i < 200 && received.bytes.size() < burst.size(); ++i) spend(100 * kMillisecond);
    return 0;
  });
  EXPECT_EQ(status, 0);
  EXPECT_EQ(received.bytes, burst);
}

struct FaultCase {
  const char* name;
  std::uint16_t offset, segment;
};

TEST(PcFault, VectorThatPointsNowhereIsACleanFault) {
  const FaultCase cases[] = {
      {"outside any code", 0x1234, 0x5678},
      {"code segment, no routine there", 0x0100 + 50 * 0x10, Pc::kCodeSegment},
      {"code segment, between routines", 0x0108, Pc::kCodeSegment},
      {"BIOS segment, no handler there", 0x0000, Pc::kBiosSegment},
  };
  for (const FaultCase& c : cases) {
    SCOPED_TRACE(c.name);
    Pc pc(ClockMode::virtual_clock);
    testing::ScriptedLine line;
    pc.wire_com(1, &line);
    bool went_on = false;
    const int status = run(pc, [&] {
      set_vector(0x0C, c.offset, c.segment);
      enable_com1_receive_interrupt();
      line.arrive(pc.now(), 'x');
      spend(10 * kMillisecond);
      went_on = true;
      return 0;
    });
    EXPECT_EQ(status, Pc::kFaultStatus);
    ASSERT_NE(pc.fault_message(), nullptr);
    EXPECT_FALSE(went_on);
  }
}

TEST(PcFault, SoftwareInterruptWithNoServiceIsACleanFault) {
  Pc pc(ClockMode::virtual_clock);
  const int status = run(pc, [&] {
    RegisterSet regs{};
    regs.ax = 0x4C00;
    call_interrupt(0x21, &regs, &regs);
    return 0;
  });
  EXPECT_EQ(status, Pc::kFaultStatus);
  EXPECT_NE(pc.fault_message(), nullptr);
}

// An IRQ with no program handler goes to the BIOS, which acknowledges the
// controller: later requests of the same line get through again.
TEST_F(PcTest, BiosDefaultHandlerEndsTheInterrupt) {
  const int status = run(pc, [&] {
    enable_com1_receive_interrupt();
    for (std::uint8_t value : {'1', '2'}) {
      com1.arrive(pc.now(), value);
      spend(2 * kMillisecond);
      EXPECT_EQ(pc.pic().isr(), 0) << "no end of interrupt";
      EXPECT_EQ(pc.pic().irr() & hw::kCom1MaskBit, 0) << "the request was not taken";
      // The BIOS does not read the UART: take the byte, the line falls.
      EXPECT_EQ(inport_byte(hw::kCom1Base), value);
    }
    return 0;
  });
  EXPECT_EQ(status, 0);
}

// ---- BIOS keyboard

class QueueKeyboard : public Keyboard {
 public:
  void add(Time at, int key) { keys_.emplace_back(at, key); }
  int next_key(Time now) override {
    if (keys_.empty() || keys_.front().first > now) return -1;
    const int key = keys_.front().second;
    keys_.pop_front();
    return key;
  }
  Time next_event() const override { return keys_.empty() ? kNever : keys_.front().first; }

 private:
  std::deque<std::pair<Time, int>> keys_;
};

TEST_F(PcTest, KeyboardPeekWithNoKeySetsZeroFlag) {
  QueueKeyboard keyboard;
  pc.set_keyboard(&keyboard);
  RegisterSet out{};
  std::uint16_t flags = 0;
  const int status = run(pc, [&] {
    RegisterSet in{0x0100, 0x1111, 0x2222, 0x3333, 0x4444, 0x5555, 0x6666, 0x7777};
    flags = call_interrupt(hw::kKeyboardService, &in, &out);
    return 0;
  });
  EXPECT_EQ(status, 0);
  EXPECT_NE(flags & hw::kFlagZero, 0);
  // The registers as the service left them: nothing of them changed.
  EXPECT_EQ(out.ax, 0x0100);
  EXPECT_EQ(out.bx, 0x1111);
  EXPECT_EQ(out.cx, 0x2222);
  EXPECT_EQ(out.dx, 0x3333);
  EXPECT_EQ(out.si, 0x4444);
  EXPECT_EQ(out.di, 0x5555);
  EXPECT_EQ(out.ds, 0x6666);
  EXPECT_EQ(out.es, 0x7777);
}

TEST_F(PcTest, KeyboardPeekAndReadGiveTheKeyWords) {
  QueueKeyboard keyboard;
  keyboard.add(0, 0x1E61);  // a
  keyboard.add(0, 0x2D00);  // Alt-X
  pc.set_keyboard(&keyboard);
  const int status = run(pc, [&] {
    RegisterSet regs{};
    for (std::uint16_t key : {0x1E61, 0x2D00}) {
      // Peek twice: the key stays queued.
      for (int peek = 0; peek < 2; ++peek) {
        regs = RegisterSet{};
        regs.ax = 0x0100;
        EXPECT_EQ(call_interrupt(hw::kKeyboardService, &regs, &regs) & hw::kFlagZero, 0);
        EXPECT_EQ(regs.ax, key);
      }
      regs = RegisterSet{};
      EXPECT_EQ(call_interrupt(hw::kKeyboardService, &regs, &regs) & hw::kFlagZero, 0);
      EXPECT_EQ(regs.ax, key);
    }
    regs = RegisterSet{};
    regs.ax = 0x0100;
    EXPECT_NE(call_interrupt(hw::kKeyboardService, &regs, &regs) & hw::kFlagZero, 0);
    return 0;
  });
  EXPECT_EQ(status, 0);
}

// A keyboard that types "\x1b[C" in place of Right: int 16h hands out the
// characters, one key each (Esc keeping its word), and then the next key;
// the bits above a key word never reach the program; the DOS's own reads
// (Pc::take_key) get the key itself.
class TypingKeyboard : public QueueKeyboard {
 public:
  const char* typed_as(int key) override {
    asked.push_back(key);
    return (key & 0xFFFF) == 0x4D00 ? "\x1b[C" : nullptr;
  }
  std::vector<int> asked;
};

TEST_F(PcTest, KeyboardTypesWhatTheKeyboardPutsInAKeysPlace) {
  TypingKeyboard keyboard;
  keyboard.add(0, 0x4D00 | 0x10000);  // Right, with a bit of the keyboard's own
  keyboard.add(0, 0x1E61);            // a
  keyboard.add(0, 0x4D00);            // Right, for the DOS
  pc.set_keyboard(&keyboard);
  std::vector<int> read;
  int dos_key = -1;
  const int status = run(pc, [&] {
    for (int i = 0; i < 4; ++i) {
      RegisterSet regs{};
      regs.ax = 0x0100;
      call_interrupt(hw::kKeyboardService, &regs, &regs);  // a peek: the same as the read that follows
      const int peeked = regs.ax;
      regs = RegisterSet{};
      call_interrupt(hw::kKeyboardService, &regs, &regs);
      EXPECT_EQ(regs.ax, peeked) << i;
      read.push_back(regs.ax);
    }
    dos_key = pc.take_key();
    return 0;
  });
  EXPECT_EQ(status, 0);
  EXPECT_EQ(read, (std::vector<int>{0x011B, '[', 'C', 0x1E61}));
  EXPECT_EQ(dos_key, 0x4D00);
  EXPECT_EQ(keyboard.asked.front(), 0x4D00 | 0x10000) << "the keyboard sees its own bits again";
}

TEST_F(PcTest, KeyboardReadWaitsForTheKey) {
  QueueKeyboard keyboard;
  keyboard.add(50 * kMillisecond, 0x011B);  // Esc
  pc.set_keyboard(&keyboard);
  Time returned_at = 0;
  RegisterSet regs{};
  const int status = run(pc, [&] {
    call_interrupt(hw::kKeyboardService, &regs, &regs);
    returned_at = pc.now();
    return 0;
  });
  EXPECT_EQ(status, 0);
  EXPECT_EQ(regs.ax, 0x011B);
  EXPECT_GE(returned_at, 50 * kMillisecond);
  EXPECT_LT(returned_at, 51 * kMillisecond);
}

// ---- BIOS time of day

std::uint32_t read_ticks(RegisterSet& regs) {
  regs.ax = 0;
  call_interrupt(hw::kTimeOfDayService, &regs, &regs);
  return static_cast<std::uint32_t>(regs.cx) << 16 | regs.dx;
}

TEST_F(PcTest, TicksAdvanceAt1193180Over65536Hz) {
  std::uint32_t at_start = 0, after_hour = 0;
  std::vector<Time> changes;
  const int status = run(pc, [&] {
    RegisterSet regs{};
    at_start = read_ticks(regs);
    // The moments of 20 successive changes.
    std::uint32_t last = read_ticks(regs);
    while (changes.size() < 20) {
      const std::uint32_t now = read_ticks(regs);
      if (now != last) changes.push_back(pc.now());
      last = now;
    }
    spend(3600 * kSecond - pc.now());
    after_hour = read_ticks(regs);
    return 0;
  });
  EXPECT_EQ(status, 0);
  EXPECT_EQ(at_start, 0u);
  // 3600 s x 1193180 / 65536 = 65543.2
  EXPECT_EQ(after_hour, 65543u);
  const Time period = 65536LL * kSecond / 1193180;  // 54.925 ms
  for (std::size_t i = 1; i < changes.size(); ++i) {
    EXPECT_GE(changes[i] - changes[i - 1], period - 50 * kMicrosecond) << i;
    EXPECT_LE(changes[i] - changes[i - 1], period + 50 * kMicrosecond) << i;
  }
}

TEST_F(PcTest, TicksWrapAtMidnightWithTheFlag) {
  pc.set_ticks_at_power_on(0x1800AF);
  std::vector<std::pair<std::uint32_t, std::uint16_t>> reads;  // ticks, ax
  const int status = run(pc, [&] {
    RegisterSet regs{};
    while (reads.size() < 4) {
      const std::uint32_t ticks = read_ticks(regs);
      if (reads.empty() || ticks != reads.back().first) reads.emplace_back(ticks, regs.ax);
    }
    return 0;
  });
  EXPECT_EQ(status, 0);
  ASSERT_EQ(reads.size(), 4u);
  EXPECT_EQ(reads[0], (std::pair<std::uint32_t, std::uint16_t>{0x1800AF, 0}));
  EXPECT_EQ(reads[1], (std::pair<std::uint32_t, std::uint16_t>{0, 1}));  // AL: midnight passed
  EXPECT_EQ(reads[2], (std::pair<std::uint32_t, std::uint16_t>{1, 0}));
  EXPECT_EQ(reads[3], (std::pair<std::uint32_t, std::uint16_t>{2, 0}));
}

// ---- the program's stack

[[gnu::noinline]] std::uint16_t stack_pointer_one_kib_deeper() {
  volatile std::uint8_t frame[1024];
  frame[0] = 1;
  // The frame's address escapes, so all of it lies on the stack: clang keeps
  // only the bytes a function uses of an array that does not escape.
  asm volatile("" : : "r"(frame) : "memory");
  const std::uint16_t sp = current_stack_pointer();
  // The frame is used after the call, so the call cannot become a jump.
  frame[1023] = frame[0];
  return static_cast<std::uint16_t>(sp + frame[1023] - 1);
}

TEST_F(PcTest, StackPointerIsAnOffsetInTheProgramsOwnSegment) {
  std::uint16_t outer = 0, deeper = 0;
  std::uintptr_t local_address = 0, base = 0;
  const int status = run(pc, [&] {
    outer = current_stack_pointer();
    int local = 0;
    local_address = reinterpret_cast<std::uintptr_t>(&local);
    base = reinterpret_cast<std::uintptr_t>(pc.stack_base());
    deeper = stack_pointer_one_kib_deeper();
    return local;
  });
  EXPECT_EQ(status, 0);
  EXPECT_LT(outer, 0xFFFF);
  EXPECT_EQ(base & 0xFFFF, 0u) << "the stack segment starts on a 64 KiB boundary";
  ASSERT_GE(local_address, base);
  ASSERT_LT(local_address, base + Pc::kStackSize);
  // The offset of a local of this frame lies just above the stack pointer.
  EXPECT_GE(local_address - base, outer);
  EXPECT_LT(local_address - base, outer + 4096u);
  EXPECT_LE(deeper + 1024, outer);
}

// Interrupts run on the interrupted program's stack, below its frame.
TEST_F(PcTest, InterruptRunsOnTheProgramsStack) {
  std::uint16_t program_sp = 0;
  const int status = run(pc, [&] {
    set_vector(0x0C, code_offset_of(com1_routine), code_segment());
    enable_com1_receive_interrupt();
    com1.arrive(pc.now(), 'x');
    program_sp = current_stack_pointer();
    spend(2 * kMillisecond);
    return 0;
  });
  EXPECT_EQ(status, 0);
  ASSERT_EQ(received.calls, 1);
  EXPECT_LT(received.stack_pointer, program_sp);
  EXPECT_GT(received.stack_pointer, 0);
}

// A stop that comes while the machine pushes host output out (a signal
// during the screen's or a file's write) is taken once the hook is done:
// leaving from the middle would leave written bytes in the hook's buffer,
// and the run's last flush would write them again.
TEST_F(PcTest, StopDuringAFlushWaitsForTheHookToFinish) {
  struct StoppingHook : FlushHook {
    Pc* pc = nullptr;
    int begun = 0;
    int finished = 0;
    void flush() override {
      ++begun;
      if (begun == 1) {
        pc->request_stop(SIGTERM);
        pc->on_signal();  // the machine signal, as it comes while write() runs
      }
      ++finished;
    }
  } hook;
  hook.pc = &pc;
  pc.add_flush_hook(&hook);
  const int status = run(pc, [&] {
    for (;;) idle_count(10);  // waits, so the machine flushes its hooks
    return 0;
  });
  EXPECT_EQ(status, 128 + SIGTERM);
  EXPECT_GE(hook.begun, 1);
  EXPECT_EQ(hook.finished, hook.begun) << "a stop left a flush half done";
}

}  // namespace
}  // namespace vellomar::machine
