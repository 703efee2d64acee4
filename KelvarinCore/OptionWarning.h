#pragma once

#include <algorithm>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

// The one-line warnings both programs print for command-line arguments they cannot use as given. The
// parse goes on as before; these only say what was ignored and what is used instead.
namespace kelvarin::OptionWarning {

// "--bogus: unknown option; ignored"
inline std::string unknownOption(std::string_view argument) {
  return std::string(argument) + ": unknown option; ignored";
}

// "--fps: no value; using 60"
inline std::string noValue(std::string_view option, std::string_view used) {
  return std::string(option) + ": no value; using " + std::string(used);
}

// "--control-port abc: not a port; using 9500". `value` is left out for values that must not be echoed.
inline std::string unusable(std::string_view option, std::string_view value, std::string_view problem,
                            std::string_view used) {
  std::string line(option);
  if (!value.empty()) line += " " + std::string(value);
  return line + ": " + std::string(problem) + "; using " + std::string(used);
}

// Whether an access code is the six ASCII digits the programs generate and expect; another one is still
// used as given, after a warning.
inline bool isSixDigitCode(std::string_view code) {
  return code.size() == 6 && std::all_of(code.begin(), code.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Each warning on its own line on standard error, after the program's name.
inline void print(std::string_view program, const std::vector<std::string>& warnings) {
  for (const auto& warning : warnings) {
    const std::string line = std::string(program) + ": " + warning + "\n";
    std::fputs(line.c_str(), stderr);
  }
  std::fflush(stderr);
}

}  // namespace kelvarin::OptionWarning
