// 8250/16450 UART model.
//
// The receiver and the transmitter run on the model's own time: every
// register access, arrival from the line and advance_to() first lets the
// chip catch up to `now`, handling what fell due in between in time order
// (RBR loads, ends of frames, THR -> shift register moves). The interrupt
// identification and the interrupt output are derived from the register
// state by one function; nothing patches them on the way.
//
// Where this model chooses (the chips or their documentation leave it open,
// or the emulation needs it):
// - A divisor latch of 0 counts as 65536, the slowest rate, rather than
//   keeping the previous rate: the frame length always follows what the
//   latch holds.
// - reset() is the chip's master reset: it leaves the divisor latch alone,
//   drops the characters still on the wire and any frame being sent.
// - The receiver never overruns unless set_overrun_on_full() asks for it: a
//   character waits on the wire while RBR holds an unread one, so host
//   scheduling cannot cost a byte.
// - After each RBR read the next character waits at least a quarter of a
//   character time, so the interrupt line always drops before it rises again
//   and an edge-triggered controller sees every character.
// - The THRE interrupt is re-armed when IER bit 1 goes from 0 to 1 while the
//   holding register is empty (observed hardware behaviour that BIOS port
//   detection relies on; writing IER again with the bit already set re-arms
//   nothing).
// - Loop mode: the character goes onto this UART's own wire when it enters
//   the shift register and arrives at the end of its frame, paced like any
//   other; the receiver input is cut off from the connector (nothing is
//   taken from the line: receive_room() is 0). A break held in loop mode
//   comes back as one break character (0 with BI and FE) once it has lasted
//   a character time; it is timed from when the break was set.
// - The break bit does not swallow characters that are sent while it is on:
//   they still go to the line side.
// - Writes to LSR and MSR (factory test on the real chip) are ignored.
// - OUT2 gates the interrupt output as the MCR bit says, in loop mode too.

#include "machine/uart8250.h"

#include <algorithm>

#include "machine/registers.h"

namespace vellomar::machine {

namespace {

using namespace hw::uart;

constexpr std::uint8_t kIerWritable = kIerReceivedData | kIerTransmitEmpty | kIerLineStatus | kIerModemStatus;
constexpr std::uint8_t kMcrConnectorBits = kMcrDtr | kMcrRts | kMcrOut1 | kMcrOut2;
constexpr std::uint8_t kLineErrors = kLsrParityError | kLsrFramingError | kLsrBreak;
constexpr std::int64_t kZeroDivisor = 65536;
constexpr int kByteBits = 8;
constexpr std::uint8_t kFloatingBus = 0xFF;

// In loop mode the modem control outputs feed the modem status inputs.
struct LoopWire {
  std::uint8_t mcr;
  std::uint8_t msr;
};
constexpr LoopWire kLoopWires[] = {
    {kMcrRts, kMsrCts},
    {kMcrDtr, kMsrDsr},
    {kMcrOut1, kMsrRi},
    {kMcrOut2, kMsrDcd},
};

}  // namespace

Uart8250::Uart8250() { reset(); }

void Uart8250::reset() {
  ++writes_;
  rbr_ = 0;
  thr_ = 0;
  ier_ = 0;
  lcr_ = 0;
  note_frame();
  mcr_ = 0;
  scr_ = 0;
  rx_status_ = 0;
  msr_deltas_ = 0;
  thre_pending_ = false;
  thr_full_ = false;
  tsr_busy_ = false;
  frame_end_ = 0;
  out_pending_ = false;
  out_byte_ = 0;
  break_started_ = 0;
  loop_break_done_ = false;
  wire_head_ = 0;
  wire_count_ = 0;
  loaded_once_ = false;
  last_load_ = 0;
  read_once_ = false;
  last_rbr_read_ = 0;
}

bool Uart8250::loop_mode() const { return (mcr_ & kMcrLoop) != 0; }

std::uint8_t Uart8250::read(unsigned offset, Time now) {
  advance_to(now);
  const bool dlab = (lcr_ & kLcrDlab) != 0;
  switch (offset) {
    case kRbr:  // DLL with DLAB set
      if (dlab) return dll_;
      rx_status_ &= static_cast<std::uint8_t>(~kLsrDataReady);
      read_once_ = true;
      last_rbr_read_ = now_;
      return rbr_;
    case kIer:  // DLM with DLAB set
      if (dlab) return dlm_;
      return ier_;
    case kIir: {
      const std::uint8_t iir = interrupt_identification();
      if (iir == kIirTransmitEmpty) thre_pending_ = false;
      return iir;
    }
    case kLcr:
      return lcr_;
    case kMcr:
      return mcr_;
    case kLsr: {
      const std::uint8_t lsr = line_status();
      rx_status_ &= static_cast<std::uint8_t>(~kLsrErrorBits);
      return lsr;
    }
    case kMsr: {
      const std::uint8_t msr = msr_lines() | msr_deltas_;
      msr_deltas_ = 0;
      return msr;
    }
    case kScr:
      return scr_;
    default:
      return kFloatingBus;  // not a register of this chip
  }
}

void Uart8250::write(unsigned offset, std::uint8_t value, Time now) {
  ++writes_;
  advance_to(now);
  const bool dlab = (lcr_ & kLcrDlab) != 0;
  switch (offset) {
    case kThr:  // DLL with DLAB set
      if (dlab) {
        dll_ = value;
        note_frame();
        return;
      }
      // A write while THR is still full replaces the waiting byte, as on the
      // chip: the program did not wait for THRE.
      thr_ = value;
      thr_full_ = true;
      thre_pending_ = false;
      start_frame_if_possible(now_);
      return;
    case kIer: {  // DLM with DLAB set
      if (dlab) {
        dlm_ = value;
        note_frame();
        return;
      }
      const bool was_enabled = (ier_ & kIerTransmitEmpty) != 0;
      ier_ = value & kIerWritable;
      const bool enabled = (ier_ & kIerTransmitEmpty) != 0;
      if (!enabled) {
        thre_pending_ = false;
      } else if (!was_enabled && !thr_full_) {
        thre_pending_ = true;
      }
      return;
    }
    case kLcr: {
      const bool was_break = (lcr_ & kLcrBreak) != 0;
      lcr_ = value;
      note_frame();
      if ((lcr_ & kLcrBreak) != 0 && !was_break) {
        break_started_ = now_;
        loop_break_done_ = false;
      }
      return;
    }
    case kMcr: {
      const std::uint8_t old_lines = msr_lines();
      mcr_ = value & kMcrMask;
      note_msr_change(old_lines);
      // Entering or leaving loop mode changes where the next character goes.
      start_frame_if_possible(now_);
      return;
    }
    case kScr:
      scr_ = value;
      return;
    default:
      return;  // IIR (FCR on later chips), LSR and MSR: nothing to write here
  }
}

void Uart8250::advance_to(Time now) {
  const Time target = std::max(now, now_);
  for (;;) {
    const Time frame = tsr_busy_ ? frame_end_ : kNever;
    const Time load = receive_load_time();
    const Time brk = loop_break_time();
    const Time next = std::min({frame, load, brk});
    if (next == kNever || next > target) break;
    // An event that fell due before the present (the frame length changed
    // under it) happens now: the model's time never runs backwards.
    const Time at = std::max(next, now_);
    now_ = at;
    if (next == frame) {
      finish_frame(at);
    } else if (next == load) {
      load_rbr(at);
    } else {
      deliver_loop_break(at);
    }
  }
  now_ = target;
}

Time Uart8250::next_event() const {
  const Time frame = tsr_busy_ ? frame_end_ : kNever;
  return std::min({frame, receive_load_time(), loop_break_time()});
}

Time Uart8250::next_wake(Time backlog_slack) const {
  const Time frame = tsr_busy_ && thr_full_ ? frame_end_ : kNever;
  Time load = receive_load_time();
  if (load != kNever && wire_count_ > kLongBacklog) load += backlog_slack;
  return std::min({frame, load, loop_break_time()});
}

bool Uart8250::irq_line() const {
  return (mcr_ & kMcrOut2) != 0 && interrupt_identification() != kIirNonePending;
}

std::size_t Uart8250::receive_room() const {
  if (loop_mode()) return 0;
  return kReceiveQueueSize - wire_count_;
}

void Uart8250::receive(ReceivedByte byte, Time now) { receive(byte, now, now); }

void Uart8250::receive(ReceivedByte byte, Time now, Time arrival) {
  advance_to(now);
  if (loop_mode()) return;  // the receiver listens to the shift register only
  // A character seen late may have been on the wire earlier: pacing counts
  // from when it came, so a late look at the line costs no line time. One
  // stamped later than now waits on the wire until then.
  push_wire(byte, arrival);
  advance_to(now_);  // an idle receiver takes it at once
}

bool Uart8250::take_transmitted(std::uint8_t& byte) {
  if (!out_pending_) return false;
  byte = out_byte_;
  out_pending_ = false;
  start_frame_if_possible(now_);
  return true;
}

void Uart8250::set_modem_inputs(std::uint8_t msr_lines_in, Time now) {
  advance_to(now);
  const std::uint8_t old_lines = msr_lines();
  modem_inputs_ = msr_lines_in & kMsrLineBits;
  note_msr_change(old_lines);
}

LineOutputs Uart8250::line_outputs() const {
  LineOutputs out;
  out.format.divisor = divisor();
  out.format.lcr = lcr_ & kLcrFormatMask;
  if (!loop_mode()) {
    out.break_on = (lcr_ & kLcrBreak) != 0;
    out.mcr = mcr_ & kMcrConnectorBits;
  }
  return out;
}

Time Uart8250::character_time() const { return character_time_; }

// The frame follows LCR and the divisor latch: worked out when they are
// written, not at each of the many looks per character.
void Uart8250::note_frame() { character_time_ = frame_length(); }

void Uart8250::set_line_rate(std::uint32_t baud) {
  line_rate_ = baud;
  note_frame();
}

Time Uart8250::frame_length() const {
  // Counted in half bits, for the 1.5 stop bits of a 5-bit word.
  const std::int64_t data_bits = 5 + (lcr_ & kLcrWordLengthMask);
  const std::int64_t parity_bits = (lcr_ & kLcrParityEnable) != 0 ? 1 : 0;
  std::int64_t stop_half_bits = 2;
  if ((lcr_ & kLcrTwoStopBits) != 0) stop_half_bits = data_bits == 5 ? 3 : 4;
  const std::int64_t half_bits = 2 * (1 + data_bits + parity_bits) + stop_half_bits;
  if (line_rate_ != 0) {
    const std::int64_t denominator = 2 * static_cast<std::int64_t>(line_rate_);
    return (half_bits * kSecond + denominator / 2) / denominator;
  }
  const std::int64_t latch = divisor() == 0 ? kZeroDivisor : divisor();
  const std::int64_t denominator = 2 * static_cast<std::int64_t>(kDivisorClock);
  return (half_bits * latch * kSecond + denominator / 2) / denominator;
}

// A real receiver samples each character from its own start bit and takes a
// sender whose clock runs a few percent fast (the last stop bit's sample of
// a 10-bit frame stays inside the bit up to about 5%). So does this one:
// characters may follow 5% closer than the nominal frame. A host that hands
// over a line's characters with scheduling jitter then never builds up a
// lag that the line's own rate could not work off.
Time Uart8250::receive_spacing() const { return character_time_ - character_time_ / 20; }

void Uart8250::set_overrun_on_full(bool on) {
  overrun_on_full_ = on;
}

std::uint8_t Uart8250::peek_lsr() const { return line_status(); }
std::uint8_t Uart8250::peek_msr() const { return msr_lines() | msr_deltas_; }
std::uint8_t Uart8250::peek_ier() const { return ier_; }
std::uint8_t Uart8250::peek_lcr() const { return lcr_; }
std::uint8_t Uart8250::peek_mcr() const { return mcr_; }
std::uint16_t Uart8250::divisor() const {
  return static_cast<std::uint16_t>((dlm_ << kByteBits) | dll_);
}
std::uint8_t Uart8250::peek_iir() const { return interrupt_identification(); }
std::uint8_t Uart8250::peek_rbr() const { return rbr_; }
std::size_t Uart8250::receive_queued() const { return wire_count_; }

// The one place where pending interrupt sources are ranked.
std::uint8_t Uart8250::interrupt_identification() const {
  if ((ier_ & kIerLineStatus) != 0 && (rx_status_ & kLsrErrorBits) != 0) return kIirLineStatus;
  if ((ier_ & kIerReceivedData) != 0 && (rx_status_ & kLsrDataReady) != 0) return kIirReceivedData;
  if ((ier_ & kIerTransmitEmpty) != 0 && thre_pending_) return kIirTransmitEmpty;
  if ((ier_ & kIerModemStatus) != 0 && (msr_deltas_ & kMsrDeltaBits) != 0) return kIirModemStatus;
  return kIirNonePending;
}

std::uint8_t Uart8250::line_status() const {
  std::uint8_t lsr = rx_status_;
  if (!thr_full_) lsr |= kLsrThre;
  if (!thr_full_ && !tsr_busy_) lsr |= kLsrTemt;
  return lsr;
}

std::uint8_t Uart8250::msr_lines() const {
  if (!loop_mode()) return modem_inputs_;
  std::uint8_t lines = 0;
  for (const LoopWire& wire : kLoopWires) {
    if ((mcr_ & wire.mcr) != 0) lines |= wire.msr;
  }
  return lines;
}

void Uart8250::note_msr_change(std::uint8_t old_lines) {
  const std::uint8_t new_lines = msr_lines();
  const std::uint8_t changed = old_lines ^ new_lines;
  if ((changed & kMsrCts) != 0) msr_deltas_ |= kMsrDeltaCts;
  if ((changed & kMsrDsr) != 0) msr_deltas_ |= kMsrDeltaDsr;
  if ((changed & kMsrDcd) != 0) msr_deltas_ |= kMsrDeltaDcd;
  // Only the end of a ring counts.
  if ((old_lines & kMsrRi) != 0 && (new_lines & kMsrRi) == 0) msr_deltas_ |= kMsrTrailingRi;
}

Time Uart8250::receive_load_time() const {
  if (wire_count_ == 0) return kNever;
  if ((rx_status_ & kLsrDataReady) != 0 && !overrun_on_full_) return kNever;
  Time at = wire_[wire_head_].arrival;
  if (loaded_once_) at = std::max(at, last_load_ + receive_spacing());
  if (read_once_) at = std::max(at, last_rbr_read_ + character_time() / 4);
  return at;
}

Time Uart8250::loop_break_time() const {
  if (!loop_mode() || (lcr_ & kLcrBreak) == 0 || loop_break_done_) return kNever;
  return break_started_ + character_time();
}

void Uart8250::load_rbr(Time at) {
  const WireChar next = wire_[wire_head_];
  wire_head_ = (wire_head_ + 1) % kReceiveQueueSize;
  --wire_count_;
  // Only reached with DR set when overrun_on_full_: the new character
  // replaces the unread one.
  if ((rx_status_ & kLsrDataReady) != 0) rx_status_ |= kLsrOverrun;
  rbr_ = next.byte.value;
  rx_status_ |= kLsrDataReady | (next.byte.errors & kLineErrors);
  // The line's own timeline: when this character was due, not when it went
  // in. A receive interrupt served late (the host did not run us in time)
  // then costs no line time: the characters behind it follow a quarter
  // character after each read until the line's timeline is reached again.
  const Time frame = receive_spacing();
  last_load_ = loaded_once_ ? std::max(next.arrival, last_load_ + frame) : std::min(at, next.arrival);
  loaded_once_ = true;
  start_frame_if_possible(at);  // loop mode: the wire has room again
}

void Uart8250::finish_frame(Time at) {
  tsr_busy_ = false;
  start_frame_if_possible(at);
}

void Uart8250::deliver_loop_break(Time at) {
  loop_break_done_ = true;
  push_wire(ReceivedByte{0, kLsrBreak | kLsrFramingError}, at);
}

void Uart8250::start_frame_if_possible(Time at) {
  if (!thr_full_ || tsr_busy_) return;
  const Time frame = character_time();
  if (loop_mode()) {
    if (!push_wire(ReceivedByte{thr_, 0}, at + frame)) return;
  } else {
    if (out_pending_) return;  // the line side has not taken the last one
    out_byte_ = thr_;
    out_pending_ = true;
  }
  thr_full_ = false;
  tsr_busy_ = true;
  frame_end_ = at + frame;
  thre_pending_ = true;
}

bool Uart8250::push_wire(ReceivedByte byte, Time arrival) {
  if (wire_count_ == kReceiveQueueSize) return false;
  wire_[(wire_head_ + wire_count_) % kReceiveQueueSize] = WireChar{byte, arrival};
  ++wire_count_;
  return true;
}

}  // namespace vellomar::machine
