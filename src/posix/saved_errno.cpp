/*
 * Ties errno to a scope: copied on entry, written back on exit.
 */
#include "posix/saved_errno.h"

namespace vellomar::host {

SavedErrno::SavedErrno() : saved(errno) {}
SavedErrno::~SavedErrno() { errno = saved; }

}  // namespace vellomar::host
