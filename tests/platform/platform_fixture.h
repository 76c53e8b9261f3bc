// A PC on the virtual clock with the DOS on a scripted console and real
// files in a directory of the test's own.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "files/host_files.h"
#include "machine/dos.h"
#include "machine/pc.h"
#include "platform/console.h"
#include "support/machine_fixture.h"
#include "support/scripted_console.h"

namespace vellomar {

class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "vellomar-test-XXXXXX").string();
    path_ = mkdtemp(pattern.data());
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, ignored);
    std::filesystem::remove_all(path_, ignored);
  }
  std::string operator/(const std::string& name) const { return (path_ / name).string(); }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

class PlatformTest : public ::testing::Test {
 protected:
  PlatformTest() {
    pc.set_keyboard(&keyboard);
    console.type_lines_on(keyboard);
    pending_key = 0;
  }

  // Runs `body` as the program; the run must end by itself.
  void run(const std::function<void()>& body) {
    const int status = testing::run_program(pc, [&] {
      body();
      return 0;
    }, &dos);
    EXPECT_EQ(status, 0) << "the program did not end by itself";
  }

  TempDir dir;
  machine::Pc pc{machine::ClockMode::virtual_clock};
  testing::ScriptedKeyboard keyboard;
  testing::ScriptedConsole console{pc};
  host::HostFiles files{dir / "printer.txt"};
  machine::Dos dos{pc, console, files};
};

std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& bytes);

}  // namespace vellomar
