// ser2net (Debian's package) as a port server for tests and benchmarks:
// started in the foreground on 127.0.0.1, serving a device of the caller's
// (a pty slave), stopped when the object goes. Nothing here uses
// GoogleTest.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "e2e/harness.h"

namespace vellomar::e2e {

class Ser2net {
 public:
  // `accepter`: "tcp" for a raw port, "telnet(rfc2217),tcp" for RFC 2217.
  // The device starts at 9600 8N1. The configuration and ser2net's log go
  // to `dir`.
  // `options`: YAML lines for the connection's options block (each
  // "key: value"), e.g. "chardelay: false"; empty: ser2net's defaults.
  // `port`: where it listens; 0: a free port of its choosing.
  Ser2net(const std::string& accepter, const std::string& device, const TempDir& dir,
          const std::vector<std::string>& options = {}, unsigned port = 0);
  ~Ser2net();
  Ser2net(const Ser2net&) = delete;
  Ser2net& operator=(const Ser2net&) = delete;

  // Empty once it listens; otherwise why not (not installed: the message
  // says so; the caller fails on it, it never skips).
  const std::string& error() const { return error_; }
  unsigned port() const { return port_; }

 private:
  pid_t pid_ = -1;
  unsigned port_ = 0;
  std::string error_;
};

}  // namespace vellomar::e2e
