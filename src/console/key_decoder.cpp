#include "console/key_decoder.h"

#include "console/cp437.h"

namespace vellomar::host {
namespace {

using machine::Time;

// ---- the PC's key codes

constexpr int kNone = -1;

// Modifier bits, as xterm numbers them in CSI 1;m X (m = 1 + bits).
constexpr int kShift = 1;
constexpr int kAlt = 2;
constexpr int kCtrl = 4;
constexpr int kMeta = 8;  // with alwaysUseMods; taken as Alt

// A key that is not a character: its word unmodified, with Shift, Ctrl and
// Alt. The BIOS gives Alt precedence over Ctrl over Shift.
struct NamedKey {
  int normal, shift, ctrl, alt;
};

// The grey cursor keys as int 16h functions 00h/01h report them (E0h
// turned into 00h), F1-F12, and the keys whose character a terminal sends
// as a control byte.
constexpr NamedKey kUp{0x4800, 0x4800, 0x8D00, 0x9800};
constexpr NamedKey kDown{0x5000, 0x5000, 0x9100, 0xA000};
constexpr NamedKey kRight{0x4D00, 0x4D00, 0x7400, 0x9D00};
constexpr NamedKey kLeft{0x4B00, 0x4B00, 0x7300, 0x9B00};
constexpr NamedKey kHome{0x4700, 0x4700, 0x7700, 0x9700};
constexpr NamedKey kEnd{0x4F00, 0x4F00, 0x7500, 0x9F00};
constexpr NamedKey kPgUp{0x4900, 0x4900, 0x8400, 0x9900};
constexpr NamedKey kPgDn{0x5100, 0x5100, 0x7600, 0xA100};
constexpr NamedKey kIns{0x5200, 0x5200, 0x9200, 0xA200};
constexpr NamedKey kDel{0x5300, 0x5300, 0x9300, 0xA300};
constexpr NamedKey kTab{0x0F09, 0x0F00, 0x9400, 0xA500};
constexpr NamedKey kEnter{0x1C0D, 0x1C0D, 0x1C0A, 0x1C00};
constexpr NamedKey kBackspace{0x0E08, 0x0E08, 0x0E7F, 0x0E00};
constexpr NamedKey kEsc{0x011B, 0x011B, 0x011B, 0x0100};
constexpr NamedKey kNoKey{kNone, kNone, kNone, kNone};

constexpr NamedKey function_key(int n) {  // F1..F12
  if (n == 11) return {0x8500, 0x8700, 0x8900, 0x8B00};
  if (n == 12) return {0x8600, 0x8800, 0x8A00, 0x8C00};
  return {(0x3A + n) << 8, (0x53 + n) << 8, (0x5D + n) << 8, (0x67 + n) << 8};
}

// The detail of Alt with a printable character: the character itself, which
// the key word (a scan code alone) cannot tell from its shifted twin.
int alt_detail(int c) { return kAlt | c << (KeyDecoder::kAltCharacterShift - 16); }

int pick(const NamedKey& key, int mods) {
  if (mods & (kAlt | kMeta)) return key.alt;
  if (mods & kCtrl) return key.ctrl;
  if (mods & kShift) return key.shift;
  return key.normal;
}

// Scan codes of the US layout for the printable characters 0x20..0x7E.
constexpr std::uint8_t kScan[95] = {
    0x39, 0x02, 0x28, 0x04, 0x05, 0x06, 0x08, 0x28,  //  ! " # $ % & '
    0x0A, 0x0B, 0x09, 0x0D, 0x33, 0x0C, 0x34, 0x35,  // ( ) * + , - . /
    0x0B, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08,  // 0 1 2 3 4 5 6 7
    0x09, 0x0A, 0x27, 0x27, 0x33, 0x0D, 0x34, 0x35,  // 8 9 : ; < = > ?
    0x03, 0x1E, 0x30, 0x2E, 0x20, 0x12, 0x21, 0x22,  // @ A B C D E F G
    0x23, 0x17, 0x24, 0x25, 0x26, 0x32, 0x31, 0x18,  // H I J K L M N O
    0x19, 0x10, 0x13, 0x1F, 0x14, 0x16, 0x2F, 0x11,  // P Q R S T U V W
    0x2D, 0x15, 0x2C, 0x1A, 0x2B, 0x1B, 0x07, 0x0C,  // X Y Z [ \ ] ^ _
    0x29, 0x1E, 0x30, 0x2E, 0x20, 0x12, 0x21, 0x22,  // ` a b c d e f g
    0x23, 0x17, 0x24, 0x25, 0x26, 0x32, 0x31, 0x18,  // h i j k l m n o
    0x19, 0x10, 0x13, 0x1F, 0x14, 0x16, 0x2F, 0x11,  // p q r s t u v w
    0x2D, 0x15, 0x2C, 0x1A, 0x2B, 0x1B, 0x29,        // x y z { | } ~
};

constexpr bool printable(int c) { return c >= 0x20 && c <= 0x7E; }
constexpr bool letter(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
constexpr bool digit(int c) { return c >= '0' && c <= '9'; }
int scan_of(int c) { return kScan[c - 0x20]; }

// The key word of a printable character typed alone (or with Shift).
int char_key(int c) { return scan_of(c) << 8 | c; }

// Alt+key: no character; letters give their scan code, the digit row
// 78h..83h, Space its usual word, the other keys their scan code as the
// BIOS hands out its extended Alt codes.
int alt_key(int c) {
  if (c == ' ') return 0x3920;
  const int scan = scan_of(c);
  if (scan >= 0x02 && scan <= 0x0D) return (scan + 0x76) << 8;
  return scan << 8;
}

// Ctrl+key where the PC has a code for it.
int ctrl_key(int c) {
  if (letter(c)) return scan_of(c) << 8 | (c & 0x1F);
  switch (c) {
    case '[': case '{': return 0x1A1B;
    case ']': case '}': return 0x1B1D;
    case '\\': case '|': return 0x2B1C;
    case '6': case '^': return 0x071E;
    case '-': case '_': return 0x0C1F;
    case '2': case '@': return 0x0300;
    case ' ': return 0x3920;
    default: return kNone;
  }
}

// The printable key that gives the control byte `b` with Ctrl.
int key_of_control(std::uint8_t b) {
  switch (b) {
    case 0x00: return '2';
    case 0x1C: return '\\';
    case 0x1D: return ']';
    case 0x1E: return '6';
    case 0x1F: return '-';
    default: return b + 0x60;  // 01..1A: a..z
  }
}

// A control byte as a key. The terminal sends one byte for two PC keys in
// a few cases (^H Backspace or Ctrl+H, ^I Tab or Ctrl+I, ^M Enter or
// Ctrl+M, ^[ Esc or Ctrl+[): the dedicated key wins.
int control_key(std::uint8_t b) {
  switch (b) {
    case 0x08: case 0x7F: return kBackspace.normal;
    case 0x09: return kTab.normal;
    case 0x0D: return kEnter.normal;
    case 0x1B: return kEsc.normal;
    default: return ctrl_key(key_of_control(b));
  }
}

// ESC and a control byte: Alt on top of the control byte's key.
int alt_control_key(std::uint8_t b) {
  switch (b) {
    case 0x08: case 0x7F: return kBackspace.alt;
    case 0x09: return kTab.shift;  // the Linux console's Shift+Tab is ESC TAB
    case 0x0D: return kEnter.alt;
    default: return alt_key(key_of_control(b));
  }
}

// A character with modifiers, from a sequence that reports both (CSI u,
// xterm's modifyOtherKeys) or from an ESC prefix.
int modified_char(int c, int mods) {
  switch (c) {
    case 0x0D: return pick(kEnter, mods);
    case 0x09: return pick(kTab, mods);
    case 0x1B: return pick(kEsc, mods);
    case 0x08: case 0x7F: return pick(kBackspace, mods);
    default: break;
  }
  if (!printable(c)) return kNone;
  if (mods & (kAlt | kMeta)) return alt_key(c);
  if (mods & kCtrl) return ctrl_key(c);
  if ((mods & kShift) && c >= 'a' && c <= 'z') c -= 0x20;
  return char_key(c);
}

// CSI n ~ (and rxvt's CSI n $ / ^ / @): editing and function keys.
NamedKey tilde_key(int n) {
  switch (n) {
    case 1: case 7: return kHome;  // 7: rxvt
    case 2: return kIns;
    case 3: return kDel;
    case 4: case 8: return kEnd;   // 8: rxvt
    case 5: return kPgUp;
    case 6: return kPgDn;
    case 11: case 12: case 13: case 14: case 15: return function_key(n - 10);  // rxvt, old xterm
    case 17: case 18: case 19: case 20: case 21: return function_key(n - 11);
    case 23: return function_key(11);
    case 24: return function_key(12);
    default: return kNoKey;
  }
}

// rxvt's F13..F20 are Shift+F3..F10.
int rxvt_shifted_function(int n) {
  switch (n) {
    case 25: return function_key(3).shift;
    case 26: return function_key(4).shift;
    case 28: return function_key(5).shift;
    case 29: return function_key(6).shift;
    case 31: return function_key(7).shift;
    case 32: return function_key(8).shift;
    case 33: return function_key(9).shift;
    case 34: return function_key(10).shift;
    default: return kNone;
  }
}

// The final byte of CSI/SS3 cursor, editing and F1-F4 keys.
NamedKey letter_key(std::uint8_t final_byte) {
  switch (final_byte) {
    case 'A': return kUp;
    case 'B': return kDown;
    case 'C': return kRight;
    case 'D': return kLeft;
    case 'H': return kHome;
    case 'F': return kEnd;
    case 'P': return function_key(1);
    case 'Q': return function_key(2);
    case 'R': return function_key(3);
    case 'S': return function_key(4);
    default: return kNoKey;
  }
}

// The numeric keypad in application mode (SS3 j..y, M, X): the characters
// of the keypad keys, with their scan codes.
int keypad_key(std::uint8_t final_byte) {
  switch (final_byte) {
    case 'M': return kEnter.normal;
    case 'X': return 0x0D3D;  // '='
    case 'j': return 0x372A;  // '*'
    case 'k': return 0x4E2B;  // '+'
    case 'l': return 0x332C;  // ','
    case 'm': return 0x4A2D;  // '-'
    case 'n': return 0x532E;  // '.'
    case 'o': return 0x352F;  // '/'
    default: break;
  }
  if (final_byte >= 'p' && final_byte <= 'y') {
    static constexpr std::uint8_t kKeypadScan[10] = {0x52, 0x4F, 0x50, 0x51, 0x4B, 0x4C, 0x4D, 0x47, 0x48, 0x49};
    const int d = final_byte - 'p';
    return kKeypadScan[d] << 8 | ('0' + d);
  }
  return kNone;
}

NamedKey rxvt_arrow(std::uint8_t lower_final) {
  return letter_key(static_cast<std::uint8_t>(lower_final - 'a' + 'A'));
}

}  // namespace

// ---------------------------------------------------------------- feeding

void KeyDecoder::feed(std::uint8_t byte, Time now) {
  switch (state_) {
    case State::ground: ground(byte); break;
    case State::escape: escape(byte); break;
    case State::escape_escape: escape_escape(byte); break;
    case State::csi:
    case State::ss3: sequence(byte); break;
    case State::utf8: utf8(byte); break;
    case State::string: string(byte); break;
    case State::string_escape: string_escape(byte); break;
  }
  // The rest of a sequence follows its last byte closely, however long the
  // sequence is.
  since_ = now;
}

void KeyDecoder::ground(std::uint8_t byte) {
  alt_ = false;
  if (byte == 0x1B) {
    state_ = State::escape;
    return;
  }
  if (byte < 0x20 || byte == 0x7F) {
    push(control_key(byte));
    return;
  }
  if (byte < 0x80) {
    push(char_key(byte));
    return;
  }
  if (byte >= 0xC2 && byte <= 0xF4) {
    utf8_bytes_[0] = byte;
    utf8_have_ = 1;
    utf8_need_ = byte < 0xE0 ? 2 : byte < 0xF0 ? 3 : 4;
    state_ = State::utf8;
    return;
  }
  if (byte < 0xA0) {
    c1_control(byte);
    return;
  }
  code_point(byte, false);  // not UTF-8: an 8-bit byte
}

void KeyDecoder::c1_control(char32_t c) {
  switch (c) {
    case 0x9B: start_sequence(State::csi); return;
    case 0x90: case 0x98: case 0x9D: case 0x9E: case 0x9F: start_string(0); return;
    default: return;
  }
}

void KeyDecoder::escape(std::uint8_t byte) {
  switch (byte) {
    case '[': start_sequence(State::csi); return;
    case 'O': start_sequence(State::ss3); return;
    case 0x1B: state_ = State::escape_escape; return;
    case ']': case 'P': case '_': case '^': case 'X': start_string(byte); return;
    default: break;
  }
  state_ = State::ground;
  if (byte < 0x20 || byte == 0x7F) {
    push(alt_control_key(byte));
  } else if (byte < 0x80) {
    push(alt_key(byte), alt_detail(byte));
  } else if (byte >= 0xC2 && byte <= 0xF4) {
    // Alt on top of a character beyond ASCII: read whole, then dropped
    // unless it is itself a meta key.
    ground(byte);
    alt_ = true;
  } else {
    code_point(byte, true);
  }
}

void KeyDecoder::escape_escape(std::uint8_t byte) {
  // ESC ESC [ ... is Alt with a cursor key (rxvt); otherwise the first ESC
  // was the Esc key and the second begins anew.
  if (byte == '[' || byte == 'O') {
    start_sequence(byte == '[' ? State::csi : State::ss3);
    alt_ = true;
    return;
  }
  push(kEsc.normal);
  state_ = State::escape;
  escape(byte);
}

void KeyDecoder::start_sequence(State state) {
  state_ = state;
  ss3_ = state == State::ss3;
  alt_ = false;
  params_.fill(0);
  param_count_ = 0;
  sequence_bytes_ = 0;
  have_digit_ = false;
  in_sub_param_ = false;
  private_marker_ = false;
  intermediate_ = false;
  linux_function_ = false;
  malformed_ = false;
}

void KeyDecoder::sequence(std::uint8_t byte) {
  if (byte == 0x1B || byte < 0x20 || byte >= 0x7F) {
    // Not part of a sequence: what was read is dropped, the byte starts over.
    state_ = State::ground;
    ground(byte);
    return;
  }
  const bool first = sequence_bytes_ == 0;
  ++sequence_bytes_;
  if (sequence_bytes_ > kMaxSequenceBytes) malformed_ = true;

  if (byte >= '0' && byte <= '9') {
    if (intermediate_) malformed_ = true;
    if (!in_sub_param_) {
      // A digit goes on with the parameter it is in; only a digit that
      // would begin one parameter too many spoils the sequence.
      if (!have_digit_ && param_count_ == kMaxParams) {
        malformed_ = true;
      } else {
        if (!have_digit_) ++param_count_;
        int& p = params_[param_count_ - 1];
        if (p < 10000) p = p * 10 + (byte - '0');
      }
    }
    have_digit_ = true;
    return;
  }
  if (byte == ';') {
    if (!have_digit_ && !in_sub_param_) {
      if (param_count_ < kMaxParams) ++param_count_;  // an empty parameter
      else malformed_ = true;
    }
    have_digit_ = false;
    in_sub_param_ = false;
    return;
  }
  if (byte == ':') {  // sub-parameters (alternate key codes) are not needed
    in_sub_param_ = true;
    return;
  }
  if (byte >= '<' && byte <= '?') {  // a private marker: a report, not a key
    if (first) private_marker_ = true;
    else malformed_ = true;
    return;
  }
  if (state_ == State::csi && first && byte == '[') {
    linux_function_ = true;
    return;
  }
  if (byte < 0x30 && !(byte == '$' && state_ == State::csi && !private_marker_)) {
    intermediate_ = true;
    return;
  }
  state_ = State::ground;
  if (malformed_ || private_marker_ || intermediate_) return;  // dropped whole
  if (linux_function_) {
    if (param_count_ == 0 && byte >= 'A' && byte <= 'E') push(function_key(byte - 'A' + 1).normal);
    return;
  }
  if (ss3_) finish_ss3(byte);
  else finish_csi(byte);
}

void KeyDecoder::start_string(std::uint8_t introducer) {
  state_ = State::string;
  alt_ = false;
  string_introducer_ = introducer;
  string_content_ = false;
  string_continuations_ = 0;
}

// Everything up to the string's end goes; BEL ends an OSC and, as an
// answer ends with it or with ST, any string here.
void KeyDecoder::string(std::uint8_t byte) {
  string_content_ = true;
  if (string_continuations_ > 0 && (byte & 0xC0) == 0x80) {
    --string_continuations_;
    if (string_lead_ == 0xC2 && byte == 0x9C) state_ = State::ground;  // ST in UTF-8
    return;
  }
  string_continuations_ = 0;
  if (byte >= 0xC2 && byte <= 0xF4) {
    string_lead_ = byte;
    string_continuations_ = byte < 0xE0 ? 1 : byte < 0xF0 ? 2 : 3;
    return;
  }
  switch (byte) {
    case 0x1B: state_ = State::string_escape; return;
    case 0x07:
    case 0x9C: state_ = State::ground; return;
    case 0x18:
    case 0x1A: state_ = State::ground; return;  // CAN, SUB: abandoned
    default: return;
  }
}

void KeyDecoder::string_escape(std::uint8_t byte) {
  state_ = State::ground;
  if (byte == '\\') return;  // ST
  // The string was cut short; the ESC begins anew.
  state_ = State::escape;
  escape(byte);
}

int KeyDecoder::modifiers() const {
  // The modifier is the second parameter (CSI 1;5A, CSI 5;5~); SS3 keys of
  // older terminals carry it alone (SS3 5A).
  int m = 1;
  if (param_count_ >= 2) m = params_[1];
  else if (param_count_ == 1 && ss3_) m = params_[0];
  int mods = m >= 1 ? m - 1 : 0;
  if (alt_) mods |= kAlt;
  return mods;
}

void KeyDecoder::finish_csi(std::uint8_t final_byte) {
  const int n = param_count_ >= 1 ? params_[0] : 0;
  int mods = modifiers();
  switch (final_byte) {
    case '~':
      if (n == 27 && param_count_ == 3) {  // xterm modifyOtherKeys: CSI 27;m;c ~
        push(modified_char(params_[2], modifiers()));
        return;
      }
      if (const int shifted = rxvt_shifted_function(n); shifted != kNone) {
        push(shifted);
        return;
      }
      push(pick(tilde_key(n), mods), mods);
      return;
    case '$': push(pick(tilde_key(n), mods | kShift), mods | kShift); return;   // rxvt Shift
    case '^': push(pick(tilde_key(n), mods | kCtrl), mods | kCtrl); return;     // rxvt Ctrl
    case '@': push(pick(tilde_key(n), mods | kCtrl | kShift), mods | kCtrl | kShift); return;
    case 'u':  // CSI code;m u
      if (n >= 0x80) {
        if ((mods & ~kShift) == 0) code_point(static_cast<char32_t>(n), false, false);
        return;
      }
      push(modified_char(n, mods));
      return;
    case 'Z': push(pick(kTab, mods | kShift)); return;
    case 'a': case 'b': case 'c': case 'd':  // rxvt Shift+arrows
      push(pick(rxvt_arrow(final_byte), mods | kShift), mods | kShift);
      return;
    default:
      if (n > 1) return;  // CSI 2A and the like: not keys
      push(pick(letter_key(final_byte), mods), mods);
      return;
  }
}

void KeyDecoder::finish_ss3(std::uint8_t final_byte) {
  const int mods = modifiers();
  if (final_byte >= 'a' && final_byte <= 'd') {  // rxvt Ctrl+arrows
    push(pick(rxvt_arrow(final_byte), mods | kCtrl), mods | kCtrl);
    return;
  }
  const NamedKey named = letter_key(final_byte);
  if (named.normal != kNone) {
    push(pick(named, mods), mods);
    return;
  }
  push(keypad_key(final_byte));
}

void KeyDecoder::utf8(std::uint8_t byte) {
  if ((byte & 0xC0) != 0x80) {
    abandon_utf8();
    ground(byte);
    return;
  }
  utf8_bytes_[utf8_have_++] = byte;
  if (utf8_have_ < utf8_need_) return;
  state_ = State::ground;
  char32_t c = 0;
  char32_t lowest = 0;
  switch (utf8_need_) {
    case 2:
      c = utf8_bytes_[0] & 0x1F;
      lowest = 0x80;
      break;
    case 3:
      c = utf8_bytes_[0] & 0x0F;
      lowest = 0x800;
      break;
    default:
      c = utf8_bytes_[0] & 0x07;
      lowest = 0x10000;
      break;
  }
  for (std::size_t i = 1; i < utf8_need_; ++i) c = c << 6 | (utf8_bytes_[i] & 0x3F);
  if (c < lowest || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
    // Overlong or not a character: the bytes were 8-bit input after all.
    abandon_utf8();
    return;
  }
  if (c < 0xA0) {
    alt_ = false;
    c1_control(c);
    return;
  }
  code_point(c, alt_, false);
  alt_ = false;
}

// The bytes read as the start of a UTF-8 character were 8-bit characters.
void KeyDecoder::abandon_utf8() {
  state_ = State::ground;
  for (std::size_t i = 0; i < utf8_have_; ++i) code_point(utf8_bytes_[i], alt_);
  utf8_have_ = 0;
  alt_ = false;
}

// A character beyond ASCII. 8-bit meta sends Alt+c as the raw byte
// 0x80 | c: those of letters and digits are Alt keys. A well-formed UTF-8
// character is taken as the character it is, never as a meta key, so that
// typing an accented letter (ø, è) cannot end the run or start a transfer.
// Any character that code page 437 has gives its code with scan code 0, as
// the PC gives characters typed with Alt and the keypad.
void KeyDecoder::code_point(char32_t c, bool alt, bool raw_byte) {
  if (raw_byte && c >= 0x80 && c <= 0xFF) {
    const int base = static_cast<int>(c & 0x7F);
    if (letter(base) || digit(base)) {
      push(alt_key(base), alt_detail(base));
      return;
    }
  }
  if (alt) return;  // Alt with a character the PC has no Alt code for
  const int code = cp437::from_unicode(c);
  if (code >= 0x80) push(code);
}

// ---------------------------------------------------------------- time

Time KeyDecoder::deadline() const {
  if (state_ == State::ground) return machine::kNever;
  return since_ + kSequenceTimeout;
}

void KeyDecoder::expire(Time now) {
  if (state_ != State::ground && now >= deadline()) settle();
}

void KeyDecoder::settle() {
  switch (state_) {
    case State::ground:
      return;
    case State::escape:
      push(kEsc.normal);
      break;
    case State::escape_escape:
      push(kEsc.normal);
      push(kEsc.normal);
      break;
    case State::csi:
      // ESC [ and nothing more: Alt+[.
      if (sequence_bytes_ == 0) push(alt_key('['));
      break;
    case State::ss3:
      if (sequence_bytes_ == 0) push(alt_key('O'));
      break;
    case State::utf8:
      abandon_utf8();
      break;
    case State::string:
      // ESC ] and nothing more: Alt+]. A string cut short goes whole.
      if (!string_content_ && string_introducer_ != 0) push(alt_key(string_introducer_));
      break;
    case State::string_escape:
      break;
  }
  state_ = State::ground;
  alt_ = false;
}

// ---------------------------------------------------------------- queue

void KeyDecoder::push(int key, int detail) {
  if (key < 0 || count_ == kQueueSize) return;
  queue_[(head_ + count_) % kQueueSize] = key | detail << 16;
  ++count_;
}

int KeyDecoder::take_key_and_detail() {
  if (count_ == 0) return -1;
  const int key = queue_[head_];
  head_ = (head_ + 1) % kQueueSize;
  --count_;
  return key;
}

}  // namespace vellomar::host
