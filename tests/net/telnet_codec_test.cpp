// The telnet codec on its own: what reaches the data side of a stream that
// mixes data with commands, what it answers, and how data goes on the wire.
#include "net/telnet_codec.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vellomar::host {
namespace {

using namespace telnet;
using Bytes = std::vector<std::uint8_t>;

// Copies the queued bytes before consuming them, so a second call returns only what the codec
// queued in between. Several tests call it just to throw away the opening requests.
Bytes output_of(TelnetCodec& codec) {
  Bytes out(codec.output(), codec.output() + codec.output_size());
  codec.consume(codec.output_size());
  return out;
}

// The buffer can be as large as the input and no larger, because an input byte yields at most one
// data byte. The returned count then cuts it down to the real data.
Bytes decode(TelnetCodec& codec, const Bytes& in) {
  Bytes data(in.size());
  data.resize(codec.decode(in.data(), in.size(), data.data()));
  return data;
}

// Feeds one byte at a time, so the codec itself has to remember a preceding CR, even across two
// calls. One input byte can give three on the wire: 0xFF after a CR outside binary becomes 0,
// 0xFF, 0xFF.
Bytes encode(TelnetCodec& codec, const Bytes& in) {
  Bytes wire;
  for (std::uint8_t b : in) {
    std::uint8_t out[TelnetCodec::kMaxEncoded];
    const std::size_t n = codec.encode(b, out);
    wire.insert(wire.end(), out, out + n);
  }
  return wire;
}

// Keeps events in arrival order and copies each body, so a test can check them after decoding has
// ended.
struct Recorder : TelnetEvents {
  std::vector<std::pair<std::uint8_t, Bytes>> subnegotiations;
  std::vector<std::uint8_t> commands;
  std::vector<std::string> options;
  void on_subnegotiation(std::uint8_t option, const std::uint8_t* body, std::size_t length) override {
    subnegotiations.emplace_back(option, Bytes(body, body + length));
  }
  void on_command(std::uint8_t command) override { commands.push_back(command); }
  void on_option(std::uint8_t option, bool local, bool enabled) override {
    // "local" is an option on our side, agreed by the peer's DO; "remote" is one on the peer's
    // side, agreed by its WILL. DO 44 thus gives "44 local on".
    options.push_back(std::to_string(option) + (local ? " local " : " remote ") + (enabled ? "on" : "off"));
  }
};

TEST(TelnetCodecTest, OpeningRequestsAskBinaryBothWaysAndSuppressGoAhead) {
  TelnetCodec plain;
  plain.start();
  EXPECT_EQ(output_of(plain), (Bytes{kIac, kWill, 0, kIac, kDo, 0, kIac, kDo, 3}));
  // Still true because the peer has answered none of the requests.
  EXPECT_TRUE(plain.negotiating());

  TelnetCodec port(TelnetOptions{true});
  port.start();
  EXPECT_EQ(output_of(port), (Bytes{kIac, kWill, 0, kIac, kDo, 0, kIac, kDo, 3, kIac, kWill, 44}));
}

// Each case: what the peer sends on a fresh (started) codec, the data that
// comes out, and the codec's answers.
struct DecodeCase {
  const char* name;
  Bytes in;
  Bytes data;
  Bytes answers;
};

TEST(TelnetCodecTest, DataComesOutAndRequestsAreAnsweredOnce) {
  const std::vector<DecodeCase> cases = {
      {"plain data", {'a', 0, 0x11, 0x13, 'b'}, {'a', 0, 0x11, 0x13, 'b'}, {}},
      {"doubled IAC is a data 255", {'a', kIac, kIac, kIac, kIac, 'b'}, {'a', 0xFF, 0xFF, 'b'}, {}},
      {"two-byte commands vanish", {'a', kIac, kNop, 'b', kIac, kGoAhead, kIac, kDataMark, kIac, kBreak, 'c'},
       {'a', 'b', 'c'}, {}},
      {"subnegotiation vanishes, IAC IAC inside it too",
       {'a', kIac, kSb, 24, 1, kIac, kIac, 2, kIac, kSe, 'b'}, {'a', 'b'}, {}},
      {"server echo accepted", {kIac, kWill, kOptionEcho, 'x'}, {'x'}, {kIac, kDo, kOptionEcho}},
      {"server echo asked twice: answered once", {kIac, kWill, 1, kIac, kWill, 1}, {}, {kIac, kDo, 1}},
      {"we do not echo", {kIac, kDo, kOptionEcho}, {}, {kIac, kWont, kOptionEcho}},
      {"SGA from us on request", {kIac, kDo, 3}, {}, {kIac, kWill, 3}},
      {"other options refused", {kIac, kWill, 24, kIac, kDo, 24, kIac, kDo, 31, kIac, kWill, 44},
       {}, {kIac, kDont, 24, kIac, kWont, 24, kIac, kWont, 31, kIac, kDont, 44}},
      {"COM-PORT-OPTION refused when not offered", {kIac, kDo, 44}, {}, {kIac, kWont, 44}},
      {"grants of our requests are not answered", {kIac, kDo, 0, kIac, kWill, 0, kIac, kWill, 3}, {}, {}},
      {"refusals of our requests are not answered", {kIac, kDont, 0, kIac, kWont, 0}, {}, {}},
      {"an option switched off is confirmed", {kIac, kWill, 1, kIac, kWont, 1}, {}, {kIac, kDo, 1, kIac, kDont, 1}},
      {"non-binary: CR NUL is a bare CR, CR LF stays", {'a', 13, 0, 'b', 13, 10, 13, 0}, {'a', 13, 'b', 13, 10, 13},
       {}},
      {"binary from the server: NUL after CR is data", {kIac, kWill, 0, 13, 0, 'z'}, {13, 0, 'z'}, {}},
      {"unknown command byte after IAC vanishes", {'a', kIac, 200, 'b'}, {'a', 'b'}, {}},
  };
  for (const DecodeCase& c : cases) {
    // A new codec per case keeps agreed options and a trailing CR from leaking into the next one.
    TelnetCodec codec;
    // The requests must be outstanding for the grant and refusal cases: DO 0 needs no answer only
    // because start() already sent WILL 0.
    codec.start();
    output_of(codec);
    EXPECT_EQ(decode(codec, c.in), c.data) << c.name;
    EXPECT_EQ(output_of(codec), c.answers) << c.name;
  }
}

TEST(TelnetCodecTest, StateFollowsTheNegotiation) {
  Recorder events;
  TelnetCodec codec(TelnetOptions{true}, &events);
  codec.start();
  output_of(codec);
  // The first four commands settle the four requests from start(). WILL 1 is the peer's own
  // request, so it alone gets an answer, DO 1.
  decode(codec, {kIac, kDo, 0, kIac, kWill, 0, kIac, kWill, 3, kIac, kDo, 44, kIac, kWill, 1});
  EXPECT_TRUE(codec.sending_binary());
  EXPECT_TRUE(codec.receiving_binary());
  EXPECT_TRUE(codec.enabled(kOptionSuppressGoAhead, false));
  EXPECT_TRUE(codec.enabled(kOptionEcho, false));
  EXPECT_TRUE(codec.enabled(kOptionComPort, true));
  EXPECT_FALSE(codec.negotiating());
  EXPECT_EQ(events.options,
            (std::vector<std::string>{"0 local on", "0 remote on", "3 remote on", "44 local on", "1 remote on"}));
  EXPECT_EQ(output_of(codec), (Bytes{kIac, kDo, 1}));
  // BINARY is already agreed here, so DONT 0 is a change and is confirmed with WONT 0, unlike a
  // refusal of a pending request.
  decode(codec, {kIac, kDont, 0});
  EXPECT_FALSE(codec.sending_binary());
  EXPECT_EQ(output_of(codec), (Bytes{kIac, kWont, 0}));
}

// A stream cut anywhere (one byte per read) decodes the same.
TEST(TelnetCodecTest, SubnegotiationsAndCommandsSurviveAnySplit) {
  // In the first body, IAC IAC is one data 255 and the IAC SE after it ends the body. The 0xFF - 1
  // after NOP has the value of DONT, but without an IAC before it, it is plain data.
  const Bytes stream = {'a', kIac, kSb, 44, 107, 0xB0, kIac, kIac, kIac, kSe, 'b', kIac, kNop, 0xFF - 1,
                        kIac, kSb, 44, 106, 0x10, kIac, kSe};
  Recorder events;
  TelnetCodec codec({}, &events);
  Bytes data;
  for (std::uint8_t b : stream) {
    // A negative result means the byte gave no data, so 0 must still count as a data byte.
    const int d = codec.feed(b);
    if (d >= 0) data.push_back(static_cast<std::uint8_t>(d));
  }
  EXPECT_EQ(data, (Bytes{'a', 'b', 0xFE}));
  ASSERT_EQ(events.subnegotiations.size(), 2u);
  EXPECT_EQ(events.subnegotiations[0], (std::pair<std::uint8_t, Bytes>{44, {107, 0xB0, 0xFF}}));
  EXPECT_EQ(events.subnegotiations[1], (std::pair<std::uint8_t, Bytes>{44, {106, 0x10}}));
  EXPECT_EQ(events.commands, (std::vector<std::uint8_t>{kNop}));
}

TEST(TelnetCodecTest, OverlongSubnegotiationIsCutNotLeakedAsData) {
  Recorder events;
  TelnetCodec codec({}, &events);
  Bytes in = {kIac, kSb, 24};
  for (int i = 0; i < 200; ++i) in.push_back('x');
  in.insert(in.end(), {kIac, kSe, 'd'});
  EXPECT_EQ(decode(codec, in), (Bytes{'d'}));
  ASSERT_EQ(events.subnegotiations.size(), 1u);
  // Bytes past the limit are dropped, yet the codec stays inside the subnegotiation until IAC SE.
  // The shortened body is still reported, and 'd' is the first data byte.
  EXPECT_EQ(events.subnegotiations[0].second.size(), TelnetCodec::kMaxSubnegotiation);
}

TEST(TelnetCodecTest, EncodingDoublesIacAndKeepsTheCrRulesOutsideBinary) {
  TelnetCodec text;  // nothing agreed: not binary
  // The NUL is written along with the byte after the CR, once that byte proves not to be LF: 13,
  // 'c' becomes 13, 0, 'c', while 13, 10 is unchanged.
  EXPECT_EQ(encode(text, {'a', 0xFF, 'b', 13, 10, 13, 'c', 13, 13, 0xFF}),
            (Bytes{'a', 0xFF, 0xFF, 'b', 13, 10, 13, 0, 'c', 13, 0, 13, 0, 0xFF, 0xFF}));

  TelnetCodec binary;
  binary.start();
  // DO 0 accepts our WILL 0 and so switches only the sending direction to binary.
  decode(binary, {kIac, kDo, 0});
  ASSERT_TRUE(binary.sending_binary());
  // Binary drops the CR rules but not the doubling of 0xFF, which would otherwise read as the
  // start of a command.
  EXPECT_EQ(encode(binary, {13, 'c', 13, 0, 0xFF, 0x11}), (Bytes{13, 'c', 13, 0, 0xFF, 0xFF, 0x11}));

  // A CR sent just before BINARY came into force owes no NUL after it.
  TelnetCodec late;
  late.start();
  EXPECT_EQ(encode(late, {13}), Bytes{13});
  decode(late, {kIac, kDo, 0});
  EXPECT_EQ(encode(late, {'x'}), Bytes{'x'});
}

TEST(TelnetCodecTest, SubnegotiationIsFramedWithIacDoubled) {
  TelnetCodec codec;
  const std::uint8_t body[] = {1, 0, 0, 0xFF, 0x10};
  // The frame goes into the same output queue as the answers, and no prior agreement on option 44
  // is needed. Only the 0xFF in the body is doubled, so five bytes become six between IAC SB 44
  // and IAC SE.
  ASSERT_TRUE(codec.subnegotiate(44, body, sizeof body));
  EXPECT_EQ(output_of(codec), (Bytes{kIac, kSb, 44, 1, 0, 0, 0xFF, 0xFF, 0x10, kIac, kSe}));
}

}  // namespace
}  // namespace vellomar::host
