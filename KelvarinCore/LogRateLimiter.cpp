#include "KelvarinCore/LogRateLimiter.h"

#include <utility>

namespace kelvarin {

LogRateLimiter::LogRateLimiter(std::size_t burst, std::uint64_t intervalMicros)
    : burst_(burst == 0 ? 1 : burst), intervalMicros_(intervalMicros) {}

std::optional<std::uint64_t> LogRateLimiter::admit(std::string_view key, std::uint64_t nowMicros) {
  std::lock_guard guard(mutex_);
  return admitLocked(key, nowMicros);
}

std::optional<std::uint64_t> LogRateLimiter::admitLocked(std::string_view key, std::uint64_t nowMicros) {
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
  entry.lastHeld.clear();
  entry.lastWriter = nullptr;
  return std::exchange(entry.heldBack, 0);
}

void LogRateLimiter::write(std::string_view key, std::uint64_t nowMicros, Writer write, std::string line) {
  std::optional<std::uint64_t> heldBack;
  {
    std::lock_guard guard(mutex_);
    heldBack = admitLocked(key, nowMicros);
    if (!heldBack) {
      Entry& entry = entries_.find(std::string(key))->second;
      entry.lastHeld = std::move(line);
      entry.lastWriter = write;
      return;
    }
  }
  // Written outside the lock: one slow write must not hold up the other peers' decisions.
  write(withHeldBack(std::move(line), *heldBack));
}

void LogRateLimiter::flush(std::uint64_t nowMicros) {
  std::vector<Pending> due;
  {
    std::lock_guard guard(mutex_);
    for (auto& [key, entry] : entries_) {
      if (entry.heldBack == 0 || !entry.lastWriter || nowMicros - entry.windowStart < intervalMicros_) continue;
      // The line written is one of those held back: the count is of the others.
      due.push_back({entry.lastWriter, withHeldBack(std::move(entry.lastHeld), entry.heldBack - 1)});
      entry = Entry{.windowStart = nowMicros, .written = 1};
    }
  }
  for (auto& pending : due) pending.write(pending.line);
}

std::string LogRateLimiter::withHeldBack(std::string line, std::uint64_t heldBack) {
  if (heldBack == 0) return line;
  return line + " (" + std::to_string(heldBack) + " more like this held back)";
}

}  // namespace kelvarin
