// The DOS's files on the host: POSIX files by name, and the printer.
//
// A PC may have a printer on "PRN:"; this machine has none, so what is
// printed is appended to a file: the one named by VELLOMAR_PRINTER, or
// vellomar-printer.txt in the current directory. Nothing printed is lost,
// and a printer file that cannot be opened makes the write fail.
#pragma once

#include <string>

#include "machine/dos_host.h"

namespace vellomar::host {

class HostFiles final : public machine::FileSystem {
 public:
  static constexpr const char* kPrinterVariable = "VELLOMAR_PRINTER";
  static constexpr const char* kDefaultPrinterFile = "vellomar-printer.txt";

  // `printer_path` receives what is printed.
  explicit HostFiles(std::string printer_path);
  // The printer file named by the environment, or the default.
  static std::string printer_path_from_environment();

  int open(const char* name, Access access) override;
  int create(const char* name) override;
  int open_printer() override;
  long read(int file, std::uint8_t* out, std::size_t count) override;
  long write(int file, const std::uint8_t* bytes, std::size_t count) override;
  long seek(int file, long offset, Whence whence) override;
  int close(int file) override;

  const std::string& printer_path() const { return printer_path_; }

 private:
  std::string printer_path_;
};

// The DOS error code for a failed host call's errno.
int dos_error_of(int error_number);

}  // namespace vellomar::host
