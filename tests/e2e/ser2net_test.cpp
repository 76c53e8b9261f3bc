// Interoperability with a real port server: ser2net (Debian's package,
// installed by tools/install-deps) on 127.0.0.1, serving a pty of the
// test's own as its device, once as a raw TCP port and once as
// telnet(rfc2217). What the program sends arrives on the pty byte for byte,
// what the pty sends reaches the program byte for byte, and over RFC 2217
// the pty takes the baud rate the program set.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "e2e/checks.h"
#include "e2e/vellomar.h"

namespace vellomar::e2e {
namespace {

using namespace std::chrono_literals;

std::string find_ser2net() {
  for (const char* dir : {"/usr/sbin/", "/usr/bin/", "/sbin/", "/bin/", "/usr/local/sbin/", "/usr/local/bin/"}) {
    const std::string path = std::string(dir) + "ser2net";
    if (access(path.c_str(), X_OK) == 0) return path;
  }
  return {};
}

// A port that was free a moment ago (ser2net takes a number, not port 0).
unsigned free_port() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t size = sizeof address;
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  close(fd);
  return ntohs(address.sin_port);
}

// Whether something listens on 127.0.0.1:port, from /proc/net/tcp (a probe
// connection would be taken by ser2net as a client).
bool listening(unsigned port) {
  std::ifstream table("/proc/net/tcp");
  char wanted[32];
  std::snprintf(wanted, sizeof wanted, "0100007F:%04X", port);
  for (std::string row; std::getline(table, row);) {
    std::istringstream fields(row);
    std::string slot, local, remote, state;
    fields >> slot >> local >> remote >> state;
    if (local == wanted && state == "0A") return true;
  }
  return false;
}

// ser2net in the foreground, serving `device` on 127.0.0.1.
class Ser2net {
 public:
  Ser2net(const std::string& accepter, const std::string& device, const TempDir& dir) {
    const std::string program = find_ser2net();
    if (program.empty()) {
      error_ = "ser2net is not installed: make installs it (tools/install-deps test), as on CI";
      return;
    }
    for (int attempt = 0; attempt < 3 && pid_ < 0; ++attempt) {
      port_ = free_port();
      const std::string config = dir.file("ser2net.yaml");
      dir.write("ser2net.yaml", "%YAML 1.1\n---\nconnection: &port\n  accepter: " + accepter +
                                    ",127.0.0.1," + std::to_string(port_) + "\n  connector: serialdev," +
                                    device + ",9600n81,local\n");
      const std::string log = dir.file("ser2net.log");
      const pid_t pid = fork();
      if (pid == 0) {
        std::freopen(log.c_str(), "w", stdout);
        std::freopen(log.c_str(), "a", stderr);
        execl(program.c_str(), program.c_str(), "-n", "-d", "-c", config.c_str(), static_cast<char*>(nullptr));
        _exit(127);
      }
      const auto deadline = Clock::now() + kPatience;
      while (Clock::now() < deadline && !listening(port_)) {
        if (waitpid(pid, nullptr, WNOHANG) == pid) break;  // the port was taken meanwhile: again
        std::this_thread::sleep_for(10ms);
      }
      if (listening(port_)) pid_ = pid;
      else kill(pid, SIGKILL), waitpid(pid, nullptr, 0);
    }
    if (pid_ < 0) error_ = "ser2net did not start listening (its log: " + dir.read("ser2net.log").value_or("") + ")";
  }
  ~Ser2net() {
    if (pid_ < 0) return;
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  const std::string& error() const { return error_; }
  unsigned port() const { return port_; }

 private:
  pid_t pid_ = -1;
  unsigned port_ = 0;
  std::string error_;
};

RunOptions wired_to(const std::string& line_name) {
  RunOptions options;
  options.com1 = Wiring::kNamed;
  options.line_name = line_name;
  return options;
}

// NUL, CR, XON, XOFF and 255 among plain bytes, in a line the upload sends
// as it is (an upload drops CRs of the file and ends the line with one).
const std::string kFile = std::string("<\x00\x11\x13\xFF>\n", 7);
const std::string kSent = kFile + "\r";
const std::string kFromDevice = std::string("<\x00\x0D\x11\x13\xFF>", 7);

Outcome upload(Vellomar& run, std::string_view name) {
  if (!run.type(keys::kPgUp)) return Outcome::failure("the terminal took no input");
  if (auto prompt = run.screen().expect(texts::upload_prompt()); !prompt) return prompt;
  if (auto answered = run.answer(name); !answered) return answered;
  return run.screen().skip_past(texts::upload_complete());
}

Outcome capture(Vellomar& run, PeerLine& device, const std::string& bytes) {
  if (!run.type(keys::kPgDn)) return Outcome::failure("the terminal took no input");
  if (auto prompt = run.screen().expect(texts::download_prompt()); !prompt) return prompt;
  if (auto answered = run.answer("cap.bin"); !answered) return answered;
  if (auto shown = run.screen().skip_past(texts::downloading()); !shown) return shown;
  if (!device.send(bytes)) return Outcome::failure("the pty took nothing");
  if (auto shown = run.screen().skip_past(">"); !shown) return shown;
  if (!run.type(keys::kPgDn)) return Outcome::failure("the terminal took no input");
  return run.screen().skip_past(texts::download_complete());
}

// Both directions through ser2net, byte for byte; the file gets all but the
// NUL (the program's capture writes the pieces between NULs), the count of
// characters received shows the NUL came.
// `speed`: what the device runs at meanwhile.
void exchange(Vellomar& run, PeerLine& device, const Settings& settings, unsigned speed) {
  ASSERT_OK(run.start(settings));
  ASSERT_OK(device.received().expect(settings.modem + "\r"));
  EXPECT_EQ(line_speed(device.pty().slave()), speed);
  run.dir().write("up.bin", kFile);
  ASSERT_OK(upload(run, "up.bin"));
  ASSERT_OK(device.received().expect(kSent));
  ASSERT_OK(capture(run, device, kFromDevice));
  std::string without_nul = kFromDevice;
  std::erase(without_nul, '\0');
  EXPECT_EQ(run.dir().read("cap.bin").value_or("(missing)"), without_nul);
  Statistics statistics;
  ASSERT_OK(run.finish(false, &statistics));
  EXPECT_EQ(statistics.received, kFromDevice.size());
}

Settings no_flow_control(const std::string& baud) {
  Settings settings;
  settings.baud = baud;
  settings.xonxoff = "n";
  return settings;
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
  exchange(run, device, no_flow_control("1200"), 9600);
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
      Settings settings = no_flow_control("110");
      settings.modem = "AT";
      ASSERT_OK(run.start(settings));
      ASSERT_OK(device.received().expect("AT\r"));
      EXPECT_EQ(line_speed(device.pty().slave()), 110u);
      ASSERT_OK(run.finish());
    } else {
      exchange(run, device, no_flow_control(std::to_string(baud)), baud);
    }
    expect_device_given_back(device, before);
  }
}

}  // namespace
}  // namespace vellomar::e2e
