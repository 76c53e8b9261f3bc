#include "driver/serial_port.h"
#include "platform/console.h"
#include "platform/text_files.h"
#include "terminal/terminal.h"

namespace vellomar {

namespace {

// Holds the upload before its next byte until the remote sends XON or the
// user presses a key; what arrives meanwhile is taken and dropped.
void xoff_wait(std::int16_t port) {
  con_puts("\nXOFF received.  Waiting for XON or press any key to continue.\n");
  for (;;) {
    if (port_getc(port) == XON) return;
    if (con_key_waiting() != 0) return;
  }
}

}  // namespace

void upload_file() {
  const std::int16_t port = settings.port;
  con_puts("\n\nUpload what file? ");
  con_gets(line_buffer, kLineBufferSize);
  const TextHandle upload_handle = text_open(line_buffer, "r");
  if (upload_handle == 0) {
    con_puts("\nERROR - file ");
    con_puts(line_buffer);
    con_puts(" not found.....\n");
    return;
  }
  con_puts("\nUploading ");
  con_puts(line_buffer);
  con_puts(", press PgUp key to abort.....\n\n");

  for (;;) {
    std::int16_t length = 0;
    if (text_read_line_counted(line_buffer, kLineBufferSize, upload_handle, &length) == nullptr) break;
    if (read_key() == KEY_PGUP) break;
    show_received(port, 0);
    // Every byte of the line as read goes out, a NUL among them.
    for (std::int16_t i = 0; i < length && i < kLineBufferSize - 1; ++i) {
      if (settings.xonxoff != 0 && port_take_xoff_received(port) == 1) xoff_wait(port);
      port_putc(port, static_cast<unsigned char>(line_buffer[i]));
      show_received(port, 0);
    }
    port_putc(port, CR);
  }
  text_close(upload_handle);
  con_puts("\nUpload complete.\n\n");
}

}  // namespace vellomar
