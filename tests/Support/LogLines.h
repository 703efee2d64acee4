#pragma once

// Reading a program's console output as its log: every line "[HH:mm:ss.SSS] LEVEL message".

#include <regex>
#include <sstream>
#include <string>

namespace kelvarin::testing {

// The lines of a program's output that are not its own log lines, one per line (the first few of them,
// then how many more): empty when every line is one.
inline std::string linesNotLogged(const std::string& text) {
  static const std::regex logLine(R"(^\[\d\d:\d\d:\d\d\.\d{3}\] (INFO |STAT |WARN |ERROR) .*)");
  constexpr int kShown = 20;
  std::istringstream lines(text);
  std::string found;
  int count = 0;
  for (std::string line; std::getline(lines, line);) {
    if (!std::regex_match(line, logLine) && ++count <= kShown) found += line + "\n";
  }
  if (count > kShown) found += "… and " + std::to_string(count - kShown) + " more\n";
  return found;
}

// Whether one of the program's log lines of `level` ("WARN ", "ERROR") has a message matching `message`
// (ECMAScript, the whole message).
inline bool hasLogLine(const std::string& text, const std::string& level, const std::string& message) {
  const std::regex wanted(R"(^\[\d\d:\d\d:\d\d\.\d{3}\] )" + level + " " + message + "$", std::regex::multiline);
  return std::regex_search(text, wanted);
}

}  // namespace kelvarin::testing
