// A remote port's modem lines as the program reads them: NOTIFY-MODEMSTATE
// from an RFC 2217 server becomes the MSR of COM1, with the delta bits a
// local device's changes would set, and a connection that ends drops DCD,
// DSR and CTS.
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <vector>

#include "machine/pc.h"
#include "machine/registers.h"
#include "net/net_line.h"
#include "platform/pc_hardware.h"
#include "support/machine_fixture.h"

namespace vellomar::machine {
namespace {

namespace uart = hw::uart;

void send_all(int fd, const std::vector<std::uint8_t>& bytes) {
  ASSERT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
}

std::vector<std::uint8_t> modem_state(std::uint8_t value) { return {255, 250, 44, 107, value, 255, 240}; }

TEST(NetLineMsrTest, RemoteModemStateIsTheMsrWithItsDeltas) {
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  host::NetLineOptions options;
  options.notice_fd = -1;
  host::NetLine line(fds[0], host::NetProtocol::rfc2217, "port:7000", options);
  // The server takes the option at once.
  send_all(fds[1], {255, 253, 0, 255, 251, 0, 255, 251, 3, 255, 253, 44});
  Pc pc(ClockMode::virtual_clock);
  pc.wire_com(1, &line);

  std::vector<std::uint8_t> seen;
  const int status = testing::run_program(pc, [&] {
    auto msr = [] { return static_cast<std::uint8_t>(inport_byte(hw::kCom1Base + uart::kMsr)); };
    msr();  // the connected line before any notification, deltas taken
    seen.push_back(msr());
    send_all(fds[1], modem_state(0x30));  // DSR and CTS: DCD went
    seen.push_back(msr());
    seen.push_back(msr());
    send_all(fds[1], modem_state(0x70));  // ring
    seen.push_back(msr());
    send_all(fds[1], modem_state(0x30));  // ring ends
    seen.push_back(msr());
    send_all(fds[1], modem_state(0xB0));  // carrier
    seen.push_back(msr());
    close(fds[1]);  // the server goes
    seen.push_back(msr());
    seen.push_back(msr());
    return 0;
  });
  EXPECT_EQ(status, 0);
  const std::vector<std::uint8_t> expected = {
      uart::kMsrCts | uart::kMsrDsr | uart::kMsrDcd,
      uart::kMsrCts | uart::kMsrDsr | uart::kMsrDeltaDcd,
      uart::kMsrCts | uart::kMsrDsr,
      uart::kMsrCts | uart::kMsrDsr | uart::kMsrRi,
      uart::kMsrCts | uart::kMsrDsr | uart::kMsrTrailingRi,
      uart::kMsrCts | uart::kMsrDsr | uart::kMsrDcd | uart::kMsrDeltaDcd,
      uart::kMsrDeltaCts | uart::kMsrDeltaDsr | uart::kMsrDeltaDcd,
      0,
  };
  ASSERT_EQ(seen.size(), expected.size());
  for (std::size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i], expected[i]) << "read " << i;
  EXPECT_TRUE(line.gone());
}

}  // namespace
}  // namespace vellomar::machine
