// The pty line: a new pseudo-terminal whose master is the line; the test
// is the peer on the slave, opening and closing it as a terminal program
// would.

#include "lines/pty_line.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "machine/registers.h"

namespace vellomar::host {
namespace {

using namespace hw::uart;
using machine::ReceivedByte;
using Bytes = std::vector<std::uint8_t>;

constexpr int kWaitMs = 5000;

// A program on the slave side, raw as a terminal program sets it.
struct Peer {
  explicit Peer(const std::string& path) {
    fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    termios t{};
    if (fd >= 0 && ::tcgetattr(fd, &t) == 0) {
      cfmakeraw(&t);
      ::tcsetattr(fd, TCSANOW, &t);
    }
  }
  ~Peer() {
    if (fd >= 0) ::close(fd);
  }
  void write(const Bytes& bytes) const {
    ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  Bytes read(std::size_t count) const {
    Bytes got;
    while (got.size() < count) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, kWaitMs) <= 0) break;
      std::uint8_t buffer[4096];
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n <= 0) break;
      got.insert(got.end(), buffer, buffer + n);
    }
    return got;
  }
  int fd = -1;
};

class PtyLineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    line = PtyLine::open(1, error, -1);
    ASSERT_NE(line, nullptr) << error;
  }
  Bytes receive(std::size_t count) {
    Bytes got;
    for (int rounds = 0; got.size() < count && rounds < 100; ++rounds) {
      pollfd p{line->wait_fd(), POLLIN, 0};
      if (poll(&p, 1, kWaitMs) <= 0) break;
      ReceivedByte buffer[64];
      const std::size_t n = line->receive(buffer, 64, 0);
      for (std::size_t i = 0; i < n; ++i) {
        EXPECT_EQ(buffer[i].errors, 0);
        got.push_back(buffer[i].value);
      }
    }
    return got;
  }
  // Whether the line's descriptor reports anything right now (data or a
  // hang-up, which would make an idle wait spin).
  bool line_fd_signals() const {
    pollfd p{line->wait_fd(), POLLIN, 0};
    return poll(&p, 1, 0) != 0;
  }
  std::string error;
  std::unique_ptr<PtyLine> line;
};

TEST_F(PtyLineTest, MakesASlaveAPeerCanOpen) {
  EXPECT_EQ(line->slave_path().rfind("/dev/pts/", 0), 0u) << line->slave_path();
  Peer peer(line->slave_path());
  EXPECT_GE(peer.fd, 0);
  EXPECT_GE(line->wait_fd(), 0);
}

TEST_F(PtyLineTest, BytesCrossBothWaysUntouched) {
  Peer peer(line->slave_path());
  ASSERT_GE(peer.fd, 0);
  const Bytes out{'A', 0xFF, 0x00, 0xFF, 0xFF, '\n', '\r', 0x03, 0x11, 0x13, 0x7F, 0x80};
  for (std::uint8_t b : out) line->transmit(b, 0);
  line->flush_output();
  EXPECT_EQ(peer.read(out.size()), out);
  // FF comes as one FF: a pty master carries data bytes only, no marks.
  const Bytes in{'b', 0xFF, 0x00, 0x00, 0xFF, '\n', 0x1A};
  peer.write(in);
  EXPECT_EQ(receive(in.size()), in);
}

TEST_F(PtyLineTest, NoPeerYetAndPeersComingAndGoingKeepTheLineAlive) {
  ReceivedByte buffer[8];
  EXPECT_EQ(line->receive(buffer, 8, 0), 0u);
  EXPECT_FALSE(line_fd_signals());
  {
    Peer first(line->slave_path());
    first.write({'1'});
    EXPECT_EQ(receive(1), Bytes{'1'});
  }
  // The peer closed: no EIO, no hang-up on the master, nothing to spin on.
  EXPECT_FALSE(line_fd_signals());
  EXPECT_EQ(line->receive(buffer, 8, 0), 0u);
  EXPECT_FALSE(line->gone());
  Peer second(line->slave_path());
  second.write({'2'});
  EXPECT_EQ(receive(1), Bytes{'2'});
  line->transmit('3', 0);
  EXPECT_EQ(second.read(1), Bytes{'3'});
  EXPECT_FALSE(line->gone());
}

TEST_F(PtyLineTest, FrameIsKeptOnTheSlaveForThePeerToRead) {
  Peer peer(line->slave_path());
  ASSERT_GE(peer.fd, 0);
  termios mine{};
  ASSERT_EQ(::tcgetattr(peer.fd, &mine), 0);
  mine.c_iflag |= ICRNL;  // the peer's own input mode
  ASSERT_EQ(::tcsetattr(peer.fd, TCSANOW, &mine), 0);

  line->set_format({384, 0x2E});  // 300 baud, 7 data bits, mark parity, 2 stop bits
  termios seen{};
  ASSERT_EQ(::tcgetattr(peer.fd, &seen), 0);
  EXPECT_EQ(cfgetospeed(&seen), B300);
  EXPECT_EQ(seen.c_cflag & (PARODD | CMSPAR | CSTOPB), static_cast<tcflag_t>(PARODD | CMSPAR | CSTOPB));
  EXPECT_EQ(seen.c_iflag & ICRNL, static_cast<tcflag_t>(ICRNL));  // not taken from the peer
  EXPECT_EQ(line->requested_settings().c_cflag & (CSIZE | PARENB), static_cast<tcflag_t>(CS7 | PARENB));
  EXPECT_EQ(line->device_settings().c_cflag & (CSIZE | PARENB), static_cast<tcflag_t>(CS8));
}

TEST_F(PtyLineTest, ModemStatusIsANullModemCableAndControlsAreHarmless) {
  line->set_modem_control(0x0B);
  line->set_break(true, 0);
  line->set_break(false, 0);
  line->set_modem_control(0);
  EXPECT_EQ(line->modem_status(0), kMsrCts | kMsrDsr | kMsrDcd);
  EXPECT_FALSE(line->gone());
}

TEST_F(PtyLineTest, APeerThatDoesNotReadHoldsTheTransmitterBackWithoutLoss) {
  Peer peer(line->slave_path());
  ASSERT_GE(peer.fd, 0);
  Bytes sent;
  // The kernel's buffers fill, then the line's queue; then it says no.
  while (line->can_transmit() && sent.size() < 4 * 1024 * 1024) {
    sent.push_back(static_cast<std::uint8_t>(sent.size() * 31 + sent.size() / 251));
    line->transmit(sent.back(), 0);
  }
  ASSERT_FALSE(line->can_transmit());
  EXPECT_GT(line->queued_output(), 0u);
  EXPECT_NE(line->next_event(), machine::kNever);  // the machine comes back to flush

  Bytes got;
  for (int rounds = 0; rounds < 10000 && got.size() < sent.size(); ++rounds) {
    const Bytes chunk = peer.read(1);
    if (chunk.empty()) break;
    got.insert(got.end(), chunk.begin(), chunk.end());
    line->flush_output();
  }
  EXPECT_EQ(got.size(), sent.size());
  EXPECT_TRUE(got == sent);
  EXPECT_EQ(line->queued_output(), 0u);
  EXPECT_EQ(line->next_event(), machine::kNever);
}

}  // namespace
}  // namespace vellomar::host
