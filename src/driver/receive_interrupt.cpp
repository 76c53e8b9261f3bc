#include "driver/serial_port.h"
#include "platform/pc_hardware.h"

namespace vellomar {

std::uint16_t handler_data_segment = 0;
std::atomic<std::uint8_t> hook_busy[2];

namespace {

constexpr std::uint8_t kXoff = 0x13;
constexpr std::uint8_t kCom1EndOfInterrupt = hw::pic::kSpecificEoi + hw::kCom1Irq;
constexpr std::uint8_t kCom2EndOfInterrupt = hw::pic::kSpecificEoi + hw::kCom2Irq;

}  // namespace

// The entries run with interrupts disabled by the CPU. The interrupted code
// may have any data segment loaded, so each loads the program's own first.
void com1_interrupt_entry() {
  load_data_segment(handler_data_segment);
  receive_interrupt(port_table[0], kCom1EndOfInterrupt);
}

void com2_interrupt_entry() {
  load_data_segment(handler_data_segment);
  receive_interrupt(port_table[1], kCom2EndOfInterrupt);
}

void receive_interrupt(PortRecord& record, std::uint8_t end_of_interrupt) {
  const int index = &record == &port_table[0] ? 0 : 1;
  const std::int16_t port = static_cast<std::int16_t>(index + 1);
  const std::uint8_t byte = static_cast<std::uint8_t>(inport_byte(record.base));

  bool store = true;
  if (record.xonxoff.load() != 0) {
    if (byte == kXoff) {
      record.xoff_received.store(1);
      store = false;
    } else {
      const std::int16_t threshold = static_cast<std::int16_t>(record.size - record.size / 4);
      if (record.count.load() > threshold && record.xoff_sent.load() != 1) {
        record.xoff_sent.store(1);
        port_putc(port, kXoff);
      }
    }
  }
  if (store) {
    if (record.count.load() != record.size) {
      record.buffer[record.head] = byte;
      record.count.fetch_add(1);
      if (++record.head == record.size) record.head = 0;
    }
    // Otherwise the ring is full and the byte is dropped.
  }

  outport_byte(hw::pic::kCommandPort, end_of_interrupt);
  interrupts_on();

  const ReceiveHook hook = record.receive_hook.load();
  if (hook != nullptr && hook_busy[index].load() != 1) {
    hook_busy[index].store(1);
    hook();
    hook_busy[index].store(0);
  }
}

}  // namespace vellomar
