/*
 * Moves whole files as raw bytes, so tests see CR, LF and Ctrl-Z exactly as stored.
 */
#include "platform/platform_fixture.h"

#include <fstream>
#include <iterator>

namespace vellomar {

std::string read_file(const std::string& path) {
  // A file that cannot be opened reads as empty.
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_file(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

}  // namespace vellomar
