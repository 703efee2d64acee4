#include "KelvarinCore/LogRateLimiter.h"

#include <algorithm>
#include <utility>

#include "KelvarinCore/PeerText.h"

namespace kelvarin {

namespace {

// What a line says of the lines like it that were held back before it.
std::string heldBackNote(std::uint64_t heldBack) {
  return heldBack == 0 ? std::string() : " (" + std::to_string(heldBack) + " more like this held back)";
}

}  // namespace

LogBudget::LogBudget(std::size_t maxLines, std::size_t maxBytes, std::size_t reservedBytes, std::size_t perLineBytes,
                     std::uint64_t intervalMicros)
    : maxLines_(maxLines),
      maxBytes_(maxBytes),
      reservedBytes_(std::min(reservedBytes, maxBytes)),
      perLineBytes_(perLineBytes),
      intervalMicros_(intervalMicros) {}

LogBudget& LogBudget::peers() {
  // Never destroyed: lines may still be written while the process's other statics go.
  static auto* const budget = new LogBudget(peerLines, peerBytes, peerReservedBytes, logLineOverheadBytes);
  return *budget;
}

LogBudget& LogBudget::peersOn(const Clock& clock, std::unique_ptr<LogBudget>& own) {
  if (&clock == &MonotonicClock::shared()) return peers();
  if (!own) own = std::make_unique<LogBudget>(peerLines, peerBytes, peerReservedBytes, logLineOverheadBytes);
  return *own;
}

void LogBudget::pass(std::string_view kind, Held held, std::vector<Pending>& out) {
  std::lock_guard guard(mutex_);
  // Measured before it is made: past the budget, a flood's lines are only counted, never built.
  const std::string note = heldBackNote(held.heldBefore);
  const std::size_t size = held.line.size() + note.size() + perLineBytes_;
  const bool lineRoom = maxLines_ == 0 || lines_ < maxLines_;
  // The lines on record take the room kept for them first, and only then any of the others'.
  const bool byteRoom = maxBytes_ == 0 || bytes_ + std::max(reservedBytes_, recordedBytes_) + size <= maxBytes_;
  if (lineRoom && byteRoom) {
    ++lines_;
    bytes_ += size;
    out.push_back({held.write, std::move(held.line) + note});
    return;
  }
  auto found = heldByKind_.find(KindView{kind, held.write});
  if (found == heldByKind_.end()) {
    heldByKind_.emplace(Kind{std::string(kind), held.write}, std::move(held));
    return;
  }
  // The kind's latest line so far becomes one of the others.
  Held& latest = found->second;
  latest.heldBefore += 1 + held.heldBefore;
  latest.line = std::move(held.line);
}

std::optional<std::uint64_t> LogBudget::roll(std::uint64_t nowMicros, std::vector<Pending>& out) {
  std::lock_guard guard(mutex_);
  if (nowMicros >= windowStart_ + intervalMicros_) {
    windowStart_ = nowMicros;
    // What each kind held back is told first thing in the new interval, and counts against it.
    lines_ = heldByKind_.size();
    bytes_ = 0;
    recordedBytes_ = 0;
    for (auto& [kind, held] : heldByKind_) {
      out.push_back({held.write, LogRateLimiter::withHeldBack(std::move(held.line), held.heldBefore)});
      bytes_ += out.back().line.size() + perLineBytes_;
    }
    heldByKind_.clear();
  }
  if (heldByKind_.empty()) return std::nullopt;
  return windowStart_ + intervalMicros_;
}

void LogBudget::record(std::uint64_t nowMicros, std::size_t bytes) {
  std::vector<Pending> out;
  roll(nowMicros, out);
  {
    std::lock_guard guard(mutex_);
    ++lines_;
    recordedBytes_ += bytes + perLineBytes_;
  }
  writeAll(out);
}

std::optional<std::uint64_t> LogBudget::flush(std::uint64_t nowMicros) {
  {
    std::lock_guard guard(limitersLock_);
    for (LogRateLimiter* limiter : limiters_) limiter->flush(nowMicros);
  }
  std::vector<Pending> out;
  const auto heldUntil = roll(nowMicros, out);
  writeAll(out);
  return heldUntil;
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

LogRateLimiter::LogRateLimiter(std::size_t burst, std::uint64_t intervalMicros, std::size_t sharedBurst,
                               std::size_t sharedMaxBytes)
    : burst_(burst == 0 ? 1 : burst),
      intervalMicros_(intervalMicros),
      ownBudget_(sharedBurst == 0 ? nullptr
                                  : std::make_unique<LogBudget>(sharedBurst, sharedMaxBytes, 0, 0, intervalMicros)),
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
  if (auto held = takeHeldBack(victim->second)) {
    pass(std::string_view(victim->first).substr(0, victim->second.kindLength), std::move(*held), out);
  }
  entries_.erase(victim);
}

std::optional<LogRateLimiter::Held> LogRateLimiter::takeHeldBack(Entry& entry) {
  if (entry.heldBack == 0 || !entry.lastWriter) return std::nullopt;
  // The line written is one of those held back: the count is of the others.
  Held held{entry.lastWriter, std::move(entry.lastHeld), entry.heldBack - 1};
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
      pass(key.substr(0, kindLength), Held{write, std::move(line), *heldBack}, out);
    } else {
      Entry& entry = entries_.find(key)->second;
      entry.lastHeld = std::move(line);
      entry.lastWriter = write;
    }
  }
  // Written outside the lock: one slow write must not hold up the other peers' decisions.
  LogBudget::writeAll(out);
}

void LogRateLimiter::writeAdmitted(std::string_view kind, std::uint64_t nowMicros, Writer write, std::string line) {
  std::vector<Pending> out;
  if (budget_) {
    budget_->roll(nowMicros, out);
    budget_->pass(kind, Held{write, std::move(line), 0}, out);
  } else {
    out.push_back({write, std::move(line)});
  }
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
      pass(std::string_view(key).substr(0, entry.kindLength), *takeHeldBack(entry), due);
      entry.windowStart = nowMicros;
      entry.written = 1;
    }
    // A key's line told now may have found the budget spent.
    if (budget_) sharedHeldUntil = budget_->roll(nowMicros, due);
  }
  LogBudget::writeAll(due);
  return sharedHeldUntil;
}

std::size_t LogRateLimiter::keyCount() const {
  std::lock_guard guard(mutex_);
  return entries_.size();
}

std::string LogRateLimiter::withHeldBack(std::string line, std::uint64_t heldBack) {
  return std::move(line) + heldBackNote(heldBack);
}

GatheringLog::GatheringLog(std::string gathered, std::size_t fullLines, std::uint64_t intervalMicros,
                           std::size_t maxBytes, LogBudget* budget)
    : gathered_(std::move(gathered)),
      fullLines_(fullLines),
      intervalMicros_(intervalMicros),
      maxBytes_(maxBytes),
      budget_(budget) {}

bool GatheringLog::write(std::string_view source, std::string_view name, std::uint64_t nowMicros,
                         LogRateLimiter::Writer write, std::string line) {
  std::optional<Told> told;
  bool full = false;
  {
    std::lock_guard guard(mutex_);
    told = rollLocked(nowMicros);
    if (!open_) {
      open_ = true;
      windowStart_ = nowMicros;
    }
    const bool first = std::find(writtenFrom_.begin(), writtenFrom_.end(), source) == writtenFrom_.end();
    if (first && writtenFrom_.size() < fullLines_) {
      writtenFrom_.emplace_back(source);
      writtenBytes_ += line.size();
      full = true;
    } else if (auto found = sources_.find(source); found != sources_.end()) {
      ++found->second.count;
      found->second.latestName = cutPeerText(name, maxNameBytes);
    } else if (sources_.size() < maxGatheredSources) {
      sources_.emplace(std::string(source), Source{1, cutPeerText(name, maxNameBytes)});
    } else {
      ++otherLines_;
      ++otherSources_;
    }
    if (!full) gatheredWriter_ = write;
  }
  tell(nowMicros, told);
  if (full) {
    if (budget_) budget_->record(nowMicros, line.size());
    write(line);
  }
  return full;
}

void GatheringLog::flush(std::uint64_t nowMicros) {
  std::optional<Told> told;
  {
    std::lock_guard guard(mutex_);
    told = rollLocked(nowMicros);
  }
  tell(nowMicros, told);
}

void GatheringLog::tell(std::uint64_t nowMicros, const std::optional<Told>& told) {
  if (!told) return;
  if (budget_) budget_->record(nowMicros, told->line.size());
  told->write(told->line);
}

std::optional<GatheringLog::Told> GatheringLog::rollLocked(std::uint64_t nowMicros) {
  // Callers on several threads read the clock before they take the lock: a time a little before the
  // interval's start belongs to it.
  if (!open_ || nowMicros < windowStart_ + intervalMicros_) return std::nullopt;
  open_ = false;
  writtenFrom_.clear();
  const std::size_t room = maxBytes_ - std::min(maxBytes_, std::exchange(writtenBytes_, 0));
  const auto sources = std::exchange(sources_, {});
  const std::uint64_t otherLines = std::exchange(otherLines_, 0);
  const std::uint64_t otherSources = std::exchange(otherSources_, 0);
  if (sources.empty() && otherLines == 0) return std::nullopt;

  std::vector<const std::pair<const std::string, Source>*> ordered;
  for (const auto& entry : sources) ordered.push_back(&entry);
  std::stable_sort(ordered.begin(), ordered.end(),
                   [](const auto* a, const auto* b) { return a->second.count > b->second.count; });
  std::string line = gathered_ + " over " + std::to_string(intervalMicros_ / 1'000'000) + " s: ";
  const std::size_t named = std::min(ordered.size(), maxNamedSources);
  std::uint64_t restLines = otherLines, restSources = otherSources;
  for (std::size_t i = 0; i < ordered.size(); ++i) {
    const auto& [source, counted] = *ordered[i];
    if (i >= named) {
      restLines += counted.count;
      ++restSources;
      continue;
    }
    if (i > 0) line += ", ";
    line += std::to_string(counted.count) + " from " + source + " (latest '" + counted.latestName + "')";
  }
  if (restLines == 0) return Told{gatheredWriter_, std::move(line)};
  line += (named == 0 ? "" : ", and ") + std::to_string(restLines) + " from " + std::to_string(restSources) +
          " other sources";
  // Each of them once, with its count when it is more than one: all of them when the bound has room, else
  // as many as leave room for saying how many are left out.
  std::vector<std::string> entries;
  std::size_t entryBytes = 0;
  for (std::size_t i = named; i < ordered.size(); ++i) {
    const auto& [source, counted] = *ordered[i];
    std::string entry = (i == named ? ": " : ", ") + source;
    if (counted.count > 1) entry += " (" + std::to_string(counted.count) + ")";
    entryBytes += entry.size();
    entries.push_back(std::move(entry));
  }
  const bool all = otherSources == 0 && line.size() + entryBytes <= room;
  const std::size_t more = (" and " + std::to_string(restSources) + " more").size();
  std::uint64_t listed = 0;
  for (const auto& entry : entries) {
    if (!all && line.size() + entry.size() + more > room) break;
    line += entry;
    ++listed;
  }
  if (listed < restSources) line += " and " + std::to_string(restSources - listed) + " more";
  return Told{gatheredWriter_, std::move(line)};
}

LogFlushTimer::LogFlushTimer(LogRateLimiter& limiter, const Clock& clock, Schedule schedule)
    : limiter_(limiter), clock_(clock), schedule_(std::move(schedule)) {}

void LogFlushTimer::lineWritten(std::uint64_t nowMicros) {
  {
    std::lock_guard guard(lock_);
    lastLine_ = std::max(lastLine_, nowMicros);
    if (std::exchange(due_, true)) return;
  }
  schedule_(std::chrono::microseconds(limiter_.intervalMicros()), [this] { flush(); });
}

void LogFlushTimer::flush() {
  const std::uint64_t now = clock_.nowMicros();
  const std::optional<std::uint64_t> sharedHeldUntil = limiter_.flush(now);
  std::optional<std::uint64_t> next;
  {
    std::lock_guard guard(lock_);
    // Until every interval begun by the lines written so far has ended, a key may still hold lines back; and
    // counts the shared budget had no room for wait for its next interval. Once neither is left, there is
    // nothing to tell until the next line.
    if (const std::uint64_t linesOver = lastLine_ + limiter_.intervalMicros(); now < linesOver) next = linesOver;
    if (sharedHeldUntil && *sharedHeldUntil > now && (!next || *sharedHeldUntil < *next)) next = sharedHeldUntil;
    if (!next) {
      due_ = false;
      return;
    }
  }
  schedule_(std::chrono::microseconds(*next - now), [this] { flush(); });
}

}  // namespace kelvarin
