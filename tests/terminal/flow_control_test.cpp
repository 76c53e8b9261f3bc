// A download of 64 KiB from a peer that obeys XON/XOFF, at 9600 baud with a
// 256-byte ring, on the virtual clock: with XON/XOFF on the capture holds
// every byte, whether the screen is read freely or stops being read for a
// while; with it off, a screen that stops being read costs what a full
// ring cannot hold.

#include <cstdio>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "support/flow_peer.h"
#include "terminal/terminal_fixture.h"

namespace vellomar::terminaltest {
namespace {

constexpr std::size_t kTextSize = 64 * 1024;
constexpr Time kPeerStart = 1 * kSecond;

// Lines of printable bytes from both halves of the character set, ended by
// CR LF or by LF alone; never NUL, XON or XOFF. The last byte is a LF.
std::vector<std::uint8_t> varied_text(std::size_t size) {
  std::mt19937 random(20240611);
  std::vector<std::uint8_t> text;
  text.reserve(size);
  while (text.size() < size) {
    const std::size_t length = random() % 90;
    for (std::size_t i = 0; i < length && text.size() < size - 2; ++i) {
      const unsigned pick = random() % (95 + 128);
      text.push_back(static_cast<std::uint8_t>(pick < 95 ? 0x20 + pick : 0x80 + (pick - 95)));
    }
    if (random() % 2 == 0) text.push_back('\r');
    text.push_back('\n');
  }
  text.resize(size);
  text.back() = '\n';
  return text;
}

// What a capture file holds for `text`: every LF written as CR LF.
std::string as_captured(const std::vector<std::uint8_t>& text) {
  std::string file;
  for (std::uint8_t b : text) {
    if (b == '\n') file += '\r';
    file += static_cast<char>(b);
  }
  return file;
}

// Takes back the CR that the capture puts before each LF.
std::string received_from_capture(const std::string& file) {
  std::string text;
  for (std::size_t i = 0; i < file.size(); ++i) {
    if (file[i] == '\r' && i + 1 < file.size() && file[i + 1] == '\n') continue;
    text += file[i];
  }
  return text;
}

// Whether `part` is `whole` with bytes left out and nothing else changed.
bool is_subsequence(const std::string& part, const std::string& whole) {
  std::size_t j = 0;
  for (char c : whole) {
    if (j < part.size() && part[j] == c) ++j;
  }
  return j == part.size();
}

std::size_t count_of(const std::string& haystack, const std::string& needle) {
  std::size_t n = 0;
  for (std::size_t at = haystack.find(needle); at != std::string::npos; at = haystack.find(needle, at + 1)) ++n;
  return n;
}

struct FlowCase {
  const char* name;
  bool xonxoff;
  bool stalled_screen;  // not read from 5 s to 15 s of the transfer
};

void PrintTo(const FlowCase& c, std::ostream* os) { *os << c.name; }

class FlowControl : public TerminalTest, public ::testing::WithParamInterface<FlowCase> {};

TEST_P(FlowControl, DownloadOf64KiBFromAPeerThatObeysXonXoff) {
  const FlowCase& c = GetParam();
  const std::vector<std::uint8_t> text = varied_text(kTextSize);
  const std::string expected_file = as_captured(text);
  const std::string sent_text = text_of(text);

  Dialog dialog;
  dialog.xonxoff = c.xonxoff ? "y" : "n";
  answer(dialog);
  type_line(0, dir / "capture.txt");
  type_line(0, "n");  // leave port initialized?
  keyboard.press(100 * kMillisecond, kKeyPgDn);
  if (c.stalled_screen) console.stall(kPeerStart + 5 * kSecond, kPeerStart + 15 * kSecond);

  testing::FlowPeer peer(text, kPeerStart);
  // PgDn once the peer is done and the ring has long been emptied, then Alt-X.
  peer.on_finished = [this](Time at) {
    keyboard.press(at + 2 * kSecond, kKeyPgDn);
    keyboard.press(at + 2 * kSecond, kKeyAltX);
  };
  ASSERT_EQ(run(peer), 0) << (pc.fault_message() != nullptr ? pc.fault_message() : "stopped");
  ASSERT_NE(peer.finished_at(), kNever) << "the peer could not send its text";

  const std::string file = read_file(dir / "capture.txt");
  const std::string captured = received_from_capture(file);
  const Statistics stats = statistics();
  const std::string& screen = console.screen;
  const Time transfer = peer.finished_at() - kPeerStart;
  const std::size_t lost = sent_text.size() - captured.size();

  char figures[400];
  std::snprintf(figures, sizeof figures,
                "%s: %zu bytes sent, %zu captured (%zu lost), file %zu bytes; %.3f s of machine time, "
                "%.1f%% of the line's capacity; %d XOFF / %d XON reached the peer, %d pauses; high water %d of 256",
                c.name, sent_text.size(), captured.size(), lost, file.size(), static_cast<double>(transfer) / 1e9,
                100.0 * static_cast<double>(sent_text.size()) * static_cast<double>(kCharTime9600) /
                    static_cast<double>(transfer),
                peer.xoffs_received(), peer.xons_received(), peer.pauses(), stats.high_water);
  SCOPED_TRACE(figures);
  std::printf("[ figures  ] %s\n", figures);
  RecordProperty("figures", figures);

  EXPECT_EQ(stats.received_total, static_cast<long>(sent_text.size() % 65536));
  EXPECT_TRUE(is_subsequence(captured, sent_text)) << "the capture holds bytes the peer did not send, or out of order";
  if (c.xonxoff) {
    EXPECT_EQ(file.size(), expected_file.size());
    EXPECT_TRUE(file == expected_file) << first_difference(file, expected_file);
    if (c.stalled_screen) {
      EXPECT_GT(peer.pauses(), 0);
      EXPECT_GE(count_of(screen, kXoffText), 1u);
      EXPECT_GE(count_of(screen, kXonText), 1u);
    } else {
      // A pass idles 40 ms, in which 9600 baud brings some 38 bytes: far
      // below the ring's XOFF threshold, so a free screen never needs it.
      EXPECT_EQ(peer.pauses(), 0);
      EXPECT_EQ(count_of(screen, kXoffText), 0u);
    }
    // Each XOFF text stands for an XOFF of the download's own after the
    // interrupt's; each XON text for one XON.
    EXPECT_EQ(static_cast<std::size_t>(peer.xoffs_received()), 2 * count_of(screen, kXoffText));
    EXPECT_EQ(static_cast<std::size_t>(peer.xons_received()), count_of(screen, kXonText));
    EXPECT_LT(stats.high_water, 256) << "the ring never fills while the peer obeys";
  } else {
    EXPECT_EQ(peer.xoffs_received() + peer.xons_received(), 0);
    EXPECT_EQ(count_of(screen, kXoffText) + count_of(screen, kXonText), 0u);
    if (c.stalled_screen) {
      EXPECT_LT(file.size(), expected_file.size());
      // Ten seconds carry 9600 bytes; the ring keeps 256 of them.
      EXPECT_GT(lost, 9000u);
      EXPECT_EQ(stats.high_water, 256);
    } else {
      EXPECT_TRUE(file == expected_file) << "the download without pacing did not keep up with a free screen: "
                                         << first_difference(file, expected_file);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FlowControl,
    ::testing::Values(FlowCase{"XonXoffOnScreenFree", true, false}, FlowCase{"XonXoffOnScreenStalled", true, true},
                      FlowCase{"XonXoffOffScreenFree", false, false}, FlowCase{"XonXoffOffScreenStalled", false, true}),
    [](const ::testing::TestParamInfo<FlowCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vellomar::terminaltest
