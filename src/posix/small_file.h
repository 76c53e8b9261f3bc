// Reading a small file of the user's (the configuration file, the phone
// book) whole, safely: whatever stands at the path, the read never waits
// (a FIFO is not opened for a writer, a device not read on), and never
// takes more than the bound.
#pragma once

#include <cstddef>
#include <string>

namespace vellomar::host {

struct SmallFile {
  enum class Result { read, cannot_open, cannot_stat, not_regular, read_error, too_large };
  Result result = Result::read;
  int error = 0;     // errno, for cannot_open, cannot_stat and read_error
  std::string text;  // with read: the whole file
};

// Reads `path` when it is a regular file of at most `limit` bytes; with
// `empty_device`, a character device that gives nothing at once (/dev/null)
// reads as empty, and any other device is not_regular.
SmallFile read_small_file(const std::string& path, std::size_t limit, bool empty_device);

}  // namespace vellomar::host
