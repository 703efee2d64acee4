#include "KelvarinCore/LogRateLimiter.h"

#include <algorithm>
#include <utility>

namespace kelvarin {

LogRateLimiter::LogRateLimiter(std::size_t burst, std::uint64_t intervalMicros)
    : burst_(burst == 0 ? 1 : burst), intervalMicros_(intervalMicros) {}

std::optional<std::uint64_t> LogRateLimiter::admit(std::string_view key, std::uint64_t nowMicros) {
  std::vector<Pending> pushedOut;
  std::optional<std::uint64_t> heldBack;
  {
    std::lock_guard guard(mutex_);
    heldBack = admitLocked(key, nowMicros, pushedOut);
  }
  writeAll(pushedOut);
  return heldBack;
}

std::optional<std::uint64_t> LogRateLimiter::admitLocked(std::string_view key, std::uint64_t nowMicros,
                                                         std::vector<Pending>& pushedOut) {
  auto found = entries_.find(key);
  if (found == entries_.end()) {
    if (entries_.size() >= maxKeys) makeRoom(nowMicros, pushedOut);
    found = entries_.emplace(std::string(key), Entry{.windowStart = nowMicros}).first;
    once_.push_front(&found->first);
    found->second.position = once_.begin();
  } else {
    Entry& entry = found->second;
    Recency& from = entry.seenAgain ? returning_ : once_;
    returning_.splice(returning_.begin(), from, entry.position);
    entry.seenAgain = true;
  }
  Entry& entry = found->second;
  entry.lastUsed = std::max(entry.lastUsed, nowMicros);
  // Callers on several threads read the clock before they take the lock: a time a little before the
  // window's start belongs to that window.
  if (nowMicros >= entry.windowStart + intervalMicros_) {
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

void LogRateLimiter::makeRoom(std::uint64_t nowMicros, std::vector<Pending>& pushedOut) {
  // A key untouched for a whole interval has an ended window: forgetting it loses nothing but its
  // count, which is written now. Otherwise a key seen only once goes before one that keeps coming back.
  const auto idle = [&](const Recency& keys) {
    return !keys.empty() && nowMicros >= entries_.find(*keys.back())->second.lastUsed + intervalMicros_;
  };
  Recency& from = idle(once_) || (!idle(returning_) && !once_.empty()) ? once_ : returning_;
  const auto victim = entries_.find(*from.back());
  from.pop_back();
  if (auto pending = takeHeldBack(victim->second)) pushedOut.push_back(std::move(*pending));
  entries_.erase(victim);
}

std::optional<LogRateLimiter::Pending> LogRateLimiter::takeHeldBack(Entry& entry) {
  if (entry.heldBack == 0 || !entry.lastWriter) return std::nullopt;
  // The line written is one of those held back: the count is of the others.
  Pending pending{entry.lastWriter, withHeldBack(std::move(entry.lastHeld), entry.heldBack - 1)};
  entry.heldBack = 0;
  entry.lastHeld.clear();
  entry.lastWriter = nullptr;
  return pending;
}

void LogRateLimiter::write(std::string_view key, std::uint64_t nowMicros, Writer write, std::string line) {
  std::vector<Pending> pushedOut;
  std::optional<std::uint64_t> heldBack;
  {
    std::lock_guard guard(mutex_);
    heldBack = admitLocked(key, nowMicros, pushedOut);
    if (!heldBack) {
      Entry& entry = entries_.find(key)->second;
      entry.lastHeld = std::move(line);
      entry.lastWriter = write;
    }
  }
  // Written outside the lock: one slow write must not hold up the other peers' decisions.
  writeAll(pushedOut);
  if (heldBack) write(withHeldBack(std::move(line), *heldBack));
}

void LogRateLimiter::flush(std::uint64_t nowMicros) {
  std::vector<Pending> due;
  {
    std::lock_guard guard(mutex_);
    for (auto& [key, entry] : entries_) {
      if (entry.heldBack == 0 || !entry.lastWriter || nowMicros < entry.windowStart + intervalMicros_) continue;
      due.push_back(*takeHeldBack(entry));
      entry.windowStart = nowMicros;
      entry.written = 1;
    }
  }
  writeAll(due);
}

std::size_t LogRateLimiter::keyCount() const {
  std::lock_guard guard(mutex_);
  return entries_.size();
}

void LogRateLimiter::writeAll(std::vector<Pending>& pending) {
  for (auto& line : pending) line.write(line.line);
}

std::string LogRateLimiter::withHeldBack(std::string line, std::uint64_t heldBack) {
  if (heldBack == 0) return line;
  return line + " (" + std::to_string(heldBack) + " more like this held back)";
}

}  // namespace kelvarin
