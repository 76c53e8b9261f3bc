// Test support: a scripted console that tells when each byte reached the
// screen and lets a test act at the moment a byte is shown: a screen that
// stops being read (machine time passes while the program is held in its
// write), or a peer that answers what it sees.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "machine/pc.h"
#include "support/scripted_console.h"

namespace vellomar::testing {

class WatchedConsole : public ScriptedConsole {
 public:
  explicit WatchedConsole(machine::Pc& pc) : ScriptedConsole(pc), pc_(pc) {}

  void display(const std::uint8_t* bytes, std::size_t count, machine::Time now) override;

  // Called with each byte before it is shown, inside the program's write.
  std::function<void(std::uint8_t)> before_byte;

  // From `from` until `until` the screen is not read: a byte written in that
  // window waits until `until`, receive interrupts being served meanwhile.
  void stall(machine::Time from, machine::Time until);

  // Time at which screen[i] was shown.
  std::vector<machine::Time> shown_at;

 private:
  machine::Pc& pc_;
  machine::Time stall_from_ = machine::kNever;
  machine::Time stall_until_ = machine::kNever;
};

}  // namespace vellomar::testing
