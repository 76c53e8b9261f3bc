// Interoperability with a real port server: ser2net (Debian's package,
// installed by tools/install-deps) on 127.0.0.1, serving a pty of the
// test's own as its device, once as a raw TCP port and once as
// telnet(rfc2217). What the program sends arrives on the pty byte for byte,
// what the pty sends reaches the program byte for byte, and over RFC 2217
// the pty takes the baud rate the program set.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "e2e/checks.h"
#include "e2e/line_runs.h"
#include "e2e/ser2net.h"
#include "e2e/vellomar.h"

namespace vellomar::e2e {
namespace {

using namespace std::chrono_literals;

// NUL, CR, XON, XOFF and 255 among plain bytes, in a line the upload sends
// as it is (an upload drops CRs of the file and ends the line with one).
const std::string kFile = std::string("<\x00\x11\x13\xFF>\n", 7);
const std::string kSent = kFile + "\r";
const std::string kFromDevice = std::string("<\x00\x0D\x11\x13\xFF>", 7);

// Both directions through ser2net, byte for byte; the file gets all but the
// NUL (the program's capture writes the pieces between NULs), the count of
// characters received shows the NUL came.
// `speed`: what the device runs at meanwhile.
void exchange(Vellomar& run, PeerLine& device, const Settings& settings, unsigned speed) {
  ASSERT_OK(run.start(settings));
  ASSERT_OK(device.received().expect(settings.modem + "\r"));
  EXPECT_EQ(line_speed(device.pty().slave()), speed);
  run.dir().write("up.bin", kFile);
  ASSERT_OK(upload_file(run, "up.bin"));
  ASSERT_OK(device.received().expect(kSent));
  ASSERT_OK(capture_file(run, "cap.bin", [&] { return device.send(kFromDevice); }, ">"));
  ASSERT_OK(received_exactly(run, "cap.bin", kFromDevice));
}

// Once the program has gone, ser2net closes the device and gives it back
// the settings it found there (the harness's pty starts at 1200 baud);
// vellomar itself sends nothing to a remote port at the end that the
// program did not ask for.
void expect_device_given_back(PeerLine& device, unsigned speed_before) {
  const auto deadline = Clock::now() + kPatience;
  while (line_speed(device.pty().slave()) != speed_before && Clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(line_speed(device.pty().slave()), speed_before);
}

TEST(Ser2netTest, RawPortCarriesEveryByteBothWays) {
  PeerLine device;
  const unsigned before = line_speed(device.pty().slave());
  TempDir dir;
  Ser2net server("tcp", device.path(), dir);
  ASSERT_TRUE(server.error().empty()) << server.error();
  Vellomar run(wired_to("tcp:127.0.0.1:" + std::to_string(server.port())));
  // A raw port has no way to set the speed: the device keeps ser2net's,
  // whatever the program asks.
  exchange(run, device, without_flow_control("1200"), 9600);
  expect_device_given_back(device, before);
}

// Over RFC 2217 the pty runs at the rate the program set.
TEST(Ser2netTest, Rfc2217PortCarriesEveryByteAndTakesTheBaudRate) {
  for (unsigned baud : {9600u, 1200u, 110u}) {
    SCOPED_TRACE(std::to_string(baud) + " baud");
    PeerLine device;
    const unsigned before = line_speed(device.pty().slave());
    TempDir dir;
    Ser2net server("telnet(rfc2217),tcp", device.path(), dir);
    ASSERT_TRUE(server.error().empty()) << server.error();
    Vellomar run(wired_to("rfc2217:127.0.0.1:" + std::to_string(server.port())));
    if (baud == 110) {
      // Eleven characters a second: the speed alone.
      Settings settings = without_flow_control("110");
      settings.modem = "AT";
      ASSERT_OK(run.start(settings));
      ASSERT_OK(device.received().expect("AT\r"));
      EXPECT_EQ(line_speed(device.pty().slave()), 110u);
      ASSERT_OK(run.finish());
    } else {
      exchange(run, device, without_flow_control(std::to_string(baud)), baud);
    }
    expect_device_given_back(device, before);
  }
}

// ser2net serves one client at a time: a second one is told so and the
// connection ends at once. That is a connection not made: status 2, before
// the program runs, with what ser2net said.
TEST(Ser2netTest, BusyPortIsAConnectionNotMade) {
  PeerLine device;
  TempDir dir;
  Ser2net server("telnet(rfc2217),tcp", device.path(), dir);
  ASSERT_TRUE(server.error().empty()) << server.error();
  Vellomar first(wired_to("rfc2217:127.0.0.1:" + std::to_string(server.port())));
  ASSERT_OK(first.start(without_flow_control()));
  ASSERT_OK(device.received().expect("ATZ\r"));

  ProgramOptions options;
  options.path = kBuiltProgram;
  options.args = {"--com1", "rfc2217:127.0.0.1:" + std::to_string(server.port())};
  const Ended second = run_to_end(options);
  EXPECT_EQ(second.status, 2);
  const std::string prefix = "vellomar: COM1: cannot connect to 127.0.0.1:" + std::to_string(server.port()) + ": ";
  EXPECT_TRUE(second.screen.starts_with(prefix)) << escaped(second.screen);
  EXPECT_NE(second.screen.find("(it said \"Port already in use\")\r\n"), std::string::npos) << escaped(second.screen);
  EXPECT_EQ(count_of(second.screen, "\r\n"), 1u) << escaped(second.screen);
  EXPECT_OK(second.modes);

  ASSERT_TRUE(first.type("still here"));
  ASSERT_OK(device.received().expect("still here"));
  ASSERT_OK(first.finish());
}

}  // namespace
}  // namespace vellomar::e2e
