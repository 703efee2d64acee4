#pragma once

#include <functional>
#include <string_view>

namespace kelvarin {

// Diagnostics for the system log (syslog here), kept apart from the console lines of `Log`.
// Every entry names its subsystem ("com.kelvarin.core", "com.kelvarin.host") and category ("transport").
struct SystemLog {
  enum class Level { debug, info, error };

  static void write(Level level, std::string_view subsystem, std::string_view category, std::string_view message);
  static void error(std::string_view subsystem, std::string_view category, std::string_view message) {
    write(Level::error, subsystem, category, message);
  }

  // Opens the connection to the system log now instead of at the first entry, so that entries written later
  // reach it even when the process has run out of descriptors by then. Any thread; again changes nothing.
  static void connect();

  // Replaces the syslog sink (tests capture entries with it); an empty function restores syslog.
  using Sink = std::function<void(Level, std::string_view subsystem, std::string_view category, std::string_view)>;
  static void setSink(Sink sink);
};

}  // namespace kelvarin
