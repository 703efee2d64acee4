#pragma once

#include <cstdio>
#include <string>
#include <string_view>

#include "KelvarinCore/SystemLog.h"

namespace kelvarin {

// The system log of one component: its subsystem ("com.kelvarin.core") and category ("audio"), with the
// printf-style formatting its messages are written in.
class ComponentLog {
 public:
  constexpr ComponentLog(std::string_view subsystem, std::string_view category)
      : subsystem_(subsystem), category_(category) {}

  void info(const std::string& message) const { SystemLog::write(SystemLog::Level::info, subsystem_, category_, message); }
  void error(const std::string& message) const { SystemLog::error(subsystem_, category_, message); }

  std::string_view subsystem() const { return subsystem_; }
  std::string_view category() const { return category_; }

  template <class... A>
  static std::string format(const char* pattern, A... args) {
    char buffer[kMaxLine];
    std::snprintf(buffer, sizeof buffer, pattern, args...);
    return buffer;
  }

 private:
  static constexpr std::size_t kMaxLine = 512;
  std::string_view subsystem_;
  std::string_view category_;
};

}  // namespace kelvarin
