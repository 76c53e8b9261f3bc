/*
 * Turns configuration text into sections of key and value entries, each with its line number, or
 * into an error naming the first malformed line. read_config_file reads the file and hands its
 * text to parse_config, which takes off one line at a time and adds entries to the newest section.
 * Keys and values are not judged here, so an unknown key or an empty value passes through to the
 * caller.
 */
#include "app/config_file.h"

#include <cerrno>
#include <cstring>

#include "posix/config_path.h"
#include "posix/small_file.h"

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

// The pointer goes into `sections`, so it holds only until that vector changes or the ConfigFile
// goes away; null when no name matches exactly.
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
    // The last line may lack its line end: all that is left is then taken, which ends the loop.
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    ++number;
    const std::string_view line = trimmed(raw);
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    if (line.find('\0') != std::string_view::npos) {
      file.error = at(path, number) + "a NUL byte";
      return file;
    }
    if (line[0] == '[') {
      // A ']' at the end of a line that begins with '[' means at least two characters, so size() -
      // 2 cannot wrap; "[]" gives an empty name and is refused below.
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
    // Only the first '=' splits: "log = a=b" gives the key "log" and the value "a=b".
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
  const SmallFile file = read_small_file(path, kConfigFileLimit, false);
  std::string why;
  switch (file.result) {
    case SmallFile::Result::read: return parse_config(file.text, path);
    case SmallFile::Result::cannot_open:
      // ENOTDIR, a path component that is no directory, also counts as a missing file; other
      // failures to open are errors.
      if (file.error == ENOENT || file.error == ENOTDIR) return missing;
      why = std::strerror(file.error);
      break;
    case SmallFile::Result::cannot_stat:
    case SmallFile::Result::read_error: why = std::strerror(file.error); break;
    case SmallFile::Result::not_regular: why = "not a regular file"; break;
    case SmallFile::Result::too_large: why = "larger than " + std::to_string(kConfigFileLimit / 1024) + " KiB"; break;
  }
  missing.present = true;
  missing.error = "cannot read " + path + ": " + why;
  return missing;
}

}  // namespace vellomar::host
