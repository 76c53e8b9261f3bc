#include "lines/tty_line.h"

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "machine/registers.h"

namespace vellomar::host {

using namespace hw::uart;
using machine::ReceivedByte;
using machine::Time;

namespace {

// Fixed texts, so the notice can be composed in a signal handler (strerror
// may allocate and consult the locale).
const char* reason_text(int error) {
  switch (error) {
    case 0: return "hung up";
    case EIO: return "Input/output error";
    case ENXIO: return "No such device or address";
    case ENODEV: return "No such device";
    case EBADF: return "Bad file descriptor";
    case EPIPE: return "Broken pipe";
    default: return "device error";
  }
}

std::size_t append(char* buffer, std::size_t size, std::size_t at, const char* text) {
  const std::size_t room = at < size ? size - at : 0;
  const std::size_t n = std::min(room, std::strlen(text));
  std::memcpy(buffer + at, text, n);
  return at + n;
}

}  // namespace

TtyLine::TtyLine(TtyCalls& calls, int com_port, const char* name, int notice_fd)
    : calls_(calls), notice_fd_(notice_fd) {
  const char com[] = {'C', 'O', 'M', static_cast<char>('0' + (com_port % 10)), '\0'};
  std::size_t at = append(notice_.data(), notice_.size(), 0, "vellomar: ");
  at = append(notice_.data(), notice_.size(), at, com);
  at = append(notice_.data(), notice_.size(), at, " line ");
  // Room is kept for the reason and the line end.
  at = append(notice_.data(), notice_.size() - 64, at, name);
  notice_len_ = append(notice_.data(), notice_.size(), at, " is gone (");
}

// The offset is needed only while output waits (next_event): a line with
// nothing queued reads no clock.
void TtyLine::note_time(Time now) {
  if (queue_count_ > 0) time_offset_ = now - calls_.monotonic_ns();
}

std::size_t TtyLine::receive(ReceivedByte* out, std::size_t max, Time now) {
  SavedErrno guard;
  note_time(now);
  std::size_t taken = 0;
  bool drained = false;  // a short read emptied the host's queue just now
  while (taken < max) {
    if (read_pos_ == read_len_) {
      // What comes after a short read signals again: no read just for EAGAIN.
      if (drained) break;
      if (gone_ || fd_ < 0) {
        // A lone FF cut off by the end of the line was a data byte whose
        // double never came.
        if (escape_ == Escape::after_ff) out[taken++] = ReceivedByte{0xFF, 0};
        escape_ = Escape::none;
        break;
      }
      read_pos_ = read_len_ = 0;
      const ssize_t n = calls_.read(fd_, read_buffer_.data(), read_buffer_.size());
      if (n > 0) {
        read_len_ = static_cast<std::size_t>(n);
        drained = read_len_ < read_buffer_.size();
        fd_drained_ = drained;
      } else if (n == 0) {
        // A tty in raw mode with VMIN 1 answers "nothing yet" with EAGAIN;
        // end of file is a hang-up.
        declare_gone(0);
      } else if (would_block(errno)) {
        fd_drained_ = true;
        break;
      } else {
        declare_gone(errno);
      }
      continue;
    }
    const std::uint8_t b = read_buffer_[read_pos_];
    switch (escape_) {
      case Escape::none:
        ++read_pos_;
        if (marking_ == Marking::parmrk && b == 0xFF) {
          escape_ = Escape::after_ff;
        } else {
          out[taken++] = ReceivedByte{b, 0};
        }
        break;
      case Escape::after_ff:
        if (b == 0x00) {
          ++read_pos_;
          escape_ = Escape::after_ff_00;
        } else {
          // FF FF is a data FF. Anything else after FF cannot come from the
          // line discipline; the FF is taken as data and b read afresh.
          if (b == 0xFF) ++read_pos_;
          out[taken++] = ReceivedByte{0xFF, 0};
          escape_ = Escape::none;
        }
        break;
      case Escape::after_ff_00:
        ++read_pos_;
        // FF 00 00 is a break; a parity or framing error on a NUL byte reads
        // the same, and the break is by far the likelier.
        out[taken++] = b == 0x00 ? ReceivedByte{0, static_cast<std::uint8_t>(kLsrBreak | kLsrFramingError)}
                                 : ReceivedByte{b, error_bits_};
        escape_ = Escape::none;
        break;
    }
  }
  return taken;
}

bool TtyLine::can_transmit() { return gone_ || queue_count_ < queue_.size(); }

void TtyLine::transmit(std::uint8_t byte, Time now) {
  SavedErrno guard;
  // A vanished device takes bytes into the void, as a UART with nothing on
  // its connector does; a caller that ignored can_transmit() loses the byte.
  if (gone_ || fd_ < 0 || queue_count_ == queue_.size()) return;
  queue_[(queue_head_ + queue_count_) % queue_.size()] = byte;
  ++queue_count_;
  note_time(now);
  flush_output();
}

void TtyLine::flush_output() {
  // Asked at every device pass; most find nothing to write.
  if (queue_count_ == 0) return;
  SavedErrno guard;
  int interrupted = 0;
  while (queue_count_ > 0 && !gone_ && fd_ >= 0) {
    const std::size_t chunk = std::min(queue_count_, queue_.size() - queue_head_);
    const ssize_t n = calls_.write(fd_, queue_.data() + queue_head_, chunk);
    if (n > 0) {
      queue_head_ = (queue_head_ + static_cast<std::size_t>(n)) % queue_.size();
      queue_count_ -= static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR && ++interrupted < 4) continue;
    if (n == 0 || would_block(errno)) break;
    declare_gone(errno);
  }
  if (gone_) queue_count_ = 0;
}

void TtyLine::drain_output(Time budget) {
  constexpr Time kPause = 2 * machine::kMillisecond;
  // Bounded by the number of pauses as well as by the clock.
  for (Time waited = 0; queue_count_ > 0 && !gone_ && fd_ >= 0; waited += kPause) {
    flush_output();
    if (queue_count_ == 0 || waited >= budget) break;
    const timespec pause{0, kPause};
    nanosleep(&pause, nullptr);
  }
}

int TtyLine::wait_fd() const { return gone_ ? -1 : fd_; }

Time TtyLine::next_event() const {
  if (queue_count_ == 0 || gone_) return machine::kNever;
  return calls_.monotonic_ns() + time_offset_ + kFlushRetry;
}

bool TtyLine::vanished(int error) {
  if (error != EIO && error != ENXIO && error != ENODEV && error != EBADF) return false;
  declare_gone(error);
  return true;
}

void TtyLine::declare_gone(int error) {
  if (gone_) return;
  gone_ = true;
  queue_count_ = 0;
  // A hung-up descriptor keeps reporting itself; stop the signals it may
  // raise now that nobody reads it.
  if (fd_ >= 0) {
    const int flags = calls_.fcntl(fd_, F_GETFL, 0);
    if (flags >= 0 && (flags & O_ASYNC) != 0) calls_.fcntl(fd_, F_SETFL, flags & ~O_ASYNC);
  }
  if (notice_fd_ < 0) return;
  std::array<char, 400> text{};
  std::memcpy(text.data(), notice_.data(), notice_len_);
  std::size_t at = append(text.data(), text.size(), notice_len_, reason_text(error));
  // The host terminal may be in raw mode: a bare LF would not return.
  at = append(text.data(), text.size(), at, ")\r\n");
  const ssize_t written = calls_.write(notice_fd_, text.data(), at);
  (void)written;
}

}  // namespace vellomar::host
