#pragma once

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

// The one-line warnings both programs print for command-line arguments they cannot use as given. The
// parse goes on as before; these only say what was ignored and what is used instead. A one-shot mode
// without the value it works on is not skipped with a warning but is a mistake that ends the program:
// skipping it would do something else entirely.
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

// "--wol needs a MAC address": a one-shot mode named without its value.
inline std::string needsValue(std::string_view option, std::string_view what) {
  return std::string(option) + " needs " + std::string(what);
}

// Each warning on its own line on standard error, after the program's name.
inline void print(std::string_view program, const std::vector<std::string>& warnings) {
  for (const auto& warning : warnings) {
    const std::string line = std::string(program) + ": " + warning + "\n";
    std::fputs(line.c_str(), stderr);
  }
  std::fflush(stderr);
}

// Says each mistake as `print` does and ends the process with status 1; returns when there is none. Only
// where the program reads its command line, before it starts any work, as "--help" ends it there too.
inline void exitOnMistakes(std::string_view program, const std::vector<std::string>& mistakes) {
  if (mistakes.empty()) return;
  print(program, mistakes);
  std::exit(1);
}

}  // namespace kelvarin::OptionWarning
