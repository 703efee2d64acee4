/*
 * Keeps recent failure times per address and overall, and turns too many of them into a lock with
 * an end time. recordFailure prunes, then adds to both lists and sets the locks; retryAfter only
 * compares lock ends with the caller's time, so a lock ends on time even before pruneLocked
 * removes it. pruneLocked expects its caller to hold mutex_.
 */
#include "KelvarinHostKit/AuthThrottle.h"

#include <algorithm>
#include <iterator>

namespace kelvarin {

namespace {

constexpr std::uint64_t microsPerSecond = 1'000'000;

// Rounds up so a running lock never reports 0: 1 microsecond gives 1 second, 1,000,001 give 2.
std::int64_t ceilSeconds(std::uint64_t micros) {
  return static_cast<std::int64_t>((micros + microsPerSecond - 1) / microsPerSecond);
}

// Whether a failure at `at` still counts at `now`: less than the window ago.
bool withinWindow(std::uint64_t at, std::uint64_t now) { return at + AuthThrottle::windowMicros > now; }

void keepRecent(std::vector<std::uint64_t>& times, std::uint64_t now) {
  std::erase_if(times, [now](std::uint64_t at) { return !withinWindow(at, now); });
}

}  // namespace

std::optional<std::int64_t> AuthThrottle::retryAfter(std::string_view address, std::uint64_t nowMicros) const {
  std::lock_guard guard(mutex_);
  if (nowMicros < globalLockedUntil_) return ceilSeconds(globalLockedUntil_ - nowMicros);
  const auto lock = lockedUntil_.find(std::string(address));
  if (lock != lockedUntil_.end() && nowMicros < lock->second) return ceilSeconds(lock->second - nowMicros);
  return std::nullopt;
}

void AuthThrottle::recordFailure(std::string_view address, std::uint64_t nowMicros) {
  std::lock_guard guard(mutex_);
  // Pruning comes first so the sizes tested below count only failures inside the window.
  pruneLocked(nowMicros);
  const std::string key(address);
  auto& times = failures_[key];
  times.push_back(nowMicros);
  if (times.size() >= perAddressLimit) {
    lockedUntil_[key] = nowMicros + addressLockMicros;
    // The count restarts from nothing after a lock. This ends the life of times, so it must not be
    // used below.
    failures_.erase(key);
  }
  globalFailures_.push_back(nowMicros);
  // Strictly greater, unlike the per-address test: the 31st failure locks everybody, while the 5th
  // locks one address.
  if (globalFailures_.size() > globalLimit) {
    globalLockedUntil_ = nowMicros + globalLockMicros;
    globalFailures_.clear();
  }
}

void AuthThrottle::recordSuccess(std::string_view address) {
  std::lock_guard guard(mutex_);
  const std::string key(address);
  failures_.erase(key);
  lockedUntil_.erase(key);
}

void AuthThrottle::pruneLocked(std::uint64_t nowMicros) {
  for (auto it = failures_.begin(); it != failures_.end();) {
    keepRecent(it->second, nowMicros);
    it = it->second.empty() ? failures_.erase(it) : std::next(it);
  }
  std::erase_if(lockedUntil_, [nowMicros](const auto& entry) { return entry.second <= nowMicros; });
  keepRecent(globalFailures_, nowMicros);
}

std::size_t AuthThrottle::trackedAddressCount() const {
  std::lock_guard guard(mutex_);
  std::size_t count = lockedUntil_.size();
  for (const auto& entry : failures_) {
    // A failure recorded during a lock puts the address in both maps; it is counted once.
    if (!lockedUntil_.contains(entry.first)) ++count;
  }
  return count;
}

}  // namespace kelvarin
