// An upload of a 32 KiB text file at 9600 baud 8N1 to a peer that only
// reads, on the virtual clock: the bytes follow one another on the line
// with no gap, lines and their CRs included.

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "terminal/terminal_fixture.h"

namespace vellomar::terminaltest {
namespace {

using UploadLineUse = TerminalTest;

// Lines of up to 100 printable bytes from both halves of the character
// set, each ended by CR LF.
std::string text_file(std::size_t size) {
  std::mt19937 random(7);
  std::string file;
  while (file.size() < size) {
    const std::size_t length = random() % 101;
    for (std::size_t i = 0; i < length; ++i) {
      const unsigned pick = random() % (95 + 128);
      file += static_cast<char>(pick < 95 ? 0x20 + pick : 0x80 + (pick - 95));
    }
    file += "\r\n";
  }
  file.resize(size - 2);
  file += "\r\n";
  return file;
}

// What the upload puts on the line for a file of lines ended by CR LF, none
// longer than 127 bytes: each line without its CR, then a CR.
std::string on_the_line(const std::string& file) {
  std::string line;
  for (char c : file) {
    if (c == '\r') continue;
    line += c;
    if (c == '\n') line += '\r';
  }
  return line;
}

TEST_F(UploadLineUse, A32KiBFileKeepsTheLineBusy) {
  const std::string file = text_file(32 * 1024);
  write_file(dir / "upload.txt", file);
  answer(Dialog{});
  type_line(0, dir / "upload.txt");
  type_line(0, "n");
  keyboard.press(100 * kMillisecond, kKeyPgUp);
  // Well after the upload: the idle loop costs no machine time to wait for it.
  keyboard.press(200 * kSecond, kKeyAltX);
  testing::ScriptedLine reader;  // takes every byte, sends nothing

  ASSERT_EQ(run(reader), 0);
  ASSERT_GE(reader.sent.size(), 2u);
  EXPECT_EQ(reader.sent.front().second, '\r') << "the empty modem string sends a CR";
  const std::vector<std::pair<Time, std::uint8_t>> upload(reader.sent.begin() + 1, reader.sent.end());
  std::string sent;
  for (const auto& [at, byte] : upload) sent += static_cast<char>(byte);
  const std::string expected = on_the_line(file);
  ASSERT_TRUE(sent == expected) << first_difference(sent, expected);

  const Time first = upload.front().first;
  const Time last = upload.back().first;
  const double capacity = static_cast<double>(upload.size()) * static_cast<double>(kCharTime9600);
  const double used = static_cast<double>(last - first + kCharTime9600);
  char figures[200];
  std::snprintf(figures, sizeof figures,
                "%zu file bytes as %zu line bytes in %.4f s of machine time against %.4f s of line capacity: "
                "%.2f%% of the line used",
                file.size(), upload.size(), used / 1e9, capacity / 1e9, 100.0 * capacity / used);
  std::printf("[ figures  ] %s\n", figures);
  RecordProperty("figures", figures);
  // First to last byte: every byte but the last one character time apart.
  EXPECT_NEAR(static_cast<double>(last - first), capacity, capacity / 100) << figures;
  // The screen shows nothing of what went out.
  EXPECT_EQ(session_screen(), "\r\n\r\nUpload what file? " + dir / "upload.txt" + "\r\r\nUploading " + dir / "upload.txt" +
                                  ", press PgUp key to abort.....\r\n\r\n\r\nUpload complete.\r\n\r\n");
}

}  // namespace
}  // namespace vellomar::terminaltest
