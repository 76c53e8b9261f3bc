/*
 * Sends hello out of COM1 into a loopback plug on the virtual clock and takes it back with
 * port_getc, checking transmission, receive interrupt and ring in one run.
 */
#include <gtest/gtest.h>

#include "driver/serial_port.h"
#include "machine/loopback_plug.h"
#include "platform/pc_hardware.h"
#include "support/machine_fixture.h"

namespace vellomar {
namespace {

TEST(DriverOnLoopback, BytesSentComeBackThroughTheInterrupt) {
  machine::Pc pc(machine::ClockMode::virtual_clock);
  machine::LoopbackPlug plug;
  pc.wire_com(1, &plug);
  std::vector<int> got;
  const int result = testing::run_program(pc, [&] {
    // A ring of 16 has room for all five bytes, which stay there until the last has arrived.
    EXPECT_EQ(port_open(1, 9600, 0, 8, 1, 16), 1);
    for (char c : std::string("hello")) EXPECT_EQ(port_putc(1, c), 1);
    // Give the line time: each LSR read costs bus time.
    for (int i = 0; i < 2000 && port_count(1) < 5; ++i) port_status(1);
    while (port_count(1) > 0) got.push_back(port_getc(1));
    EXPECT_EQ(port_close(1, 0), 1);
    return 0;
  });
  EXPECT_EQ(result, 0);
  EXPECT_EQ(got, (std::vector<int>{'h', 'e', 'l', 'l', 'o'}));
}

}  // namespace
}  // namespace vellomar
