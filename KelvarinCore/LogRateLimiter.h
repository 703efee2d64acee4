#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "KelvarinPlatform/Clock.h"

namespace kelvarin {

// Where a line goes: Log::info, Log::warn or Log::error, or a system-log category's writer.
using LogWriter = void (*)(std::string_view);

class LogRateLimiter;

// What lines peers cause may take of the logs, all of them together, per interval: at most `maxLines` lines
// and `maxBytes` bytes, however many peers, kinds of line or components cause them, and however long the
// texts they put in them. Each line counts `perLineBytes` besides its text, for what its log adds to it (its
// time and level, or the system log's subsystem and category, and the end of the line). Lines that must be on record whatever floods the log (`record`) are always
// written; `reservedBytes` of the bytes are kept for them, and what they take beyond that comes out of what
// the other lines may take. A line past the budget is counted with its kind (a fixed text, and the log it
// goes to), and each kind that held lines back writes one line when the interval is over: the latest such
// line with the count of the others; those lines count against the new interval. A line that goes to two
// logs is two lines, one for each.
//
// Limiters (LogRateLimiter) drawing on a budget are attached to it, so one `flush` tells what any of them
// holds back. All the times a budget is given must come from one clock. Any thread.
class LogBudget {
 public:
  static constexpr std::uint64_t defaultIntervalMicros = 10'000'000;
  // What a log adds to a line: "[HH:mm:ss.SSS] LEVEL " and the newline, or "[com.kelvarin.core:transport] ".
  static constexpr std::size_t logLineOverheadBytes = 32;
  // The budget of the lines peers cause in a running program: about 100 kB of log per 10 s in all, of
  // which GatheringLog's lines (those of the logins that take control) may take up to 64 KiB, and the
  // other lines what is left, at most 200 lines.
  static constexpr std::size_t peerLines = 200;
  static constexpr std::size_t peerBytes = 100'000;
  static constexpr std::size_t peerReservedBytes = 65'536;

  // `maxLines` 0: no limit on lines; `maxBytes` 0: no limit on bytes.
  LogBudget(std::size_t maxLines, std::size_t maxBytes, std::size_t reservedBytes = 0, std::size_t perLineBytes = 0,
            std::uint64_t intervalMicros = defaultIntervalMicros);
  LogBudget(const LogBudget&) = delete;
  LogBudget& operator=(const LogBudget&) = delete;

  // The process's budget for the lines peers cause, whichever log they go to. Its times are the
  // monotonic clock's (MonotonicClock).
  static LogBudget& peers();
  // The budget for the lines a component whose times come from `clock` writes for peers: `peers()` when
  // that is the process's monotonic clock; otherwise (a test driving time) `own`, made like it on first use.
  static LogBudget& peersOn(const Clock& clock, std::unique_ptr<LogBudget>& own);

  std::uint64_t intervalMicros() const { return intervalMicros_; }
  // A line that must be on record, of `bytes`, was written (or is about to be): counted, never held back.
  void record(std::uint64_t nowMicros, std::size_t bytes);
  // Flushes every limiter attached (LogRateLimiter::flush), then, once the interval is over, writes what
  // each kind held back. Returns when the interval ends while the budget holds lines back; none when it
  // holds none.
  std::optional<std::uint64_t> flush(std::uint64_t nowMicros);

 private:
  friend class LogRateLimiter;

  // A line with the count of the lines like it held back before it.
  struct Held {
    LogWriter write = nullptr;
    std::string line;
    std::uint64_t heldBefore = 0;
  };
  struct Pending {
    LogWriter write;
    std::string line;
  };
  // A kind of line: its fixed text and where it goes.
  struct Kind {
    std::string text;
    LogWriter write = nullptr;
  };
  struct KindView {
    std::string_view text;
    LogWriter write = nullptr;
  };
  struct KindOrder {
    using is_transparent = void;
    template <class A, class B>
    bool operator()(const A& a, const B& b) const {
      if (a.text != b.text) return std::string_view(a.text) < std::string_view(b.text);
      return std::less<LogWriter>{}(a.write, b.write);
    }
  };

  // A line a key's burst let through: into `out` while the budget lasts, else counted with its kind.
  void pass(std::string_view kind, Held held, std::vector<Pending>& out);
  // Once the interval is over: each kind's held-back line with its count into `out`, and a new interval.
  // Returns when the interval ends while lines are held back.
  std::optional<std::uint64_t> roll(std::uint64_t nowMicros, std::vector<Pending>& out);
  void attach(LogRateLimiter* limiter);
  void detach(LogRateLimiter* limiter);
  static void writeAll(std::vector<Pending>& pending);

  const std::size_t maxLines_;
  const std::size_t maxBytes_;
  const std::size_t reservedBytes_;
  const std::size_t perLineBytes_;
  const std::uint64_t intervalMicros_;
  std::mutex mutex_;
  std::uint64_t windowStart_ = 0;
  std::size_t lines_ = 0;          // written this interval, of every kind
  std::size_t bytes_ = 0;          // what the lines held to the budget took
  std::size_t recordedBytes_ = 0;  // what the lines on record took
  std::map<Kind, Held, KindOrder> heldByKind_;
  // Taken before a limiter's lock, never while holding one.
  std::mutex limitersLock_;
  std::set<LogRateLimiter*> limiters_;
};

// Holds back log lines that a peer can cause as often as it likes (a refused login, a connection that
// never authenticates, a viewer repeating a request): per key (the peer and the kind of line), the first
// `burst` lines of each interval are written and the rest only counted; the next line written for that
// key says how many were held back.
//
// Drawing on a budget (LogBudget), the lines all keys let through are held to it too, so peers that come
// from ever new addresses, each with a full burst of its own, cannot fill the log either, however long the
// texts they put in their lines; what it holds back is counted by kind and told. Any thread.
class LogRateLimiter {
 public:
  using Writer = LogWriter;

  static constexpr std::size_t defaultBurst = 10;
  static constexpr std::uint64_t defaultIntervalMicros = LogBudget::defaultIntervalMicros;
  // Keys remembered at most. A new key beyond it pushes out one other: first one untouched for a whole
  // interval, else one seen only once, the least recently used first. A key that comes back again and
  // again (a busy peer) is thus the last to go, and a spray of new keys pushes out only its own kind.
  static constexpr std::size_t maxKeys = 4'096;

  // With a budget of its own when `sharedBurst` is above 0: at most that many lines of all keys together
  // per interval, and with `sharedMaxBytes` above 0 at most that many bytes of them.
  explicit LogRateLimiter(std::size_t burst = defaultBurst, std::uint64_t intervalMicros = defaultIntervalMicros,
                          std::size_t sharedBurst = 0, std::size_t sharedMaxBytes = 0);
  // Drawing on `budget`, which must outlive it.
  explicit LogRateLimiter(LogBudget& budget, std::size_t burst = defaultBurst,
                          std::uint64_t intervalMicros = defaultIntervalMicros);
  ~LogRateLimiter();
  LogRateLimiter(const LogRateLimiter&) = delete;
  LogRateLimiter& operator=(const LogRateLimiter&) = delete;

  // Whether a line for `key` may be written at `nowMicros` by its own burst (the budget is not asked): the
  // number of lines held back for it since the last one written (0 usually), or none when this one is to
  // be held back too.
  std::optional<std::uint64_t> admit(std::string_view key, std::uint64_t nowMicros);
  // The line with the count of held-back lines after it, when there were any.
  static std::string withHeldBack(std::string line, std::uint64_t heldBack);
  std::uint64_t intervalMicros() const { return intervalMicros_; }

  // Writes `line` through `write` when the key's burst and the budget let it, with the count of what was
  // held back; otherwise keeps it as the key's (or, past the budget, its kind's) latest held-back line, for
  // the line that tells the count. The key is `kind`, a space and `source`; the kinds are few (fixed
  // texts), the sources as many as there are peers.
  void write(std::string_view kind, std::string_view source, std::uint64_t nowMicros, Writer write,
             std::string line);
  // The same for a key that is its own kind.
  void write(std::string_view key, std::uint64_t nowMicros, Writer write, std::string line);
  // A line of `kind` whose key `admit` let through (with the count it gave already in it): written while
  // the budget lasts, else counted with its kind.
  void writeAdmitted(std::string_view kind, std::uint64_t nowMicros, Writer write, std::string line);
  // A line that must be on record whatever floods the log: written at once, and counted against the
  // budget, so what peers may have written beside it shrinks by it.
  void writeAlways(std::uint64_t nowMicros, Writer write, std::string line);
  // The same for such a line of `bytes` written elsewhere: only counted against the budget.
  void chargeShared(std::uint64_t nowMicros, std::size_t bytes);
  // A flood that ends would otherwise never say how much of it was held back: for every key whose
  // interval has ended with lines held back, writes its latest held-back line with the count of the
  // others (that line opens the key's next interval), and likewise for every kind the budget held lines
  // of once its interval is over. Returns when the budget's interval ends while it holds lines back (these
  // too, when a key's lines told now found it spent); none when it holds none.
  std::optional<std::uint64_t> flush(std::uint64_t nowMicros);

  // How many keys are remembered now.
  std::size_t keyCount() const;

 private:
  using Recency = std::list<const std::string*>;  // the keys of `entries_`, most recently used first
  using Held = LogBudget::Held;
  using Pending = LogBudget::Pending;

  struct Entry {
    std::uint64_t windowStart = 0;
    std::uint64_t lastUsed = 0;
    std::size_t written = 0;
    std::uint64_t heldBack = 0;
    std::string lastHeld;  // kept by `write` only
    Writer lastWriter = nullptr;
    std::size_t kindLength = 0;  // the key's first characters name its kind
    bool seenAgain = false;      // in `returning_` rather than `once_`
    Recency::iterator position;
  };

  struct KeyHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view key) const { return std::hash<std::string_view>{}(key); }
  };

  void writeKeyed(std::string_view key, std::size_t kindLength, std::uint64_t nowMicros, Writer write,
                  std::string line);
  // `out` gets the held-back line of a key forgotten to make room, to be written after unlocking.
  std::optional<std::uint64_t> admitLocked(std::string_view key, std::size_t kindLength, std::uint64_t nowMicros,
                                           std::vector<Pending>& out);
  void makeRoom(std::uint64_t nowMicros, std::vector<Pending>& out);
  // The line that says what a key held back, taken from it; none when it holds nothing back.
  static std::optional<Held> takeHeldBack(Entry& entry);
  // A line the key's burst let through: through the budget when there is one, else into `out`.
  void pass(std::string_view kind, Held held, std::vector<Pending>& out);

  const std::size_t burst_;
  const std::uint64_t intervalMicros_;
  const std::unique_ptr<LogBudget> ownBudget_;
  LogBudget* const budget_;  // none: each key has only its own burst
  mutable std::mutex mutex_;
  std::unordered_map<std::string, Entry, KeyHash, std::equal_to<>> entries_;
  Recency once_;      // keys seen in one call only: a spray of new keys stays here
  Recency returning_;  // keys seen again
};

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
  // when the bound leaves no room for some of them, " and <n> more".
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

 private:
  struct Source {
    std::uint64_t count = 0;
    std::string latestName;
  };
  struct Told {
    LogRateLimiter::Writer write = nullptr;
    std::string line;
  };

  // Under the lock: when the interval is over, what it gathered as one line, and a fresh interval.
  std::optional<Told> rollLocked(std::uint64_t nowMicros);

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

// The budget keeps room for all a GatheringLog of the defaults writes.
static_assert(LogBudget::peerReservedBytes >= GatheringLog::defaultMaxBytes);

// Writes what a limiter held back once a flood of lines ends, not only when the next line comes: after a
// line, the limiter is flushed at the end of the interval that line began, and again until every interval
// the lines so far began is over and the limiter holds nothing back (with a shared budget, the counts a
// flush could not write within it wait for the next interval). One flush waits at a time, however many
// lines come. Any thread.
class LogFlushTimer {
 public:
  // Runs `flush` after `delay`, and never once the timer's owner has gone.
  using Schedule = std::function<void(std::chrono::microseconds delay, std::function<void()> flush)>;

  // `clock` is the one the lines' times come from.
  LogFlushTimer(LogRateLimiter& limiter, const Clock& clock, Schedule schedule);

  // A line went to the limiter at `nowMicros`.
  void lineWritten(std::uint64_t nowMicros);

 private:
  void flush();

  LogRateLimiter& limiter_;
  const Clock& clock_;
  const Schedule schedule_;
  std::mutex lock_;
  std::uint64_t lastLine_ = 0;  // under `lock_`
  bool due_ = false;            // a flush waits; under `lock_`
};

}  // namespace kelvarin
