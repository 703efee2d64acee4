#include "KelvarinCore/LibraryLog.h"

#include <string>

#include "KelvarinCore/Log.h"

namespace kelvarin {

LibraryLog::LibraryLog(const Clock& clock) : clock_(clock) {}

void LibraryLog::write(Severity severity, std::string_view component, std::string_view line) {
  const std::uint64_t now = clock_.nowMicros();
  // A flood that ended says how much of it was held back once the library speaks again.
  limiter_.flush(now);
  const bool error = severity == Severity::error;
  std::string key(error ? "error " : "warning ");
  key += component;
  limiter_.write(key, now, error ? Log::error : Log::warn, std::string(line));
}

}  // namespace kelvarin
