/*
 * Feeds scripted characters to the UART and runs a test body as the PC's program. Arrivals sit in
 * one list, where next_ parts the bytes handed over from those to come, kept in time order. Runs
 * cannot be nested, as they share one static body.
 */
#include "support/machine_fixture.h"

#include <algorithm>

#include "platform/binding.h"

namespace vellomar::testing {

void ScriptedLine::arrive(machine::Time at, std::uint8_t value, std::uint8_t errors) {
  arrivals_.push_back({at, {value, errors}});
  // Sorts only the bytes still to come, so the indexes of those handed over stay valid; bytes with
  // equal times keep their order of adding.
  std::stable_sort(arrivals_.begin() + static_cast<std::ptrdiff_t>(next_), arrivals_.end(),
                   [](const Arrival& a, const Arrival& b) { return a.at < b.at; });
}

void ScriptedLine::arrive_text(machine::Time at, const std::vector<std::uint8_t>& bytes, machine::Time spacing) {
  // One sort for the whole text: long texts stay linear.
  for (std::uint8_t b : bytes) {
    arrivals_.push_back({at, {b, 0}});
    at += spacing;
  }
  std::stable_sort(arrivals_.begin() + static_cast<std::ptrdiff_t>(next_), arrivals_.end(),
                   [](const Arrival& a, const Arrival& b) { return a.at < b.at; });
}

std::size_t ScriptedLine::receive(machine::ReceivedByte* out, std::size_t max, machine::Time now) {
  std::size_t n = 0;
  last_first_ = next_;
  while (n < max && next_ < arrivals_.size() && arrivals_[next_].at <= now) out[n++] = arrivals_[next_++].byte;
  return n;
}

machine::Time ScriptedLine::stamp_of(std::size_t k) const {
  // After a receive of three bytes, k from 0 to 2 gives their times and 3 gives kNever.
  return stamped && last_first_ + k < next_ ? arrivals_[last_first_ + k].at : machine::kNever;
}

machine::Time ScriptedLine::next_event() const {
  return next_ < arrivals_.size() ? arrivals_[next_].at : machine::kNever;
}

std::vector<std::uint8_t> ScriptedLine::sent_bytes() const {
  std::vector<std::uint8_t> bytes;
  for (const auto& entry : sent) bytes.push_back(entry.second);
  return bytes;
}

namespace {
// Holds the body for trampoline, which takes no argument.
std::function<int()> current_body;
int trampoline() { return current_body(); }
}  // namespace

int run_program(machine::Pc& pc, std::function<int()> body, machine::Dos* dos) {
  current_body = std::move(body);
  platform::bind_machine(&pc, dos);
  const int result = pc.run_program(&trampoline);
  platform::bind_machine(nullptr, nullptr);
  current_body = nullptr;
  return result;
}

}  // namespace vellomar::testing
