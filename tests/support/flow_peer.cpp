#include "support/flow_peer.h"

#include <algorithm>

#include "machine/registers.h"

namespace vellomar::testing {

namespace {
constexpr std::uint8_t kXon = 0x11;
constexpr std::uint8_t kXoff = 0x13;
}  // namespace

machine::Time character_time(const machine::LineFormat& format) {
  namespace uart = hw::uart;
  // Counted in half bits, for the 1.5 stop bits of a 5-bit word.
  const std::int64_t data_bits = 5 + (format.lcr & uart::kLcrWordLengthMask);
  const std::int64_t parity_bits = (format.lcr & uart::kLcrParityEnable) != 0 ? 1 : 0;
  std::int64_t stop_half_bits = 2;
  if ((format.lcr & uart::kLcrTwoStopBits) != 0) stop_half_bits = data_bits == 5 ? 3 : 4;
  const std::int64_t half_bits = 2 * (1 + data_bits + parity_bits) + stop_half_bits;
  const std::int64_t latch = format.divisor == 0 ? 65536 : format.divisor;
  const std::int64_t denominator = 2 * static_cast<std::int64_t>(hw::uart::kDivisorClock);
  return (half_bits * latch * machine::kSecond + denominator / 2) / denominator;
}

FlowPeer::FlowPeer(std::vector<std::uint8_t> text, machine::Time start)
    : text_(std::move(text)), start_(start), char_time_(character_time({})), next_at_(start + char_time_) {}

void FlowPeer::set_format(const machine::LineFormat& format) {
  char_time_ = character_time(format);
  // The text has not begun: it begins at the speed it will be sent at.
  if (next_ == 0) next_at_ = start_ + char_time_;
}

std::size_t FlowPeer::receive(machine::ReceivedByte* out, std::size_t max, machine::Time now) {
  std::size_t n = 0;
  while (n < max && next_ < text_.size()) {
    if (held()) break;
    if (next_ == resume_index_) next_at_ = std::max(next_at_, resume_at_);
    if (next_at_ > now) break;
    out[n++] = machine::ReceivedByte{text_[next_], 0};
    ++next_;
    if (held() && next_ < text_.size()) ++pauses_;
    if (next_ == text_.size()) {
      finished_at_ = next_at_;
      if (on_finished) on_finished(finished_at_);
    }
    next_at_ += char_time_;
  }
  return n;
}

void FlowPeer::transmit(std::uint8_t byte, machine::Time now) {
  sent.emplace_back(now, byte);
  if (byte == kXoff) {
    ++xoffs_;
    if (limit_ != kNoLimit) return;
    // What was due by now is on the wire already, and so is the character
    // being sent: the pause begins after that one.
    std::size_t due = next_;
    machine::Time at = next_ == resume_index_ ? std::max(next_at_, resume_at_) : next_at_;
    while (due < text_.size() && at <= now) {
      ++due;
      at += char_time_;
    }
    limit_ = std::min(text_.size(), due + 1);
  } else if (byte == kXon) {
    ++xons_;
    if (limit_ == kNoLimit) return;
    // The first character held back starts when the XON has come.
    resume_index_ = limit_;
    resume_at_ = now + char_time_;
    limit_ = kNoLimit;
  }
}

machine::Time FlowPeer::next_event() const {
  if (next_ >= text_.size() || held()) return machine::kNever;
  return next_ == resume_index_ ? std::max(next_at_, resume_at_) : next_at_;
}

std::vector<std::uint8_t> FlowPeer::sent_bytes() const {
  std::vector<std::uint8_t> bytes;
  for (const auto& entry : sent) bytes.push_back(entry.second);
  return bytes;
}

}  // namespace vellomar::testing
