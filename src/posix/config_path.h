// Where vellomar's own files are for this user: the configuration file and
// the modem's phone book.
#pragma once

#include <string>

namespace vellomar::host {

// $XDG_CONFIG_HOME/vellomar/NAME, or ~/.config/vellomar/NAME when that is
// not set or not an absolute path (relative ones are ignored, as the XDG
// rules say); empty when HOME is no absolute path either.
std::string config_path(const char* name);

}  // namespace vellomar::host
