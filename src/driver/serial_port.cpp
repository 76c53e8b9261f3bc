/*
 * Drives two serial ports through their UART registers, with received bytes held in a ring and
 * sent bytes polled out one at a time. port_open checks its arguments, fills the port's record,
 * programs the UART and installs the interrupt entry. From then on receive_interrupt stores bytes
 * at head, while port_getc and port_read take them at tail; the atomic count is what the two sides
 * share of the ring's state. port_close detaches the interrupt, then frees the ring.
 */
#include "driver/serial_port.h"

#include <cstring>

#include "platform/pc_hardware.h"

namespace vellomar {

PortRecord port_table[2];

namespace {

namespace uart = hw::uart;

constexpr std::uint16_t kPutcPollLimit = 0xFFFF;
constexpr int kBreakTicks = 9;

struct DivisorEntry {
  std::int16_t baud;
  std::uint16_t divisor;
};

// 115200 / baud with the fraction dropped (only 110 leaves one).
constexpr DivisorEntry kDivisors[] = {
    {110, 0x0417}, {150, 0x0300}, {300, 0x0180}, {450, 0x0100}, {600, 0x00C0},
    {1200, 0x0060}, {2400, 0x0030}, {4800, 0x0018}, {9600, 0x000C},
};

// LCR bits of parity 0 none, 1 odd, 2 even, 3 mark, 4 space.
constexpr std::uint8_t kParityBits[] = {
    0x00,
    uart::kLcrParityEnable,
    uart::kLcrParityEnable | uart::kLcrEvenParity,
    uart::kLcrParityEnable | uart::kLcrStickParity,
    uart::kLcrParityEnable | uart::kLcrEvenParity | uart::kLcrStickParity,
};

struct PortWiring {
  std::uint16_t bda_offset;
  std::uint8_t vector;
  std::uint8_t mask_bit;
  Routine entry;
};

const PortWiring kWiring[2] = {
    {hw::kBdaCom1Offset, hw::kCom1Vector, hw::kCom1MaskBit, com1_interrupt_entry},
    {hw::kBdaCom2Offset, hw::kCom2Vector, hw::kCom2MaskBit, com2_interrupt_entry},
};

PortRecord& record_of(std::int16_t port) { return port_table[port - 1]; }

}  // namespace

std::int16_t port_check(std::int16_t port) {
  if (port < 1 || port > 2) return -1;
  if (record_of(port).base == 0) return -1;
  return 1;
}

std::int16_t port_set_xonxoff(std::int16_t port, std::int16_t xonxoff) {
  if (port_check(port) == -1) return -1;
  PortRecord& record = record_of(port);
  // One step towards the interrupt, so no notice raised under the new mode
  // is wiped by the clearing.
  const std::uint16_t flags = interrupts_save_off();
  record.xonxoff.store(xonxoff);
  record.xoff_received.store(0);
  record.xoff_sent.store(0);
  // Restored rather than switched on, so a caller that had interrupts off keeps them off.
  interrupts_restore(flags);
  return 1;
}

std::int16_t port_take_xoff_received(std::int16_t port) {
  if (port_check(port) == -1) return -1;
  // Reads and clears in one step: with a separate load and store, an XOFF arriving between them
  // would be lost.
  return record_of(port).xoff_received.exchange(0);
}

// Taking this notice also re-arms the interrupt side, which sends no further XOFF while it is 1.
// With size 1024 and handling on, the next goes out when a byte arrives with more than 768 held.
std::int16_t port_take_xoff_sent(std::int16_t port) {
  if (port_check(port) == -1) return -1;
  return record_of(port).xoff_sent.exchange(0);
}

std::int16_t port_count(std::int16_t port) {
  if (port_check(port) == -1) return -1;
  return record_of(port).count.load();
}

std::int16_t port_getc(std::int16_t port) {
  if (port_check(port) == -1) return -1;
  PortRecord& record = record_of(port);
  if (record.count.load() == 0) return -1;
  const std::uint8_t byte = record.buffer[record.tail];
  if (++record.tail == record.size) record.tail = 0;
  // Released only after the byte is out of its slot.
  record.count.fetch_sub(1);
  return byte;
}

// Never waits: n is cut to the bytes held and the number copied is returned. An empty ring gives
// -1, not 0.
std::int16_t port_read(std::int16_t port, std::uint8_t* dest, std::int16_t n) {
  if (port_check(port) == -1) return -1;
  PortRecord& record = record_of(port);
  const std::int16_t held = record.count.load();
  if (held < n) n = held;
  if (n <= 0) return -1;
  const std::int16_t run = static_cast<std::int16_t>(record.size - record.tail);
  // The bytes wrap past the end of the storage. With size 8, tail 6 and n 5, run is 2: two bytes
  // come from slots 6 and 7, three from slots 0 to 2, and tail becomes 3.
  if (n > run) {
    std::memcpy(dest, record.buffer + record.tail, static_cast<std::size_t>(run));
    std::memcpy(dest + run, record.buffer, static_cast<std::size_t>(n - run));
    record.tail = static_cast<std::int16_t>(n - run);
  } else {
    std::memcpy(dest, record.buffer + record.tail, static_cast<std::size_t>(n));
    record.tail = static_cast<std::int16_t>(record.tail + n);
    if (record.tail == record.size) record.tail = 0;
  }
  // Given back only after the copying; earlier, the interrupt could store new bytes over slots not
  // yet read.
  record.count.fetch_sub(n);
  return n;
}

// The hook runs inside the receive interrupt, after its end-of-interrupt and with interrupts on
// again, so it can come between any two steps of the program. Null turns it off.
std::int16_t port_set_hook(std::int16_t port, ReceiveHook hook) {
  if (port_check(port) == -1) return -1;
  record_of(port).receive_hook.store(hook);
  return 1;
}

std::int16_t port_putc(std::int16_t port, std::int16_t value) {
  if (port_check(port) == -1) return -1;
  const std::uint16_t base = record_of(port).base;
  for (std::uint32_t reads = 0; reads < kPutcPollLimit; ++reads) {
    // The THRE test and the THR write are one step: the receive interrupt,
    // which may send XOFF through here, cannot slip its byte in between.
    const std::uint16_t flags = interrupts_save_off();
    if ((inport_byte(static_cast<std::uint16_t>(base + uart::kLsr)) & uart::kLsrThre) != 0) {
      outport_byte(static_cast<std::uint16_t>(base + uart::kThr), static_cast<std::uint16_t>(value) & 0xFF);
      interrupts_restore(flags);
      return 1;
    }
    // Leaves a gap between polls in which a received byte can be serviced, if interrupts were on
    // at the call.
    interrupts_restore(flags);
  }
  return -1;
}

std::int16_t port_puts(std::int16_t port, const char* text, std::int16_t limit) {
  for (int i = 0; i <= limit && text[i] != 0; ++i) {
    if (port_putc(port, static_cast<unsigned char>(text[i])) == -1) return -1;
  }
  return 1;
}

// The arguments are checked before the ring is allocated or a register written, so a refused call
// leaves record, UART and vector as they were.
std::int16_t port_open(std::int16_t port, std::int16_t baud, std::int16_t parity, std::int16_t data_bits,
                       std::int16_t stop_bits, std::int16_t buffer_length) {
  if (port < 1 || port > 2) return -1;
  PortRecord& record = record_of(port);
  // A second open would leak the ring and save our own vector as the
  // system's; the program never asks for it.
  if (record.base != 0) return -1;
  const PortWiring& wiring = kWiring[port - 1];

  std::uint16_t base = 0;
  far_move(2, wiring.bda_offset, hw::kBiosDataSegment, &base, data_segment());
  if (base == 0) return -1;

  std::uint16_t divisor = 0;
  for (const DivisorEntry& entry : kDivisors) {
    if (entry.baud == baud) divisor = entry.divisor;
  }
  // Only a baud rate found in the table gets past here.
  if (divisor == 0) return -1;
  if (parity < 0 || parity > 4) return -1;
  std::uint8_t line_control = kParityBits[parity];
  if (data_bits < 5 || data_bits > 8) return -1;
  line_control = static_cast<std::uint8_t>(line_control + (data_bits - 5));
  if (stop_bits < 1 || stop_bits > 2) return -1;
  // Data bits go in bits 0 and 1, stop bits in bit 2: 8 data bits, 2 stop bits and no parity give
  // 0 + 3 + 4 = 0x07.
  line_control = static_cast<std::uint8_t>(line_control + (stop_bits - 1) * 4);
  if (buffer_length < 1) return -1;

  auto* buffer = static_cast<std::uint8_t*>(heap_allocate(static_cast<std::uint16_t>(buffer_length)));
  if (buffer == nullptr) return -1;

  record.base = base;
  record.buffer = buffer;
  record.size = buffer_length;
  record.head = 0;
  record.tail = 0;
  record.count.store(0);
  record.xonxoff.store(0);
  record.xoff_received.store(0);
  record.xoff_sent.store(0);
  record.receive_hook.store(nullptr);

  // While DLAB is set, the UART's first two addresses reach the divisor latch instead of the data
  // and interrupt enable registers. The fourth write clears it as it sets the line format.
  outport_byte(static_cast<std::uint16_t>(base + uart::kLcr), uart::kLcrDlab);
  outport_byte(static_cast<std::uint16_t>(base + uart::kDll), divisor & 0xFF);
  outport_byte(static_cast<std::uint16_t>(base + uart::kDlm), divisor >> 8);
  outport_byte(static_cast<std::uint16_t>(base + uart::kLcr), line_control);

  // An interrupt between the offset and segment writes would jump to a mixed address. Vectors take
  // four bytes each from address 0, offset first: vector 0x0C lies at 0x30.
  interrupts_off();
  const std::uint16_t vector_offset = static_cast<std::uint16_t>(wiring.vector * 4);
  far_move(2, vector_offset, 0, &record.saved_vector[0], data_segment());
  far_move(2, static_cast<std::uint16_t>(vector_offset + 2), 0, &record.saved_vector[1], data_segment());
  const std::uint16_t entry_offset = code_offset_of(wiring.entry);
  const std::uint16_t entry_segment = code_segment();
  far_move(2, &entry_offset, data_segment(), vector_offset, 0);
  far_move(2, &entry_segment, data_segment(), static_cast<std::uint16_t>(vector_offset + 2), 0);
  const std::uint16_t mask = inport_byte(hw::pic::kMaskPort);
  outport_byte(hw::pic::kMaskPort, mask & static_cast<std::uint8_t>(~wiring.mask_bit));
  handler_data_segment = data_segment();
  outport_byte(static_cast<std::uint16_t>(base + uart::kIer), uart::kIerReceivedData);
  // On a PC, OUT2 gates the UART's interrupt line; without it no receive interrupt would reach the
  // controller.
  outport_byte(static_cast<std::uint16_t>(base + uart::kMcr), uart::kMcrDtr | uart::kMcrRts | uart::kMcrOut2);
  interrupts_on();
  return 1;
}

std::int16_t port_close(std::int16_t port, std::int16_t leave_initialized) {
  if (port_check(port) == -1) return -1;
  PortRecord& record = record_of(port);
  const PortWiring& wiring = kWiring[port - 1];
  const std::uint16_t base = record.base;

  interrupts_off();
  const std::uint16_t vector_offset = static_cast<std::uint16_t>(wiring.vector * 4);
  far_move(2, &record.saved_vector[0], data_segment(), vector_offset, 0);
  far_move(2, &record.saved_vector[1], data_segment(), static_cast<std::uint16_t>(vector_offset + 2), 0);
  const std::uint16_t mask = inport_byte(hw::pic::kMaskPort);
  outport_byte(hw::pic::kMaskPort, mask | wiring.mask_bit);
  const std::uint16_t line_control = inport_byte(static_cast<std::uint16_t>(base + uart::kLcr));
  // Clears DLAB, so that the next write reaches the interrupt enable register and not the divisor
  // latch.
  outport_byte(static_cast<std::uint16_t>(base + uart::kLcr), line_control & 0x7F);
  outport_byte(static_cast<std::uint16_t>(base + uart::kIer), 0);
  if (leave_initialized == 0) outport_byte(static_cast<std::uint16_t>(base + uart::kMcr), 0);
  interrupts_on();

  // Freed only once the UART's interrupt is off and the old vector is back, because the handler
  // stores into this buffer.
  heap_free(record.buffer);
  record.base = 0;
  return 1;
}

std::int16_t port_send_break(std::int16_t port) {
  if (port_check(port) == -1) return -1;
  const std::uint16_t lcr_port = static_cast<std::uint16_t>(record_of(port).base + uart::kLcr);
  const std::uint16_t line_control = inport_byte(lcr_port);
  outport_byte(lcr_port, line_control | uart::kLcrBreak);
  // Nine changes of the tick count's low word: the first ends at the next
  // tick, so the break lasts between eight and nine tick periods.
  RegisterSet regs{};
  for (int change = 0; change < kBreakTicks; ++change) {
    call_interrupt(hw::kTimeOfDayService, &regs, &regs);
    const std::uint16_t noted = regs.dx;
    do {
      call_interrupt(hw::kTimeOfDayService, &regs, &regs);
    } while (regs.dx == noted);
  }
  outport_byte(lcr_port, line_control);
  return 1;
}

// Line status goes in the high byte, modem status in the low: 0x60 and 0x30 give 0x6030. Reading
// clears the UART's latched error and change bits, so a second call may not show them.
std::int16_t port_status(std::int16_t port) {
  if (port_check(port) == -1) return -1;
  const std::uint16_t base = record_of(port).base;
  const std::uint16_t lsr = inport_byte(static_cast<std::uint16_t>(base + uart::kLsr));
  const std::uint16_t msr = inport_byte(static_cast<std::uint16_t>(base + uart::kMsr));
  return static_cast<std::int16_t>(lsr * 256 + msr);
}

}  // namespace vellomar
