// 8250/16450 UART model: a plain state machine with a time input. No system
// calls, no clocks, no allocation after construction, so it can be driven
// from the machine's interrupt path and tested on a virtual clock.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "machine/line.h"
#include "machine/time.h"

namespace vellomar::machine {

// What the UART drives onto the connector. In loop mode (MCR bit 4) the
// outputs are held inactive and nothing reaches the line.
struct LineOutputs {
  LineFormat format;
  bool break_on = false;
  std::uint8_t mcr = 0;  // DTR, RTS, OUT1, OUT2 as they reach the line
  bool operator==(const LineOutputs&) const = default;
};

class Uart8250 {
 public:
  // Bytes that may wait "on the wire" for the receiver.
  static constexpr std::size_t kReceiveQueueSize = 4096;
  // More characters than this waiting on the wire are a long backlog.
  static constexpr std::size_t kLongBacklog = 32;

  Uart8250();

  void reset();

  // Register access; offset 0..7 from the base address. `now` is the time of
  // the access; the model first advances to it.
  std::uint8_t read(unsigned offset, Time now);
  void write(unsigned offset, std::uint8_t value, Time now);

  // Let time pass: the receiver takes the next waiting character into RBR,
  // the transmitter moves THR into the shift register and finishes frames.
  void advance_to(Time now);

  // The next time at which the state changes by itself; kNever when idle.
  Time next_event() const;
  // The next such time that shows without a register access: a frame's
  // end only when the holding register waits to move on (it then reaches
  // the line, THRE may interrupt); the next load into RBR, `backlog_slack`
  // later when a long backlog waits behind it (a burst, not a short write). TEMT alone is seen when LSR
  // is read, which brings the model up to date anyway.
  Time next_wake(Time backlog_slack) const;

  // INTRPT output gated by OUT2: the level on the IRQ line.
  bool irq_line() const;

  // Line side, receive: room in the queue of characters on the wire, and a
  // character arriving there. The receiver takes one into RBR no faster than
  // one character time apart, and never while RBR still holds an unread one
  // unless overrun_on_full is set (the host queue must never cost a byte).
  // In loop mode the receiver hears only its own transmitter: the room is 0
  // and a character from the line is not taken.
  std::size_t receive_room() const;
  void receive(ReceivedByte byte, Time now);
  // The same for a character stamped `arrival`: one that reached the host
  // earlier but is seen only now, or one the receiver is to see only from
  // `arrival` on (a live machine's stamps lie after its present).
  void receive(ReceivedByte byte, Time now, Time arrival);

  // Line side, transmit: the next character that left through the shift
  // register, in order. While a transmitted character has not been taken,
  // the shift register does not load the next one.
  bool take_transmitted(std::uint8_t& byte);
  // A character has left the shift register and waits for the line side.
  bool holds_transmitted() const { return out_pending_; }
  // A frame is being sent: THRE comes by its end or the next one's.
  bool sending() const { return tsr_busy_; }

  // Modem inputs from the line as MSR line bits; the deltas follow.
  void set_modem_inputs(std::uint8_t msr_lines, Time now);

  LineOutputs line_outputs() const;
  // Counts register writes and resets: line_outputs() can change only when
  // this does.
  std::uint32_t writes() const { return writes_; }

  // Time of one frame: start + data + parity + stop bits (1.5 for a 5-bit
  // word with two) at 115200 / divisor baud; a divisor of 0 counts as 65536.
  Time character_time() const;
  // The host line's rate in baud, whatever the latch holds (the host line
  // runs at it): frames then last as long as on that line. 0: the latch
  // decides. Kept across reset(), as the wiring is.
  void set_line_rate(std::uint32_t baud);
  // The closest two received characters follow each other: the frame less
  // the 5% a real receiver tolerates of a fast sender.
  Time receive_spacing() const;

  // Real 8250 behaviour for device tests: a character taken from the wire
  // while RBR is full overruns (OE, the old byte is lost).
  void set_overrun_on_full(bool on);

  // Register contents without side effects, for tests and diagnostics.
  std::uint8_t peek_lsr() const;
  std::uint8_t peek_msr() const;
  std::uint8_t peek_ier() const;
  std::uint8_t peek_lcr() const;
  std::uint8_t peek_mcr() const;
  std::uint16_t divisor() const;
  // IIR as a read would return it, without clearing the THRE source.
  std::uint8_t peek_iir() const;
  std::uint8_t peek_rbr() const;
  // Characters on the wire that the receiver has not taken yet.
  std::size_t receive_queued() const;

 private:
  void note_frame();
  Time frame_length() const;
  // Fixed-size state only: the model is driven from the interrupt path,
  // where nothing may allocate.
  struct WireChar {
    ReceivedByte byte;
    Time arrival = 0;  // when its stop bit came in; the receiver takes it no earlier
  };

  std::uint8_t interrupt_identification() const;
  std::uint8_t line_status() const;
  std::uint8_t msr_lines() const;  // line bits as MSR shows them (MCR in loop mode)
  void note_msr_change(std::uint8_t old_lines);
  bool loop_mode() const;
  Time receive_load_time() const;  // kNever when nothing can enter RBR
  Time loop_break_time() const;    // kNever when no looped break is due
  void load_rbr(Time at);
  void finish_frame(Time at);
  void deliver_loop_break(Time at);
  void start_frame_if_possible(Time at);
  bool push_wire(ReceivedByte byte, Time arrival);

  // Registers.
  std::uint8_t rbr_ = 0;
  std::uint8_t thr_ = 0;
  std::uint8_t ier_ = 0;
  std::uint8_t lcr_ = 0;
  std::uint8_t mcr_ = 0;
  std::uint8_t scr_ = 0;
  std::uint8_t dll_ = 0;          // divisor latch: not touched by reset(), as on the chip
  std::uint8_t dlm_ = 0;
  Time character_time_ = 0;  // from LCR and the latch or the line rate (note_frame)
  std::uint32_t line_rate_ = 0;  // baud; 0: 115200 / the latch
  std::uint8_t rx_status_ = 0;    // LSR DR, OE, PE, FE, BI; THRE and TEMT follow the transmitter
  std::uint8_t msr_deltas_ = 0;
  std::uint8_t modem_inputs_ = 0;  // MSR line bits from the connector
  bool thre_pending_ = false;     // THRE source armed; an IIR read that shows it disarms it

  // Transmitter: holding register, shift register, and the one character
  // that left the shift register but has not been taken by the line side.
  bool thr_full_ = false;
  bool tsr_busy_ = false;
  Time frame_end_ = 0;
  bool out_pending_ = false;
  std::uint8_t out_byte_ = 0;
  Time break_started_ = 0;
  bool loop_break_done_ = false;  // the looped break character of this break was delivered

  // Receiver: characters on the wire and the pacing of RBR loads.
  std::size_t wire_head_ = 0;
  std::size_t wire_count_ = 0;
  bool loaded_once_ = false;
  Time last_load_ = 0;
  bool read_once_ = false;
  Time last_rbr_read_ = 0;
  bool overrun_on_full_ = false;
  std::uint32_t writes_ = 0;

  Time now_ = 0;
  // Last, so that the registers and the state above share a few cache
  // lines instead of lying on both sides of 64 KiB.
  std::array<WireChar, kReceiveQueueSize> wire_{};
};

}  // namespace vellomar::machine
