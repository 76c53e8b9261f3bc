/*
 * Passes a write on byte by byte, so that a hook or a stall can act between two bytes.
 */
#include "support/watched_console.h"

namespace vellomar::testing {

void WatchedConsole::stall(machine::Time from, machine::Time until) {
  stall_from_ = from;
  stall_until_ = until;
}

void WatchedConsole::display(const std::uint8_t* bytes, std::size_t count, machine::Time) {
  for (std::size_t i = 0; i < count; ++i) {
    if (before_byte) before_byte(bytes[i]);
    // Read after the hook, so a stall begun there already holds this byte.
    const machine::Time now = pc_.now();
    if (now >= stall_from_ && now < stall_until_) pc_.spend(stall_until_ - now);
    ScriptedConsole::display(bytes + i, 1, pc_.now());
    shown_at.push_back(pc_.now());
  }
}

}  // namespace vellomar::testing
