// The modem on COM2 as the program's driver meets it, on the virtual clock:
// the modem string answered through the receive interrupt, DCD in the port
// status through a call, the escape guard times and the wait for carrier
// running on the machine's clock, and the leave-port answer at close.

#include <gtest/gtest.h>

#include <string>

#include "driver_fixture.h"
#include "modem/modem.h"
#include "support/scripted_network.h"

namespace vellomar::drivertest {
namespace {

using host::NetEvent;
constexpr std::int16_t kDcdStatusBit = 0x80;  // MSR's DCD in the status word's low byte

class ModemPortTest : public DriverTest {
 protected:
  ModemPortTest() : modem(net) { pc.wire_com(2, &modem); }

  // What the ring buffer holds after `wait` of machine time.
  static std::string take(Time wait) {
    pass(wait);
    std::string text;
    while (port_count(2) > 0) text += static_cast<char>(port_getc(2));
    return text;
  }
  static void send(const std::string& text) {
    for (char c : text) port_putc(2, static_cast<unsigned char>(c));
  }
  static bool dcd() { return (port_status(2) & kDcdStatusBit) != 0; }

  testing::ScriptedNetwork net;
  host::Modem modem;
};

TEST_F(ModemPortTest, DcdInThePortStatusFollowsTheCall) {
  run([&] {
    ASSERT_EQ(port_open(2, 2400, 0, 8, 1, 512), 1);
    send("ATDT127.0.0.1:2323\r");
    EXPECT_EQ(take(200 * kMillisecond), "ATDT127.0.0.1:2323\r");
    EXPECT_FALSE(dcd());
    net.event_at(pc.now() + kSecond, NetEvent::answered);
    EXPECT_EQ(take(kSecond + 200 * kMillisecond), "\r\nCONNECT 2400\r\n");
    EXPECT_TRUE(dcd());
    // A second of silence, +++, and the guard time after: the machine
    // wakes for it on its own clock.
    pass(1100 * kMillisecond);
    send("+++");
    EXPECT_EQ(take(1200 * kMillisecond), "\r\nOK\r\n");
    EXPECT_TRUE(dcd()) << "the call is kept in command mode";
    send("ATH\r");
    EXPECT_EQ(take(200 * kMillisecond), "ATH\r\r\nNO CARRIER\r\n");
    EXPECT_FALSE(dcd());
    EXPECT_EQ(port_close(2, 0), 1);
  });
  EXPECT_EQ(net.sent, "+++");
  EXPECT_EQ(net.hang_ups, 1);
}

TEST_F(ModemPortTest, NoAnswerAfterS7SecondsOfTheMachinesClock) {
  run([&] {
    ASSERT_EQ(port_open(2, 9600, 0, 8, 1, 512), 1);
    send("ATS7=3DT127.0.0.1\r");
    const Time dialled = pc.now();
    std::string said;
    while (said.find("NO ANSWER") == std::string::npos && pc.now() - dialled < 10 * kSecond) {
      said += take(100 * kMillisecond);
    }
    EXPECT_EQ(said, "ATS7=3DT127.0.0.1\r\r\nNO ANSWER\r\n");
    EXPECT_GE(pc.now() - dialled, 3 * kSecond);
    EXPECT_LT(pc.now() - dialled, 3 * kSecond + 200 * kMillisecond);
    EXPECT_EQ(port_close(2, 0), 1);
  });
}

// "Leave port initialized" n drops DTR: under &D2 the modem hangs up. y
// keeps DTR and the call.
TEST_F(ModemPortTest, LeavingThePortDecidesTheCall) {
  for (std::int16_t leave : {0, 1}) {
    SCOPED_TRACE(leave);
    testing::ScriptedNetwork network;
    host::Modem line(network);
    pc.wire_com(2, &line);
    run([&] {
      ASSERT_EQ(port_open(2, 9600, 0, 8, 1, 512), 1);
      send("ATDT127.0.0.1\r");
      take(100 * kMillisecond);
      network.event_at(pc.now(), NetEvent::answered);
      take(100 * kMillisecond);
      ASSERT_TRUE(dcd());
      EXPECT_EQ(port_close(2, leave), 1);
      pass(10 * kMillisecond);
    });
    EXPECT_EQ(network.hang_ups, leave ? 0 : 1);
    EXPECT_EQ(line.carrier(), leave != 0);
    testing::reset_driver_state(pc);
  }
  pc.wire_com(2, &modem);
}

}  // namespace
}  // namespace vellomar::drivertest
