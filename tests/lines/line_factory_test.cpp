// The launcher's LINE argument turned into a host line, and the texts a
// line that cannot be opened gives.

#include "lines/line_factory.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "lines/pty_line.h"
#include "lines/serial_line.h"
#include "machine/loopback_plug.h"
#include "modem/modem_network.h"

namespace vellomar::host {
namespace {

// Gives each test a pipe in place of the launcher's notice output: open_line() writes to
// notices[1], and notice_text() reads the other end.
class LineFactory : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::pipe(notices), 0);
    // The write end stays open in this process, so a blocking read would hang whenever no notice
    // was written.
    fcntl(notices[0], F_SETFL, O_NONBLOCK);
    options.notice_fd = notices[1];
    options.lock_dir = "";
  }
  void TearDown() override {
    ::close(notices[0]);
    ::close(notices[1]);
  }
  // Reading drains the pipe, so a call returns what was written since the one before, up to 256
  // bytes. An empty pipe makes read() fail, which comes back as an empty string.
  std::string notice_text() const {
    char buffer[256];
    const ssize_t n = ::read(notices[0], buffer, sizeof buffer);
    return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
  }

  int notices[2] = {-1, -1};
  LineFactoryOptions options;
  std::string error;
};

TEST_F(LineFactory, NoneIsNoPortAndNoError) {
  // Set beforehand to show that open_line() clears an old message, since a null result alone could
  // also mean failure.
  error = "stale";
  EXPECT_EQ(open_line("none", 2, error, options), nullptr);
  EXPECT_EQ(error, "");
}

TEST_F(LineFactory, LoopbackIsThePlug) {
  auto line = open_line("loopback", 1, error, options);
  EXPECT_NE(dynamic_cast<machine::LoopbackPlug*>(line.get()), nullptr);
  EXPECT_EQ(error, "");
}

TEST_F(LineFactory, PtyNamesItsSlaveBeforeAnythingElse) {
  auto line = open_line("pty", 2, error, options);
  // The cast gives null both for a failed open and for another kind of line, so the check below
  // covers the two.
  auto* pty = dynamic_cast<PtyLine*>(line.get());
  ASSERT_NE(pty, nullptr) << error;
  EXPECT_EQ(notice_text(), "COM2 is " + pty->slave_path() + "\n");
  // Opens the slave by the announced name, as a peer would. O_NOCTTY keeps it from becoming the
  // controlling terminal of the test process.
  const int peer = ::open(pty->slave_path().c_str(), O_RDWR | O_NOCTTY);
  EXPECT_GE(peer, 0);
  if (peer >= 0) ::close(peer);
}

TEST_F(LineFactory, ModemNamesWhereItTakesCalls) {
  ::setenv("VELLOMAR_PHONEBOOK", "/dev/null", 1);
  auto quiet = open_line("modem", 2, error, options);
  EXPECT_NE(dynamic_cast<Modem*>(quiet.get()), nullptr) << error;
  EXPECT_EQ(notice_text(), "") << "no notice without --listen";

  // Port 0 lets the system pick a free port, which is read back from the modem below for the
  // expected texts.
  options.listen = "127.0.0.1:0";
  auto line = open_line("modem", 2, error, options);
  auto* modem = dynamic_cast<NetworkModem*>(line.get());
  ASSERT_NE(modem, nullptr) << error;
  const unsigned port = modem->network().listening_port();
  EXPECT_NE(port, 0u);
  EXPECT_EQ(notice_text(), "COM2 takes calls on 127.0.0.1:" + std::to_string(port) + "\n");

  // The same port again is taken; a bad one is no port.
  struct Case {
    std::string listen;
    std::string message;
  };
  // `line` stays open through this loop and holds its port, which is what makes the first case
  // fail.
  const Case cases[] = {
      {"127.0.0.1:" + std::to_string(port),
       "vellomar: COM1: cannot listen on 127.0.0.1:" + std::to_string(port) + ": Address already in use"},
      {"x:y", "vellomar: COM1: cannot listen on x:y: not a PORT or HOST:PORT"},
      {"99999", "vellomar: COM1: cannot listen on 99999: not a PORT or HOST:PORT"},
  };
  for (const Case& c : cases) {
    options.listen = c.listen;
    EXPECT_EQ(open_line("modem", 1, error, options), nullptr);
    EXPECT_EQ(error, c.message);
  }
  ::unsetenv("VELLOMAR_PHONEBOOK");
}

TEST_F(LineFactory, APathIsATtyDevice) {
  const int master = posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  // Copied into a string at once, because ptsname() returns a static buffer that a later call may
  // overwrite.
  const std::string slave = ptsname(master);
  auto line = open_line(slave, 1, error, options);
  auto* serial = dynamic_cast<SerialLine*>(line.get());
  ASSERT_NE(serial, nullptr) << error;
  EXPECT_EQ(serial->path(), slave);
  // Closes the line while the master is still open, so the slave is not hung up under it.
  line.reset();
  ::close(master);
}

TEST_F(LineFactory, LinesThatCannotBeOpenedSayWhy) {
  // A writable array, because mkstemp() puts the final name in place of the X's.
  char file_name[] = "/tmp/vellomar-not-a-tty-XXXXXX";
  const int file = mkstemp(file_name);
  ASSERT_GE(file, 0);
  ::close(file);
  struct Case {
    std::string line_name;
    std::string message;
  };
  // Covers a missing path, a device that is no terminal, a regular file and an empty name.
  const Case cases[] = {
      {"/dev/ttyNoSuchDevice9", "vellomar: cannot open /dev/ttyNoSuchDevice9: No such file or directory"},
      {"/dev/null", "vellomar: cannot open /dev/null: not a tty"},
      {file_name, std::string("vellomar: cannot open ") + file_name + ": not a tty"},
      {"", "vellomar: no line given for COM1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line_name);
    EXPECT_EQ(open_line(c.line_name, 1, error, options), nullptr);
    EXPECT_EQ(error, c.message);
  }
  ::unlink(file_name);
}

}  // namespace
}  // namespace vellomar::host
