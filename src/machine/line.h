// The host side of a serial line, as the emulated UART's pins see it.
// Implementations: the loopback plug (machine/), a tty device or a
// pseudo-terminal (lines/), a network line (net/), the modem (modem/),
// scripted peers in tests. None of them knows about UART registers: the
// machine translates.
#pragma once

#include <cstddef>
#include <cstdint>

#include "machine/time.h"

namespace vellomar::machine {

// One character from the far end, with the line errors that came with it
// (LSR bits: kLsrParityError, kLsrFramingError, kLsrBreak). A break arrives
// as value 0 with kLsrBreak (and usually kLsrFramingError).
struct ReceivedByte {
  std::uint8_t value = 0;
  std::uint8_t errors = 0;
};

// The frame the UART is programmed for.
struct LineFormat {
  std::uint16_t divisor = 0;  // divisor latch (115200 / baud); 0 as the chip holds it
  std::uint8_t lcr = 0;       // LCR format bits only (kLcrFormatMask)
  bool operator==(const LineFormat&) const = default;
};

class Line {
 public:
  virtual ~Line() = default;

  // Characters the host already holds from the far end, up to `max`, oldest
  // first. Never blocks. Returns how many were stored in `out`.
  virtual std::size_t receive(ReceivedByte* out, std::size_t max, Time now) = 0;

  // Whether transmit() can take a byte now. A line that cannot (a peer that
  // does not read) holds the UART's transmitter back; nothing is dropped.
  virtual bool can_transmit() { return true; }

  // A character leaves the UART's shift register onto the line.
  virtual void transmit(std::uint8_t byte, Time now) = 0;

  virtual void set_format(const LineFormat& format) = 0;
  virtual void set_break(bool on, Time now) = 0;

  // MCR bits as they reach the connector: kMcrDtr, kMcrRts (OUT1 and OUT2
  // are passed along for completeness; a host line ignores them).
  virtual void set_modem_control(std::uint8_t mcr) = 0;

  // Modem inputs as MSR line bits (kMsrCts, kMsrDsr, kMsrRi, kMsrDcd).
  virtual std::uint8_t modem_status(Time now) = 0;

  // A file descriptor that becomes readable when receive() has something
  // (or the line changes), for idle waits; -1 when there is none.
  virtual int wait_fd() const { return -1; }
  // True when a sleep may watch wait_fd() for new input only (its edges),
  // drained() telling when nothing readable was left on it. A line whose
  // descriptor is watched so must not hold back, out of sight of drained(),
  // what it has read.
  virtual bool edge_wait() const { return false; }
  // After receive(): its last read found wait_fd() empty, and the line holds
  // nothing of what it read. False when unknown.
  virtual bool drained() const { return false; }

  // A line that knows when each byte came (a scripted peer replaying the
  // stamps of a live run): the time of the k-th byte the last receive()
  // stored, which the receiver then goes by; kNever when it does not know
  // (the machine takes the time of its look).
  virtual Time stamp_of(std::size_t k) const {
    (void)k;
    return kNever;
  }

  // The earliest time at which receive() or modem_status() may change on
  // its own (scripted peers on the virtual clock); kNever otherwise.
  virtual Time next_event() const { return kNever; }

  // Push out anything the line still holds for the host; called by the
  // machine after each service pass. Must be async-signal-safe.
  virtual void flush_output() {}
};

}  // namespace vellomar::machine
