/*
 * Runs one session from the opening questions to the closing statistics. The answers fill
 * settings, port_open takes or refuses them together, and only after that are flow control and the
 * receive hook set up. terminal_loop does the work in between and returns on its exit key. Each
 * answer passes through the shared line_buffer, which the next con_gets overwrites, so it has to
 * be used before another question is asked.
 */
#include "driver/serial_port.h"
#include "platform/console.h"
#include "platform/pc_hardware.h"
#include "terminal/terminal.h"

namespace vellomar {

TerminalSettings settings;
char line_buffer[kLineBufferSize];
std::int16_t echo;
std::uint16_t key;

std::int16_t stat_high_water;
std::atomic<std::uint16_t> stat_received_total;
std::atomic<std::uint16_t> stat_lowest_stack;

namespace {

struct NumericQuestion {
  std::int16_t TerminalSettings::*field;
  const char* prompt;
};

const NumericQuestion kQuestions[] = {
    {&TerminalSettings::port, "\nComm port (1 or 2): "},
    {&TerminalSettings::baud, "\nBaud rate - (110, 150, 300, 450, 600, 1200, 2400, 4800, 9600): "},
    {&TerminalSettings::parity, "\nParity (0=none, 1=odd, 2=even, 3=mark, 4=space)? "},
    {&TerminalSettings::data_bits, "\nNumber of data bits (5 - 8): "},
    {&TerminalSettings::stop_bits, "\nStop bits (1 or 2): "},
    {&TerminalSettings::buffer_length, "\nBuffer length (bytes): "},
};

// A yes/no answer: only the first character counts.
bool answered_yes() { return to_lower(static_cast<unsigned char>(line_buffer[0])) == 'y'; }

}  // namespace

// Counts one per call; the 16-bit total wraps from 65535 to 0. The kept stack pointer changes only
// for a smaller one.
void stats_receive_hook() {
  const std::uint16_t sp = current_stack_pointer();
  if (sp < stat_lowest_stack.load()) stat_lowest_stack.store(sp);
  stat_received_total.fetch_add(1);
}

int main() {
  con_puts("\n\n\nVELLOMAR\n");
  for (const NumericQuestion& question : kQuestions) {
    con_puts(question.prompt);
    con_gets(line_buffer, kLineBufferSize);
    // The member pointer picks the field, so another numeric question needs just a row in
    // kQuestions.
    settings.*question.field = static_cast<std::int16_t>(parse_int(line_buffer));
  }
  con_puts("\nXON/XOFF enabled (y or n): ");
  con_gets(line_buffer, kLineBufferSize);
  settings.xonxoff = answered_yes() ? 1 : 0;

  if (port_open(settings.port, settings.baud, settings.parity, settings.data_bits, settings.stop_bits,
                settings.buffer_length) == -1) {
    con_putc(BEL);
    con_puts("\n\nSorry, you screwed up somewhere along the line.\n\n");
    return 1;
  }
  port_set_xonxoff(settings.port, settings.xonxoff);
  port_set_hook(settings.port, stats_receive_hook);

  con_puts("\nEnter modem initialization string: ");
  con_gets(line_buffer, kLineBufferSize);
  port_puts(settings.port, line_buffer, kLineBufferSize);
  port_putc(settings.port, CR);

  con_puts("\n\nPress ALT-H for help on special keys.\n\n");
  // The loop tests key before it reads one, so a leftover KEY_ALT_X would end it at once.
  echo = 0;
  key = 0;
  stat_high_water = 0;
  stat_received_total.store(0);
  // The highest 16-bit value, so that the first lower stack pointer replaces it; a start at 0
  // would keep every sample out.
  stat_lowest_stack.store(0xFFFF);

  terminal_loop();

  con_puts("\n\nExiting..\n");
  con_puts("\nLeave port initialized (y or n)? ");
  con_gets(line_buffer, kLineBufferSize);
  const std::int16_t leave_initialized = answered_yes() ? 1 : 0;
  port_close(settings.port, leave_initialized);

  con_printf("\nThe buffer high water mark reached %d of a buffer length of %d", stat_high_water,
             settings.buffer_length);
  con_printf("\nThe total number of characters received was %u", stat_received_total.load());
  con_printf("\nThe smallest stack space available was %u", stat_lowest_stack.load());
  return 0;
}

}  // namespace vellomar
