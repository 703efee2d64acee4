/*
 * Builds escaped text for systemd unit files, working byte by byte so that UTF-8 passes through
 * unchanged.
 */
#include "KelvarinHostKit/SystemdUnit.h"

#include <cstdio>
#include <stdexcept>

namespace kelvarin {

std::string SystemdUnit::commandLine(const std::vector<std::string>& words) {
  if (!words.empty() && words.front().find_first_of("\"'\\") != std::string::npos) {
    throw std::invalid_argument("a service cannot start a program whose path holds a quote or a backslash: " +
                                words.front());
  }
  std::string line;
  for (const auto& word : words) {
    // True only for the first word: its opening quote makes line non-empty, even when the word
    // itself is empty.
    const bool program = line.empty();
    if (!line.empty()) line += ' ';
    line += '"';
    for (const char c : word) {
      switch (c) {
        case '\\': line += "\\\\"; break;
        case '"': line += "\\\""; break;
        case '%': line += "%%"; break;
        case '$': line += program ? "$" : "$$"; break;
        default:
          // The cast matters where char is signed: UTF-8 bytes would be negative and count as
          // control characters.
          if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
            // Four characters and the terminator: a newline becomes \x0a.
            char escaped[5];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", static_cast<unsigned char>(c));
            line += escaped;
          } else {
            line += c;
          }
      }
    }
    line += '"';
  }
  return line;
}

std::string SystemdUnit::pathValue(const std::filesystem::path& path) {
  std::string value;
  for (const char c : path.string()) {
    // "/a%b" becomes "/a%%b".
    if (c == '%') value += '%';
    value += c;
  }
  return value;
}

}  // namespace kelvarin
