// Leaving the host as found. Every terminal whose modes vellomar changes is
// registered here with the modes it had, every serial device also with the
// lock file it took; if the process must end without its normal way out (a
// crash, a run that did not stop within its grace), emergency_restore()
// puts them back and removes the lock files before the process ends. The
// normal ways out (end of run, SIGINT/SIGTERM/SIGHUP) restore through the
// owners themselves; this is the last line of defence.
#pragma once

#include <termios.h>

namespace vellomar::host {

// Registers `fd` with the modes to restore; returns a slot, or -1 when the
// table is full. Not async-signal-safe; call from normal code.
int register_restore(int fd, const termios& original);
// A serial device: besides its modes, the emergency drops DTR and RTS (a run
// that ends this way never answered whether to leave the port up), discards
// output the device could not send (so that closing it does not wait for
// it), and removes `lock_file` (may be empty: none taken).
int register_line_restore(int fd, const termios& original, const char* lock_file);
// A lock file held while its device is away (it is to come back).
int register_lock_file(const char* lock_file);
// Drops a registration (the owner restored the device itself).
void unregister_restore(int slot);

// Puts every registered terminal back and removes the registered lock
// files. Async-signal-safe (the one ioctl, TIOCMBIC, is a plain system call
// on Linux).
void emergency_restore();

// Installs handlers for SIGSEGV, SIGBUS, SIGILL, SIGFPE and SIGABRT that run
// emergency_restore() on an alternate stack and then die of the signal.
// Each thread that may crash needs an alternate stack: call
// prepare_crash_stack() on it.
void install_crash_handlers();
void prepare_crash_stack();

// Gives `fd` (standard output or error on a terminal or a pipe) an open file
// description of its own, non-blocking: a terminal that does not read then
// makes a write fail with EAGAIN instead of holding the thread, and the
// description the shell shares stays as it was. Anything else (a file) is
// left as it is. False when `fd` stays blocking.
bool unshare_nonblocking(int fd);

}  // namespace vellomar::host
