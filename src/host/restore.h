// Leaving the host as found. Every terminal whose modes vellomar changes is
// registered here with the modes it had; if the process dies abnormally (a
// crash), the crash handler puts them back before the process ends. The
// normal ways out (end of run, SIGINT/SIGTERM/SIGHUP) restore through the
// owners themselves; this is the last line of defence.
#pragma once

#include <termios.h>

namespace vellomar::host {

// Registers `fd` with the modes to restore; returns a slot, or -1 when the
// table is full. Not async-signal-safe; call from normal code.
int register_restore(int fd, const termios& original);
// Drops a registration (the owner restored the terminal itself).
void unregister_restore(int slot);

// Puts every registered terminal back. Async-signal-safe.
void emergency_restore();

// Installs handlers for SIGSEGV, SIGBUS, SIGILL, SIGFPE and SIGABRT that run
// emergency_restore() on an alternate stack and then die of the signal.
// Each thread that may crash needs an alternate stack: call
// prepare_crash_stack() on it.
void install_crash_handlers();
void prepare_crash_stack();

}  // namespace vellomar::host
