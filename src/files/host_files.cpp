/*
 * Carries out DOS-style file operations with Linux system calls. open, create and open_printer
 * share open_file and return a descriptor, which read, write, seek and close then take. Failures
 * come back as negated DOS error codes, so a result of zero or more means success.
 */
#include "files/host_files.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <utility>

namespace vellomar::host {

using machine::FileSystem;

// Gives the code as a positive number; callers negate it.
int dos_error_of(int error_number) {
  switch (error_number) {
    case ENOENT:
      return machine::kDosFileNotFound;
    case ENOTDIR:
    case ENAMETOOLONG:
    case ELOOP:
      return machine::kDosPathNotFound;
    case EMFILE:
    case ENFILE:
      return machine::kDosTooManyOpenFiles;
    case EBADF:
      return machine::kDosInvalidHandle;
    case ENOSPC:
    case EDQUOT:
    case EFBIG:
    case EIO:
      return machine::kDosWriteFault;
    default:  // EACCES, EPERM, EROFS, EISDIR, ETXTBSY, ...
      return machine::kDosAccessDenied;
  }
}

namespace {

// Opens without waiting (a FIFO would block until its writer came), then
// refuses what DOS could not open: a directory.
int open_file(const char* name, int flags, mode_t mode) {
  if (name == nullptr || name[0] == 0) return -machine::kDosFileNotFound;
  int fd;
  do {
    fd = ::open(name, flags | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return -dos_error_of(errno);
  struct stat st {};
  if (fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    ::close(fd);
    return -machine::kDosAccessDenied;
  }
  // Non-blocking mode was for the open alone; left on, later reads and writes could fail with
  // EAGAIN instead of waiting.
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

}  // namespace

HostFiles::HostFiles(std::string printer_path) : printer_path_(std::move(printer_path)) {}

std::string HostFiles::printer_path_from_environment() {
  const char* named = std::getenv(kPrinterVariable);
  return named != nullptr && named[0] != 0 ? std::string(named) : std::string(kDefaultPrinterFile);
}

int HostFiles::open(const char* name, Access access) {
  int flags = O_RDONLY;
  if (access == Access::write) flags = O_WRONLY;
  if (access == Access::read_write) flags = O_RDWR;
  return open_file(name, flags, 0);
}

// An existing file loses its contents; a new one gets mode 0666 less the umask.
int HostFiles::create(const char* name) { return open_file(name, O_RDWR | O_CREAT | O_TRUNC, 0666); }

// With O_APPEND each write lands at the end, so earlier printer output is kept.
int HostFiles::open_printer() { return open_file(printer_path_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0666); }

long HostFiles::read(int file, std::uint8_t* out, std::size_t count) {
  for (;;) {
    const ssize_t n = ::read(file, out, count);
    if (n >= 0) return static_cast<long>(n);
    if (errno == EINTR) continue;
    return errno == EBADF ? -machine::kDosInvalidHandle : -machine::kDosReadFault;
  }
}

// May write fewer bytes than asked, and returns that number. Only a call interrupted before it
// wrote anything is repeated.
long HostFiles::write(int file, const std::uint8_t* bytes, std::size_t count) {
  for (;;) {
    const ssize_t n = ::write(file, bytes, count);
    if (n >= 0) return static_cast<long>(n);
    if (errno == EINTR) continue;
    return errno == EBADF ? -machine::kDosInvalidHandle : -machine::kDosWriteFault;
  }
}

long HostFiles::seek(int file, long offset, Whence whence) {
  int how = SEEK_SET;
  if (whence == Whence::current) how = SEEK_CUR;
  if (whence == Whence::end) how = SEEK_END;
  const off_t position = lseek(file, offset, how);
  // A file that cannot seek, such as a pipe, fails with ESPIPE, which dos_error_of turns into
  // access denied.
  if (position < 0) return -dos_error_of(errno);
  return static_cast<long>(position);
}

int HostFiles::close(int file) {
  // A close that fails still frees the descriptor on Linux: never retried.
  if (::close(file) == 0) return 0;
  // Some file systems report a failed delayed write only at close, hence the write fault.
  return errno == EBADF ? -machine::kDosInvalidHandle : -machine::kDosWriteFault;
}

}  // namespace vellomar::host
