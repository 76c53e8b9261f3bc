/*
 * Runs a real ser2net as a child process for as long as an object lives. The constructor writes a
 * YAML configuration, forks and execs the program, then polls the kernel's socket table until the
 * port listens. It ends either with a child pid held or with an error text set, and the destructor
 * stops and reaps only a held child.
 */
#include "e2e/ser2net.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

namespace vellomar::e2e {

using namespace std::chrono_literals;

namespace {

std::string find_ser2net() {
  for (const char* dir : {"/usr/sbin/", "/usr/bin/", "/sbin/", "/bin/", "/usr/local/sbin/", "/usr/local/bin/"}) {
    const std::string path = std::string(dir) + "ser2net";
    if (access(path.c_str(), X_OK) == 0) return path;
  }
  return {};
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
    // State 0A is LISTEN; a mere connection on the same local port has another state and doesn't
    // count.
    if (local == wanted && state == "0A") return true;
  }
  return false;
}

}  // namespace

Ser2net::Ser2net(const std::string& accepter, const std::string& device, const TempDir& dir,
                 const std::vector<std::string>& options, unsigned port) {
  std::string options_block;
  for (const std::string& o : options) options_block += "    " + o + "\n";
  // With "chardelay: false" this gives "  options:" and the entry indented below it; without
  // entries the key is left out altogether.
  if (!options_block.empty()) options_block = "  options:\n" + options_block;
  const std::string program = find_ser2net();
  if (program.empty()) {
    error_ = "ser2net is not installed: make installs it (tools/install-deps test), as on CI";
    return;
  }
  for (int attempt = 0; attempt < 3 && pid_ < 0; ++attempt) {
    // A given port is kept for all three attempts, while 0 picks anew each time.
    port_ = port != 0 ? port : free_port();
    const std::string config = dir.file("ser2net.yaml");
    dir.write("ser2net.yaml", "%YAML 1.1\n---\nconnection: &port\n  accepter: " + accepter +
                                  ",127.0.0.1," + std::to_string(port_) + "\n  connector: serialdev," +
                                  device + ",9600n81,local\n" + options_block);
    const std::string log = dir.file("ser2net.log");
    const int log_fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    // Only system calls between fork and exec: the caller has threads.
    const pid_t pid = fork();
    if (pid == 0) {
      dup2(log_fd, 1);
      dup2(log_fd, 2);
      execl(program.c_str(), program.c_str(), "-n", "-d", "-c", config.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    if (log_fd >= 0) close(log_fd);
    const auto deadline = Clock::now() + kPatience;
    bool ended = false;
    while (Clock::now() < deadline && !listening(port_)) {
      // Ended: the port was taken meanwhile, or it could not start.
      if (waitpid(pid, nullptr, WNOHANG) == pid) {
        // Already reaped here, so the pid must not be signalled or waited for again below.
        ended = true;
        break;
      }
      std::this_thread::sleep_for(10ms);
    }
    if (!ended && listening(port_)) {
      pid_ = pid;
    } else if (!ended) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
  if (pid_ < 0) error_ = "ser2net did not start listening (its log: " + dir.read("ser2net.log").value_or("") + ")";
}

Ser2net::~Ser2net() {
  if (pid_ < 0) return;
  kill(pid_, SIGTERM);
  // Waiting lets a caller start another server on the same port and device once this returns.
  waitpid(pid_, nullptr, 0);
}

}  // namespace vellomar::e2e
