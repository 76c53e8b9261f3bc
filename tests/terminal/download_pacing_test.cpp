// The download's pacing in exact numbers, on the virtual clock. A marker
// byte starts each case: when the download shows it, the peer sends a burst
// of letters, and in most cases the screen stops being read for a second,
// so that the ring fills with no chunk taken. What the line carries, what
// the screen shows and in which order tell where the interrupt sent its
// XOFF, where the download wrote its texts and sent its XOFF and XON.

#include <ostream>
#include <string>
#include <vector>

#include "terminal/terminal_fixture.h"

namespace vellomar::terminaltest {
namespace {

constexpr std::uint8_t kMarker = '#';
constexpr std::uint8_t kXon = 0x11;
constexpr std::uint8_t kXoff = 0x13;
constexpr Time kStall = 1 * kSecond;

struct PacingCase {
  const char* name;
  int buffer_length;
  int burst;              // letters the peer sends after the marker
  int spacing_half_chars; // between two letters, in half character times
  bool stall;             // the screen is not read for kStall after the marker
  int xoff_after;         // the interrupt's XOFF follows this letter; 0: no XOFF
  int before_xoff_text;   // letters shown before the XOFF text
  int before_xon_text;    // letters shown before the XON text
  int shown;              // letters shown (and captured) in all
  int high_water;         // the most the ring held
};

// 256: XOFF when a letter comes while more than 192 are held, i.e. with the
// 194th; after the stall the ring holds 200: the pass that takes the notice
// finds 200, the next one 73, neither fewer than 64; the one after that
// finds 0 and sends XON.
// 200: XOFF above 150, with the 152nd; XON below 50. With 177 held, two
// chunks leave 50 and then 0: XON after all 177. With 176 they leave 49:
// XON after the first 127.
// 128: XOFF would come above 96. With a free screen the burst of 110 never
// gets there: a pass idles 40 ms, in which 9600 baud brings at most 38
// letters, and takes them all in its next chunk: the ring holds at most 26
// (40 ms over 1.5 character times of 1.04 ms).
// 4: XOFF above 3 comes only with a letter that finds the ring full (the
// 5th); 1, 2 and 3: a ring that never holds more than its threshold never
// makes the interrupt send XOFF.
const PacingCase kCases[] = {
    {"Ring256", 256, 200, 6, true, 194, 0, 200, 200, 200},
    {"Ring200LeavesExactlyAQuarter", 200, 177, 6, true, 152, 0, 177, 177, 177},
    {"Ring200LeavesLessThanAQuarter", 200, 176, 6, true, 152, 0, 127, 176, 176},
    {"Ring128KeepsUpWithoutXoff", 128, 110, 3, false, 0, 0, 0, 110, 26},
    {"Ring4", 4, 10, 6, true, 5, 0, 4, 4, 4},
    {"Ring3", 3, 10, 6, true, 0, 0, 0, 3, 3},
    {"Ring2", 2, 10, 6, true, 0, 0, 0, 2, 2},
    {"Ring1", 1, 10, 6, true, 0, 0, 0, 1, 1},
};

void PrintTo(const PacingCase& c, std::ostream* os) { *os << c.name; }

class DownloadPacing : public TerminalTest, public ::testing::WithParamInterface<PacingCase> {};

std::vector<std::uint8_t> letters(int n) {
  std::vector<std::uint8_t> bytes;
  for (int i = 0; i < n; ++i) bytes.push_back(static_cast<std::uint8_t>('a' + i % 26));
  return bytes;
}

TEST_P(DownloadPacing, XoffAndXonWhereTheRingSaysSo) {
  const PacingCase& c = GetParam();
  Dialog dialog;
  dialog.xonxoff = "y";
  dialog.buffer_length = std::to_string(c.buffer_length);
  answer(dialog);
  type_line(0, dir / "capture.txt");
  type_line(0, "n");
  keyboard.press(100 * kMillisecond, kKeyPgDn);
  keyboard.press(6 * kSecond, kKeyPgDn);
  keyboard.press(6 * kSecond, kKeyAltX);

  testing::ScriptedLine line;
  line.arrive(500 * kMillisecond, kMarker);
  const std::vector<std::uint8_t> burst = letters(c.burst);
  const Time spacing = kCharTime9600 * c.spacing_half_chars / 2;
  Time burst_start = kNever;
  Time stall_end = kNever;
  console.before_byte = [&](std::uint8_t byte) {
    if (byte != kMarker || burst_start != kNever) return;
    burst_start = pc.now() + kCharTime9600;
    line.arrive_text(burst_start, burst, spacing);
    if (c.stall) {
      stall_end = pc.now() + kStall;
      console.stall(pc.now(), stall_end);
    }
  };
  ASSERT_EQ(run(line), 0);
  ASSERT_NE(burst_start, kNever) << "the marker never reached the screen";

  // The line: the modem string's CR, then the flow control bytes alone.
  ASSERT_GE(line.sent.size(), 1u);
  EXPECT_EQ(line.sent.front().second, '\r');
  std::vector<std::pair<Time, std::uint8_t>> flow(line.sent.begin() + 1, line.sent.end());
  std::vector<std::uint8_t> flow_bytes;
  for (const auto& entry : flow) flow_bytes.push_back(entry.second);
  const std::string shown = text_of(burst).substr(0, static_cast<std::size_t>(c.shown));
  const std::string session = session_screen();
  const std::size_t marker_at = session.find(static_cast<char>(kMarker));
  ASSERT_NE(marker_at, std::string::npos);
  const std::string after_marker = session.substr(marker_at + 1, session.find(kDownloadComplete) - marker_at - 1);

  if (c.xoff_after == 0) {
    EXPECT_TRUE(flow_bytes.empty()) << printable(text_of(flow_bytes));
    EXPECT_EQ(printable(after_marker), printable(shown));
  } else {
    ASSERT_EQ(flow_bytes, (std::vector<std::uint8_t>{kXoff, kXoff, kXon}));
    // The interrupt's XOFF left the line one character time after the
    // letter that caused it, before the next one arrived.
    const Time interrupt_xoff = flow[0].first;
    int arrived_before = 0;
    for (int i = 0; i < c.burst; ++i) arrived_before += burst_start + i * spacing < interrupt_xoff ? 1 : 0;
    EXPECT_EQ(arrived_before, c.xoff_after);
    // The download's XOFF once it could take the notice; its XON without
    // any idle count of 200 ms in between.
    if (c.stall) {
      EXPECT_GE(flow[1].first, stall_end);
    }
    EXPECT_LT(flow[2].first - flow[1].first, 50 * kMillisecond);
    const std::string expected = shown.substr(0, static_cast<std::size_t>(c.before_xoff_text)) + kXoffText +
                                 shown.substr(static_cast<std::size_t>(c.before_xoff_text),
                                              static_cast<std::size_t>(c.before_xon_text - c.before_xoff_text)) +
                                 kXonText + shown.substr(static_cast<std::size_t>(c.before_xon_text));
    EXPECT_EQ(printable(after_marker), printable(expected));
  }
  EXPECT_EQ(read_file(dir / "capture.txt"), "#" + shown);
  const Statistics stats = statistics();
  EXPECT_EQ(stats.high_water, c.high_water);
  EXPECT_EQ(stats.received_total, 1 + c.burst);
}

INSTANTIATE_TEST_SUITE_P(Cases, DownloadPacing, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<PacingCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vellomar::terminaltest
