// Driver tests on the emulated PC's virtual clock: a machine with COM1 wired
// to a scripted line, the driver's static state put back to program start
// around every test, and program-side helpers that let machine time pass
// until the UART has handed over what the line delivered.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "driver/serial_port.h"
#include "machine/pc.h"
#include "machine/registers.h"
#include "platform/pc_hardware.h"
#include "support/driver_state.h"
#include "support/machine_fixture.h"

namespace vellomar::drivertest {

using machine::kMicrosecond;
using machine::kMillisecond;
using machine::kNever;
using machine::kSecond;
using machine::Time;

// One BIOS timer tick: 65536 / 1193180 s.
inline constexpr Time kTickPeriod = 65536LL * kSecond / 1193180;

// Bytes 'a'..'z' over and over: never XON or XOFF.
inline std::vector<std::uint8_t> letters(std::size_t n, std::size_t from = 0) {
  std::vector<std::uint8_t> bytes(n);
  for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<std::uint8_t>('a' + (from + i) % 26);
  return bytes;
}

// What a refused or bad-port operation must leave alone: the two serial
// vectors, the interrupt controller and every register of both UARTs.
inline std::string describe_hardware(machine::Pc& pc) {
  std::string text;
  char part[96];
  for (std::uint16_t offset = 0x2C; offset < 0x34; ++offset) {
    std::snprintf(part, sizeof part, "%02X ", pc.read_byte(0, offset));
    text += part;
  }
  std::snprintf(part, sizeof part, "| IMR %02X ISR %02X IRR %02X IF %d", pc.pic().imr(), pc.pic().isr(),
                pc.pic().irr(), pc.interrupt_flag() ? 1 : 0);
  text += part;
  for (int port = 1; port <= 2; ++port) {
    machine::Uart8250& uart = pc.uart(port);
    std::snprintf(part, sizeof part, " | COM%d LCR %02X DL %04X IER %02X MCR %02X LSR %02X MSR %02X IIR %02X RBR %02X Q %zu",
                  port, uart.peek_lcr(), uart.divisor(), uart.peek_ier(), uart.peek_mcr(), uart.peek_lsr(),
                  uart.peek_msr(), uart.peek_iir(), uart.peek_rbr(), uart.receive_queued());
    text += part;
  }
  return text;
}

class DriverTest : public ::testing::Test {
 protected:
  DriverTest() { pc.wire_com(1, &com1); }

  void SetUp() override { reset_driver(); }
  void TearDown() override { reset_driver(); }

  // Runs `body` as the program on the machine; the run must end normally
  // (not by a machine fault or by waiting with nothing to wait for).
  // A run whose machine stops making progress is ended after a minute of
  // real time instead of hanging the test.
  void run(const std::function<void()>& body) { run_on(pc, body); }
  static void run_on(machine::Pc& machine, const std::function<void()>& body) {
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;
    std::thread watchdog([&] {
      std::unique_lock lock(mutex);
      if (!done.wait_for(lock, std::chrono::seconds(60), [&] { return finished; })) machine.request_stop(SIGALRM);
    });
    const int status = testing::run_program(machine, [&] {
      body();
      return 0;
    });
    {
      std::lock_guard lock(mutex);
      finished = true;
    }
    done.notify_one();
    watchdog.join();
    EXPECT_EQ(status, 0) << (machine.fault_message() != nullptr ? machine.fault_message() : "stopped");
  }

  // ---- program side

  // Machine time passes while the program only counts; interrupts are
  // served meanwhile.
  static void pass(Time duration) {
    constexpr Time kStep = kIdleStepMicroseconds * kMicrosecond;
    while (duration > 0) {
      const Time chunk = std::min<Time>(duration, 32000 * kStep);
      idle_count(static_cast<std::int16_t>((chunk + kStep - 1) / kStep));
      duration -= chunk;
    }
  }

  // Lets time pass until the UART of COM`port` has handed every byte the
  // line holds to its receive interrupt (or the bound runs out).
  void settle(testing::ScriptedLine& line, int port, std::size_t bytes) {
    machine::Uart8250& uart = pc.uart(port);
    for (std::size_t i = 0; i < 4 * bytes + 100; ++i) {
      if (line.next_event() == kNever && uart.receive_queued() == 0 &&
          (uart.peek_lsr() & hw::uart::kLsrDataReady) == 0)
        return;
      pass(uart.character_time());
    }
    ADD_FAILURE() << "the receive interrupt did not take the bytes";
  }

  // The line delivers `bytes` back to back, paced by the UART.
  void deliver(const std::vector<std::uint8_t>& bytes, testing::ScriptedLine* line = nullptr, int port = 1) {
    testing::ScriptedLine& l = line != nullptr ? *line : com1;
    l.arrive_text(pc.now(), bytes, 0);
    settle(l, port, bytes.size());
  }
  void deliver_byte(std::uint8_t byte) { deliver({byte}); }

  // Waits until the transmitter of COM`port` is empty: everything written
  // to THR has gone to the line.
  void drain(int port = 1) {
    machine::Uart8250& uart = pc.uart(port);
    for (int i = 0; i < 100; ++i) {
      if ((uart.peek_lsr() & hw::uart::kLsrTemt) != 0) return;
      pass(uart.character_time());
    }
    ADD_FAILURE() << "the transmitter did not become empty";
  }

  // Takes every byte the ring holds with port_getc.
  static std::vector<std::uint8_t> take_all(std::int16_t port = 1) {
    std::vector<std::uint8_t> bytes;
    for (int value = port_getc(port); value != -1; value = port_getc(port)) bytes.push_back(static_cast<std::uint8_t>(value));
    return bytes;
  }

  static bool ring_consistent(const PortRecord& r) {
    return r.head == (r.tail + r.count.load()) % r.size;
  }

  machine::Pc pc{machine::ClockMode::virtual_clock};
  testing::ScriptedLine com1;

 private:
  // A test that failed with its port open leaves a ring behind.
  void reset_driver() { testing::reset_driver_state(pc); }
};

}  // namespace vellomar::drivertest
