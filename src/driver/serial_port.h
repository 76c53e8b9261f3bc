// Serial port driver: the per-port record, the receive ring, polled
// transmission, UART set-up, break and status. The receive interrupt
// handler that fills the ring is in receive_interrupt.cpp.
//
// Two contexts share a PortRecord: the program side and the receive
// interrupt, which can come between any two instructions of the program
// side but is never itself interrupted while it changes the ring. `count`,
// the two notices, `xonxoff` and `receive_hook` are atomics: every access
// goes to memory, and the program side's read-modify-writes are single
// instructions the interrupt cannot split.
#pragma once

#include <atomic>
#include <cstdint>

namespace vellomar {

using ReceiveHook = void (*)();

struct PortRecord {
  std::uint16_t base;                         // UART base I/O address; 0 = not open
  std::uint8_t* buffer;                       // ring storage, `size` bytes
  std::int16_t size;                          // ring length, 1..32767
  std::int16_t head;                          // next store position (interrupt side)
  std::int16_t tail;                          // oldest byte not yet taken (program side)
  std::atomic<std::int16_t> count;            // bytes held, 0..size
  std::atomic<std::int16_t> xonxoff;          // nonzero: XON/XOFF handling on
  std::atomic<std::int16_t> xoff_received;    // notice: XOFF arrived
  std::atomic<std::int16_t> xoff_sent;        // notice: XOFF sent at high water
  std::uint16_t saved_vector[2];              // replaced vector: offset, then segment
  std::atomic<ReceiveHook> receive_hook;      // called after each receive interrupt; 0 = none
};

// COM1 at index 0, COM2 at index 1; all zero at program start.
extern PortRecord port_table[2];

std::int16_t port_check(std::int16_t port);
std::int16_t port_set_xonxoff(std::int16_t port, std::int16_t xonxoff);
std::int16_t port_take_xoff_received(std::int16_t port);
std::int16_t port_take_xoff_sent(std::int16_t port);
std::int16_t port_count(std::int16_t port);
std::int16_t port_getc(std::int16_t port);
std::int16_t port_read(std::int16_t port, std::uint8_t* dest, std::int16_t n);
std::int16_t port_set_hook(std::int16_t port, ReceiveHook hook);
std::int16_t port_putc(std::int16_t port, std::int16_t value);
std::int16_t port_puts(std::int16_t port, const char* text, std::int16_t limit);

std::int16_t port_open(std::int16_t port, std::int16_t baud, std::int16_t parity, std::int16_t data_bits,
                       std::int16_t stop_bits, std::int16_t buffer_length);
std::int16_t port_close(std::int16_t port, std::int16_t leave_initialized);
std::int16_t port_send_break(std::int16_t port);
std::int16_t port_status(std::int16_t port);

// Receive interrupt entries (vectors 0x0C and 0x0B) and their shared body.
void com1_interrupt_entry();
void com2_interrupt_entry();
void receive_interrupt(PortRecord& record, std::uint8_t end_of_interrupt);

// The program's data segment, stored by port_open for the entries.
extern std::uint16_t handler_data_segment;
// 1 while that port's receive hook runs (COM1, COM2).
extern std::atomic<std::uint8_t> hook_busy[2];

}  // namespace vellomar
