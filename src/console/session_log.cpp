#include "console/session_log.h"

#include <errno.h>
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "console/cp437.h"

namespace vellomar::host {
namespace {

constexpr std::uint8_t kBs = 0x08;
constexpr std::uint8_t kTab = 0x09;
constexpr std::uint8_t kLf = 0x0A;
constexpr std::uint8_t kCr = 0x0D;
constexpr std::uint8_t kDel = 0x7F;

// "YYYY-MM-DD HH:MM:SS.mmm" into `out` (room for 32); its length.
std::size_t format_local_time(char* out) {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  tm local{};
  localtime_r(&now.tv_sec, &local);
  const std::size_t n = strftime(out, 24, "%Y-%m-%d %H:%M:%S", &local);
  return n + static_cast<std::size_t>(std::snprintf(out + n, 8, ".%03ld", now.tv_nsec / 1000000));
}

}  // namespace

std::string SessionLog::local_time_now() {
  char text[32];
  return std::string(text, format_local_time(text));
}

bool SessionLog::open(const std::string& path, const std::string& header, bool timestamps, int notice_fd,
                      std::string& error) {
  // Non-blocking: a FIFO without a reader is refused at once, and a reader
  // that does not keep up ends the log rather than holding the screen.
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0600);
  if (fd < 0) {
    error = "cannot open the log " + path + ": " + std::strerror(errno);
    return false;
  }
  tzset();  // the time zone is read once, here, not at the first line
  fd_ = fd;
  notice_fd_ = notice_fd;
  path_ = path;
  timestamps_ = timestamps;
  const std::string line = header + "\n";
  write_out(line.data(), line.size());
  return true;
}

SessionLog::~SessionLog() { close(); }

void SessionLog::screen(const std::uint8_t* bytes, std::size_t count) {
  for (std::size_t i = 0; i < count && fd_ >= 0; ++i) feed(bytes[i], true);
}

void SessionLog::typed(const std::uint8_t* bytes, std::size_t count) {
  for (std::size_t i = 0; i < count && fd_ >= 0; ++i) feed(bytes[i], false);
}

void SessionLog::close() {
  if (fd_ < 0) return;
  if (line_started_) end_line();
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void SessionLog::feed(std::uint8_t byte, bool code_page) {
  const std::size_t pieces = scanner_.feed(byte);
  for (std::size_t i = 0; i < pieces; ++i) {
    const ScreenScanner::Piece& piece = scanner_.piece(i);
    if (piece.kind == ScreenScanner::Kind::text) text(piece.bytes[0], code_page);
  }
}

void SessionLog::text(std::uint8_t byte, bool code_page) {
  switch (byte) {
    case kCr:
      pending_cr_ = true;
      return;
    case kLf:
      pending_cr_ = false;
      end_line();
      return;
    case kBs:
      if (!pending_cr_) erase_last();  // at the start of a line BS moves nowhere
      return;
    case kTab:
      break;
    default:
      if (byte < 0x20 || byte == kDel) return;
  }
  char utf8[4] = {static_cast<char>(byte)};
  const std::size_t n = byte >= 0x80 && code_page ? cp437::to_utf8(byte, utf8) : 1;
  if (pending_cr_) {
    pending_cr_ = false;
    end_line();  // the screen starts the line again: a line of its own
  }
  put_text(utf8, n);
}

void SessionLog::put_text(const char* bytes, std::size_t count) {
  if (!line_started_) {
    line_started_ = true;
    if (timestamps_) {
      line_[0] = '[';
      length_ = 1 + format_local_time(line_.data() + 1);
      line_[length_++] = ']';
      line_[length_++] = ' ';
    }
    line_start_ = length_;
  }
  if (length_ + count + 1 > line_.size()) {
    // A very long line goes out in pieces; only its last piece gets the LF.
    write_out(line_.data(), length_);
    length_ = line_start_ = 0;
  }
  std::memcpy(line_.data() + length_, bytes, count);
  length_ += count;
}

void SessionLog::end_line() {
  put_text("\n", 1);
  write_out(line_.data(), length_);
  length_ = line_start_ = 0;
  line_started_ = false;
}

void SessionLog::erase_last() {
  // One character back: a UTF-8 character's continuation bytes go with it.
  while (length_ > line_start_ && (static_cast<unsigned char>(line_[length_ - 1]) & 0xC0) == 0x80) --length_;
  if (length_ > line_start_) --length_;
}

void SessionLog::write_out(const char* bytes, std::size_t count) {
  std::size_t done = 0;
  while (done < count && fd_ >= 0) {
    const ssize_t n = ::write(fd_, bytes + done, count - done);
    if (n > 0) done += static_cast<std::size_t>(n);
    else if (n < 0 && errno == EINTR) continue;
    else fail(n < 0 ? errno : ENOSPC);
  }
}

void SessionLog::fail(int error) {
  ::close(fd_);
  fd_ = -1;
  if (notice_fd_ < 0) return;
  const std::string notice =
      "\r\nvellomar: cannot write the log " + path_ + ": " + std::strerror(error) + "; the log ends here\r\n";
  ssize_t ignored = ::write(notice_fd_, notice.data(), notice.size());
  (void)ignored;
}

}  // namespace vellomar::host
