#include "KelvarinCore/LogRateLimiter.h"

#include <utility>

namespace kelvarin {

LogRateLimiter::LogRateLimiter(std::size_t burst, std::uint64_t intervalMicros)
    : burst_(burst == 0 ? 1 : burst), intervalMicros_(intervalMicros) {}

std::optional<std::uint64_t> LogRateLimiter::admit(std::string_view key, std::uint64_t nowMicros) {
  std::lock_guard guard(mutex_);
  auto found = entries_.find(std::string(key));
  if (found == entries_.end()) {
    if (entries_.size() >= maxKeys) {
      // Keys whose interval ended with nothing held back have nothing left to say.
      std::erase_if(entries_, [&](const auto& entry) {
        return entry.second.heldBack == 0 && nowMicros - entry.second.windowStart >= intervalMicros_;
      });
      if (entries_.size() >= maxKeys) entries_.clear();
    }
    found = entries_.emplace(std::string(key), Entry{.windowStart = nowMicros}).first;
  }
  Entry& entry = found->second;
  if (nowMicros - entry.windowStart >= intervalMicros_) {
    entry.windowStart = nowMicros;
    entry.written = 0;
  }
  if (entry.written >= burst_) {
    ++entry.heldBack;
    return std::nullopt;
  }
  ++entry.written;
  return std::exchange(entry.heldBack, 0);
}

std::string LogRateLimiter::withHeldBack(std::string line, std::uint64_t heldBack) {
  if (heldBack == 0) return line;
  return line + " (" + std::to_string(heldBack) + " more like this held back)";
}

}  // namespace kelvarin
