// Loopback plug. The plug is wire only: it has no speed of its own (the
// UARTs pace the characters), and it does not model the spacing line
// swallowing data sent during a break - those characters come back too.
// A break comes back once, when it starts, in order with the characters
// sent before it.

#include "machine/loopback_plug.h"

#include "machine/registers.h"

namespace vellomar::machine {

using namespace hw::uart;

std::size_t LoopbackPlug::receive(ReceivedByte* out, std::size_t max, Time /*now*/) {
  std::size_t taken = 0;
  while (taken < max && count_ > 0) {
    out[taken++] = queue_[head_];
    head_ = (head_ + 1) % kQueueSize;
    --count_;
  }
  return taken;
}

bool LoopbackPlug::can_transmit() { return count_ < kQueueSize; }

void LoopbackPlug::transmit(std::uint8_t byte, Time /*now*/) {
  // A caller that ignores can_transmit() loses the byte, as into a full wire.
  push(ReceivedByte{byte, 0});
}

void LoopbackPlug::set_format(const LineFormat& format) { format_ = format; }

void LoopbackPlug::set_break(bool on, Time /*now*/) {
  if (on && !break_on_) push(ReceivedByte{0, kLsrBreak | kLsrFramingError});
  break_on_ = on;
}

void LoopbackPlug::set_modem_control(std::uint8_t mcr) { mcr_ = mcr; }

std::uint8_t LoopbackPlug::modem_status(Time /*now*/) {
  std::uint8_t lines = 0;
  if ((mcr_ & kMcrRts) != 0) lines |= kMsrCts;
  if ((mcr_ & kMcrDtr) != 0) lines |= kMsrDsr | kMsrDcd;
  return lines;
}

bool LoopbackPlug::push(ReceivedByte byte) {
  if (count_ == kQueueSize) return false;
  queue_[(head_ + count_) % kQueueSize] = byte;
  ++count_;
  return true;
}

}  // namespace vellomar::machine
