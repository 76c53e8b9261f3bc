// The terminal: the program frame with its dialog and statistics, the
// terminal loop and its hot keys, file upload and download. The state that
// the frame owns for the whole run is shared here with the loop, the upload
// and the download.
#pragma once

#include <atomic>
#include <cstdint>

namespace vellomar {

struct TerminalSettings {
  std::int16_t port;           // 1 = COM1, 2 = COM2
  std::int16_t baud;
  std::int16_t parity;         // 0 none, 1 odd, 2 even, 3 mark, 4 space
  std::int16_t data_bits;
  std::int16_t stop_bits;
  std::int16_t buffer_length;  // receive ring length
  std::int16_t xonxoff;        // 1 = XON/XOFF handling on
};

inline constexpr std::uint16_t KEY_ALT_X = 0x2D00;
inline constexpr std::uint16_t KEY_ALT_H = 0x2300;
inline constexpr std::uint16_t KEY_ALT_B = 0x3000;
inline constexpr std::uint16_t KEY_ALT_E = 0x1200;
inline constexpr std::uint16_t KEY_PGUP = 0x4900;
inline constexpr std::uint16_t KEY_PGDN = 0x5100;
inline constexpr std::uint16_t KEY_ALT_S = 0x1F00;
inline constexpr std::uint16_t KEY_ALT_Q = 0x1000;

inline constexpr std::uint8_t XON = 0x11;
inline constexpr std::uint8_t XOFF = 0x13;
inline constexpr std::uint8_t CR = 0x0D;
inline constexpr std::uint8_t LF = 0x0A;
inline constexpr std::uint8_t BS = 0x08;
inline constexpr std::uint8_t BEL = 0x07;
inline constexpr std::uint8_t CTRL_Z = 0x1A;

inline constexpr int kLineBufferSize = 128;

// Owned by main for the whole run.
extern TerminalSettings settings;
extern char line_buffer[kLineBufferSize];
extern std::int16_t echo;
extern std::uint16_t key;

// Run statistics, shared with the receive interrupt's hook.
extern std::int16_t stat_high_water;
extern std::atomic<std::uint16_t> stat_received_total;
extern std::atomic<std::uint16_t> stat_lowest_stack;

// The program's entry: one run from the banner to the last statistic.
// Returns the exit status: 0 after a normal run, 1 when the port was refused.
int main();
void stats_receive_hook();

void terminal_loop();
std::uint16_t read_key();
void send_key(std::uint16_t key_code, std::int16_t echo_on, std::int16_t port);
void show_received(std::int16_t port, std::int16_t show_xoff);
void show_help();
// Writes one received byte to the screen: NUL and LF show nothing, CR a line end.
void show_screen_byte(std::uint8_t byte);

void upload_file();
void download_file();

}  // namespace vellomar
