#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace kelvarin {

// The system log of one component, named by subsystem ("com.kelvarin.core") and category ("capture").
// Lines go to syslog with the subsystem and category in front. Any thread may log.
class ComponentLog {
 public:
  enum class Level { info, error };
  struct Entry {
    std::string subsystem;
    std::string category;
    Level level;
    std::string message;
  };

  ComponentLog(std::string subsystem, std::string category);
  void info(std::string_view message) const;
  void error(std::string_view message) const;

  // Sees every entry as well (for tests and diagnostics); an empty function removes the observer.
  static void setObserver(std::function<void(const Entry&)> observer);

 private:
  void write(Level level, std::string_view message) const;
  std::string subsystem_;
  std::string category_;
};

}  // namespace kelvarin
