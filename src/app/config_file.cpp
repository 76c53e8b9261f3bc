#include "app/config_file.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "posix/config_path.h"

namespace vellomar::host {
namespace {

std::string_view trimmed(std::string_view text) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

std::string at(const std::string& path, int line) { return path + ":" + std::to_string(line) + ": "; }

}  // namespace

const ConfigSection* ConfigFile::find(std::string_view name) const {
  for (const ConfigSection& section : sections)
    if (section.name == name) return &section;
  return nullptr;
}

std::string config_file_path() { return config_path("config"); }

ConfigFile parse_config(std::string_view text, const std::string& path) {
  ConfigFile file;
  file.path = path;
  file.present = true;
  int number = 0;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    const std::string_view raw = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    ++number;
    const std::string_view line = trimmed(raw);
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    if (line.find('\0') != std::string_view::npos) {
      file.error = at(path, number) + "a NUL byte";
      return file;
    }
    if (line[0] == '[') {
      const std::string_view name = line.back() == ']' ? trimmed(line.substr(1, line.size() - 2)) : "";
      if (name.empty() || line.back() != ']') {
        file.error = at(path, number) + "a section is a [NAME] line";
        return file;
      }
      if (const ConfigSection* earlier = file.find(name)) {
        file.error = at(path, number) + "[" + std::string(name) + "] is already at line " + std::to_string(earlier->line);
        return file;
      }
      file.sections.push_back({std::string(name), number, {}});
      continue;
    }
    const std::size_t equals = line.find('=');
    const std::string_view key = equals == std::string_view::npos ? "" : trimmed(line.substr(0, equals));
    if (key.empty()) {
      file.error = at(path, number) + "expected KEY = VALUE or [NAME]";
      return file;
    }
    if (file.sections.empty()) {
      file.error = at(path, number) + "'" + std::string(key) + "' before the first [NAME]";
      return file;
    }
    file.sections.back().entries.push_back({std::string(key), std::string(trimmed(line.substr(equals + 1))), number});
  }
  return file;
}

ConfigFile read_config_file(const std::string& path) {
  ConfigFile missing;
  missing.path = path;
  if (path.empty()) return missing;
  // O_NONBLOCK: a FIFO put there opens without waiting for a writer, and
  // is then refused as not a regular file.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ENOENT || errno == ENOTDIR) return missing;
    missing.present = true;
    missing.error = "cannot read " + path + ": " + std::strerror(errno);
    return missing;
  }
  std::string text;
  struct stat st {};
  std::string why;
  if (fstat(fd, &st) != 0) {
    why = std::strerror(errno);
  } else if (!S_ISREG(st.st_mode)) {
    why = "not a regular file";
  } else {
    char chunk[4096];
    for (;;) {
      const ssize_t n = ::read(fd, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        why = std::strerror(errno);
        break;
      }
      if (n == 0) break;
      text.append(chunk, static_cast<std::size_t>(n));
      if (text.size() > kConfigFileLimit) {
        why = "larger than " + std::to_string(kConfigFileLimit / 1024) + " KiB";
        break;
      }
    }
  }
  ::close(fd);
  if (!why.empty()) {
    missing.present = true;
    missing.error = "cannot read " + path + ": " + why;
    return missing;
  }
  return parse_config(text, path);
}

}  // namespace vellomar::host
