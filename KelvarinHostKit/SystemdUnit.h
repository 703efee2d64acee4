#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace kelvarin {

// Text pieces of systemd unit files, escaped so systemd reads back exactly what was meant.
struct SystemdUnit {
  SystemdUnit() = delete;

  // A command line for ExecStart=: each word in double quotes with backslash, quote and control
  // characters escaped, and "%" and "$" doubled so neither specifiers nor variables are expanded.
  static std::string commandLine(const std::vector<std::string>& words);
  // A path for settings that take one path (StandardOutput=append:…): "%" doubled.
  static std::string pathValue(const std::filesystem::path& path);
};

}  // namespace kelvarin
