/*
 * Turns a telnet byte stream into data bytes and back, one byte at a time, keeping the parse state
 * between calls so that a command may be split across reads. Incoming bytes run through feed(),
 * which passes option verbs to negotiate() and finished subnegotiations to the events object.
 * Outgoing data goes through encode(), while requests and replies gather in one buffer that the
 * caller drains with output() and consume(). The BINARY entries of the two option tables also
 * switch the CR handling in both directions.
 */
#include "net/telnet_codec.h"

#include <cstring>

namespace vellomar::host {

using namespace telnet;

namespace {
constexpr std::uint8_t kCr = 0x0D;
constexpr std::uint8_t kLf = 0x0A;
constexpr std::uint8_t kNul = 0x00;
}  // namespace

TelnetCodec::TelnetCodec(TelnetOptions options, TelnetEvents* events) : options_(options), events_(events) {
  local_.fill(State::no);
  remote_.fill(State::no);
}

// With com_port set this queues 12 bytes: FF FB 00, FF FD 00, FF FD 03, FF FB 2C.
void TelnetCodec::start() {
  request(kOptionBinary, true);
  request(kOptionBinary, false);
  request(kOptionSuppressGoAhead, false);
  if (options_.com_port) request(kOptionComPort, true);
}

// Consulted only when the peer opens the negotiation; a granted request of our own is not checked
// here.
bool TelnetCodec::accepts(std::uint8_t option, bool local) const {
  switch (option) {
    case kOptionBinary:
    case kOptionSuppressGoAhead:
      return true;
    case kOptionEcho:
      return !local;  // the peer may echo; we do not
    case kOptionComPort:
      return local && options_.com_port;  // we are the client of the port
    default:
      return false;
  }
}

bool TelnetCodec::enabled(std::uint8_t option, bool local) const {
  return (local ? local_ : remote_)[option] == State::yes;
}

bool TelnetCodec::waiting(std::uint8_t option, bool local) const {
  const State state = (local ? local_ : remote_)[option];
  return state == State::want_yes || state == State::want_no;
}

bool TelnetCodec::negotiating() const {
  for (std::size_t i = 0; i < local_.size(); ++i) {
    // The loop counts in size_t because an 8-bit index would wrap before reaching 256 and never
    // end.
    const auto option = static_cast<std::uint8_t>(i);
    if (waiting(option, true) || waiting(option, false)) return true;
  }
  return false;
}

void TelnetCodec::set_state(std::uint8_t option, bool local, State state) {
  State& slot = (local ? local_ : remote_)[option];
  const bool was = slot == State::yes;
  slot = state;
  const bool now = state == State::yes;
  // The slot is already updated when the handler runs, so enabled() agrees with the event. A
  // refusal goes from want_yes to no and raises no event.
  if (was != now && events_ != nullptr) events_->on_option(option, local, now);
}

void TelnetCodec::request(std::uint8_t option, bool local) {
  State& slot = (local ? local_ : remote_)[option];
  // An option already on or still being asked for sends nothing, so repeating a request is
  // harmless.
  if (slot != State::no) return;
  slot = State::want_yes;
  send3(kIac, local ? kWill : kDo, option);
}

// The answer depends on who asked. After our WILL 44 the slot is want_yes, so DO 44 turns it on
// and DONT 44 turns it off, both without a reply. An unasked WILL 1 finds the slot at no and is
// answered with DO 1.
void TelnetCodec::negotiate(std::uint8_t verb, std::uint8_t option) {
  // WILL/WONT are about the peer's side, DO/DONT about ours.
  const bool local = verb == kDo || verb == kDont;
  const bool asks_on = verb == kWill || verb == kDo;
  const std::uint8_t yes = local ? kWill : kDo;
  const std::uint8_t no = local ? kWont : kDont;
  const State state = (local ? local_ : remote_)[option];
  if (asks_on) {
    switch (state) {
      case State::no:
        if (accepts(option, local)) {
          set_state(option, local, State::yes);
          send3(kIac, yes, option);
        } else {
          send3(kIac, no, option);
        }
        break;
      case State::yes:
        break;  // a confirmation of what is in force: no answer
      case State::want_yes:
        set_state(option, local, State::yes);  // our request granted
        break;
      case State::want_no:
        // The peer insists on what we asked off: RFC 1143 says it is
        // its error; the option stays off.
        set_state(option, local, State::no);
        break;
    }
  } else {
    switch (state) {
      case State::no:
        // Already off: answering here could set two peers confirming each other without end.
        break;
      case State::yes:
        set_state(option, local, State::no);
        send3(kIac, no, option);
        break;
      case State::want_yes:  // refused
      case State::want_no:   // confirmed
        set_state(option, local, State::no);
        break;
    }
  }
}

void TelnetCodec::send3(std::uint8_t a, std::uint8_t b, std::uint8_t c) {
  if (output_size_ + 3 > output_.size()) return;  // a peer flooding requests loses answers, not data
  output_[output_size_++] = a;
  output_[output_size_++] = b;
  output_[output_size_++] = c;
}

void TelnetCodec::consume(std::size_t n) {
  if (n >= output_size_) {
    output_size_ = 0;
    return;
  }
  std::memmove(output_.data(), output_.data() + n, output_size_ - n);
  output_size_ -= n;
}

bool TelnetCodec::subnegotiate(std::uint8_t option, const std::uint8_t* body, std::size_t length) {
  // Five bytes frame the body: IAC SB option before it, IAC SE after it. A body of 01 00 FF needs
  // 5 + 1 + 1 + 2 = 9. Counting first means a refusal leaves no partial command in the buffer.
  std::size_t need = 5;
  for (std::size_t i = 0; i < length; ++i) need += body[i] == kIac ? 2 : 1;
  if (output_size_ + need > output_.size()) return false;
  output_[output_size_++] = kIac;
  output_[output_size_++] = kSb;
  output_[output_size_++] = option;
  for (std::size_t i = 0; i < length; ++i) {
    output_[output_size_++] = body[i];
    if (body[i] == kIac) output_[output_size_++] = kIac;
  }
  output_[output_size_++] = kIac;
  output_[output_size_++] = kSe;
  return true;
}

int TelnetCodec::feed(std::uint8_t byte) {
  switch (parse_) {
    case Parse::cr:
      // Back to data first, so the byte after a CR gets full treatment: it may be an IAC or
      // another CR. CR CR NUL therefore gives CR CR.
      parse_ = Parse::data;
      // CR NUL is a bare CR: the NUL goes. (CR LF stays as it is: the
      // terminal needs both.)
      if (byte == kNul) return -1;
      [[fallthrough]];
    case Parse::data:
      if (byte == kIac) {
        parse_ = Parse::iac;
        return -1;
      }
      // The CR is delivered at once; only the state remembers it, so a line ending in CR never
      // waits for the next byte.
      if (byte == kCr && !receiving_binary()) parse_ = Parse::cr;
      return byte;
    case Parse::iac:
      switch (byte) {
        case kIac:
          parse_ = Parse::data;
          return kIac;
        case kWill:
        case kWont:
        case kDo:
        case kDont:
          verb_ = byte;
          parse_ = Parse::negotiation;
          return -1;
        case kSb:
          parse_ = Parse::sb_option;
          return -1;
        default:
          parse_ = Parse::data;
          if (events_ != nullptr) events_->on_command(byte);
          return -1;
      }
    case Parse::negotiation:
      parse_ = Parse::data;
      negotiate(verb_, byte);
      return -1;
    case Parse::sb_option:
      sb_option_ = byte;
      sb_length_ = 0;
      parse_ = Parse::sb_body;
      return -1;
    case Parse::sb_body:
      // Bytes beyond the body buffer are dropped, but the state stays here until an IAC, so an
      // overlong body does not spill into the data.
      if (byte == kIac) {
        parse_ = Parse::sb_iac;
      } else if (sb_length_ < sb_body_.size()) {
        sb_body_[sb_length_++] = byte;
      }
      return -1;
    case Parse::sb_iac:
      if (byte == kIac) {
        if (sb_length_ < sb_body_.size()) sb_body_[sb_length_++] = kIac;
        parse_ = Parse::sb_body;
        return -1;
      }
      // IAC SE ends it; any other command ends it too (a peer that forgot
      // the SE), and is not taken as data.
      parse_ = Parse::data;
      // The body pointer refers to the codec's own buffer, which the next subnegotiation
      // overwrites; a handler that needs the bytes later must copy them.
      if (events_ != nullptr) events_->on_subnegotiation(sb_option_, sb_body_.data(), sb_length_);
      if (byte != kSe && events_ != nullptr) events_->on_command(byte);
      return -1;
  }
  return -1;
}

std::size_t TelnetCodec::decode(const std::uint8_t* in, std::size_t length, std::uint8_t* data) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < length; ++i) {
    // Events fire inside this call, before the caller has seen the data bytes decoded ahead of
    // them in the same block.
    const int b = feed(in[i]);
    if (b >= 0) data[n++] = static_cast<std::uint8_t>(b);
  }
  return n;
}

// The NUL after a CR is decided one byte late: CR then A gives 0D, then 00 41, while CR then LF
// gives 0D, then 0A. The longest result is an owed NUL followed by FF FF.
std::size_t TelnetCodec::encode(std::uint8_t byte, std::uint8_t* out) {
  std::size_t n = 0;
  if (cr_sent_) {
    // A CR not followed by LF goes out as CR NUL: the NUL is owed now.
    cr_sent_ = false;
    if (byte != kLf && !sending_binary()) out[n++] = kNul;
  }
  out[n++] = byte;
  if (byte == kIac) out[n++] = kIac;
  if (byte == kCr && !sending_binary()) cr_sent_ = true;
  return n;
}

}  // namespace vellomar::host
