#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "KelvarinCore/LogBudget.h"
#include "KelvarinCore/LogRateLimiter.h"

namespace kelvarin {

// Lines that must stay on record however often peers cause them (a login that takes control). Within an
// interval the first line from each source is written in full, up to `fullLines` lines from all sources
// together; the others are gathered, and once the interval is over one line tells how many came from each
// source: the sources with the most first, at most `maxNamedSources` of them by their address and then the
// name the latest of them gave, cut to `maxNameBytes`, then how many came from how many other sources, and
// which, each once with its count. What it writes in an interval, the lines in full and that one together,
// is held to `maxBytes`: only the other sources that would take the line past it are left as a count. The
// names take a bounded part of it whatever peers call themselves, so every such line is on record, in full
// or counted with where it came from, a flood from ever new sources names every one of them by address as
// long as the bound has room for their addresses, and a flood of them writes a bounded amount. With a budget
// (LogBudget), everything it writes is on record there. Any thread.
class GatheringLog {
 public:
  static constexpr std::size_t defaultFullLines = 20;
  static constexpr std::size_t maxNamedSources = 16;
  // Sources remembered one by one within an interval; the lines of further ones are only counted.
  static constexpr std::size_t maxGatheredSources = 4'096;
  // Of the name a named source's latest line gave, as the log shows it, the bytes the gathered line keeps:
  // enough to tell a device, while 16 names as long as peers can make them (escapes included) take no
  // more than about a kilobyte from the addresses.
  static constexpr std::size_t maxNameBytes = 64;
  // Room for the addresses of some 3,500 gathered sources at the least (IPv4; some 2,200 IPv6 /64s) beside
  // the named sources and twenty lines in full, when those keep peers' names short too (the host's keep 128
  // bytes of them).
  static constexpr std::size_t defaultMaxBytes = 65'536;

  // The line that tells what an interval gathered reads "<gathered> over <n> s: <count> from <source>
  // (latest '<name>'), ..., and <count> from <n> other sources: <source>, <source> (<count>), ..." and,
  // when the bound leaves no room for some of them, " and <n> more"; <n> s is the interval, or at the
  // program's stop what of it has run ("3.2 s").
  explicit GatheringLog(std::string gathered, std::size_t fullLines = defaultFullLines,
                        std::uint64_t intervalMicros = LogRateLimiter::defaultIntervalMicros,
                        std::size_t maxBytes = defaultMaxBytes, LogBudget* budget = nullptr);
  // With the defaults, on record in `budget`, which must outlive it.
  GatheringLog(std::string gathered, LogBudget& budget)
      : GatheringLog(std::move(gathered), defaultFullLines, LogRateLimiter::defaultIntervalMicros, defaultMaxBytes,
                     &budget) {}

  // Writes `line` through `write` when it is the first from `source` in this interval and the interval has
  // room for it; otherwise gathers it as one from `source` whose peer gave `name` (as the log shows it, see
  // `peerText`).
  // True when written. A line that tells what the last interval gathered, if it is over, comes first.
  bool write(std::string_view source, std::string_view name, std::uint64_t nowMicros, LogRateLimiter::Writer write,
             std::string line);
  // Once the interval is over, writes what it gathered (a flood that ends is told without a next line).
  void flush(std::uint64_t nowMicros);
  // The program stops: writes what the interval gathered so far, over or not.
  void flushAll(std::uint64_t nowMicros);

 private:
  struct Source {
    std::uint64_t count = 0;
    std::string latestName;
  };
  struct Told {
    LogRateLimiter::Writer write = nullptr;
    std::string line;
  };

  // Under the lock: when the interval is over (or, with `now`, at once), what it gathered as one line, and a
  // fresh interval.
  std::optional<Told> rollLocked(std::uint64_t nowMicros, bool now = false);

  // Writes what an interval gathered, on record in the budget.
  void tell(std::uint64_t nowMicros, const std::optional<Told>& told);

  const std::string gathered_;
  const std::size_t fullLines_;
  const std::uint64_t intervalMicros_;
  const std::size_t maxBytes_;
  LogBudget* const budget_;
  std::mutex mutex_;
  bool open_ = false;  // an interval has begun
  std::uint64_t windowStart_ = 0;
  std::vector<std::string> writtenFrom_;  // the sources with a line in full this interval
  std::size_t writtenBytes_ = 0;          // what those lines took
  std::map<std::string, Source, std::less<>> sources_;
  std::uint64_t otherLines_ = 0;    // from sources beyond maxGatheredSources
  std::uint64_t otherSources_ = 0;  // their number, counting each line's as a new one
  LogRateLimiter::Writer gatheredWriter_ = nullptr;
};

}  // namespace kelvarin
