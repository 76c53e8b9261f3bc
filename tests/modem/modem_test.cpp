// The modem as the UART meets it, on the virtual clock, with a scripted
// network: commands and their results, calls made and taken, the escape
// sequence and its guard times, the modem lines.

#include "modem/modem.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "machine/registers.h"
#include "support/scoped_env.h"
#include "support/scripted_network.h"

namespace vellomar::host {
namespace {

using machine::kMillisecond;
using machine::kSecond;
using machine::Time;
using testing::ScriptedNetwork;
using namespace hw::uart;

// The compiler joins the two literals, so VELLOMAR_VERSION has to be a macro that expands to a
// string literal.
const std::string kIdentity = "vellomar modem " VELLOMAR_VERSION;

// A result as the modem words it under V1, with a line break on both sides. Tests that set V0
// write the digit and its bare CR out themselves, as in "0\r".
std::string verbose(const std::string& word) { return "\r\n" + word + "\r\n"; }

// A modem and its network, driven as the machine drives a line: bytes one
// character time apart, what it says read back at a given time.
struct Bench {
  // The modem is built on a reference to this network and goes on using it, so net has to stay
  // declared before modem: members are constructed in the order of declaration and destroyed in
  // reverse.
  ScriptedNetwork net;
  Modem modem;
  // The virtual clock. It moves only when type(), read() or a test adds to it, so a wait of 50
  // seconds costs no real time and limits can be checked to the millisecond.
  Time now = 0;

  explicit Bench(PhoneBook book = {}) : modem(net, std::move(book)) {
    // The divisor counts down from 115200 baud: 115200 / 12 = 9600. The speed in the expected
    // "CONNECT 9600" comes from here.
    modem.set_format(machine::LineFormat{12, 0x03});  // 9600 baud
    // DTR starts raised, so that a test can later drop it by setting RTS alone.
    modem.set_modem_control(kMcrDtr | kMcrRts);
  }

  // The clock moves before each byte, the first one included, and is left at the time of the last.
  // After a test adds 1100 ms, type("+++", 100 ms) therefore puts the first plus 1200 ms after the
  // byte before it. With a spacing of 0 the whole text goes at one instant.
  void type(const std::string& text, Time spacing = kMillisecond) {
    for (char c : text) {
      now += spacing;
      modem.transmit(static_cast<std::uint8_t>(c), now);
    }
  }
  // Everything the modem has for the UART once `delay` has passed.
  std::string read(Time delay = 0) {
    // The clock jumps in one step, and the modem then has to catch up with whatever fell due in
    // between. Tests that care about the exact moment read up to 1 ms before it and then 1 ms
    // more.
    now += delay;
    std::string text;
    machine::ReceivedByte bytes[64];
    // Only an empty receive ends the loop, since one call gives at most 64 bytes: the 256 bytes of
    // the transparency test need at least four rounds before the empty one.
    for (;;) {
      const std::size_t n = modem.receive(bytes, 64, now);
      for (std::size_t k = 0; k < n; ++k) text += static_cast<char>(bytes[k].value);
      if (n == 0) return text;
    }
  }
  // The clock stops at the line's last byte, so the text returned is the echo plus whatever the
  // modem says at that instant. An empty line types nothing and leaves the clock where it was.
  std::string command(const std::string& line) {
    type(line);
    return read();
  }
  std::uint8_t msr() { return modem.modem_status(now); }
  // Dials and lets the remote answer: the call is up, in data mode.
  void connect() {
    // The first read throws away the echo of the dial line. The second lets the modem take the
    // answer and throws away its CONNECT, so what a test reads afterwards belongs to the call
    // itself.
    type("ATDT127.0.0.1:2323\r");
    read();
    net.event_at(now, NetEvent::answered);
    read();
  }
};

// ------------------------------------------------------------ commands

struct CommandCase {
  // This also becomes the last part of the test's name, so it must be unique in the table and hold
  // only letters and digits, as GoogleTest demands.
  const char* name;
  std::string typed;
  std::string said;  // echo included (E1 is the default)
};

// GoogleTest finds this through the namespace of CommandCase and prints the name where it would
// otherwise dump the object's bytes.
void PrintTo(const CommandCase& c, std::ostream* os) { *os << c.name; }

class Commands : public ::testing::TestWithParam<CommandCase> {};

// Each case gets a modem of its own, so a setting such as V0 or E0 cannot leak into the next case.
// The check on dials covers the failing ATD lines too: they have to be turned down before the
// network is asked for a call.
TEST_P(Commands, SayWhatAModemSays) {
  Bench bench;
  EXPECT_EQ(bench.command(GetParam().typed), GetParam().said);
  EXPECT_TRUE(bench.net.dials.empty());
}

// ErrorStopsTheLine shows how a line runs from left to right: E0 takes effect, Y fails, E1 is
// never reached, so the next AT is answered without echo. In the profile case &W stores S0=3, S0=0
// changes only the live value, and Z brings back 3. A/ acts without a CR. Backspace and delete are
// both echoed as back, space, back, which wipes the character from the screen. A malformed target
// is an ERROR, while a well-formed number that the phone book lacks is NO CARRIER.
INSTANTIATE_TEST_SUITE_P(
    Table, Commands,
    ::testing::Values(
        CommandCase{"Attention", "AT\r", "AT\r" + verbose("OK")},
        CommandCase{"Reset", "ATZ\r", "ATZ\r" + verbose("OK")},
        CommandCase{"FactoryReset", "AT&F\r", "AT&F\r" + verbose("OK")},
        CommandCase{"LowerCase", "at\r", "at\r" + verbose("OK")},
        CommandCase{"Identifies", "ATI\r", "ATI\r" + verbose(kIdentity) + verbose("OK")},
        CommandCase{"UnknownCommand", "ATY\r", "ATY\r" + verbose("ERROR")},
        CommandCase{"UnknownAmpersand", "AT&Z\r", "AT&Z\r" + verbose("ERROR")},
        CommandCase{"EchoOutOfRange", "ATE2\r", "ATE2\r" + verbose("ERROR")},
        CommandCase{"SeveralOnOneLine", "ATE1V1Q0X4&C1&D2L0M0\r", "ATE1V1Q0X4&C1&D2L0M0\r" + verbose("OK")},
        CommandCase{"SpacesIgnored", "AT E1 V1\r", "AT E1 V1\r" + verbose("OK")},
        CommandCase{"NumericResults", "ATV0\rAT\r", "ATV0\r0\rAT\r0\r"},
        CommandCase{"NumericError", "ATV0\rATY\r", "ATV0\r0\rATY\r4\r"},
        CommandCase{"NoEcho", "ATE0\rATI\r", "ATE0\r" + verbose("OK") + verbose(kIdentity) + verbose("OK")},
        CommandCase{"Quiet", "ATQ1\rAT\rATQ0\r", "ATQ1\rAT\rATQ0\r" + verbose("OK")},
        CommandCase{"SetAndAskRegister", "ATS7=5S7?\r", "ATS7=5S7?\r" + verbose("005") + verbose("OK")},
        CommandCase{"AskGuardTime", "ATS12?\r", "ATS12?\r" + verbose("050") + verbose("OK")},
        CommandCase{"NoSuchRegister", "ATS13=1\r", "ATS13=1\r" + verbose("ERROR")},
        CommandCase{"RegisterValueTooBig", "ATS0=256\r", "ATS0=256\r" + verbose("ERROR")},
        CommandCase{"ErrorStopsTheLine", "ATE0YE1\rAT\r", "ATE0YE1\r" + verbose("ERROR") + verbose("OK")},
        CommandCase{"ResetUndoesSettings", "ATV0\rATZ\rAT\r",
                    "ATV0\r0\rATZ\r" + verbose("OK") + "AT\r" + verbose("OK")},
        CommandCase{"StoredProfileIsWhatResetGives", "ATS0=3&W\rATS0=0Z\rATS0?\r",
                    "ATS0=3&W\r" + verbose("OK") + "ATS0=0Z\r" + verbose("OK") + "ATS0?\r" + verbose("003") +
                        verbose("OK")},
        CommandCase{"BackspaceEdits", "ATY\bI\r", "ATY\b \bI\r" + verbose(kIdentity) + verbose("OK")},
        CommandCase{"DeleteEditsToo", "ATY\x7fI\r", "ATY\b \bI\r" + verbose(kIdentity) + verbose("OK")},
        CommandCase{"RepeatLastLine", "ATI\rA/", "ATI\r" + verbose(kIdentity) + verbose("OK") + "A/" +
                                                      verbose(kIdentity) + verbose("OK")},
        CommandCase{"NoiseBeforeAttention", "xyzAT\r", "xyzAT\r" + verbose("OK")},
        CommandCase{"LineWithoutAttentionIgnored", "hello\r", "hello\r"},
        CommandCase{"OnlineWithoutCall", "ATO\r", "ATO\r" + verbose("NO CARRIER")},
        CommandCase{"HangUpWithoutCall", "ATH\r", "ATH\r" + verbose("OK")},
        CommandCase{"DialNothing", "ATD\r", "ATD\r" + verbose("ERROR")},
        CommandCase{"DialNoHostName", "ATDTbad!host\r", "ATDTbad!host\r" + verbose("ERROR")},
        CommandCase{"DialBadPort", "ATDhost:70000\r", "ATDhost:70000\r" + verbose("ERROR")},
        CommandCase{"DialNumberNobodyHas", "ATDT555-1234\r", "ATDT555-1234\r" + verbose("NO CARRIER")},
        CommandCase{"ShowsSettings", "ATE0&V\r",
                    "ATE0&V\r" + verbose("E0 Q0 V1 X4 &C1 &D2 S0=0 S1=0 S2=43 S3=13 S4=10 S5=8 S6=2 S7=50 S8=2 "
                                         "S9=6 S10=14 S11=95 S12=50") +
                        verbose("OK")}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ModemCommands, LineLongerThanTheBufferIsAnError) {
  Bench bench;
  // One character too many even if the AT were not counted. The filler is a letter the modem knows
  // as a command, so the error is about the length.
  const std::string line = "AT" + std::string(Modem::kMaxCommandLine + 1, 'E') + "\r";
  EXPECT_EQ(bench.command(line), line + verbose("ERROR"));
  // The overlong line has to leave nothing behind: the next one starts afresh.
  EXPECT_EQ(bench.command("AT\r"), "AT\r" + verbose("OK"));
}

// ------------------------------------------------------------ dialling

TEST(ModemDial, HostPortAndDefaultPortAndPhoneBook) {
  std::vector<std::string> problems;
  Bench bench(PhoneBook::parse("5551234 bbs.example:2323\n911 [::1]:2000\n", problems));
  ASSERT_TRUE(problems.empty());
  struct Case {
    std::string typed;
    std::string host;
    unsigned port;
  };
  const Case cases[] = {
      {"ATDT127.0.0.1:2323\r", "127.0.0.1", 2323},
      {"ATDT911\r", "::1", 2000},  // an IPv6 entry
      {"ATDPlocalhost\r", "localhost", 23},
      {"ATDT10.0.0.1\r", "10.0.0.1", 23},
      {"ATD [::1]:99\r", "::1", 99},
      {"atdt555-1234\r", "bbs.example", 2323},
  };
  for (const Case& c : cases) {
    // One modem serves all the cases, so the calls of the case before have to be forgotten for the
    // count of 1 to hold.
    bench.net.dials.clear();
    bench.type(c.typed);
    ASSERT_EQ(bench.net.dials.size(), 1u) << c.typed;
    EXPECT_EQ(bench.net.dials[0].first, c.host);
    EXPECT_EQ(bench.net.dials[0].second, c.port);
    // The key is swallowed: what is read back holds no 'x'. The abort also returns the modem to
    // command mode, without which the next case's dial line would not be read as a command.
    bench.type("x");  // a key aborts the call
    EXPECT_EQ(bench.read(), c.typed + verbose("NO CARRIER"));
  }
}

TEST(ModemDial, OutcomesOfACall) {
  struct Case {
    const char* name;
    std::string setup;
    NetEvent event;  // none: the remote says nothing
    std::string said;
    bool carrier;
  };
  // Being put down before an answer counts as BUSY, just like a refusal. X0 cuts the results down
  // to the basic ones: CONNECT loses its speed and BUSY becomes NO CARRIER.
  const Case cases[] = {
      {"Answered", "", NetEvent::answered, verbose("CONNECT 9600"), true},
      {"AnsweredNumeric", "ATV0\r", NetEvent::answered, "1\r", true},
      {"AnsweredX0", "ATX0\r", NetEvent::answered, verbose("CONNECT"), true},
      {"Refused", "", NetEvent::refused, verbose("BUSY"), false},
      {"RefusedX0", "ATX0\r", NetEvent::refused, verbose("NO CARRIER"), false},
      {"PutDownAtOnce", "", NetEvent::closed, verbose("BUSY"), false},
      {"Unreachable", "", NetEvent::failed, verbose("NO CARRIER"), false},
      {"NoAnswer", "", NetEvent::none, verbose("NO ANSWER"), false},
      {"NoAnswerNumeric", "ATV0\r", NetEvent::none, "8\r", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bench bench;
    bench.command(c.setup);
    bench.command("ATS7=5\r");
    // The echo is read and dropped here, so the reads below see nothing but the outcome of the
    // call.
    bench.command("ATDT127.0.0.1:2323\r");
    if (c.event != NetEvent::none) {
      bench.net.event_at(bench.now + 2 * kSecond, c.event);
      // The machine relies on next_event to know when to come back. Two things are pending, the
      // remote at 2 s and the S7 limit at 5 s, and the earlier one has to be named.
      EXPECT_EQ(bench.modem.next_event(), bench.now + 2 * kSecond);
      EXPECT_EQ(bench.read(2 * kSecond - kMillisecond), "") << "nothing before the remote speaks";
      EXPECT_EQ(bench.read(kMillisecond), c.said);
    } else {
      // The clock still stands at the CR of the dial line, so the 5 seconds of S7 count from
      // there.
      EXPECT_EQ(bench.modem.next_event(), bench.now + 5 * kSecond) << "S7 seconds of waiting for carrier";
      EXPECT_EQ(bench.read(5 * kSecond - kMillisecond), "");
      EXPECT_EQ(bench.read(kMillisecond), c.said);
    }
    EXPECT_EQ(bench.modem.carrier(), c.carrier);
    EXPECT_EQ((bench.msr() & kMsrDcd) != 0, c.carrier);
    // The modem hangs up exactly once on a failed call, even when the remote refused or closed it
    // first.
    EXPECT_EQ(bench.net.hang_ups, c.carrier ? 0 : 1) << "a call that failed is given up";
  }
}

TEST(ModemDial, DataBothWaysIsTransparent) {
  Bench bench;
  bench.connect();
  std::string all;
  for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
  // The bytes include CR, backspace and delete, which command mode would act on. There is only one
  // '+' among the 256 values, so no escape sequence can arise.
  bench.type(all, 0);
  EXPECT_EQ(bench.net.sent, all) << "no command is read in data mode";
  bench.net.data_at(bench.now, all);
  // The text matches exactly, which also shows that data typed during a call is not echoed.
  EXPECT_EQ(bench.read(), all);
}

TEST(ModemDial, RemoteClosingIsNoCarrier) {
  Bench bench;
  bench.connect();
  bench.net.event_at(bench.now + kSecond, NetEvent::closed);
  EXPECT_EQ(bench.read(kSecond), verbose("NO CARRIER"));
  EXPECT_FALSE(bench.modem.online());
  EXPECT_EQ(bench.msr() & kMsrDcd, 0);
  EXPECT_EQ(bench.command("AT\r"), "AT\r" + verbose("OK")) << "back in command mode";
}

TEST(ModemDial, WhatTheRemoteSaidBeforeClosingComesFirst) {
  Bench bench;
  bench.connect();
  bench.net.data_at(bench.now + kSecond, "goodbye");
  bench.net.event_at(bench.now + kSecond, NetEvent::closed);
  // Room for only part of the text: "goo" is taken, "dbye" remains, and the close that arrived at
  // the same instant has to wait behind it. If the carrier fell at once, a program watching DCD
  // could stop reading too early.
  machine::ReceivedByte bytes[3];
  // Moved by hand, because Bench::read would take all the text and leave no half-read state to
  // look at.
  bench.now += kSecond;
  ASSERT_EQ(bench.modem.receive(bytes, 3, bench.now), 3u);
  EXPECT_TRUE(bench.modem.carrier()) << "until the last byte is taken";
  EXPECT_EQ(bench.read(), "dbye" + verbose("NO CARRIER"));
  EXPECT_FALSE(bench.modem.carrier());
}

TEST(ModemDial, DataWaitsWhileTheComputerCannotTakeIt) {
  Bench bench;
  bench.connect();
  bench.net.data_at(bench.now, "abcdef");
  machine::ReceivedByte bytes[4];
  ASSERT_EQ(bench.modem.receive(bytes, 4, bench.now), 4u);
  // A time that is not in the future tells the machine to come back at once. Without it the last
  // two bytes would sit there until something else happened.
  EXPECT_LE(bench.modem.next_event(), bench.now) << "the rest is there at once";
  EXPECT_EQ(bench.read(), "ef");
}

// The modem's notices, read back from a pipe.
struct Notices {
  int fds[2] = {-1, -1};
  // The pipe must not block: text() reads until the pipe is empty, and with the write end still
  // open a blocking read would then wait forever.
  Notices() { EXPECT_EQ(pipe2(fds, O_NONBLOCK | O_CLOEXEC), 0); }
  ~Notices() {
    close(fds[0]);
    close(fds[1]);
  }
  // Reading empties the pipe, so each call returns only the notices written since the one before.
  // The tests use this to check that a notice is not repeated.
  std::string text() {
    std::string all;
    char buffer[512];
    for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) all.append(buffer, static_cast<std::size_t>(n));
    return all;
  }
};

const std::string kHeldNotice = "vellomar: COM2: the call holds the line: what is sent waits for it (64 KiB at most)\r\n";
const std::string kDroppedNotice =
    "vellomar: COM2: the call still holds the line: 64 KiB wait for it, what is sent now is dropped\r\n";

// A call up on COM2 whose notices are read back.
class ModemHeldData : public ::testing::Test {
 protected:
  void SetUp() override {
    // The 2 is the line's number, which the notices show as COM2.
    bench.modem.set_notices(notices.fds[1], 2);
    bench.connect();
  }
  Bench bench;
  Notices notices;
};

TEST_F(ModemHeldData, DataTheNetworkDoesNotTakeWaitsInOrderAndTheTransmitterGoesOn) {
  // The room bounds the total in net.sent, not a single send: "abc" goes through and the other
  // five bytes are held.
  bench.net.send_room = 3;
  bench.type("abcdefgh");
  EXPECT_TRUE(bench.modem.can_transmit()) << "a real 8250 never waits for the far end";
  EXPECT_EQ(bench.net.sent, "abc");
  EXPECT_EQ(bench.modem.held_data(), 5u);
  EXPECT_LE(bench.modem.next_event(), bench.now + kMillisecond) << "held data is offered again soon";
  // New bytes have to queue behind the held ones even if the network has room again, or the order
  // would break. The flush below shows "ij" arriving last.
  bench.type("ij");
  EXPECT_EQ(notices.text(), kHeldNotice) << "once per call";

  bench.net.send_room = 1 << 20;  // the caller reads again
  // Offers the held bytes again without the clock moving.
  bench.modem.flush_output();
  EXPECT_EQ(bench.net.sent, "abcdefghij");
  EXPECT_EQ(bench.modem.held_data(), 0u);
  bench.type("k");
  EXPECT_EQ(bench.net.sent, "abcdefghijk");
  EXPECT_EQ(bench.modem.dropped_data(), 0u);
  EXPECT_EQ(notices.text(), "");
}

TEST_F(ModemHeldData, PastTheHeldBoundDataIsDroppedAndToldOncePerOverflow) {
  bench.net.send_room = 0;
  std::string typed;
  // The repeating alphabet makes a lost or shifted byte show up in the comparison below.
  for (std::size_t k = 0; k < HeldBytes::kSize + 10; ++k) typed += static_cast<char>('a' + k % 26);
  for (char c : typed) bench.modem.transmit(static_cast<std::uint8_t>(c), bench.now);
  EXPECT_EQ(bench.modem.held_data(), HeldBytes::kSize);
  // The buffer is full after kSize bytes and the ten after that are dropped, yet they give a
  // single notice.
  EXPECT_EQ(bench.modem.dropped_data(), 10u);
  EXPECT_EQ(notices.text(), kHeldNotice + kDroppedNotice);

  bench.net.send_room = 1 << 20;
  bench.modem.flush_output();
  // The newest bytes are the ones lost. Those already waiting are never pushed out to make room.
  EXPECT_EQ(bench.net.sent, typed.substr(0, HeldBytes::kSize)) << "what waited goes, in order";
  // Once it emptied, an overflow is a new one, and told again.
  bench.net.send_room = bench.net.sent.size();
  // The room now equals what has been sent, so nothing more goes out and the buffer fills a second
  // time. Only the dropped notice returns, because the held notice is given once per call.
  for (char c : typed) bench.modem.transmit(static_cast<std::uint8_t>(c), bench.now);
  EXPECT_EQ(notices.text(), kDroppedNotice);
}

TEST_F(ModemHeldData, HeldDataEndsWithTheCallAndTheNextCallIsToldAgain) {
  bench.net.send_room = 0;
  bench.type("lost");
  bench.now += 1100 * kMillisecond;
  // The guard time is measured on what the computer types, not on what the network takes. The
  // first plus comes 1200 ms after "lost", more than the 1 s needed, although none of those bytes
  // has left.
  bench.type("+++", 100 * kMillisecond);
  EXPECT_EQ(bench.read(kSecond), verbose("OK"));
  EXPECT_EQ(bench.command("ATH\r"), "ATH\r" + verbose("NO CARRIER")) << "command mode as always, data held or not";
  EXPECT_EQ(bench.modem.held_data(), 0u);
  // Room is made before the new call, so leftover bytes of the old one would show up in net.sent.
  bench.net.send_room = 1 << 20;
  bench.connect();
  bench.modem.flush_output();
  EXPECT_EQ(bench.net.sent, "") << "the old call's data went with it";
  bench.net.send_room = 0;
  bench.type("x");
  EXPECT_EQ(notices.text(), kHeldNotice + kHeldNotice);
}

// ------------------------------------------------------------ escape

TEST(ModemEscape, GuardTimesAroundThreePlusesGiveCommandModeWithTheCallKept) {
  Bench bench;
  bench.connect();
  bench.type("hello");
  bench.now += 1100 * kMillisecond;
  // With S12 at its default of 50 fiftieths, the guard time is 1 s. The first plus comes 1200 ms
  // after the 'o' of "hello", the others follow 100 ms apart, and OK is due 1000 ms after the
  // third.
  bench.type("+++", 100 * kMillisecond);
  EXPECT_TRUE(bench.modem.online()) << "the guard time after is still running";
  EXPECT_EQ(bench.modem.next_event(), bench.now + kSecond);
  EXPECT_EQ(bench.read(kSecond), verbose("OK"));
  EXPECT_FALSE(bench.modem.online());
  EXPECT_TRUE(bench.modem.carrier());
  EXPECT_NE(bench.msr() & kMsrDcd, 0) << "the carrier stays during command mode";
  // The pluses reach the remote as well: the modem passes them on as they come, before it can know
  // whether silence will follow.
  EXPECT_EQ(bench.net.sent, "hello+++");
  EXPECT_EQ(bench.command("ATO\r"), "ATO\r" + verbose("CONNECT 9600"));
  EXPECT_TRUE(bench.modem.online());
  bench.type("more");
  EXPECT_EQ(bench.net.sent, "hello+++more");
}

TEST(ModemEscape, PlusesWithoutTheGuardTimesAreData) {
  struct Case {
    const char* name;
    Time before;   // silence before the first +
    Time between;  // between the pluses
    std::string after;
  };
  // Each row breaks one condition of the 1 s guard time: only 20 ms of silence before the first
  // plus, 1100 ms from one plus to the next, or another character 100 ms after the third. A fourth
  // plus spoils the sequence like any other character.
  const Case cases[] = {
      {"NoSilenceBefore", 10 * kMillisecond, 10 * kMillisecond, ""},
      {"TooSlowBetween", 2 * kSecond, 1100 * kMillisecond, ""},
      {"DataAfter", 2 * kSecond, 10 * kMillisecond, "x"},
      {"FourPluses", 2 * kSecond, 10 * kMillisecond, "+"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bench bench;
    bench.connect();
    bench.type("abc");
    bench.now += c.before;
    bench.type("+++", c.between);
    bench.type(c.after, 100 * kMillisecond);
    // Waits well past the guard time, so that an escape wrongly recognised would have given its OK
    // by now.
    EXPECT_EQ(bench.read(3 * kSecond), "");
    EXPECT_TRUE(bench.modem.online());
    EXPECT_EQ(bench.net.sent, "abc+++" + c.after);
  }
}

TEST(ModemEscape, HangUpAfterEscapeIsNoCarrier) {
  Bench bench;
  bench.connect();
  bench.now += 2 * kSecond;
  bench.type("+++", 10 * kMillisecond);
  EXPECT_EQ(bench.read(2 * kSecond), verbose("OK"));
  // With a call up, ATH reports NO CARRIER. Without one it only says OK, as the command table has
  // it.
  EXPECT_EQ(bench.command("ATH\r"), "ATH\r" + verbose("NO CARRIER"));
  EXPECT_EQ(bench.net.hang_ups, 1);
  EXPECT_FALSE(bench.modem.carrier());
  EXPECT_EQ(bench.msr() & kMsrDcd, 0);
}

TEST(ModemEscape, OtherEscapeCharacterAndGuardTime) {
  Bench bench;
  bench.command("ATS2=45S12=10\r");  // '-', 0.2 s
  bench.connect();
  // The first '-' comes after 310 ms of silence: enough for the new 200 ms guard time, too little
  // for the default of 1 s. The test thus fails if S12 is ignored.
  bench.now += 300 * kMillisecond;
  bench.type("---", 10 * kMillisecond);
  EXPECT_EQ(bench.read(200 * kMillisecond), verbose("OK"));
}

// ------------------------------------------------------------ incoming calls

TEST(ModemRing, RingsWithRiPulsesUntilAnswered) {
  Bench bench;
  bench.net.event_at(bench.now, NetEvent::incoming);
  EXPECT_EQ(bench.read(), verbose("RING"));
  EXPECT_NE(bench.msr() & kMsrRi, 0);
  EXPECT_EQ(bench.read(Modem::kRingOn - kMillisecond), "");
  EXPECT_NE(bench.msr() & kMsrRi, 0);
  EXPECT_EQ(bench.read(kMillisecond), "");
  EXPECT_EQ(bench.msr() & kMsrRi, 0) << "the ring is over";
  // Together with the reads before, this completes exactly one ring period, so the second RING is
  // due at this very moment.
  EXPECT_EQ(bench.read(Modem::kRingPeriod - Modem::kRingOn), verbose("RING"));
  // S1 counts the rings so far, which is two by now.
  EXPECT_EQ(bench.command("ATS1?\r"), "ATS1?\r" + verbose("002") + verbose("OK"));
  EXPECT_EQ(bench.command("ATA\r"), "ATA\r" + verbose("CONNECT 9600"));
  EXPECT_EQ(bench.net.answers, 1);
  EXPECT_TRUE(bench.modem.online());
  EXPECT_EQ(bench.msr() & (kMsrRi | kMsrDcd), kMsrDcd);
}

TEST(ModemRing, AnswersByItselfAfterS0Rings) {
  for (int rings : {1, 3}) {
    SCOPED_TRACE(rings);
    Bench bench;
    bench.command("ATS0=" + std::to_string(rings) + "\r");
    bench.net.event_at(bench.now, NetEvent::incoming);
    std::string said = bench.read();
    // The first RING comes with the call itself, so three rings take only two periods. The modem
    // answers at the last RING and does not wait out another period.
    for (int r = 1; r < rings; ++r) said += bench.read(Modem::kRingPeriod);
    std::string expected;
    for (int r = 0; r < rings; ++r) expected += verbose("RING");
    EXPECT_EQ(said, expected + verbose("CONNECT 9600"));
    EXPECT_EQ(bench.net.answers, 1);
    EXPECT_TRUE(bench.modem.carrier());
  }
}

TEST(ModemRing, UnansweredCallerIsLetGoAfterS7) {
  Bench bench;
  bench.command("ATS7=10\r");
  bench.net.event_at(bench.now, NetEvent::incoming);
  bench.read();
  // S7 limits the ringing too, counted from the arrival of the call: still ringing at 9.999 s, let
  // go at 10 s.
  bench.read(10 * kSecond - kMillisecond);
  EXPECT_EQ(bench.net.hang_ups, 0);
  bench.read(kMillisecond);
  EXPECT_EQ(bench.net.hang_ups, 1);
  EXPECT_FALSE(bench.modem.ringing());
  EXPECT_EQ(bench.read(Modem::kRingPeriod), "") << "no more rings";
}

TEST(ModemRing, CallerGivingUpStopsTheRinging) {
  Bench bench;
  bench.net.event_at(bench.now, NetEvent::incoming);
  bench.net.event_at(bench.now + kSecond, NetEvent::caller_gone);
  EXPECT_EQ(bench.read(), verbose("RING"));
  bench.read(kSecond);
  EXPECT_FALSE(bench.modem.ringing());
  EXPECT_EQ(bench.msr() & kMsrRi, 0);
  EXPECT_EQ(bench.read(Modem::kRingPeriod), "");
  EXPECT_EQ(bench.command("ATA\r"), "ATA\r") << "off hook, waiting for a caller";
  // 50 seconds is the default of S7, which also limits how long ATA waits for a caller.
  EXPECT_EQ(bench.read(50 * kSecond), verbose("NO CARRIER"));
}

TEST(ModemRing, AnswerBeforeTheCallerCallsTakesTheCall) {
  Bench bench;
  bench.command("ATA\r");
  bench.net.event_at(bench.now + kSecond, NetEvent::incoming);
  // No RING comes first: a modem already off hook takes the caller straight away.
  EXPECT_EQ(bench.read(kSecond), verbose("CONNECT 9600"));
  EXPECT_EQ(bench.net.answers, 1);
}

TEST(ModemRing, NoCallerTakenWhileACallIsUp) {
  Bench bench;
  bench.connect();
  bench.net.event_at(bench.now, NetEvent::incoming);
  EXPECT_EQ(bench.read(), "");
  EXPECT_FALSE(bench.modem.ringing());
}

// ------------------------------------------------------------ modem lines

TEST(ModemLines, CtsDsrAlwaysDcdPerAmpersandC) {
  Bench bench;
  EXPECT_EQ(bench.msr(), kMsrCts | kMsrDsr);
  bench.command("AT&C0\r");
  // Under &C0 the modem shows DCD without a call. &C1, the default, ties it to the carrier.
  EXPECT_EQ(bench.msr(), kMsrCts | kMsrDsr | kMsrDcd);
  bench.command("AT&C1\r");
  EXPECT_EQ(bench.msr(), kMsrCts | kMsrDsr);
  bench.connect();
  EXPECT_EQ(bench.msr(), kMsrCts | kMsrDsr | kMsrDcd);
}

TEST(ModemLines, DroppingDtr) {
  struct Case {
    const char* setup;
    bool hangs_up;
    bool online_after;
    std::string said;
  };
  // &D2 ends the call and says so, &D0 ignores the line, &D1 goes to command mode but keeps the
  // call, and &D3 ends the call without a word.
  const Case cases[] = {
      {"AT&D2\r", true, false, verbose("NO CARRIER")},
      {"AT&D0\r", false, true, ""},
      {"AT&D1\r", false, false, verbose("OK")},
      {"AT&D3\r", true, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.setup);
    Bench bench;
    bench.command(c.setup);
    bench.connect();
    // The bench raised DTR at the start. Leaving it out here makes the change from on to off that
    // the modem reacts to.
    bench.modem.set_modem_control(kMcrRts);
    EXPECT_EQ(bench.read(), c.said);
    EXPECT_EQ(bench.net.hang_ups, c.hangs_up ? 1 : 0);
    EXPECT_EQ(bench.modem.carrier(), !c.hangs_up);
    EXPECT_EQ(bench.modem.online(), c.online_after);
  }
}

// ------------------------------------------------------------ phone book and targets

TEST(ModemPhoneBook, GoodAndBadLines) {
  std::vector<std::string> problems;
  const PhoneBook book = PhoneBook::parse(
      "# the lab\n"
      "5551234 bbs.example:2323\n"
      "\n"
      "555-9876   127.0.0.1   # a comment after\n"
      "justone\n"
      "55x1 host:23\n"
      "5550000 host:0\n"
      "5551234 other:23\n"
      "5554444 [::1]:2000\r\n",
      problems);
  // The good numbers are 5551234, 5559876 and 5554444. The last stands on a line ending in CR LF,
  // so the CR must not be taken as part of the port.
  EXPECT_EQ(book.size(), 3u);
  ASSERT_NE(book.find("5551234"), nullptr);
  EXPECT_EQ(book.find("5551234")->host, "bbs.example");
  // Brackets, spaces and dashes do not count when a number is looked up.
  EXPECT_EQ(book.find("(555) 1234")->port, 2323u);
  ASSERT_NE(book.find("5559876"), nullptr);
  EXPECT_EQ(book.find("5559876")->port, 23u);
  EXPECT_EQ(book.find("5554444")->host, "::1");
  EXPECT_EQ(book.find("5550000"), nullptr);
  const std::vector<std::string> expected = {
      "line 5: a number and a host:port are needed, found 'justone'",
      "line 6: '55x1' is not a telephone number",
      "line 7: 'host:0' is not a host or host:port",
      "line 8: the number '5551234' is given twice; the first one counts",
  };
  EXPECT_EQ(problems, expected);
}

// A bad line is quoted as text a terminal shows as it is: an escape
// sequence in the file cannot act on the user's terminal, and a long line
// is cut. Past a few bad lines the rest are counted.
TEST(ModemPhoneBook, BadLinesAreQuotedVisiblyAndBriefly) {
  std::vector<std::string> problems;
  PhoneBook::parse("\x1b]0;title\x07\n5551234 \x1b[2J\xc4:23\n" + std::string(200, 'x') + "\n", problems);
  // ESC, BEL and the byte 0xC4 are written out as a backslash, an x and two hex digits. Of the 200
  // x's, 40 are kept and dots mark the cut.
  const std::vector<std::string> expected = {
      "line 1: a number and a host:port are needed, found '\\x1B]0;title\\x07'",
      "line 2: '\\x1B[2J\\xC4:23' is not a host or host:port",
      "line 3: a number and a host:port are needed, found '" + std::string(40, 'x') + "...'",
  };
  EXPECT_EQ(problems, expected);

  problems.clear();
  std::string many;
  for (int i = 0; i < 25; ++i) many += "bad\n";
  PhoneBook::parse(many, problems);
  // One extra entry holds the count of the rest. Of 25 bad lines the first 10 are described, which
  // leaves 15 for it.
  ASSERT_EQ(problems.size(), PhoneBook::kMaxProblems + 1);
  EXPECT_EQ(problems[PhoneBook::kMaxProblems - 1], "line 10: a number and a host:port are needed, found 'bad'");
  EXPECT_EQ(problems.back(), "15 more bad lines");
}

// Many entries: every one is found, in whatever order the file has them,
// and a number given again far down is still the first one's.
TEST(ModemPhoneBook, ALargeBookFindsEveryEntry) {
  constexpr int kEntries = 50000;
  std::string text;
  // The numbers run downwards, so a search that relied on the file being sorted upwards would
  // fail.
  for (int i = kEntries; i > 0; --i) text += std::to_string(i) + " host" + std::to_string(i) + ":23\n";
  text += "777 again:23\n";
  std::vector<std::string> problems;
  const PhoneBook book = PhoneBook::parse(text, problems);
  EXPECT_EQ(book.size(), static_cast<std::size_t>(kEntries));
  // Steps of 997 sample 51 numbers across the whole range, which keeps the test short.
  for (int i = 1; i <= kEntries; i += 997) {
    const PhoneBook::Entry* entry = book.find(std::to_string(i));
    ASSERT_NE(entry, nullptr) << i;
    EXPECT_EQ(entry->host, "host" + std::to_string(i));
  }
  EXPECT_EQ(book.find("777")->host, "host777");
  EXPECT_EQ(book.find("0"), nullptr);
  EXPECT_EQ(book.find(std::to_string(kEntries + 1)), nullptr);
  // The one problem is the second 777, at the very end of the file.
  ASSERT_EQ(problems.size(), 1u);
}

TEST(ModemPhoneBook, DialTargets) {
  struct Case {
    const char* text;
    bool ok;
    const char* host;
    unsigned port;
  };
  // A port has to lie between 1 and 65535 and may not be left empty after the colon. An IPv6
  // address needs its brackets, since in a:b:c nothing tells where the port begins.
  const Case cases[] = {
      {"host", true, "host", 23},         {"host:1", true, "host", 1},
      {"a-b.c_d:65535", true, "a-b.c_d", 65535}, {"[::1]", true, "::1", 23},
      {"[fe80::1]:80", true, "fe80::1", 80}, {"host:", false, "", 0},
      {"host:65536", false, "", 0},       {":23", false, "", 0},
      {"a;b", false, "", 0},              {"a b", false, "", 0},
      {"[::1", false, "", 0},             {"[::1]x", false, "", 0},
      {"a:b:c", false, "", 0},            {"$(reboot)", false, "", 0},
  };
  for (const Case& c : cases) {
    DialTarget target;
    EXPECT_EQ(parse_dial_target(c.text, target), c.ok) << c.text;
    // After a failure the target is not looked at. The empty host and the 0 in those rows are only
    // fillers.
    if (!c.ok) continue;
    EXPECT_EQ(target.host_name(), c.host) << c.text;
    EXPECT_EQ(target.port, c.port) << c.text;
  }
}

// Without VELLOMAR_PHONEBOOK the book is where the configuration file is:
// in $XDG_CONFIG_HOME when that is an absolute path, else in ~/.config.
TEST(ModemPhoneBook, ReadWhereTheConfigurationFileIs) {
  char dir[] = "/tmp/vellomar-phonebook-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string root = dir;
  // mkdir makes one level at a time, so a parent has to stand before its child in this list.
  for (const char* folder : {"/xdg", "/xdg/vellomar", "/home", "/home/.config", "/home/.config/vellomar"})
    ASSERT_EQ(mkdir((root + folder).c_str(), 0700), 0) << folder;
  const auto write_book = [](const std::string& path, const std::string& text) {
    FILE* file = std::fopen(path.c_str(), "w");
    ASSERT_NE(file, nullptr) << path;
    std::fputs(text.c_str(), file);
    std::fclose(file);
  };
  // Both books list number 1, but with different hosts, so the host that is found tells which file
  // was read.
  write_book(root + "/xdg/vellomar/phonebook", "1 xdg.example\n");
  write_book(root + "/home/.config/vellomar/phonebook", "1 home.example\n");

  struct Case {
    const char* xdg;  // nullptr: not set
    const char* home;
    const char* host;  // of number 1; nullptr: no book
  };
  const std::string xdg = root + "/xdg", home = root + "/home";
  const Case cases[] = {
      {xdg.c_str(), home.c_str(), "xdg.example"},
      {nullptr, home.c_str(), "home.example"},
      {"", home.c_str(), "home.example"},
      {"xdg", home.c_str(), "home.example"},  // relative: ignored, as the XDG rules say
      {nullptr, nullptr, nullptr},
  };
  // All three variables start out unset, so that the environment of whoever runs the tests cannot
  // decide which book is read.
  testing::ScopedEnv book_path("VELLOMAR_PHONEBOOK", nullptr), xdg_config("XDG_CONFIG_HOME", nullptr),
      home_dir("HOME", nullptr);
  char cwd[4096];
  // The working directory belongs to the whole process. It is noted here and restored before the
  // tree is deleted, so that later tests do not run in a directory that is gone.
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(chdir(dir), 0);  // where a relative XDG_CONFIG_HOME would find a book
  for (const Case& c : cases) {
    xdg_config.set(c.xdg);
    home_dir.set(c.home);
    const PhoneBook book = PhoneBook::load_from_environment(-1);
    const PhoneBook::Entry* entry = book.find("1");
    EXPECT_EQ(entry != nullptr ? entry->host : "(no book)", c.host != nullptr ? c.host : "(no book)")
        << "XDG_CONFIG_HOME " << (c.xdg != nullptr ? c.xdg : "not set");
  }
  EXPECT_EQ(chdir(cwd), 0);
  std::filesystem::remove_all(root);
}

}  // namespace
}  // namespace vellomar::host
