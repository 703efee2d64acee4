#include "KelvarinCore/LogRateLimiter.h"

#include <algorithm>
#include <utility>

namespace kelvarin {

namespace {

// What a line says of the lines like it that were held back before it.
std::string heldBackNote(std::uint64_t heldBack) {
  return heldBack == 0 ? std::string() : " (" + std::to_string(heldBack) + " more like this held back)";
}

// The peer of a key made of a kind, a space and the peer; none for a key that is its own kind.
std::string_view peerOf(std::string_view key, std::size_t kindLength) {
  return kindLength < key.size() ? key.substr(kindLength + 1) : std::string_view();
}

}  // namespace

LogRateLimiter::LogRateLimiter(std::size_t burst, std::uint64_t intervalMicros, std::size_t sharedBurst,
                               std::size_t sharedMaxBytes)
    : burst_(burst == 0 ? 1 : burst),
      intervalMicros_(intervalMicros),
      ownBudget_(sharedBurst == 0 ? nullptr
                                  : std::make_unique<LogBudget>(LogBudget::Limits{.maxLines = sharedBurst,
                                                                                  .maxBytes = sharedMaxBytes,
                                                                                  .intervalMicros = intervalMicros})),
      budget_(ownBudget_.get()) {
  if (budget_) budget_->attach(this);
}

LogRateLimiter::LogRateLimiter(LogBudget& budget, std::size_t burst, std::uint64_t intervalMicros)
    : burst_(burst == 0 ? 1 : burst), intervalMicros_(intervalMicros), budget_(&budget) {
  budget_->attach(this);
}

LogRateLimiter::~LogRateLimiter() {
  if (budget_) budget_->detach(this);
}

std::optional<std::uint64_t> LogRateLimiter::admit(std::string_view key, std::uint64_t nowMicros) {
  std::vector<Pending> pushedOut;
  std::optional<std::uint64_t> heldBack;
  {
    std::lock_guard guard(mutex_);
    heldBack = admitLocked(key, key.size(), nowMicros, pushedOut);
  }
  LogBudget::writeAll(pushedOut);
  return heldBack;
}

std::optional<std::uint64_t> LogRateLimiter::admitLocked(std::string_view key, std::size_t kindLength,
                                                         std::uint64_t nowMicros, std::vector<Pending>& out) {
  auto found = entries_.find(key);
  if (found == entries_.end()) {
    if (entries_.size() >= maxKeys) makeRoom(nowMicros, out);
    found = entries_.emplace(std::string(key), Entry{.windowStart = nowMicros, .kindLength = kindLength}).first;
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

void LogRateLimiter::makeRoom(std::uint64_t nowMicros, std::vector<Pending>& out) {
  // A key untouched for a whole interval has an ended window: forgetting it loses nothing but its
  // count, which is told now. Otherwise a key seen only once goes before one that keeps coming back.
  const auto idle = [&](const Recency& keys) {
    return !keys.empty() && nowMicros >= entries_.find(*keys.back())->second.lastUsed + intervalMicros_;
  };
  Recency& from = idle(once_) || (!idle(returning_) && !once_.empty()) ? once_ : returning_;
  const auto victim = entries_.find(*from.back());
  from.pop_back();
  if (auto held = takeHeldBack(victim->first, victim->second)) {
    pass(std::string_view(victim->first).substr(0, victim->second.kindLength), std::move(*held), out);
  }
  entries_.erase(victim);
}

std::optional<LogRateLimiter::Held> LogRateLimiter::takeHeldBack(std::string_view key, Entry& entry) {
  if (entry.heldBack == 0 || !entry.lastWriter) return std::nullopt;
  // The line written is one of those held back: the count is of the others.
  Held held{entry.lastWriter, std::move(entry.lastHeld), entry.heldBack - 1, peerOf(key, entry.kindLength)};
  entry.heldBack = 0;
  entry.lastHeld.clear();
  entry.lastWriter = nullptr;
  return held;
}

void LogRateLimiter::pass(std::string_view kind, Held held, std::vector<Pending>& out) {
  if (!budget_) {
    out.push_back({held.write, withHeldBack(std::move(held.line), held.heldBefore)});
    return;
  }
  budget_->pass(kind, std::move(held), out);
}

void LogRateLimiter::write(std::string_view kind, std::string_view source, std::uint64_t nowMicros, Writer write,
                           std::string line) {
  std::string key;
  key.reserve(kind.size() + 1 + source.size());
  key += kind;
  key += ' ';
  key += source;
  writeKeyed(key, kind.size(), nowMicros, write, std::move(line));
}

void LogRateLimiter::write(std::string_view key, std::uint64_t nowMicros, Writer write, std::string line) {
  writeKeyed(key, key.size(), nowMicros, write, std::move(line));
}

void LogRateLimiter::writeKeyed(std::string_view key, std::size_t kindLength, std::uint64_t nowMicros, Writer write,
                                std::string line) {
  std::vector<Pending> out;
  {
    std::lock_guard guard(mutex_);
    if (budget_) budget_->roll(nowMicros, out);
    const auto heldBack = admitLocked(key, kindLength, nowMicros, out);
    if (heldBack) {
      pass(key.substr(0, kindLength), Held{write, std::move(line), *heldBack, peerOf(key, kindLength)}, out);
    } else {
      Entry& entry = entries_.find(key)->second;
      entry.lastHeld = std::move(line);
      entry.lastWriter = write;
    }
  }
  // Written outside the lock: one slow write must not hold up the other peers' decisions.
  LogBudget::writeAll(out);
}

void LogRateLimiter::writeAlways(std::uint64_t nowMicros, Writer write, std::string line) {
  chargeShared(nowMicros, line.size());
  write(line);
}

void LogRateLimiter::chargeShared(std::uint64_t nowMicros, std::size_t bytes) {
  if (budget_) budget_->record(nowMicros, bytes);
}

std::optional<std::uint64_t> LogRateLimiter::flush(std::uint64_t nowMicros) {
  std::vector<Pending> due;
  std::optional<std::uint64_t> sharedHeldUntil;
  {
    std::lock_guard guard(mutex_);
    if (budget_) budget_->roll(nowMicros, due);
    for (auto& [key, entry] : entries_) {
      if (entry.heldBack == 0 || !entry.lastWriter || nowMicros < entry.windowStart + intervalMicros_) continue;
      pass(std::string_view(key).substr(0, entry.kindLength), *takeHeldBack(key, entry), due);
      entry.windowStart = nowMicros;
      entry.written = 1;
    }
    // A key's line told now may have found the budget spent.
    if (budget_) sharedHeldUntil = budget_->roll(nowMicros, due);
  }
  LogBudget::writeAll(due);
  return sharedHeldUntil;
}

void LogRateLimiter::flushAll([[maybe_unused]] std::uint64_t nowMicros) {
  std::vector<Pending> due;
  {
    std::lock_guard guard(mutex_);
    for (auto& [key, entry] : entries_) {
      if (auto held = takeHeldBack(key, entry)) {
        pass(std::string_view(key).substr(0, entry.kindLength), std::move(*held), due);
      }
    }
  }
  LogBudget::writeAll(due);
}

std::size_t LogRateLimiter::keyCount() const {
  std::lock_guard guard(mutex_);
  return entries_.size();
}

std::string LogRateLimiter::withHeldBack(std::string line, std::uint64_t heldBack) {
  return std::move(line) + heldBackNote(heldBack);
}

}  // namespace kelvarin
