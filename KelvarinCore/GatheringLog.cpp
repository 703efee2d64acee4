/*
 * Writes the first lines of an interval in full and counts the rest per source, to be told later
 * in one summary line. write(), flush() and flushAll() each call rollLocked() under mutex_, which
 * closes an interval that is due and builds its summary, and then pass the result to tell() after
 * unlocking. An interval has no fixed schedule: it opens with the first write() after the previous
 * one was closed.
 */
#include "KelvarinCore/GatheringLog.h"

#include <algorithm>
#include <utility>

#include "KelvarinCore/PeerText.h"

namespace kelvarin {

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
    // Rolling comes before the line is counted, so a line that arrives after the interval's end
    // opens the next interval instead of joining the old summary.
    told = rollLocked(nowMicros);
    if (!open_) {
      open_ = true;
      windowStart_ = nowMicros;
    }
    const bool first = std::find(writtenFrom_.begin(), writtenFrom_.end(), source) == writtenFrom_.end();
    // With fullLines_ at 20, the 21st source is gathered from its very first line, just like a
    // second line from a source already written.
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
      // The source is not remembered here, so three lines from one such source count as three
      // lines from three sources. Memory stays bounded in return.
      ++otherLines_;
      ++otherSources_;
    }
    // The summary goes out through the writer of the latest gathered line.
    if (!full) gatheredWriter_ = write;
  }
  // Both writes happen outside the lock, so a slow writer does not hold up other callers, and the
  // old interval's summary precedes this line.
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

void GatheringLog::flushAll(std::uint64_t nowMicros) {
  std::optional<Told> told;
  {
    std::lock_guard guard(mutex_);
    told = rollLocked(nowMicros, true);
  }
  tell(nowMicros, told);
}

void GatheringLog::tell(std::uint64_t nowMicros, const std::optional<Told>& told) {
  if (!told) return;
  if (budget_) budget_->record(nowMicros, told->line.size());
  told->write(told->line);
}

std::optional<GatheringLog::Told> GatheringLog::rollLocked(std::uint64_t nowMicros, bool now) {
  // Callers on several threads read the clock before they take the lock: a time a little before the
  // interval's start belongs to it.
  if (!open_ || (!now && nowMicros < windowStart_ + intervalMicros_)) return std::nullopt;
  open_ = false;
  // The lines were gathered within the interval: all of it once it is over, else as much as has run.
  const std::uint64_t span = nowMicros >= windowStart_ + intervalMicros_ ? intervalMicros_
                                                                         : nowMicros - std::min(nowMicros, windowStart_);
  writtenFrom_.clear();
  // Lines in full are not cut to the limit, so their bytes may exceed it; the min keeps the
  // unsigned subtraction from wrapping and leaves a room of 0.
  const std::size_t room = maxBytes_ - std::min(maxBytes_, std::exchange(writtenBytes_, 0));
  const auto sources = std::exchange(sources_, {});
  const std::uint64_t otherLines = std::exchange(otherLines_, 0);
  const std::uint64_t otherSources = std::exchange(otherSources_, 0);
  // An interval in which no line was gathered ends silently, as its lines are already written.
  if (sources.empty() && otherLines == 0) return std::nullopt;

  std::vector<const std::pair<const std::string, Source>*> ordered;
  for (const auto& entry : sources) ordered.push_back(&entry);
  // Sources with equal counts keep the map's order, which is by source text.
  std::stable_sort(ordered.begin(), ordered.end(),
                   [](const auto* a, const auto* b) { return a->second.count > b->second.count; });
  std::string line = gathered_ + " over " + LogBudget::spanText(span) + ": ";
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
  // With at most maxNamedSources sources and none beyond the map, everything is already told by
  // name.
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
  // Sources beyond the map have no stored address, so the list can be complete only when there are
  // none.
  const bool all = otherSources == 0 && line.size() + entryBytes <= room;
  // Sized for the largest number the tail could show. The real one is never longer, so the space
  // kept for it suffices.
  const std::size_t more = (" and " + std::to_string(restSources) + " more").size();
  std::uint64_t listed = 0;
  for (const auto& entry : entries) {
    if (!all && line.size() + entry.size() + more > room) break;
    line += entry;
    ++listed;
  }
  // With 20 gathered sources, 16 are named above and 4 remain; if only 3 of those fit, the line
  // ends in " and 1 more".
  if (listed < restSources) line += " and " + std::to_string(restSources - listed) + " more";
  return Told{gatheredWriter_, std::move(line)};
}

}  // namespace kelvarin
