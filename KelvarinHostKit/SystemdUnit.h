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
  // characters escaped, and "%" doubled so no specifier is expanded; in the arguments "$" is doubled
  // too (systemd expands variables there, never in the program's path). Throws std::invalid_argument
  // for a program path systemd refuses to run (one holding a quote or a backslash).
  static std::string commandLine(const std::vector<std::string>& words);
  // A path for settings that take one path (StandardOutput=append:…): "%" doubled.
  static std::string pathValue(const std::filesystem::path& path);
};

}  // namespace kelvarin
