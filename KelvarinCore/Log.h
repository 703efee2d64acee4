#pragma once

#include <string_view>

namespace kelvarin {

// One human-readable line per event: "[HH:mm:ss.SSS] LEVEL message", local time.
// INFO, STAT and WARN go to standard output (line-buffered); ERROR goes to standard error in one write.
// Any thread may call these; lines never interleave within a line.
struct Log {
  static void info(std::string_view message);
  static void stat(std::string_view message);
  static void warn(std::string_view message);
  static void error(std::string_view message);
};

}  // namespace kelvarin
