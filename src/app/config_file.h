// The launcher's configuration file: profiles, one [NAME] section each,
// whose keys are the launcher's long options without their dashes.
//
//   # a comment (also ';'), on a line of its own
//   [default]            applies to every start
//   imap = lfcrlf
//   [board1]
//   com1 = /dev/serial/by-id/usb-Maker_Adapter-if00
//   vt-keys = yes
//
// Blanks around keys, values and section names are dropped; a value is the
// rest of its line (an answer list's commas, a modem string's '#').
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vellomar::host {

struct ConfigEntry {
  std::string key;
  std::string value;
  int line = 0;
};

struct ConfigSection {
  std::string name;
  int line = 0;
  std::vector<ConfigEntry> entries;
};

struct ConfigFile {
  std::string path;  // as messages name it; empty: no file was looked for
  bool present = false;
  // Why the file could not be read or is not well formed ("PATH:LINE: ...",
  // one line, no line end); empty when it is fine or missing.
  std::string error;
  std::vector<ConfigSection> sections;

  const ConfigSection* find(std::string_view name) const;
};

// The largest configuration file read: a profile file is small, and
// anything larger is not one.
inline constexpr std::size_t kConfigFileLimit = 256 * 1024;

// $XDG_CONFIG_HOME/vellomar/config, else ~/.config/vellomar/config; empty
// when neither variable names an absolute directory.
std::string config_file_path();

// Parses the text of a configuration file found at `path`.
ConfigFile parse_config(std::string_view text, const std::string& path);

// Reads and parses the file at `path`: a missing file is no error (and no
// profiles); one that is not a regular file or is larger than
// kConfigFileLimit is. Opened without following it into a FIFO or device
// and without becoming anyone's controlling terminal.
ConfigFile read_config_file(const std::string& path);

}  // namespace vellomar::host
