// What a line's remote has not taken yet: the bytes the UART sent, in order,
// up to kSize; past that a byte is dropped. A real 8250 never waits for the
// far end, so the lines behind it (a network line, the modem during a call)
// hold what the remote does not take here and let it go, oldest first, when
// the remote takes again. The notices are the same for every such line,
// after "vellomar: COMn: WHO".
//
// Fixed storage, no allocation: used from the machine's signal handler.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace vellomar::host {

class HeldBytes {
 public:
  static constexpr std::size_t kSize = 64 * 1024;
  // The first wait of a connection.
  static constexpr const char* kHeldNotice = " holds the line: what is sent waits for it (64 KiB at most)\r\n";
  // Each time the waiting bytes overflow.
  static constexpr const char* kDroppedNotice =
      " still holds the line: 64 KiB wait for it, what is sent now is dropped\r\n";

  // False when the byte was dropped; `tell_dropped` is then set for the
  // first byte dropped since the held bytes last emptied.
  bool push(std::uint8_t byte, bool& tell_dropped) {
    tell_dropped = false;
    if (count_ == bytes_.size()) {
      ++dropped_;
      tell_dropped = !told_dropped_;
      told_dropped_ = true;
      return false;
    }
    bytes_[(head_ + count_) % bytes_.size()] = byte;
    ++count_;
    return true;
  }
  std::uint8_t front() const { return bytes_[head_]; }
  // Copies up to `max` of the oldest bytes to `out`, leaving them held.
  std::size_t peek(std::uint8_t* out, std::size_t max) const {
    const std::size_t n = max < count_ ? max : count_;
    for (std::size_t k = 0; k < n; ++k) out[k] = bytes_[(head_ + k) % bytes_.size()];
    return n;
  }
  // Lets the oldest `n` (at most size()) go.
  void pop(std::size_t n = 1) {
    head_ = (head_ + n) % bytes_.size();
    count_ -= n;
    if (count_ == 0) told_dropped_ = false;  // an overflow later is a new one
  }
  // True once per connection, the first time something waits.
  bool tell_held() {
    if (count_ == 0 || told_held_) return false;
    told_held_ = true;
    return true;
  }
  // What waits is lost (the call or the connection ended).
  void clear() {
    count_ = 0;
    told_dropped_ = false;
  }
  // A new connection: its first wait is told again.
  void new_connection() {
    clear();
    told_held_ = false;
  }

  std::size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  // Bytes dropped because kSize were waiting.
  std::size_t dropped() const { return dropped_; }

 private:
  std::array<std::uint8_t, kSize> bytes_{};
  std::size_t head_ = 0;
  std::size_t count_ = 0;
  std::size_t dropped_ = 0;
  bool told_held_ = false;
  bool told_dropped_ = false;
};

// The notices name the bound.
static_assert(HeldBytes::kSize == 64 * 1024);

}  // namespace vellomar::host
