#include "platform/text_files.h"

#include "machine/dos.h"
#include "platform/binding.h"
#include "platform/console.h"

namespace vellomar {

using machine::Dos;

namespace {
constexpr std::uint8_t kCr = 0x0D;
constexpr std::uint8_t kLf = 0x0A;
constexpr std::uint8_t kCtrlZ = 0x1A;

TextHandle as_text_handle(int result) { return result < 0 ? TextHandle{-1} : static_cast<TextHandle>(result); }
}  // namespace

TextHandle text_create(const char* name) { return as_text_handle(platform::dos().create(name)); }

TextHandle text_open(const char* name, const char* mode) {
  Dos& dos = platform::dos();
  switch (mode[0]) {
    case 'r': {
      const int handle = dos.open(name, Dos::OpenMode::read);
      return handle < 0 ? TextHandle{0} : static_cast<TextHandle>(handle);
    }
    case 'a': {
      const int handle = dos.open(name, Dos::OpenMode::read_write);
      if (handle >= 0) {
        // Everything written goes after the last byte, a Ctrl-Z included.
        dos.seek(handle, 0, Dos::Whence::end);
        return static_cast<TextHandle>(handle);
      }
      break;
    }
    case 'w':
      break;
    default:
      return 0;
  }
  const TextHandle created = text_create(name);
  return created == -1 ? TextHandle{0} : created;
}

char* text_read_line_counted(char* buffer, std::int16_t limit, TextHandle handle, std::int16_t* length) {
  std::int16_t stored = 0;
  if (length != nullptr) *length = 0;
  if (limit < 1) return nullptr;
  if (handle != 0) {  // 0 is no file: nothing to read
    Dos& dos = platform::dos();
    for (std::int16_t read = 0; read < limit - 1; ++read) {
      std::uint8_t byte = 0;
      if (dos.read(handle, &byte, 1) != 1) break;  // end of file or a read error
      if (byte == kCtrlZ) break;
      if (byte == kCr) continue;
      buffer[stored++] = static_cast<char>(byte);
      if (byte == kLf) break;
    }
  }
  buffer[stored] = 0;
  if (length != nullptr) *length = stored;
  return stored > 0 ? buffer : nullptr;
}

char* text_read_line(char* buffer, std::int16_t limit, TextHandle handle) {
  return text_read_line_counted(buffer, limit, handle, nullptr);
}

std::int16_t text_write(const char* text, TextHandle handle) {
  if (Dos::is_console_output(handle)) {
    con_puts(text);
    return 0;
  }
  Dos& dos = platform::dos();
  for (const char* p = text; *p != 0; ++p) {
    const auto byte = static_cast<std::uint8_t>(*p);
    if (byte == kLf && dos.write(handle, &kCr, 1) != 1) return -1;
    if (dos.write(handle, &byte, 1) != 1) return -1;
  }
  // The text goes to the host now, in one piece: a write the host refuses
  // (a full disk, a size limit) is this call's failure, not one a later
  // call may never come to report.
  return dos.commit(handle) < 0 ? -1 : 0;
}

std::int16_t text_close(TextHandle handle) {
  if (handle == 0 || Dos::is_device(handle)) {
    // The printer keeps its output file; what it holds back goes out now.
    if (handle == Dos::kPrinterDevice) platform::dos().close(handle);
    return 0;
  }
  return platform::dos().close(handle) == 0 ? 0 : -1;
}

}  // namespace vellomar
