#include "net/net_line.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "machine/registers.h"
#include "posix/decimal.h"
#include "posix/monotonic.h"
#include "posix/saved_errno.h"
#include "posix/speed_notice.h"

namespace vellomar::host {

using namespace hw::uart;
using machine::ReceivedByte;
using machine::Time;

namespace {

// Fixed texts: strerror is not for a signal handler.
const char* reason_text(int error) {
  switch (error) {
    case 0: return "closed by the server";
    case ECONNRESET: return "Connection reset by peer";
    case EPIPE: return "Broken pipe";
    case ETIMEDOUT: return "Connection timed out";
    case EHOSTUNREACH: return "No route to host";
    case ENETUNREACH: return "Network is unreachable";
    case ENETDOWN: return "Network is down";
    default: return "network error";
  }
}

// Appends to a fixed buffer; what does not fit is cut.
struct Text {
  std::array<char, 400> data{};
  std::size_t size = 0;
  Text& operator<<(const char* s) {
    const std::size_t n = std::min(data.size() - size, std::strlen(s));
    std::memcpy(data.data() + size, s, n);
    size += n;
    return *this;
  }
  Text& operator<<(unsigned value) {
    char digits[10];
    const std::size_t n = put_decimal(digits, value);
    for (std::size_t k = 0; k < n && size < data.size(); ++k) data[size++] = digits[k];
    return *this;
  }
};

std::uint8_t data_size_for(std::uint8_t lcr) { return static_cast<std::uint8_t>((lcr & kLcrWordLengthMask) + 5); }

std::uint8_t parity_for(std::uint8_t lcr) {
  if ((lcr & kLcrParityEnable) == 0) return comport::kParityNone;
  const bool even = (lcr & kLcrEvenParity) != 0;
  // Stick parity sends the inverse of the even select: mark without it.
  if ((lcr & kLcrStickParity) != 0) return even ? comport::kParitySpace : comport::kParityMark;
  return even ? comport::kParityEven : comport::kParityOdd;
}

std::uint8_t stop_size_for(std::uint8_t lcr) {
  if ((lcr & kLcrTwoStopBits) == 0) return comport::kStopOne;
  // With five data bits the chip sends one and a half.
  return (lcr & kLcrWordLengthMask) == 0 ? comport::kStopOneAndHalf : comport::kStopTwo;
}

std::uint32_t baud_for(std::uint16_t divisor) {
  return static_cast<std::uint32_t>((hw::uart::kDivisorClock + divisor / 2) / divisor);
}

// A setting's value as a user reads it: "even", "1.5", "1200".
void append_value(Text& text, std::uint8_t code, std::uint32_t value) {
  static const char* const kParities[] = {"(asked)", "none", "odd", "even", "mark", "space"};
  static const char* const kStops[] = {"(asked)", "1", "2", "1.5"};
  if (code == comport::kSetParity && value < 6) {
    text << kParities[value];
  } else if (code == comport::kSetStopSize && value < 4) {
    text << kStops[value];
  } else {
    text << static_cast<unsigned>(value);
  }
}

const char* setting_name(std::uint8_t code) {
  switch (code) {
    case comport::kSetBaudRate: return "baud rate";
    case comport::kSetDataSize: return "data size";
    case comport::kSetParity: return "parity";
    default: return "stop size";
  }
}

}  // namespace

std::unique_ptr<NetLine> NetLine::open(NetProtocol protocol, const HostPort& where, const NetLineOptions& options,
                                       std::string& error, Time timeout, bool* unknown_host) {
  error.clear();
  const Connection connection = connect_tcp(where, timeout);
  if (unknown_host != nullptr) *unknown_host = connection.unknown_host;
  if (connection.fd < 0) {
    error = connection.error;
    return nullptr;
  }
  // Quiet while settling: a server that ends the connection at once (a
  // port server whose port is busy) is a connection that could not be made.
  NetLineOptions settling = options;
  settling.notice_fd = -1;
  auto line = std::make_unique<NetLine>(connection.fd, protocol, where.text(), settling);
  if (protocol != NetProtocol::raw) line->settle(options.negotiation_wait);
  if (line->gone()) {
    error = reason_text(line->gone_error_);
    // What it said before it went, when it is text ("Port already in use").
    std::string said;
    for (std::size_t i = line->pending_pos_; i < line->pending_len_ && said.size() < 80; ++i) {
      const std::uint8_t c = line->pending_[i].value;
      if (c >= 0x20 && c < 0x7F) said += static_cast<char>(c);
      else if (!said.empty() && said.back() != ' ') said += ' ';
    }
    while (!said.empty() && said.back() == ' ') said.pop_back();
    if (!said.empty()) error += " (it said \"" + said + "\")";
    return nullptr;
  }
  line->notice_fd_ = options.notice_fd;
  line->settled_notices();
  return line;
}

NetLine::NetLine(int fd, NetProtocol protocol, const std::string& name, const NetLineOptions& options)
    : fd_(fd),
      protocol_(protocol),
      com_name_{'C', 'O', 'M', static_cast<char>('0' + options.com_port % 10), '\0'},
      notice_fd_(options.notice_fd),
      codec_(TelnetOptions{protocol == NetProtocol::rfc2217}, this) {
  format_ = options.format;
  format_valid_ = options.format_known;
  mcr_ = options.mcr;
  break_on_ = options.break_on;
  line_speed_ = options.line_speed;
  com_port_ = options.com_port;
  const std::size_t n = std::min(name.size(), name_.size() - 1);
  std::memcpy(name_.data(), name.data(), n);
  const int flags = fcntl(fd_, F_GETFL, 0);
  if (flags >= 0) fcntl(fd_, F_SETFL, flags | O_NONBLOCK);
  if (protocol_ != NetProtocol::raw) {
    codec_.start();
    take_codec_output();
    flush_output();
  }
}

NetLine::~NetLine() {
  if (fd_ < 0) return;
  // What the program sent still goes out, for a short while at most (not
  // what a suspension holds).
  const auto sending = [this] { return queue_count_ > 0 || (!held_.empty() && !suspended_); };
  for (int i = 0; i < 250 && sending() && !gone_; ++i) {
    flush_output();
    if (!sending()) break;
    pollfd p{fd_, POLLOUT, 0};
    poll(&p, 1, 2);
  }
  close(fd_);
  fd_ = -1;
}

void NetLine::note_time(Time now) { time_offset_ = now - monotonic_now(); }

void NetLine::settle(Time wait) {
  const Time deadline = monotonic_now() + wait;
  // A send that failed means the server is going: its end is waited for.
  while (!gone_ && (codec_.negotiating() || output_lost_)) {
    const Time left = deadline - monotonic_now();
    if (left <= 0) break;
    pollfd p{fd_, POLLIN, 0};
    const int ms = static_cast<int>(std::max<Time>(1, left / machine::kMillisecond));
    if (poll(&p, 1, ms) <= 0) continue;
    read_some();
    if (pending_len_ == pending_.size()) return;  // data fills the buffer: the program takes it
  }
  // What comes with the answers or just after them is read too: a server
  // that hangs up at once (a port server whose port is busy) sends its
  // words and its end right after its answers, a moment late on a busy host.
  // Once the grace has passed, one last look: a server that never stops
  // sending is read by the program, not here.
  const Time grace_end = monotonic_now() + kSettleGrace;
  while (!gone_ && pending_len_ < pending_.size()) {
    const Time left = grace_end - monotonic_now();
    pollfd p{fd_, POLLIN, 0};
    const int ms = left > 0 ? static_cast<int>(std::max<Time>(1, left / machine::kMillisecond)) : 0;
    if (poll(&p, 1, ms) > 0) read_some();
    if (left <= 0) break;
  }
}

void NetLine::settled_notices() {
  // A server that will not serve the port, or has not said by now, still
  // carries the data; the user is told the program's settings will not
  // reach the port (a late agreement still brings them there).
  if (protocol_ == NetProtocol::rfc2217 && !gone_ && !com_port_active_ && notice_fd_ >= 0) {
    Text text;
    text << "vellomar: " << com_name_.data() << ": " << name_.data()
         << (codec_.waiting(telnet::kOptionComPort, true) ? " did not answer" : " refused")
         << " COM-PORT-OPTION: the port keeps its own speed, frame and modem lines\r\n";
    const ssize_t written = write(notice_fd_, text.data.data(), text.size);
    (void)written;
  }
}

bool NetLine::read_some(std::size_t& read) {
  if (gone_ || fd_ < 0) return false;
  if (pending_pos_ == pending_len_) pending_pos_ = pending_len_ = 0;
  // Room for the whole read, whatever it decodes to.
  const std::size_t room = std::min(read_buffer_.size(), pending_.size() - pending_len_);
  socket_drained_ = false;
  if (room == 0) return false;
  const ssize_t n = recv(fd_, read_buffer_.data(), room, MSG_DONTWAIT);
  if (n == 0) {
    declare_gone(0);
    return false;
  }
  if (n < 0) {
    if (!would_block(errno)) declare_gone(errno);
    socket_drained_ = true;
    return false;
  }
  socket_drained_ = static_cast<std::size_t>(n) < room;
  read += static_cast<std::size_t>(n);
  for (ssize_t i = 0; i < n; ++i) {
    if (protocol_ == NetProtocol::raw) {
      pending_[pending_len_++] = ReceivedByte{read_buffer_[static_cast<std::size_t>(i)], 0};
      continue;
    }
    const int b = codec_.feed(read_buffer_[static_cast<std::size_t>(i)]);
    if (b >= 0) push_received(ReceivedByte{static_cast<std::uint8_t>(b), 0});
  }
  // Answers, and what a RESUME lets go.
  if (protocol_ != NetProtocol::raw) flush_output();
  return static_cast<std::size_t>(n) == room;  // a short read emptied the socket
}

void NetLine::push_received(ReceivedByte byte) {
  if (byte.errors == 0 && next_errors_ != 0) {
    byte.errors = next_errors_;
    next_errors_ = 0;
  }
  if (pending_len_ < pending_.size()) pending_[pending_len_++] = byte;
}

std::size_t NetLine::receive(ReceivedByte* out, std::size_t max, Time now) {
  SavedErrno guard;
  note_time(now);
  std::size_t taken = 0;
  std::size_t read = 0;
  bool more = true;
  while (taken < max) {
    if (pending_pos_ < pending_len_) {
      const std::size_t n = std::min(max - taken, pending_len_ - pending_pos_);
      std::memcpy(out + taken, pending_.data() + pending_pos_, n * sizeof(ReceivedByte));
      pending_pos_ += n;
      taken += n;
      continue;
    }
    // What comes after a short read signals again: no read just for EAGAIN.
    // Past the budget the rest waits for the next pass (drained() false,
    // next_event() soon): protocol alone decodes to nothing, and reading
    // on would keep the machine here while the socket refills.
    if (!more || read >= kReadBudget) break;
    more = read_some(read);
    if (pending_pos_ == pending_len_ && !more) break;
  }
  return taken;
}

bool NetLine::take_codec_output() {
  // Whole commands only: a part of one with data after it would be a
  // different command to the server. What finds no room waits in the
  // codec (which, full, drops the answers to a flood of requests).
  const std::size_t n = codec_.output_size();
  if (n == 0) return true;
  if (queue_.size() - queue_count_ < n) return false;
  enqueue(codec_.output(), n);
  codec_.consume(n);
  return true;
}

void NetLine::take_held() {
  while (!held_.empty() && queue_.size() - queue_count_ >= TelnetCodec::kMaxEncoded) {
    const std::uint8_t byte = held_.front();
    held_.pop();
    if (protocol_ == NetProtocol::raw) {
      enqueue(&byte, 1);
    } else {
      std::uint8_t wire[TelnetCodec::kMaxEncoded];
      enqueue(wire, codec_.encode(byte, wire));
    }
  }
}

void NetLine::hold(std::uint8_t byte) {
  bool tell_dropped = false;
  held_.push(byte, tell_dropped);
  if (tell_dropped) write_notice(HeldBytes::kDroppedNotice);
}

void NetLine::enqueue(const std::uint8_t* bytes, std::size_t n) {
  for (std::size_t i = 0; i < n && queue_count_ < queue_.size(); ++i) {
    queue_[(queue_head_ + queue_count_) % queue_.size()] = bytes[i];
    ++queue_count_;
  }
}

// A real 8250 never waits for the far end: the transmitter always goes on
// (a line that is gone takes bytes into the void, as a UART with nothing
// on its connector), and what the remote does not take yet waits here.
bool NetLine::can_transmit() { return true; }

void NetLine::transmit(std::uint8_t byte, Time now) {
  SavedErrno guard;
  note_time(now);
  if (gone_ || output_lost_ || fd_ < 0) return;
  hold(byte);
  flush_output();
  if (held_.tell_held()) write_notice(HeldBytes::kHeldNotice);
}

void NetLine::flush_output() {
  // Asked at every device pass; most find nothing to send.
  if (queue_count_ == 0 && held_.empty() && codec_.output_size() == 0) return;
  SavedErrno guard;
  if (gone_ || output_lost_ || fd_ < 0) return;
  // The commands first, then the data held behind them, as the queue has
  // room; each send makes more.
  for (;;) {
    const bool commands_taken = take_codec_output();
    if (commands_taken && !suspended_) take_held();
    const std::size_t before = queue_count_;
    send_queue();
    if (queue_count_ == before || gone_ || output_lost_) return;
  }
}

void NetLine::send_queue() {
  int interrupted = 0;
  while (queue_count_ > 0 && !gone_ && !output_lost_ && fd_ >= 0) {
    const std::size_t chunk = std::min(queue_count_, queue_.size() - queue_head_);
    const ssize_t n = send(fd_, queue_.data() + queue_head_, chunk, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
      queue_head_ = (queue_head_ + static_cast<std::size_t>(n)) % queue_.size();
      queue_count_ -= static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR && ++interrupted < 4) continue;
    if (n < 0 && would_block(errno)) break;
    lose_output();
  }
}

// The server no longer takes what we send (it has closed, or reset the
// connection), but what it sent before may still wait in the socket: the
// line goes quiet only once the reading side has seen the end.
void NetLine::lose_output() {
  output_lost_ = true;
  queue_count_ = 0;
  held_.clear();
}

void NetLine::write_notice(const char* what) {
  if (notice_fd_ < 0) return;
  Text text;
  text << "vellomar: " << com_name_.data() << ": " << name_.data() << what;
  const ssize_t written = write(notice_fd_, text.data.data(), text.size);
  (void)written;
}

int NetLine::wait_fd() const { return gone_ ? -1 : fd_; }

Time NetLine::next_event() const {
  // Output the socket has not taken yet (data a suspension holds waits
  // for the RESUME, which comes with a signal), bytes decoded and not yet
  // taken by the UART, or bytes a receive() left in the socket past its
  // budget, are looked at again soon.
  // So is a connection whose sending side failed, until its reading side
  // has seen the end.
  const bool output = queue_count_ > 0 || (!held_.empty() && !suspended_);
  const bool waiting = (output && !gone_) || pending_pos_ < pending_len_ || (output_lost_ && !gone_) ||
                       (!socket_drained_ && !gone_);
  if (!waiting) return machine::kNever;
  return monotonic_now() + time_offset_ + kRetry;
}

std::uint8_t NetLine::modem_status(Time now) {
  note_time(now);
  if (gone_) return 0;  // no carrier, nobody there
  // Until the remote port tells its lines, the connection stands for a
  // null-modem cable to a peer that is there.
  constexpr std::uint8_t kConnected = kMsrCts | kMsrDsr | kMsrDcd;
  if (protocol_ != NetProtocol::rfc2217 || !modem_known_) return kConnected;
  return modem_lines_;
}

void NetLine::set_format(const machine::LineFormat& format) {
  SavedErrno guard;
  format_ = format;
  format_valid_ = true;
  if (com_port_active_) send_format(false);
  if (format.divisor != 0) tell_line_speed(notice_fd_, com_port_, line_speed_, baud_for(format.divisor), speed_told_);
}

void NetLine::set_break(bool on, Time now) {
  SavedErrno guard;
  note_time(now);
  if (on == break_on_) return;
  break_on_ = on;
  if (com_port_active_) send_control(on ? comport::kControlBreakOn : comport::kControlBreakOff);
}

void NetLine::set_modem_control(std::uint8_t mcr) {
  SavedErrno guard;
  mcr_ = mcr;
  if (com_port_active_) send_modem_control(false);
}

// ---------------------------------------------------------------- COM-PORT-OPTION

void NetLine::send_port_command(std::uint8_t code, const std::uint8_t* value, std::size_t length) {
  if (gone_) return;
  std::uint8_t body[8];
  body[0] = code;
  std::memcpy(body + 1, value, std::min<std::size_t>(length, sizeof body - 1));
  codec_.subnegotiate(telnet::kOptionComPort, body, 1 + std::min<std::size_t>(length, sizeof body - 1));
  take_codec_output();
  flush_output();
}

void NetLine::send_format(bool everything) {
  if (!format_valid_) return;
  const machine::LineFormat& f = format_;
  const machine::LineFormat& s = sent_format_;
  const bool all = everything || !sent_format_valid_;
  // A line with its own speed sends it once; the divisor changes nothing.
  if (f.divisor != 0 && (all || (line_speed_ == 0 && f.divisor != s.divisor))) {
    const std::uint32_t rate = line_speed_ != 0 ? line_speed_ : baud_for(f.divisor);
    remember_asked(comport::kSetBaudRate, rate);
    const std::uint8_t value[4] = {static_cast<std::uint8_t>(rate >> 24), static_cast<std::uint8_t>(rate >> 16),
                                   static_cast<std::uint8_t>(rate >> 8), static_cast<std::uint8_t>(rate)};
    send_port_command(comport::kSetBaudRate, value, 4);
  }
  const struct {
    std::uint8_t code;
    std::uint8_t (*value)(std::uint8_t);
  } settings[] = {{comport::kSetDataSize, data_size_for},
                  {comport::kSetParity, parity_for},
                  {comport::kSetStopSize, stop_size_for}};
  for (const auto& setting : settings) {
    const std::uint8_t value = setting.value(f.lcr);
    if (!all && value == setting.value(s.lcr)) continue;
    remember_asked(setting.code, value);
    send_port_command(setting.code, &value, 1);
  }
  sent_format_ = f;
  sent_format_valid_ = true;
}

void NetLine::send_modem_control(bool everything) {
  const bool all = everything || !sent_mcr_valid_;
  if (all || ((mcr_ ^ sent_mcr_) & kMcrDtr) != 0)
    send_control((mcr_ & kMcrDtr) != 0 ? comport::kControlDtrOn : comport::kControlDtrOff);
  if (all || ((mcr_ ^ sent_mcr_) & kMcrRts) != 0)
    send_control((mcr_ & kMcrRts) != 0 ? comport::kControlRtsOn : comport::kControlRtsOff);
  sent_mcr_ = mcr_;
  sent_mcr_valid_ = true;
}

void NetLine::on_option(std::uint8_t option, bool local, bool enabled) {
  if (option != telnet::kOptionComPort || !local) return;
  com_port_active_ = enabled;
  if (!enabled) return;
  // The port now takes commands: no flow control of its own (that is the
  // program's), every modem line change told, the line errors told, then
  // the line as the UART has it.
  send_control(comport::kControlNoFlow);
  const std::uint8_t modem_mask = 0xFF;
  send_port_command(comport::kSetModemStateMask, &modem_mask, 1);
  const std::uint8_t line_mask = kLsrBreak | kLsrFramingError | kLsrParityError;
  send_port_command(comport::kSetLineStateMask, &line_mask, 1);
  send_format(true);
  send_modem_control(true);
  if (break_on_) send_control(comport::kControlBreakOn);
}

void NetLine::on_subnegotiation(std::uint8_t option, const std::uint8_t* body, std::size_t length) {
  if (option != telnet::kOptionComPort || length == 0 || protocol_ != NetProtocol::rfc2217) return;
  const std::uint8_t code = body[0] >= comport::kServerOffset ? body[0] - comport::kServerOffset : body[0];
  const std::uint8_t* value = body + 1;
  const std::size_t size = length - 1;
  switch (code) {
    case comport::kNotifyLineState:
      if (size < 1) return;
      if ((value[0] & kLsrBreak) != 0) {
        push_received(ReceivedByte{0, static_cast<std::uint8_t>(kLsrBreak | kLsrFramingError)});
      } else {
        next_errors_ |= static_cast<std::uint8_t>(value[0] & (kLsrFramingError | kLsrParityError));
      }
      return;
    case comport::kNotifyModemState:
      if (size < 1) return;
      modem_lines_ = static_cast<std::uint8_t>(value[0] & (kMsrCts | kMsrDsr | kMsrRi | kMsrDcd));
      modem_known_ = true;
      return;
    case comport::kFlowControlSuspend:
      suspended_ = true;
      return;
    case comport::kFlowControlResume:
      suspended_ = false;
      return;
    case comport::kSetBaudRate:
    case comport::kSetDataSize:
    case comport::kSetParity:
    case comport::kSetStopSize:
      if (body[0] >= comport::kServerOffset) check_answer(code, value, size);
      return;
    default:
      return;
  }
}

void NetLine::remember_asked(std::uint8_t code, std::uint32_t value) {
  Asked& a = asked_[code];
  // More requests than answers: the oldest is forgotten, its answer then
  // compared with the next (a server that answers nothing never fills it).
  if (a.count == a.values.size()) {
    std::copy(a.values.begin() + 1, a.values.end(), a.values.begin());
    --a.count;
  }
  a.values[a.count++] = value;
}

// The server answers each setting with the one now in force; one that
// differs from what was asked is told once, as it comes.
void NetLine::check_answer(std::uint8_t code, const std::uint8_t* value, std::size_t length) {
  std::uint32_t answered = 0;
  if (code == comport::kSetBaudRate) {
    if (length < 4) return;
    answered = (static_cast<std::uint32_t>(value[0]) << 24) | (static_cast<std::uint32_t>(value[1]) << 16) |
               (static_cast<std::uint32_t>(value[2]) << 8) | value[3];
  } else {
    if (length < 1) return;
    answered = value[0];
  }
  Asked& a = asked_[code];
  if (a.count == 0) return;  // nothing asked: the server's own news
  const std::uint32_t asked = a.values[0];
  std::copy(a.values.begin() + 1, a.values.end(), a.values.begin());
  --a.count;
  if (answered != asked) notice(code, asked, answered);
}

void NetLine::notice(std::uint8_t code, std::uint32_t asked, std::uint32_t answered) {
  if (notice_fd_ < 0) return;
  Text text;
  text << "vellomar: " << com_name_.data() << ": the remote port refused " << setting_name(code) << " ";
  append_value(text, code, asked);
  text << " (it has ";
  append_value(text, code, answered);
  text << ")\r\n";
  const ssize_t written = write(notice_fd_, text.data.data(), text.size);
  (void)written;
}

void NetLine::declare_gone(int error) {
  if (gone_) return;
  gone_ = true;
  gone_error_ = error;
  queue_count_ = 0;
  held_.clear();
  com_port_active_ = false;
  suspended_ = false;
  // A closed socket keeps reporting itself readable; stop its signals.
  const int flags = fcntl(fd_, F_GETFL, 0);
  if (flags >= 0 && (flags & O_ASYNC) != 0) fcntl(fd_, F_SETFL, flags & ~O_ASYNC);
  if (notice_fd_ < 0) return;
  Text text;
  // The host terminal may be in raw mode: a bare LF would not return.
  text << "vellomar: " << com_name_.data() << ": connection to " << name_.data() << " lost (" << reason_text(error) << ")\r\n";
  const ssize_t written = write(notice_fd_, text.data.data(), text.size);
  (void)written;
}

}  // namespace vellomar::host
