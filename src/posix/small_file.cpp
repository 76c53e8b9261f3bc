#include "posix/small_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace vellomar::host {

SmallFile read_small_file(const std::string& path, std::size_t limit, bool empty_device) {
  SmallFile file;
  // Non-blocking: a FIFO opens without waiting for a writer (and is then
  // refused), a read never waits.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) {
    file.result = SmallFile::Result::cannot_open;
    file.error = errno;
    return file;
  }
  struct stat status {};
  if (::fstat(fd, &status) != 0) {
    file.result = SmallFile::Result::cannot_stat;
    file.error = errno;
    ::close(fd);
    return file;
  }
  const bool regular = S_ISREG(status.st_mode);
  if (!regular && !(empty_device && S_ISCHR(status.st_mode))) {
    file.result = SmallFile::Result::not_regular;
    ::close(fd);
    return file;
  }
  // A regular file up to the bound and one byte more; a device for one byte.
  const std::size_t wanted = regular ? limit + 1 : 1;
  char buffer[4096];
  int error = 0;
  while (file.text.size() < wanted) {
    const ssize_t n = ::read(fd, buffer, std::min(sizeof buffer, wanted - file.text.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) error = errno;
    if (n <= 0) break;
    file.text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (!regular) {
    if (error != 0 || !file.text.empty()) file.result = SmallFile::Result::not_regular;
  } else if (error != 0) {
    file.result = SmallFile::Result::read_error;
    file.error = error;
  } else if (file.text.size() > limit) {
    file.result = SmallFile::Result::too_large;
  }
  if (file.result != SmallFile::Result::read) file.text.clear();
  return file;
}

}  // namespace vellomar::host
