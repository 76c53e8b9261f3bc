// The modem's command interpreter, call states and timers. Nothing here
// makes a system call or allocates on the paths the machine calls (they may
// run in its signal handler); the phone book is read before the run.

#include "modem/modem.h"

#include <errno.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unordered_set>

#include "machine/registers.h"
#include "posix/config_path.h"
#include "posix/small_file.h"

namespace vellomar::host {

namespace {

using machine::kNever;
using machine::Time;

constexpr std::uint8_t kEscapeRegister = 2;
constexpr std::uint8_t kCrRegister = 3;
constexpr std::uint8_t kLfRegister = 4;
constexpr std::uint8_t kBsRegister = 5;
constexpr std::uint8_t kCarrierWaitRegister = 7;
constexpr std::uint8_t kGuardRegister = 12;
constexpr Time kGuardUnit = 20 * machine::kMillisecond;  // S12 counts fiftieths of a second
constexpr std::uint8_t kDelete = 0x7F;

constexpr const char* kIdentity = "vellomar modem " VELLOMAR_VERSION;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

char upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

bool is_host_char(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' || c == '-' || c == '_';
}

bool is_v6_char(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == ':' || c == '.'; }

// Characters a telephone number may be written with; only digits, '*' and
// '#' count.
// Not '.': digits and dots are an IPv4 address.
bool is_number_punctuation(char c) { return c == '-' || c == '(' || c == ')' || c == ' ' || c == ','; }
bool is_number_digit(char c) { return is_digit(c) || c == '*' || c == '#'; }

// The digits of a telephone number into `out`; false when `text` is not one.
bool number_digits(std::string_view text, char* out, std::size_t room, std::size_t& length) {
  length = 0;
  for (char c : text) {
    if (is_number_punctuation(c)) continue;
    if (!is_number_digit(c) || length + 1 >= room) return false;
    out[length++] = c;
  }
  out[length] = '\0';
  return length > 0;
}

bool parse_port(std::string_view text, unsigned& port) {
  if (text.empty() || text.size() > 5) return false;
  unsigned value = 0;
  for (char c : text) {
    if (!is_digit(c)) return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value < 1 || value > 65535) return false;
  port = value;
  return true;
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t' || text.front() == '\r')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) text.remove_suffix(1);
  return text;
}

}  // namespace

// ---------------------------------------------------------------- dial targets

bool parse_dial_target(std::string_view text, DialTarget& target) {
  target = DialTarget{};
  std::string_view host;
  std::string_view port;
  if (text.starts_with('[')) {
    const std::size_t close = text.find(']');
    if (close == std::string_view::npos) return false;
    host = text.substr(1, close - 1);
    std::string_view rest = text.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return false;
      port = rest.substr(1);
      if (port.empty()) return false;
    }
    if (host.empty() || !std::all_of(host.begin(), host.end(), is_v6_char)) return false;
  } else {
    const std::size_t colon = text.find(':');
    host = text.substr(0, colon);
    if (colon != std::string_view::npos) {
      port = text.substr(colon + 1);
      if (port.empty()) return false;
    }
    if (host.empty() || !std::all_of(host.begin(), host.end(), is_host_char)) return false;
  }
  if (!port.empty() && !parse_port(port, target.port)) return false;
  return target.set_host(host);
}

bool DialTarget::set_host(std::string_view name) {
  if (name.empty() || name.size() >= host.size()) return false;
  std::memcpy(host.data(), name.data(), name.size());
  host[name.size()] = '\0';
  return true;
}

// ---------------------------------------------------------------- phone book

namespace {

// Part of a bad line as a message quotes it: a phone book may hold anything,
// and the message goes to the user's terminal. Control bytes and bytes
// beyond ASCII are shown as \xNN; a long text is cut.
std::string quoted(std::string_view text) {
  constexpr std::size_t kShown = 40;
  std::string out = "'";
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (i == kShown) {
      out += "...";
      break;
    }
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c >= 0x7F) {
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02X", c);
      out += hex;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "'";
}

bool by_number(const PhoneBook::Entry& a, const PhoneBook::Entry& b) { return a.number < b.number; }

}  // namespace

PhoneBook PhoneBook::parse(std::string_view text, std::vector<std::string>& problems) {
  PhoneBook book;
  std::unordered_set<std::string> numbers;
  std::size_t unreported = 0;
  auto problem = [&](std::size_t line, const std::string& what) {
    if (problems.size() < kMaxProblems) problems.push_back("line " + std::to_string(line) + ": " + what);
    else ++unreported;
  };
  std::size_t number = 0;
  while (!text.empty()) {
    ++number;
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    const std::size_t hash = line.find('#');
    if (hash != std::string_view::npos) line = line.substr(0, hash);
    line = trim(line);
    if (line.empty()) continue;
    const std::size_t space = line.find_first_of(" \t");
    if (space == std::string_view::npos) {
      problem(number, "a number and a host:port are needed, found " + quoted(line));
      continue;
    }
    const std::string_view dialled = line.substr(0, space);
    const std::string_view where_to = trim(line.substr(space + 1));
    char digits[64];
    std::size_t length = 0;
    if (!number_digits(dialled, digits, sizeof digits, length)) {
      problem(number, quoted(dialled) + " is not a telephone number");
      continue;
    }
    DialTarget target;
    if (where_to.find_first_of(" \t") != std::string_view::npos || !parse_dial_target(where_to, target)) {
      problem(number, quoted(where_to) + " is not a host or host:port");
      continue;
    }
    if (!numbers.emplace(digits, length).second) {
      problem(number, "the number " + quoted(dialled) + " is given twice; the first one counts");
      continue;
    }
    book.entries_.push_back(Entry{std::string(digits, length), std::string(target.host_name()), target.port});
  }
  if (unreported > 0) problems.push_back(std::to_string(unreported) + " more bad lines");
  std::sort(book.entries_.begin(), book.entries_.end(), by_number);
  return book;
}

PhoneBook PhoneBook::load_from_environment(int report_fd) {
  std::string path;
  bool named = false;
  if (const char* given = std::getenv("VELLOMAR_PHONEBOOK"); given != nullptr && *given != '\0') {
    path = given;
    named = true;
  } else {
    path = config_path("phonebook");
    if (path.empty()) return {};
  }
  auto report = [&](const std::string& text) {
    if (report_fd < 0) return;
    const std::string line = "vellomar: " + text + "\n";
    const ssize_t written = ::write(report_fd, line.data(), line.size());
    (void)written;
  };
  // A device only if it is empty at once, as /dev/null is.
  const SmallFile file = read_small_file(path, kMaxBytes, true);
  std::string why;
  switch (file.result) {
    case SmallFile::Result::read: break;
    case SmallFile::Result::cannot_open:
      // No phone book is an empty one; one named on purpose must be there.
      if (named || file.error != ENOENT) why = std::strerror(file.error);
      break;
    case SmallFile::Result::cannot_stat:
    case SmallFile::Result::not_regular: why = "not a regular file"; break;
    case SmallFile::Result::read_error: why = std::strerror(file.error); break;
    case SmallFile::Result::too_large: why = "larger than " + std::to_string(kMaxBytes / (1024 * 1024)) + " MiB"; break;
  }
  if (file.result != SmallFile::Result::read) {
    if (!why.empty()) report("cannot read the phone book " + path + ": " + why);
    return {};
  }
  std::vector<std::string> problems;
  PhoneBook book = parse(file.text, problems);
  for (const std::string& problem : problems) report(path + ": " + problem + " (skipped)");
  return book;
}

void PhoneBook::add(Entry entry) {
  const auto at = std::lower_bound(entries_.begin(), entries_.end(), entry, by_number);
  if (at != entries_.end() && at->number == entry.number) return;
  entries_.insert(at, std::move(entry));
}

const PhoneBook::Entry* PhoneBook::find(std::string_view dialled) const {
  char digits[64];
  std::size_t length = 0;
  if (!number_digits(dialled, digits, sizeof digits, length)) return nullptr;
  const std::string_view wanted(digits, length);
  const auto found = std::lower_bound(entries_.begin(), entries_.end(), wanted,
                                      [](const Entry& entry, std::string_view number) { return entry.number < number; });
  return found != entries_.end() && found->number == wanted ? &*found : nullptr;
}

// ---------------------------------------------------------------- modem

Modem::Profile Modem::Profile::factory() {
  Profile p;
  // S0 rings to answer, S1 rings counted, S2 escape character, S3 CR, S4 LF,
  // S5 BS, S6 wait for dial tone, S7 wait for carrier, S8 comma pause, S9
  // carrier detect time, S10 carrier loss time, S11 tone spacing, S12 guard.
  p.s = {0, 0, 43, 13, 10, 8, 2, 50, 2, 6, 14, 95, 50};
  return p;
}

Modem::Modem(ModemNetwork& network, PhoneBook book)
    : network_(network), book_(std::move(book)), profile_(Profile::factory()), stored_(profile_) {}

// ---- machine::Line

std::size_t Modem::receive(machine::ReceivedByte* out, std::size_t max, Time now) {
  advance(now);
  if (remote_closed_ && network_.ready_at(true) == kNever) carrier_lost();
  std::size_t taken = 0;
  while (taken < max && output_count_ > 0) {
    out[taken++] = machine::ReceivedByte{output_[output_head_], 0};
    output_head_ = (output_head_ + 1) % output_.size();
    --output_count_;
  }
  if (!online_ || taken == max) return taken;
  std::uint8_t data[256];
  while (taken < max) {
    const std::size_t n = network_.receive(data, std::min(max - taken, sizeof data), now_);
    for (std::size_t k = 0; k < n; ++k) out[taken++] = machine::ReceivedByte{data[k], 0};
    if (n == 0) break;
  }
  return taken;
}

// The transmitter never waits: in data mode what the network does not take
// yet is held (data_byte()).
bool Modem::can_transmit() { return true; }

void Modem::set_notices(int fd, unsigned com_port) {
  notice_fd_ = fd;
  com_name_[3] = static_cast<char>('0' + com_port % 10);
}

void Modem::notice(const char* what) const {
  if (notice_fd_ < 0) return;
  // A fixed buffer: this may run in the machine's signal handler.
  char text[160];
  std::size_t n = 0;
  for (const char* part : {"vellomar: ", static_cast<const char*>(com_name_.data()), ": the call", what}) {
    for (; *part != 0 && n < sizeof text; ++part) text[n++] = *part;
  }
  const ssize_t written = ::write(notice_fd_, text, n);
  (void)written;
}

void Modem::send_held() {
  while (!held_.empty()) {
    std::uint8_t chunk[256];
    const std::size_t n = held_.peek(chunk, sizeof chunk);
    const std::size_t sent = network_.send(chunk, n);
    held_.pop(sent);
    if (sent < n) return;
  }
}

void Modem::flush_output() { send_held(); }

void Modem::transmit(std::uint8_t byte, Time now) {
  advance(now);
  if (online_) {
    data_byte(byte, now);
    return;
  }
  if (call_ == Call::dialing || call_ == Call::waiting_for_caller) {
    // Any character aborts a call being made, as a key does on a modem.
    network_.hang_up();
    call_ = Call::idle;
    call_deadline_ = kNever;
    result(Result::no_carrier);
    return;
  }
  command_byte(byte, now);
}

void Modem::set_format(const machine::LineFormat& format) {
  rate_ = format.divisor != 0 ? 115200u / format.divisor : 0;
}

void Modem::set_break(bool /*on*/, Time /*now*/) {}

void Modem::set_modem_control(std::uint8_t mcr) {
  const bool dtr = (mcr & hw::uart::kMcrDtr) != 0;
  const bool dropped = dtr_ && !dtr;
  dtr_ = dtr;
  if (!dropped) return;
  switch (profile_.dtr_mode) {
    case 0:
      return;
    case 1:
      // To command mode, the call kept.
      if (online_) {
        online_ = false;
        result(Result::ok);
      }
      return;
    case 3:
      hang_up();
      reset(stored_);
      return;
    default:
      if (call_ == Call::idle && !caller_waiting_) return;
      {
        const bool had_carrier = call_ == Call::connected;
        hang_up();
        if (had_carrier) result(Result::no_carrier);
      }
      return;
  }
}

std::uint8_t Modem::modem_status(Time now) {
  advance(now);
  using namespace hw::uart;
  std::uint8_t lines = kMsrCts | kMsrDsr;
  if (profile_.dcd_mode == 0 || call_ == Call::connected) lines |= kMsrDcd;
  if (caller_waiting_ && now < ring_ends_) lines |= kMsrRi;
  return lines;
}

Time Modem::next_event() const {
  if (output_count_ > 0 || remote_closed_) return now_;
  Time next = network_.ready_at(online_);
  // Held data is offered again soon: the network tells nothing when it
  // has room.
  if (!held_.empty()) next = std::min(next, now_ + machine::kMillisecond);
  next = std::min(next, call_deadline_);
  next = std::min(next, escape_at_);
  if (caller_waiting_) {
    next = std::min({next, next_ring_, caller_deadline_});
    if (ring_ends_ > now_) next = std::min(next, ring_ends_);
  }
  return next;
}

// ---- time and the network

void Modem::advance(Time now) {
  if (now > now_) now_ = now;
  take_network_events(now_);
  if (call_deadline_ <= now_) {
    call_deadline_ = kNever;
    if (call_ == Call::dialing) {
      end_call_attempt(Result::no_answer);
    } else if (call_ == Call::waiting_for_caller) {
      call_ = Call::idle;
      result(Result::no_carrier);
    }
  }
  if (escape_at_ <= now_) {
    escape_at_ = kNever;
    escape_chars_ = 0;
    if (online_) {
      online_ = false;
      result(Result::ok);
    }
  }
  while (caller_waiting_ && next_ring_ <= now_) {
    const std::uint8_t rings = static_cast<std::uint8_t>(std::min(255, profile_.s[1] + 1));
    profile_.s[1] = rings;
    ring_ends_ = next_ring_ + kRingOn;
    next_ring_ += kRingPeriod;
    result(Result::ring);
    if (profile_.s[0] != 0 && rings >= profile_.s[0]) answer(now_);
  }
  if (caller_waiting_ && caller_deadline_ <= now_) {
    // Nobody answered: the caller is let go.
    network_.hang_up();
    caller_waiting_ = false;
    caller_deadline_ = kNever;
  }
}

void Modem::take_network_events(Time now) {
  for (;;) {
    const NetEvent event = network_.next_net_event(now);
    switch (event) {
      case NetEvent::none:
        return;
      case NetEvent::answered:
        if (call_ == Call::dialing) {
          call_ = Call::connected;
          call_deadline_ = kNever;
          connect_result();
          go_online(now);
        }
        break;
      case NetEvent::refused:
        if (call_ == Call::dialing) end_call_attempt(Result::busy);
        break;
      case NetEvent::failed:
        if (call_ == Call::dialing) end_call_attempt(Result::no_carrier);
        break;
      case NetEvent::closed:
        if (call_ == Call::dialing) {
          // Let in and put down at once: the remote end is busy.
          end_call_attempt(Result::busy);
        } else if (call_ == Call::connected) {
          // What the remote end sent before it went reaches the computer
          // first.
          if (online_ && network_.ready_at(true) != kNever) {
            remote_closed_ = true;
          } else {
            carrier_lost();
          }
        }
        break;
      case NetEvent::incoming:
        if (call_ == Call::waiting_for_caller) {
          network_.answer();
          call_ = Call::connected;
          call_deadline_ = kNever;
          connect_result();
          go_online(now);
        } else if (call_ == Call::idle && !caller_waiting_) {
          caller_waiting_ = true;
          profile_.s[1] = 0;
          next_ring_ = now;
          ring_ends_ = kNever;
          caller_deadline_ = now + seconds(profile_.s[kCarrierWaitRegister]);
        }
        break;
      case NetEvent::caller_gone:
        caller_waiting_ = false;
        caller_deadline_ = kNever;
        break;
    }
  }
}

// ---- data mode

void Modem::data_byte(std::uint8_t byte, Time now) {
  // Three escape characters, each within the guard time of the one before,
  // after a guard time of silence; the guard time after them is waited
  // for in advance(). Any other byte, or a fourth, makes them data only.
  const Time guard = guard_time();
  const std::uint8_t escape = profile_.s[kEscapeRegister];
  const bool escape_char = escape <= 127 && byte == escape;
  if (escape_char && ((escape_chars_ == 0 && now - last_data_at_ >= guard) ||
                      (escape_chars_ > 0 && escape_chars_ < 3 && now - last_escape_char_at_ <= guard))) {
    ++escape_chars_;
    last_escape_char_at_ = now;
    escape_at_ = escape_chars_ == 3 ? now + guard : kNever;
  } else {
    escape_chars_ = 0;
    escape_at_ = kNever;
  }
  last_data_at_ = now;
  // The escape characters are data too until the guard time has passed, as
  // on a modem: they reach the remote end. Behind what waits, in order.
  send_held();
  if (held_.empty() && network_.send(&byte, 1) == 1) return;
  bool tell_dropped = false;
  held_.push(byte, tell_dropped);
  if (held_.tell_held()) notice(HeldBytes::kHeldNotice);
  if (tell_dropped) notice(HeldBytes::kDroppedNotice);
}

void Modem::go_online(Time now) {
  online_ = true;
  last_data_at_ = now;
  escape_chars_ = 0;
  escape_at_ = kNever;
}

// ---- command mode

void Modem::command_byte(std::uint8_t byte, Time now) {
  const char c = static_cast<char>(byte & 0x7F);
  const char cr = static_cast<char>(profile_.s[kCrRegister]);
  const char bs = static_cast<char>(profile_.s[kBsRegister]);
  const bool backspace = c == bs || c == static_cast<char>(kDelete);
  if (backspace) {
    echo(static_cast<std::uint8_t>(bs));
    echo(' ');
    echo(static_cast<std::uint8_t>(bs));
  } else {
    echo(static_cast<std::uint8_t>(c));
  }
  switch (prefix_) {
    case Prefix::none:
      if (upper(c) == 'A') prefix_ = Prefix::a;
      return;
    case Prefix::a:
      if (upper(c) == 'T') {
        prefix_ = Prefix::line;
        line_length_ = 0;
        line_overflow_ = false;
      } else if (c == '/') {
        prefix_ = Prefix::none;
        execute(std::string_view(last_line_.data(), last_line_length_), now);
      } else if (backspace || upper(c) != 'A') {
        prefix_ = Prefix::none;
      }
      return;
    case Prefix::line:
      if (c == cr) {
        prefix_ = Prefix::none;
        if (line_overflow_) {
          result(Result::error);
          return;
        }
        std::memcpy(last_line_.data(), line_.data(), line_length_);
        last_line_length_ = line_length_;
        execute(std::string_view(line_.data(), line_length_), now);
      } else if (backspace) {
        if (line_length_ > 0) {
          --line_length_;
        } else {
          prefix_ = Prefix::a;  // the T is gone
        }
      } else if (static_cast<unsigned char>(c) >= 0x20) {
        if (line_length_ < kMaxCommandLine) {
          line_[line_length_++] = c;
        } else {
          line_overflow_ = true;
        }
      }
      return;
  }
}

void Modem::execute(std::string_view line, Time now) {
  std::array<char, kMaxCommandLine + 1> folded{};
  const std::size_t length = std::min(line.size(), kMaxCommandLine);
  for (std::size_t k = 0; k < length; ++k) folded[k] = upper(line[k]);
  const std::string_view raw = line.substr(0, length);
  const std::string_view upper_line(folded.data(), length);
  hung_up_in_line_ = false;
  bool done = false;
  std::size_t i = 0;
  while (i < upper_line.size() && !done) {
    if (!command(raw, upper_line, i, now, done)) {
      result(Result::error);
      return;
    }
  }
  if (!done) result(hung_up_in_line_ ? Result::no_carrier : Result::ok);
}

bool Modem::command(std::string_view raw, std::string_view line, std::size_t& i, Time now, bool& done) {
  auto number = [&](int& value) {
    value = 0;
    int digits = 0;
    while (i < line.size() && is_digit(line[i])) {
      if (digits < 4) value = value * 10 + (line[i] - '0');
      ++digits;
      ++i;
    }
    if (digits > 3) value = 1000;  // out of range for every command
  };
  auto flag = [&](bool& target) {
    int n = 0;
    number(n);
    if (n > 1) return false;
    target = n == 1;
    return true;
  };
  auto level = [&](int& target, int highest) {
    int n = 0;
    number(n);
    if (n > highest) return false;
    target = n;
    return true;
  };
  const char c = line[i++];
  int n = 0;
  switch (c) {
    case ' ':
      return true;
    case 'E':
      return flag(profile_.echo);
    case 'Q':
      return flag(profile_.quiet);
    case 'V':
      return flag(profile_.verbose);
    case 'X':
      return level(profile_.x_level, 4);
    case 'L':
    case 'M':
      // Speaker volume and mode: this modem has no speaker.
      return level(n, 3);
    case 'H':
      number(n);
      if (n > 1) return false;
      if (n == 0) hang_up();
      return true;
    case 'Z':
      number(n);
      if (n > 0) return false;
      hang_up();
      reset(stored_);
      result(Result::ok);
      done = true;  // the rest of the line is not read, as after a reset
      return true;
    case 'I':
      number(n);
      if (n != 0) return false;
      info(kIdentity);
      return true;
    case 'A':
      done = true;
      answer(now);
      return true;
    case 'O':
      number(n);
      if (n > 1) return false;
      done = true;
      if (call_ != Call::connected) {
        result(Result::no_carrier);
        return true;
      }
      connect_result();
      go_online(now);
      return true;
    case 'D':
      done = true;
      dial(raw.substr(i), now);
      return true;
    case 'S': {
      number(n);
      if (n >= kRegisterCount) return false;
      if (i < line.size() && line[i] == '=') {
        ++i;
        int value = 0;
        number(value);
        if (value > 255) return false;
        profile_.s[static_cast<std::size_t>(n)] = static_cast<std::uint8_t>(value);
        return true;
      }
      if (i < line.size() && line[i] == '?') {
        ++i;
        char text[8];
        std::snprintf(text, sizeof text, "%03u", profile_.s[static_cast<std::size_t>(n)]);
        info(text);
        return true;
      }
      return false;
    }
    case '&': {
      if (i >= line.size()) return false;
      const char what = line[i++];
      switch (what) {
        case 'F':
          number(n);
          if (n != 0) return false;
          reset(Profile::factory());
          return true;
        case 'C':
          return level(profile_.dcd_mode, 1);
        case 'D':
          return level(profile_.dtr_mode, 3);
        case 'W':
          number(n);
          if (n != 0) return false;
          stored_ = profile_;
          return true;
        case 'K':
          // Flow control between modem and computer: the UART paces.
          return level(n, 6);
        case 'S':
          return level(n, 1);
        case 'V': {
          char text[160];
          int used = std::snprintf(text, sizeof text, "E%d Q%d V%d X%d &C%d &D%d", profile_.echo ? 1 : 0,
                                   profile_.quiet ? 1 : 0, profile_.verbose ? 1 : 0, profile_.x_level,
                                   profile_.dcd_mode, profile_.dtr_mode);
          for (int r = 0; r < kRegisterCount && used > 0 && used < static_cast<int>(sizeof text); ++r) {
            used += std::snprintf(text + used, sizeof text - static_cast<std::size_t>(used), " S%d=%u", r,
                                  profile_.s[static_cast<std::size_t>(r)]);
          }
          info(text);
          return true;
        }
        default:
          return false;
      }
    }
    default:
      return false;
  }
}

void Modem::dial(std::string_view dialled, Time now) {
  if (call_ == Call::connected) {
    result(Result::error);
    return;
  }
  // A T or P (tone, pulse) before the number changes nothing here.
  dialled = trim(dialled);
  if (!dialled.empty() && (upper(dialled.front()) == 'T' || upper(dialled.front()) == 'P')) dialled.remove_prefix(1);
  dialled = trim(dialled);
  if (dialled.empty()) {
    result(Result::error);
    return;
  }
  DialTarget target;
  if (const PhoneBook::Entry* entry = book_.find(dialled); entry != nullptr) {
    // Checked when the book was read; an IPv6 address is kept without its
    // brackets, so the host is taken as it is.
    if (!target.set_host(entry->host)) {
      result(Result::error);
      return;
    }
    target.port = entry->port;
  } else if (std::all_of(dialled.begin(), dialled.end(),
                         [](char c) { return is_number_digit(c) || is_number_punctuation(c); })) {
    // A telephone number that no entry has: nobody is there.
    result(Result::no_carrier);
    return;
  } else if (!parse_dial_target(dialled, target)) {
    result(Result::error);
    return;
  }
  if (caller_waiting_) {
    network_.hang_up();
    caller_waiting_ = false;
  }
  network_.dial(target.host_name(), target.port);
  call_ = Call::dialing;
  call_deadline_ = now + seconds(profile_.s[kCarrierWaitRegister]);
}

void Modem::answer(Time now) {
  if (caller_waiting_) {
    network_.answer();
    caller_waiting_ = false;
    caller_deadline_ = kNever;
    ring_ends_ = kNever;
    call_ = Call::connected;
    connect_result();
    go_online(now);
    return;
  }
  if (call_ == Call::connected) {
    result(Result::error);
    return;
  }
  // Off hook with nobody calling: a caller within S7 seconds is taken.
  call_ = Call::waiting_for_caller;
  call_deadline_ = now + seconds(profile_.s[kCarrierWaitRegister]);
}

void Modem::hang_up() {
  held_.new_connection();  // the call's data ends with it
  if (call_ == Call::connected) hung_up_in_line_ = true;
  remote_closed_ = false;
  if (call_ != Call::idle || caller_waiting_) network_.hang_up();
  call_ = Call::idle;
  online_ = false;
  call_deadline_ = kNever;
  caller_waiting_ = false;
  caller_deadline_ = kNever;
  ring_ends_ = kNever;
  escape_chars_ = 0;
  escape_at_ = kNever;
}

void Modem::carrier_lost() {
  held_.new_connection();  // the call's data ends with it
  network_.hang_up();
  call_ = Call::idle;
  online_ = false;
  remote_closed_ = false;
  escape_chars_ = 0;
  escape_at_ = kNever;
  result(Result::no_carrier);
}

void Modem::end_call_attempt(Result code) {
  held_.new_connection();  // the call's data ends with it
  network_.hang_up();
  call_ = Call::idle;
  call_deadline_ = kNever;
  result(code);
}

void Modem::reset(const Profile& profile) {
  profile_ = profile;
  prefix_ = Prefix::none;
}

// ---- what the modem says

void Modem::result(Result code) {
  if (profile_.quiet) return;
  // Below X3 a busy line and no answer both read as no carrier.
  if ((code == Result::busy || code == Result::no_answer) && profile_.x_level < 3) code = Result::no_carrier;
  static constexpr const char* kWords[] = {"OK", "CONNECT", "RING", "NO CARRIER", "ERROR",
                                           "",   "",        "BUSY", "NO ANSWER"};
  const int index = static_cast<int>(code);
  if (!profile_.verbose) {
    put(static_cast<std::uint8_t>('0' + index));
    put(profile_.s[kCrRegister]);
    return;
  }
  framed(kWords[index]);
}

void Modem::connect_result() {
  if (profile_.quiet) return;
  if (!profile_.verbose || profile_.x_level == 0 || rate_ == 0) {
    result(Result::connect);
    return;
  }
  char text[32];
  std::snprintf(text, sizeof text, "CONNECT %u", rate_);
  framed(text);
}

void Modem::info(std::string_view text) {
  if (profile_.verbose) {
    framed(text);
    return;
  }
  put_text(text);
  put(profile_.s[kCrRegister]);
  put(profile_.s[kLfRegister]);
}

void Modem::framed(std::string_view text) {
  // Verbose results stand on a line of their own: CR LF text CR LF.
  put(profile_.s[kCrRegister]);
  put(profile_.s[kLfRegister]);
  put_text(text);
  put(profile_.s[kCrRegister]);
  put(profile_.s[kLfRegister]);
}

void Modem::echo(std::uint8_t byte) {
  if (profile_.echo) put(byte);
}

void Modem::put(std::uint8_t byte) {
  // A computer that never reads loses what does not fit, as from a modem.
  if (output_count_ == output_.size()) return;
  output_[(output_head_ + output_count_) % output_.size()] = byte;
  ++output_count_;
}

void Modem::put_text(std::string_view text) {
  for (char c : text) put(static_cast<std::uint8_t>(c));
}

Time Modem::guard_time() const { return profile_.s[kGuardRegister] * kGuardUnit; }

}  // namespace vellomar::host
