/*
 * Puts a MappedLine between scripted input and captured output to check how bytes are rewritten in
 * each direction. The first map list given to it applies to received bytes and the second to sent
 * ones, so a test leaves the direction it isn't checking empty. Input flows from the fake's queue
 * through receive(), and output flows through transmit() into the fake's string. Maps that turn
 * one byte into two get the closest look, since the second byte may find no space.
 */
#include "lines/line_maps.h"

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

namespace vellomar::host {
namespace {

// A line that holds given bytes for the UART and takes what is sent while
// it has room.
class FakeLine : public machine::Line {
 public:
  std::deque<machine::ReceivedByte> incoming;
  std::string sent;
  std::size_t room = 1000;  // bytes transmit() takes before can_transmit() says no

  std::size_t receive(machine::ReceivedByte* out, std::size_t max, machine::Time) override {
    std::size_t n = 0;
    while (n < max && !incoming.empty()) {
      out[n++] = incoming.front();
      incoming.pop_front();
    }
    return n;
  }
  bool can_transmit() override { return room > 0; }
  void transmit(std::uint8_t byte, machine::Time) override {
    // A fatal failure returns from here, so the unsigned room never drops below zero and wraps to
    // a huge value.
    ASSERT_GT(room, 0u) << "a byte sent to a line that said it could take none";
    --room;
    sent += static_cast<char>(byte);
  }
  void set_format(const machine::LineFormat&) override {}
  void set_break(bool, machine::Time) override {}
  void set_modem_control(std::uint8_t) override {}
  std::uint8_t modem_status(machine::Time) override { return 0; }
};

MapList maps(const char* text) {
  MapList list;
  std::string error;
  // EXPECT rather than ASSERT, because a fatal assertion can't return from a function that yields
  // a value.
  EXPECT_TRUE(parse_maps(text, list, error)) << error;
  return list;
}

// Everything the UART gets when it asks `max` bytes at a time.
std::string received(MappedLine& line, std::size_t max) {
  std::string out;
  machine::ReceivedByte bytes[64];
  // An empty read doesn't end the loop, so a byte that came late would still show up. `max` may be
  // at most 64, the size of the buffer.
  for (int tries = 0; tries < 1000; ++tries) {
    const std::size_t n = line.receive(bytes, max, 0);
    for (std::size_t i = 0; i < n; ++i) out += static_cast<char>(bytes[i].value);
  }
  return out;
}

struct Case {
  const char* maps;
  std::string in;
  std::string out;
};

TEST(LineMaps, ReceivedBytesMappedWhateverTheReadsSize) {
  // lfcrlf looks at the byte before: in "\r\r\n\n\r" the first LF already follows a CR and stays
  // single, while the second gains one. crlf doesn't look ahead, so CR LF becomes CR LF LF.
  const Case cases[] = {
      {"lfcrlf", "a\nb\r\nc\n", "a\r\nb\r\nc\r\n"},
      {"lfcrlf", "\r\r\n\n\r", "\r\r\n\r\n\r"},
      {"crlf", "a\rb\r\n", "a\r\nb\r\n\n"},
      {"lfcr", "a\nb\r\n", "a\rb\r\r"},
      {"igncr", "a\r\nb\r", "a\nb"},
      {"ignlf", "a\r\nb\n", "a\rb"},
      {"bsdel", "a\x08\x7f", "a\x7f\x7f"},
      {"delbs", "a\x08\x7f", "a\x08\x08"},
      {"ignlf,lfcrlf", "a\nb", "ab"},       // the first map that names a byte wins
      {"lfcrlf,ignlf", "a\nb", "a\r\nb"},
      {"bsdel,lfcrlf", "x\x08\n", "x\x7f\r\n"},
  };
  for (const Case& c : cases) {
    // Two is the least that holds a CR LF pair; odd sizes can leave a single free slot when a pair
    // is due.
    for (std::size_t max : {2u, 3u, 5u, 64u}) {
      auto inner = std::make_unique<FakeLine>();
      for (char b : c.in) inner->incoming.push_back({static_cast<std::uint8_t>(b), 0});
      MappedLine line(std::move(inner), maps(c.maps), MapList{});
      EXPECT_EQ(received(line, max), c.out) << c.maps << " on \"" << c.in << "\", reads of " << max;
    }
  }
}

TEST(LineMaps, AReadWithRoomForOneByteTakesNothingAndLosesNothing) {
  auto inner = std::make_unique<FakeLine>();
  // Taken before the move, which leaves `inner` null; it stays valid as long as `line` owns the
  // fake.
  FakeLine& fake = *inner;
  fake.incoming.push_back({'\n', 0});
  MappedLine line(std::move(inner), maps("lfcrlf"), MapList{});
  machine::ReceivedByte byte;
  EXPECT_EQ(line.receive(&byte, 1, 0), 0u);
  EXPECT_EQ(fake.incoming.size(), 1u);
  EXPECT_EQ(received(line, 2), "\r\n");
}

TEST(LineMaps, ABreakOrADamagedCharacterPassesUnmapped) {
  auto inner = std::make_unique<FakeLine>();
  inner->incoming.push_back({'\n', 0x04});  // framing error
  inner->incoming.push_back({0, 0x10});     // break
  inner->incoming.push_back({'\n', 0});
  MappedLine line(std::move(inner), maps("lfcrlf"), MapList{});
  machine::ReceivedByte bytes[8];
  // Three bytes in, four out: only the last LF, which has no error bits, grows into a pair.
  ASSERT_EQ(line.receive(bytes, 8, 0), 4u);
  EXPECT_EQ(bytes[0].value, '\n');
  EXPECT_EQ(bytes[0].errors, 0x04);
  EXPECT_EQ(bytes[1].errors, 0x10);
  EXPECT_EQ(bytes[2].value, '\r');
  EXPECT_EQ(bytes[3].value, '\n');
}

TEST(LineMaps, SentBytesMappedAndNeverMoreThanTheLineTakes) {
  auto inner = std::make_unique<FakeLine>();
  FakeLine& fake = *inner;
  MappedLine line(std::move(inner), MapList{}, maps("crlf,bsdel"));
  fake.room = 1;
  ASSERT_TRUE(line.can_transmit());
  line.transmit('\r', 0);  // CR goes, its LF waits for room
  EXPECT_EQ(fake.sent, "\r");
  // The fake is full and the LF is still owed, so another byte now would have nowhere to go.
  EXPECT_FALSE(line.can_transmit());
  fake.room = 5;
  EXPECT_TRUE(line.can_transmit());
  line.transmit('\x08', 0);
  line.transmit('a', 0);
  // The LF held back goes ahead of the later bytes. The literal is split because 'a' is a hex
  // digit and would otherwise join the \x7f escape.
  EXPECT_EQ(fake.sent, "\r\n\x7f" "a");
}

// The machine skips its passes over a line with nothing due; a mapped
// byte held back must count as due, or it would wait for the next signal.
TEST(LineMaps, HeldBackOutputIsDueUntilTheLineTakesIt) {
  auto inner = std::make_unique<FakeLine>();
  FakeLine& fake = *inner;
  MappedLine line(std::move(inner), MapList{}, maps("crlf"));
  EXPECT_EQ(line.next_event(), machine::kNever);
  fake.room = 1;
  line.transmit('\r', 7 * machine::kMillisecond);  // the LF is held back
  // Any time up to the moment of sending counts as already due, so the exact value is left open.
  EXPECT_LE(line.next_event(), 7 * machine::kMillisecond);
  fake.room = 5;
  // No further byte is sent here: the flush alone has to deliver the LF.
  line.flush_output();
  EXPECT_EQ(fake.sent, "\r\n");
  EXPECT_EQ(line.next_event(), machine::kNever);
}

TEST(LineMaps, NamesAndMistakes) {
  MapList list;
  std::string error;
  EXPECT_FALSE(parse_maps("lfcrlf,bogus", list, error));
  EXPECT_EQ(error, "unknown map 'bogus' (maps: crlf, lfcrlf, lfcr, igncr, ignlf, bsdel, delbs)");
  EXPECT_FALSE(parse_maps("", list, error));
  // A trailing comma leaves an empty last name, which is refused like any unknown one.
  EXPECT_FALSE(parse_maps("lfcrlf,", list, error));
  EXPECT_EQ(error, "unknown map '' (maps: crlf, lfcrlf, lfcr, igncr, ignlf, bsdel, delbs)");
}

}  // namespace
}  // namespace vellomar::host
