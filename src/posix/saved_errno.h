// What code that may run in the machine's signal handler needs of errno: a
// call that found nothing to do now told apart from a real error, and errno
// left as it was found. Every line kind on a file descriptor uses both.
#pragma once

#include <cerrno>

namespace vellomar::host {

// A non-blocking read or write that found nothing to do now: try again later.
inline bool would_block(int error) { return error == EAGAIN || error == EWOULDBLOCK || error == EINTR; }

// The handler-side entry points leave errno as they found it.
struct SavedErrno {
  int saved;
  SavedErrno();
  ~SavedErrno();
  SavedErrno(const SavedErrno&) = delete;
  SavedErrno& operator=(const SavedErrno&) = delete;
};

}  // namespace vellomar::host
