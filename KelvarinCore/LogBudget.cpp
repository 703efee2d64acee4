/*
 * Rations log lines per interval. Each write first rolls the interval, which turns the counts of a
 * finished one into summary lines, then tries to take room for the new line; without room the line
 * joins its kind's count, or is refused by writeIfRoom. Decisions are made under mutex_ and
 * collect lines in a local list that is written after unlocking, so a slow writer does not stall
 * them. Locks nest in one order: limitersLock_, a limiter's own lock, then mutex_.
 */
#include "KelvarinCore/LogBudget.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "KelvarinCore/LogRateLimiter.h"

namespace kelvarin {

LogBudget::LogBudget(const Limits& limits) : limits_([&] {
  Limits kept = limits;
  kept.reservedBytes = std::min(limits.reservedBytes, limits.maxBytes);
  return kept;
}()) {}

bool LogBudget::takeLocked(std::string_view kind, std::size_t size) {
  constexpr std::size_t unlimited = std::numeric_limits<std::size_t>::max() / 4;
  // The lines on record take the room kept for them first, and only then any of the others'.
  const std::size_t lineRoom = limits_.maxLines == 0 ? unlimited : limits_.maxLines;
  // With maxBytes 1000 and reservedBytes 200, 50 recorded bytes leave 800 for other lines, and 300
  // recorded bytes leave 700.
  const std::size_t byteRoom =
      limits_.maxBytes == 0 ? unlimited
                            : limits_.maxBytes - std::min(limits_.maxBytes, std::max(limits_.reservedBytes, recordedBytes_));
  const bool parts = limits_.kindParts > 0;
  const std::size_t keptLines = parts ? lineRoom / 2 : 0;
  const std::size_t keptBytes = parts ? byteRoom / 2 : 0;
  const auto found = byKind_.find(kind);
  const Use used = found == byKind_.end() ? Use{} : found->second;
  const auto take = [&](Use& from) {
    ++from.lines;
    from.bytes += size;
    if (!parts) return true;
    Use& kindUse = found == byKind_.end() ? byKind_.emplace(std::string(kind), Use{}).first->second : found->second;
    ++kindUse.lines;
    kindUse.bytes += size;
    return true;
  };
  if (parts) {
    // With 100 lines and 4 parts, 50 lines are kept and each part is 12. The floor of 1 matters
    // when there are more parts than kept lines, where the division gives 0 and no kind could use
    // the kept half.
    const std::size_t partLines = std::max<std::size_t>(1, keptLines / limits_.kindParts);
    const std::size_t partBytes = keptBytes / limits_.kindParts;
    const bool withinPart = used.lines < partLines && used.bytes + size <= partBytes;
    // Compared by adding, since a subtraction could wrap: bytes recorded during the interval
    // shrink keptBytes, possibly below what kept_ already took.
    if (withinPart && kept_.lines < keptLines && kept_.bytes + size <= keptBytes) return take(kept_);
  }
  if (rest_.lines < lineRoom - keptLines && rest_.bytes + size <= byteRoom - keptBytes) return take(rest_);
  return false;
}

void LogBudget::holdLocked(std::string_view kind, Held held) {
  auto found = heldByKind_.find(KindView{kind, held.write});
  if (found == heldByKind_.end()) found = heldByKind_.emplace(Kind{std::string(kind), held.write}, HeldKind{}).first;
  HeldKind& counted = found->second;
  counted.write = held.write;
  counted.latest = std::move(held.line);
  // A limiter's line may stand for others: one with heldBefore 4 adds 5.
  counted.lines += 1 + held.heldBefore;
  if (counted.peers.size() < maxCountedPeers) {
    counted.peers.insert(std::hash<std::string_view>{}(held.peer));
  } else if (!counted.peers.contains(std::hash<std::string_view>{}(held.peer))) {
    // Exactly 4096 distinct hashes are still told as an exact count; the next new one sets this
    // flag and is not stored, which bounds the set.
    counted.morePeers = true;
  }
}

void LogBudget::pass(std::string_view kind, Held held, std::vector<Pending>& out) {
  std::lock_guard guard(mutex_);
  // Measured before it is made: past the budget, a flood's lines are only counted, never built.
  const std::size_t noteSize = held.heldBefore == 0 ? 0 : LogRateLimiter::withHeldBack("", held.heldBefore).size();
  if (takeLocked(kind, held.line.size() + noteSize + limits_.perLineBytes)) {
    out.push_back({held.write, LogRateLimiter::withHeldBack(std::move(held.line), held.heldBefore)});
    return;
  }
  holdLocked(kind, std::move(held));
}

std::optional<std::uint64_t> LogBudget::roll(std::uint64_t nowMicros, std::vector<Pending>& out, bool all) {
  std::lock_guard guard(mutex_);
  if (!windowStart_) windowStart_ = nowMicros;
  const bool over = nowMicros >= *windowStart_ + limits_.intervalMicros;
  // What was held back was held within the interval: all of it once it is over, else as much as has run.
  const std::uint64_t span = over ? limits_.intervalMicros : nowMicros - std::min(nowMicros, *windowStart_);
  if (over) {
    // The new interval starts at this call, not where the old one ended, so idle time is skipped.
    windowStart_ = nowMicros;
    kept_ = {};
    rest_ = {};
    recordedBytes_ = 0;
    byKind_.clear();
  }
  if (over || all) {
    // What each kind held back is told first thing in the new interval, and counts against it.
    for (auto& [kind, held] : heldByKind_) {
      // A count of 1 means the line had no heldBefore, so writing it bare loses nothing.
      std::string line = held.lines == 1 ? std::move(held.latest)
                                         : heldBackLine(kind.text, held.lines, held.peers.size(), held.morePeers, span,
                                                        held.latest);
      out.push_back({held.write, std::move(line)});
      // Charged without asking takeLocked, so a summary is never held back itself. It may overdraw
      // the rest, but leaves the kept half whole.
      ++rest_.lines;
      rest_.bytes += out.back().line.size() + limits_.perLineBytes;
    }
    heldByKind_.clear();
  }
  if (heldByKind_.empty()) return std::nullopt;
  return *windowStart_ + limits_.intervalMicros;
}

std::string LogBudget::spanText(std::uint64_t micros) {
  if (micros > 0 && micros % 1'000'000 == 0) return std::to_string(micros / 1'000'000) + " s";
  // Rounded up: 3,150,000 gives 32 tenths, "3.2 s", and 0 gives "0.1 s" through the floor of 1.
  const std::uint64_t tenths = std::max<std::uint64_t>(1, (micros + 99'999) / 100'000);
  return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) + " s";
}

std::string LogBudget::heldBackLine(std::string_view kind, std::uint64_t lines, std::size_t peers, bool morePeers,
                                    std::uint64_t spanMicros, std::string_view latest) {
  std::string line = std::to_string(lines) + " \"";
  line += kind;
  line += lines == 1 ? "\" line from " : "\" lines from ";
  if (morePeers) line += "more than ";
  line += std::to_string(peers) + (peers == 1 && !morePeers ? " peer" : " peers");
  line += " held back over " + spanText(spanMicros) + "; the latest: ";
  line += latest;
  return line;
}

void LogBudget::write(std::string_view kind, std::string_view peer, std::uint64_t nowMicros, LogWriter write,
                      std::string line) {
  std::vector<Pending> out;
  roll(nowMicros, out);
  pass(kind, Held{write, std::move(line), 0, peer}, out);
  writeAll(out);
}

bool LogBudget::writeIfRoom(std::string_view kind, std::uint64_t nowMicros, LogWriter write, std::string line) {
  std::vector<Pending> out;
  roll(nowMicros, out);
  bool room = false;
  {
    std::lock_guard guard(mutex_);
    // A refusal changes no counts, so the caller still has the whole line to account for.
    room = takeLocked(kind, line.size() + limits_.perLineBytes);
  }
  if (room) out.push_back({write, std::move(line)});
  writeAll(out);
  return room;
}

void LogBudget::record(std::uint64_t nowMicros, std::size_t bytes) {
  std::vector<Pending> out;
  roll(nowMicros, out);
  {
    std::lock_guard guard(mutex_);
    ++rest_.lines;
    // Kept apart from rest_.bytes because takeLocked sets these bytes against the reserve first;
    // adding them there too would charge them twice.
    recordedBytes_ += bytes + limits_.perLineBytes;
  }
  writeAll(out);
}

std::optional<std::uint64_t> LogBudget::flush(std::uint64_t nowMicros) {
  {
    std::lock_guard guard(limitersLock_);
    // Holding limitersLock_ throughout makes a limiter's destructor wait in detach, so the pointer
    // stays valid. A writer called from here must not attach or detach a limiter of this budget.
    for (LogRateLimiter* limiter : limiters_) limiter->flush(nowMicros);
  }
  std::vector<Pending> out;
  const auto heldUntil = roll(nowMicros, out);
  writeAll(out);
  return heldUntil;
}

void LogBudget::flushAll(std::uint64_t nowMicros) {
  {
    std::lock_guard guard(limitersLock_);
    for (LogRateLimiter* limiter : limiters_) limiter->flushAll(nowMicros);
  }
  std::vector<Pending> out;
  // Comes after the limiters, whose last lines may find no room and be held here; rolling first
  // would leave those untold.
  roll(nowMicros, out, true);
  writeAll(out);
}

void LogBudget::attach(LogRateLimiter* limiter) {
  std::lock_guard guard(limitersLock_);
  limiters_.insert(limiter);
}

void LogBudget::detach(LogRateLimiter* limiter) {
  std::lock_guard guard(limitersLock_);
  limiters_.erase(limiter);
}

void LogBudget::writeAll(std::vector<Pending>& pending) {
  for (auto& line : pending) line.write(line.line);
}

}  // namespace kelvarin
