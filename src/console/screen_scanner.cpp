#include "console/screen_scanner.h"

namespace vellomar::host {
namespace {

constexpr std::uint8_t kBel = 0x07;
constexpr std::uint8_t kCan = 0x18;
constexpr std::uint8_t kSub = 0x1A;
constexpr std::uint8_t kEsc = 0x1B;
constexpr std::uint8_t kDel = 0x7F;

// CAN and SUB end whatever sequence is under way and act on their own.
bool cancels(std::uint8_t byte) { return byte == kCan || byte == kSub; }

bool string_introducer(std::uint8_t byte) {
  return byte == ']' || byte == 'P' || byte == '_' || byte == '^' || byte == 'X';
}

}  // namespace

std::size_t ScreenScanner::feed(std::uint8_t byte) {
  piece_count_ = 0;
  switch (state_) {
    case State::ground:
      if (byte == kEsc) begin_escape();
      else text(byte);
      break;
    case State::escape: escape(byte); break;
    case State::csi: csi(byte); break;
    case State::string: string(byte); break;
    case State::string_escape: string_escape(byte); break;
  }
  return piece_count_;
}

void ScreenScanner::begin_escape() {
  state_ = State::escape;
  intermediate_ = false;
  dropping_ = false;
  split_ = false;
  take(kEsc);
}

// A byte that cannot go on with the escape or CSI sequence under way: the
// sequence is dropped (a terminal would forget it too, and what was held
// must not join with what follows), the byte starts afresh.
bool ScreenScanner::cut_sequence(std::uint8_t byte) {
  if (byte != kEsc && !cancels(byte) && byte < 0x80) return false;
  drop_held();
  state_ = State::ground;
  if (byte == kEsc) begin_escape();
  else text(byte);
  return true;
}

void ScreenScanner::escape(std::uint8_t byte) {
  if (cut_sequence(byte)) return;
  if (byte < 0x20) {
    text(byte);  // a control acts at once, the sequence goes on
    return;
  }
  if (!intermediate_ && string_introducer(byte)) {
    state_ = State::string;
    osc_ = byte == ']';
    if (!pass_strings_) {
      dropping_ = true;  // the ESC goes with the string
      dropped_bytes_ = held_size_;
      held_size_ = 0;
    }
    take(byte);
    return;
  }
  take(byte);
  if (!intermediate_ && byte == '[') {
    state_ = State::csi;
  } else if (byte < 0x30) {
    intermediate_ = true;
  } else if (byte != kDel) {  // a terminal ignores DEL inside a sequence
    end_sequence(true);       // the final byte
  }
}

void ScreenScanner::csi(std::uint8_t byte) {
  if (cut_sequence(byte)) return;
  if (byte < 0x20) {
    text(byte);
    return;
  }
  take(byte);
  if (byte >= 0x40 && byte != kDel) end_sequence(true);
}

void ScreenScanner::string(std::uint8_t byte) {
  if (byte == kEsc) {
    state_ = State::string_escape;  // held back until the next byte
    return;
  }
  if (cancels(byte)) {
    end_sequence(false);
    text(byte);
    return;
  }
  take(byte);
  if (osc_ && byte == kBel) end_sequence(true);
}

void ScreenScanner::string_escape(std::uint8_t byte) {
  if (byte == '\\') {  // ST
    take(kEsc);
    take(byte);
    end_sequence(true);
    return;
  }
  // An ESC that starts something else ends the string unfinished.
  end_sequence(false);
  begin_escape();
  escape(byte);
}

void ScreenScanner::take(std::uint8_t byte) {
  if (!dropping_ && held_size_ == kHeld) {
    if (state_ == State::string) {
      // A passed string of any length goes on, in parts.
      release(Kind::part);
      split_ = true;
    } else {
      // No escape or CSI sequence is this long: dropped whole.
      dropping_ = true;
      dropped_bytes_ = held_size_;
      held_size_ = 0;
    }
  }
  if (dropping_) ++dropped_bytes_;
  else held_[held_in_][held_size_++] = byte;
}

void ScreenScanner::end_sequence(bool whole) {
  state_ = State::ground;
  if (dropping_) {
    drop_held();
    return;
  }
  release(whole && !split_ ? Kind::sequence : Kind::part);
}

void ScreenScanner::drop_held() {
  const std::size_t size = dropped_bytes_ + held_size_;
  dropping_ = false;
  dropped_bytes_ = 0;
  held_size_ = 0;
  if (size > 0) add(Kind::dropped, nullptr, size);
}

void ScreenScanner::release(Kind kind) {
  if (held_size_ == 0) return;
  add(kind, held_[held_in_].data(), held_size_);
  held_in_ = (held_in_ + 1) % held_.size();
  held_size_ = 0;
}

void ScreenScanner::text(std::uint8_t byte) {
  text_ = byte;
  add(Kind::text, &text_, 1);
}

void ScreenScanner::add(Kind kind, const std::uint8_t* bytes, std::size_t size) {
  pieces_[piece_count_++] = Piece{kind, bytes, size};
}

}  // namespace vellomar::host
