#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "KelvarinCore/LogRateLimiter.h"
#include "KelvarinPlatform/Clock.h"

namespace kelvarin {

// An outside library's own diagnostic lines written as this program's log lines: warnings as WARN,
// errors as ERROR. A broken stream can make a codec library complain about every frame, so per component
// of the library ("h264", "aac") and severity the first lines of each interval are written and the rest
// only counted; the next line written for it, or the next line of the library once its interval is over,
// says how many were held back. Any thread.
class LibraryLog {
 public:
  enum class Severity { warning, error };

  static constexpr std::size_t burst = 10;
  static constexpr std::uint64_t intervalMicros = 10'000'000;

  explicit LibraryLog(const Clock& clock = MonotonicClock::shared());

  void write(Severity severity, std::string_view component, std::string_view line);

  // What a library's log route takes: its lines written through a LibraryLog of their own. `LibrarySeverity`
  // is the route's own severity, an enumeration whose `error` case is written as an error, the rest as
  // warnings.
  template <class LibrarySeverity>
  static std::function<void(LibrarySeverity, std::string_view, std::string_view)> sink() {
    return [log = std::make_shared<LibraryLog>()](LibrarySeverity severity, std::string_view component,
                                                  std::string_view line) {
      log->write(severity == LibrarySeverity::error ? Severity::error : Severity::warning, component, line);
    };
  }

 private:
  const Clock& clock_;
  LogRateLimiter limiter_{burst, intervalMicros};
};

}  // namespace kelvarin
