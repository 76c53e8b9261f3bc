#include "driver/serial_port.h"
#include "platform/console.h"
#include "platform/pc_hardware.h"
#include "platform/text_files.h"
#include "terminal/terminal.h"

namespace vellomar {

namespace {

constexpr std::int16_t kChunkLimit = kLineBufferSize - 1;
constexpr std::int16_t kPaceDelay = 5000;

// The chunk's name outlives the chunk: line_buffer is reused for the data.
char capture_name[kLineBufferSize];

void copy_name() {
  int i = 0;
  for (; i < kLineBufferSize - 1 && line_buffer[i] != 0; ++i) capture_name[i] = line_buffer[i];
  capture_name[i] = 0;
}

void report(const char* what) {
  con_puts("\nERROR - file ");
  con_puts(capture_name);
  con_puts(what);
}

// Writes the `n` bytes of a chunk as text: a NUL ends nothing, the pieces
// between NULs all go to the file. -1 when a write failed.
std::int16_t write_chunk(char* chunk, std::int16_t n, TextHandle handle) {
  chunk[n] = 0;
  std::int16_t start = 0;
  for (std::int16_t i = 0; i <= n; ++i) {
    if (chunk[i] != 0) continue;
    if (i > start && text_write(chunk + start, handle) == -1) return -1;
    start = static_cast<std::int16_t>(i + 1);
  }
  return 0;
}

}  // namespace

void download_file() {
  const std::int16_t port = settings.port;
  con_puts("\n\nDownload to what file? ");
  con_gets(line_buffer, kLineBufferSize);
  copy_name();

  bool cannot_write = false;
  TextHandle capture_handle = text_open(line_buffer, "r");
  if (capture_handle != 0) {
    text_close(capture_handle);
    con_puts("\nFile ");
    con_puts(line_buffer);
    con_puts(" exists, press 'e' to erase file or 'a' to add to it: ");
    // A key left over from an upload's XOFF wait was pressed before this
    // question was asked: it must not erase the file.
    con_discard_pending_key();
    const std::int16_t answer = con_getche();
    if (to_lower(answer) == 'e') {
      capture_handle = text_create(line_buffer);
    } else {
      capture_handle = text_open(line_buffer, "a");
    }
    cannot_write = capture_handle == 0 || capture_handle == -1;
  } else if (length_of(line_buffer) >= 1) {
    con_puts("\nCreating ");
    con_puts(line_buffer);
    con_puts("\n\n");
    capture_handle = text_create(line_buffer);
    cannot_write = capture_handle == -1;
  }
  if (capture_handle == -1) capture_handle = 0;
  if (cannot_write) {
    report(" cannot be written.....\n");
    return;
  }

  con_puts("\n\nDownloading, press PgDn again to close file.\n\n");
  std::int16_t pace_delay = kPaceDelay;
  const std::int16_t xon_threshold = static_cast<std::int16_t>(settings.buffer_length >> 2);
  bool write_failed = false;

  for (;;) {
    key = read_key();
    if (key == KEY_PGDN) break;
    if (capture_handle == 0) break;
    if (key != 0) send_key(key, echo, port);
    if (port_count(port) > stat_high_water) stat_high_water = port_count(port);
    std::int16_t n = port_count(port);
    if (n > kChunkLimit) n = kChunkLimit;
    if (n < 0) n = 0;
    port_read(port, reinterpret_cast<std::uint8_t*>(line_buffer), n);
    if (write_chunk(line_buffer, n, capture_handle) == -1) {
      write_failed = true;
      break;
    }
    for (std::int16_t i = 0; i < n; ++i) show_screen_byte(static_cast<std::uint8_t>(line_buffer[i]));

    if (settings.xonxoff == 0) continue;
    if (port_take_xoff_sent(port) == 1) {
      con_puts("\nXOFF sent. No test delay till buffer empties to 25%.\n");
      port_putc(port, XOFF);
      pace_delay = 0;
    }
    if (pace_delay == 0) {
      if (port_count(port) < xon_threshold) {
        con_puts("\nXON sent\n");
        port_putc(port, XON);
        pace_delay = kPaceDelay;
      }
      continue;
    }
    idle_count(pace_delay);
  }

  // The file keeps what was written before a failure.
  const std::int16_t closed = text_close(capture_handle);
  if (write_failed || closed == -1) {
    report(" could not be written, capture ended.....\n");
    return;
  }
  con_puts("\nDownload complete.\n\n");
}

}  // namespace vellomar
