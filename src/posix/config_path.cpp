/*
 * Tries two environment variables in order; an empty value counts as unset, because its first
 * character is no slash.
 */
#include "posix/config_path.h"

#include <cstdlib>

namespace vellomar::host {

std::string config_path(const char* name) {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg != nullptr && xdg[0] == '/') return std::string(xdg) + "/vellomar/" + name;
  const char* home = std::getenv("HOME");
  if (home != nullptr && home[0] == '/') return std::string(home) + "/.config/vellomar/" + name;
  return {};
}

}  // namespace vellomar::host
