/*
 * Polls the port and the keyboard in turn. Each pass of terminal_loop drains received bytes to the
 * screen, reports a break, then takes at most one key and acts on it or hands it to send_key. No
 * step waits for a key, so incoming text keeps showing while nobody types. The upload calls
 * read_key and show_received too, to stay responsive between bytes.
 */
#include "driver/serial_port.h"
#include "platform/console.h"
#include "platform/pc_hardware.h"
#include "terminal/terminal.h"

namespace vellomar {

namespace {
// The line status sits in the high byte of port_status: 0x10 shifted left by eight.
constexpr std::uint16_t kBreakStatusBit = 0x1000;  // BI in the line status byte
}  // namespace

void show_screen_byte(std::uint8_t byte) {
  switch (byte) {
    case 0x00:
    case LF:
      return;
    case CR:
      con_putc(CR);
      con_putc(LF);
      return;
    default:
      con_putc(byte);
  }
}

void terminal_loop() {
  const std::int16_t port = settings.port;
  while (key != KEY_ALT_X) {
    show_received(port, 1);
    if ((static_cast<std::uint16_t>(port_status(port)) & kBreakStatusBit) != 0) {
      con_puts("\n\n**B R E A K**\n\n");
    }
    key = read_key();
    if (key == 0 || key >= 0x8000) continue;
    switch (key) {
      case KEY_ALT_H:
        show_help();
        break;
      case KEY_ALT_B:
        port_send_break(port);
        break;
      case KEY_ALT_E:
        echo = echo == 0 ? 1 : 0;
        break;
      case KEY_PGUP:
        upload_file();
        break;
      case KEY_PGDN:
        download_file();
        break;
      default:
        // KEY_ALT_X lands here as well; send_key sends nothing for 0x2D00, and the loop condition
        // then ends the run.
        send_key(key, echo, port);
    }
  }
}

// Function 1 only peeks and sets the zero flag when no key waits; function 0 would block, so it
// runs only after a successful peek. A character key loses its scan code (Enter, 0x1C0D, gives
// 0x0D), while Alt-H stays 0x2300.
std::uint16_t read_key() {
  RegisterSet set{};
  set.ax = 0x0100;
  const std::uint16_t flags = call_interrupt(hw::kKeyboardService, &set, &set);
  if ((flags & hw::kFlagZero) != 0) return 0;
  set.ax = 0;
  call_interrupt(hw::kKeyboardService, &set, &set);
  if ((set.ax & 0xFF) != 0) return set.ax & 0xFF;
  return set.ax;
}

void send_key(std::uint16_t key_code, std::int16_t echo_on, std::int16_t port) {
  if (key_code == KEY_ALT_S) {
    port_putc(port, XOFF);
  } else if (key_code == KEY_ALT_Q) {
    port_putc(port, XON);
  } else if (key_code == CR) {
    if (echo_on != 0) {
      con_putc(CR);
      con_putc(LF);
    }
    port_putc(port, CR);
  } else if (key_code == BS) {
    if (echo_on != 0) con_putc(BS);
    port_putc(port, BS);
  } else if (key_code >= 0x01 && key_code <= 0x7F) {
    if (echo_on != 0) con_putc(static_cast<std::int16_t>(key_code));
    port_putc(port, static_cast<std::int16_t>(key_code));
  }
  // Codes of 0x80 and above send nothing.
}

void show_received(std::int16_t port, std::int16_t show_xoff) {
  // With show_xoff 0 the flag is not taken, which leaves it for upload_file to act on.
  if (show_xoff != 0 && port_take_xoff_received(port) != 0) con_puts("<<XOFF>>");
  // Measured before the drain below empties the ring.
  if (port_count(port) > stat_high_water) stat_high_water = port_count(port);
  while (port_count(port) != 0) {
    const std::int16_t byte = port_getc(port);
    if (byte < 0) break;
    show_screen_byte(static_cast<std::uint8_t>(byte));
  }
}

void show_help() {
  static const char* const kHelp[] = {
      "\n\nvellomar help\n\n",
      "press.........to\n",
      "Alt-E.........echo key strokes\n",
      "Alt-B.........send break signal\n",
      "Alt-H.........help on keys\n",
      "Alt-S.........pause (XOFF)\n",
      "Alt-Q.........resume (XON)\n",
      "PgUp..........upload a file\n",
      "PgDn..........download to a file\n",
      "\nAlt-X.........exit program\n",
      "\n\ncontinue...\n\n",
  };
  for (const char* text : kHelp) con_puts(text);
}

}  // namespace vellomar
