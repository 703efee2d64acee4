#pragma once

// The environment that makes a program under test write its system log entries to a file: the capture library
// (kelvarin-syslog-capture) is preloaded ahead of anything, a sanitizer's runtime too, which must be told to allow
// that.

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "BuildPaths.h"

namespace kelvarin::testing {

inline std::vector<std::string> syslogCaptureTo(const std::filesystem::path& file) {
  const char* sanitizer = std::getenv("ASAN_OPTIONS");
  return {std::string("LD_PRELOAD=") + KELVARIN_SYSLOG_CAPTURE_LIBRARY, "KELVARIN_SYSLOG_CAPTURE=" + file.string(),
          std::string("ASAN_OPTIONS=") + (sanitizer ? std::string(sanitizer) + ":" : "") + "verify_asan_link_order=0"};
}

}  // namespace kelvarin::testing
