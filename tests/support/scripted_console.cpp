/*
 * Plays scripted keys and input lines to the emulated machine at their times. Each key, pressed or
 * decoded from text, goes through add(), which keeps one queue sorted by time, then order. Lines
 * wait in the console until a line input begins and are then typed on that keyboard.
 */
#include "support/scripted_console.h"

#include <algorithm>
#include <cstring>

#include "console/key_decoder.h"

namespace vellomar::testing {

void ScriptedKeyboard::add(machine::Time at, std::uint64_t order, int key) {
  keys_.push_back({at, order, key});
  std::stable_sort(keys_.begin(), keys_.end(),
                   [](const Key& a, const Key& b) { return a.at != b.at ? a.at < b.at : a.order < b.order; });
}

void ScriptedKeyboard::press(machine::Time at, int key) { add(at, reserve() << 16, key); }

void ScriptedKeyboard::type(machine::Time at, const std::string& bytes) { type(at, bytes, reserve()); }

void ScriptedKeyboard::type(machine::Time at, const std::string& bytes, std::uint64_t place) {
  host::KeyDecoder decoder;
  // Place 3 starts at 196608, which leaves a text 65536 keys before it would run into place 4.
  std::uint64_t order = place << 16;
  for (char c : bytes) {
    decoder.feed(static_cast<std::uint8_t>(c), at);
    while (decoder.has_key()) add(at, order++, decoder.take_key());
  }
  decoder.settle();
  while (decoder.has_key()) add(at, order++, decoder.take_key());
}

int ScriptedKeyboard::next_key(machine::Time now) {
  if (keys_.empty() || keys_.front().at > now) return -1;
  const int key = keys_.front().key;
  keys_.pop_front();
  return key;
}

machine::Time ScriptedKeyboard::next_event() const { return keys_.empty() ? machine::kNever : keys_.front().at; }

void ScriptedConsole::type_line(machine::Time at, std::string text) {
  // The place is taken now, so a key scripted later for the same time comes after this line.
  // Without type_lines_on() beforehand the place is 0.
  lines_.push_back({at, std::move(text), keys_ != nullptr ? keys_->reserve() : 0});
}

long ScriptedConsole::read_redirected(std::uint8_t* out, std::size_t max) {
  // Once all bytes are read n is 0, and the caller gets 0 rather than an error.
  const std::size_t n = std::min(max, redirected.size() - redirected_read_);
  std::memcpy(out, redirected.data() + redirected_read_, n);
  redirected_read_ += n;
  return static_cast<long>(n);
}

void ScriptedConsole::line_input_begins() {
  mode_changes.push_back("line");
  in_line_mode = true;
  if (keys_ == nullptr) return;
  if (lines_.empty()) {
    keys_->type(pc_.now(), "\x04");  // no more lines: the end of input
    return;
  }
  const Line line = lines_.front();
  lines_.pop_front();
  // A line scripted for 0 but asked for at 5 s is typed at 5 s, behind keys still waiting from
  // before then.
  keys_->type(std::max(line.at, pc_.now()), line.text.empty() ? std::string("\x04") : line.text, line.place);
}

void ScriptedConsole::line_input_ends() {
  mode_changes.push_back("keys");
  in_line_mode = false;
}

machine::Time ScriptedConsole::next_event() const {
  return lines_.empty() ? machine::kNever : lines_.front().at;
}

}  // namespace vellomar::testing
