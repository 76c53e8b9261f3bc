#include "lines/line_maps.h"

#include <algorithm>

namespace vellomar::host {
namespace {

constexpr std::uint8_t kCr = 0x0D;
constexpr std::uint8_t kLf = 0x0A;
constexpr std::uint8_t kBs = 0x08;
constexpr std::uint8_t kDel = 0x7F;

// Each map: its name, the byte it takes, and the 0 to 2 bytes it gives.
struct Rule {
  std::string_view name;
  Map map;
  std::uint8_t from;
  std::uint8_t count;
  std::uint8_t to[2];
  bool bare = false;  // only where the byte before was not a CR
};

constexpr Rule kRules[] = {
    {"crlf", Map::crlf, kCr, 2, {kCr, kLf}},        {"lfcrlf", Map::lfcrlf, kLf, 2, {kCr, kLf}, true},
    {"lfcr", Map::lfcr, kLf, 1, {kCr, 0}},          {"igncr", Map::igncr, kCr, 0, {0, 0}},
    {"ignlf", Map::ignlf, kLf, 0, {0, 0}},          {"bsdel", Map::bsdel, kBs, 1, {kDel, 0}},
    {"delbs", Map::delbs, kDel, 1, {kBs, 0}},
};

// kRules is in the order of Map.
const Rule& rule_of(Map map) { return kRules[static_cast<std::size_t>(map)]; }
static_assert(kRules[static_cast<std::size_t>(Map::delbs)].map == Map::delbs);

}  // namespace

const char* map_names() { return "crlf, lfcrlf, lfcr, igncr, ignlf, bsdel, delbs"; }

std::string map_list_text(const MapList& maps) {
  std::string text;
  for (std::size_t i = 0; i < maps.count; ++i) (text += i == 0 ? "" : ",") += rule_of(maps.maps[i]).name;
  return text;
}

bool parse_maps(std::string_view text, MapList& out, std::string& error) {
  out = MapList{};
  if (text.empty()) {
    error = std::string("no map given (maps: ") + map_names() + ")";
    return false;
  }
  while (true) {
    const std::size_t comma = text.find(',');
    const std::string_view name = text.substr(0, comma);
    const Rule* found = nullptr;
    for (const Rule& r : kRules) {
      if (r.name == name) found = &r;
    }
    if (found == nullptr) {
      error = "unknown map '" + std::string(name) + "' (maps: " + map_names() + ")";
      return false;
    }
    if (out.count == MapList::kMax) {
      error = "too many maps in '" + std::string(text) + "'";
      return false;
    }
    out.maps[out.count++] = found->map;
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return true;
}

std::size_t apply_maps(const MapList& maps, std::uint8_t byte, bool after_cr, std::uint8_t out[2]) {
  for (std::size_t i = 0; i < maps.count; ++i) {
    const Rule& r = rule_of(maps.maps[i]);
    if (byte != r.from || (r.bare && after_cr)) continue;
    out[0] = r.to[0];
    out[1] = r.to[1];
    return r.count;
  }
  out[0] = byte;
  return 1;
}

MappedLine::MappedLine(std::unique_ptr<machine::Line> line, const MapList& in, const MapList& out)
    : line_(std::move(line)), in_(in), out_(out) {}

std::size_t MappedLine::receive(machine::ReceivedByte* out, std::size_t max, machine::Time now) {
  if (in_.empty()) return line_->receive(out, max, now);
  // Never more from the line than fits mapped (a byte becomes at most two),
  // so nothing is held here that the line's descriptor no longer signals.
  std::size_t stored = 0;
  machine::ReceivedByte taken[128];
  while (max - stored >= 2) {
    const std::size_t want = std::min((max - stored) / 2, sizeof taken / sizeof taken[0]);
    const std::size_t n = line_->receive(taken, want, now);
    for (std::size_t i = 0; i < n; ++i) {
      const machine::ReceivedByte& b = taken[i];
      if (b.errors != 0) {  // a break or a damaged character passes as it is
        out[stored++] = b;
        received_cr_ = false;
        continue;
      }
      std::uint8_t mapped[2];
      const std::size_t m = apply_maps(in_, b.value, received_cr_, mapped);
      for (std::size_t k = 0; k < m; ++k) out[stored++] = machine::ReceivedByte{mapped[k], 0};
      received_cr_ = b.value == kCr;
    }
    if (n < want) break;
  }
  return stored;
}

bool MappedLine::send_held() {
  while (held_count_ > 0 && line_->can_transmit()) {
    line_->transmit(held_[0], held_time_);
    held_[0] = held_[1];
    --held_count_;
  }
  return held_count_ == 0;
}

bool MappedLine::can_transmit() { return send_held() && line_->can_transmit(); }

void MappedLine::transmit(std::uint8_t byte, machine::Time now) {
  if (out_.empty()) {
    line_->transmit(byte, now);
    return;
  }
  std::uint8_t mapped[2];
  const std::size_t m = apply_maps(out_, byte, sent_cr_, mapped);
  sent_cr_ = byte == kCr;
  for (std::size_t k = 0; k < m; ++k) {
    if (held_count_ == 0 && line_->can_transmit()) {
      line_->transmit(mapped[k], now);
    } else {
      held_[held_count_++] = mapped[k];
      held_time_ = now;
    }
  }
}

machine::Time MappedLine::next_event() const {
  // Held-back output goes at the next pass once the wrapped line has
  // nothing waiting of its own (it takes bytes again); until then its own
  // retry stands for both.
  const machine::Time next = line_->next_event();
  if (held_count_ > 0 && next == machine::kNever) return held_time_;
  return next;
}

void MappedLine::flush_output() {
  send_held();
  line_->flush_output();
}

}  // namespace vellomar::host
