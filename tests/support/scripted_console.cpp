#include "support/scripted_console.h"

#include <algorithm>
#include <cstring>

#include "console/key_decoder.h"

namespace vellomar::testing {

void ScriptedKeyboard::press(machine::Time at, int key) {
  keys_.emplace_back(at, key);
  std::stable_sort(keys_.begin(), keys_.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
}

void ScriptedKeyboard::type(machine::Time at, const std::string& bytes) {
  host::KeyDecoder decoder;
  for (char c : bytes) {
    decoder.feed(static_cast<std::uint8_t>(c), at);
    while (decoder.has_key()) press(at, decoder.take_key());
  }
  decoder.settle();
  while (decoder.has_key()) press(at, decoder.take_key());
}

int ScriptedKeyboard::next_key(machine::Time now) {
  if (keys_.empty() || keys_.front().first > now) return -1;
  const int key = keys_.front().second;
  keys_.pop_front();
  return key;
}

machine::Time ScriptedKeyboard::next_event() const { return keys_.empty() ? machine::kNever : keys_.front().first; }

void ScriptedConsole::type_line(machine::Time at, std::string text) { lines_.emplace_back(at, std::move(text)); }

long ScriptedConsole::read_redirected(std::uint8_t* out, std::size_t max) {
  const std::size_t n = std::min(max, redirected.size() - redirected_read_);
  std::memcpy(out, redirected.data() + redirected_read_, n);
  redirected_read_ += n;
  return static_cast<long>(n);
}

int ScriptedConsole::begin_line_input(machine::Time) {
  mode_changes.push_back("line");
  in_line_mode = true;
  return -1;
}

long ScriptedConsole::read_line(std::uint8_t* out, std::size_t max) {
  if (lines_.empty()) return 0;
  auto& [at, text] = lines_.front();
  if (at > pc_.now()) return kNotYet;
  if (text.empty()) {
    lines_.pop_front();
    return 0;
  }
  const std::size_t n = std::min(max, text.size());
  std::memcpy(out, text.data(), n);
  text.erase(0, n);
  if (text.empty()) lines_.pop_front();
  return static_cast<long>(n);
}

void ScriptedConsole::end_line_input() {
  mode_changes.push_back("keys");
  in_line_mode = false;
}

machine::Time ScriptedConsole::next_event() const {
  return lines_.empty() ? machine::kNever : lines_.front().first;
}

}  // namespace vellomar::testing
