#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "KelvarinPlatform/Clock.h"

namespace kelvarin {

// Holds back log lines that a peer can cause as often as it likes (a refused login, a connection that
// never authenticates, a viewer repeating a request): per key (the peer and the kind of line), the first
// `burst` lines of each interval are written and the rest only counted; the next line written for that
// key says how many were held back.
//
// With a shared budget, all keys together have at most `sharedBurst` lines written per interval, so
// peers that come from ever new addresses, each with a full burst of its own, cannot fill the log either.
// A line a key's burst lets through once the budget is spent is counted with its kind, and each kind that
// held lines back writes one line at the start of the next interval: the latest such line with the count
// of the others. Any thread.
class LogRateLimiter {
 public:
  // Where a line goes: Log::info, Log::warn or Log::error.
  using Writer = void (*)(std::string_view);

  static constexpr std::size_t defaultBurst = 10;
  static constexpr std::uint64_t defaultIntervalMicros = 10'000'000;
  // Keys remembered at most. A new key beyond it pushes out one other: first one untouched for a whole
  // interval, else one seen only once, the least recently used first. A key that comes back again and
  // again (a busy peer) is thus the last to go, and a spray of new keys pushes out only its own kind.
  static constexpr std::size_t maxKeys = 4'096;

  // `sharedBurst` 0: no shared budget, each key has only its own burst.
  explicit LogRateLimiter(std::size_t burst = defaultBurst, std::uint64_t intervalMicros = defaultIntervalMicros,
                          std::size_t sharedBurst = 0);

  // Whether a line for `key` may be written at `nowMicros` by its own burst (the shared budget is not
  // asked): the number of lines held back for it since the last one written (0 usually), or none when
  // this one is to be held back too.
  std::optional<std::uint64_t> admit(std::string_view key, std::uint64_t nowMicros);
  // The line with the count of held-back lines after it, when there were any.
  static std::string withHeldBack(std::string line, std::uint64_t heldBack);
  std::uint64_t intervalMicros() const { return intervalMicros_; }

  // Writes `line` through `write` when the key's burst and the shared budget let it, with the count of
  // what was held back; otherwise keeps it as the key's (or, past the shared budget, its kind's) latest
  // held-back line, for the line that tells the count. The key is `kind`, a space and `source`; the kinds
  // are few (fixed texts), the sources as many as there are peers.
  void write(std::string_view kind, std::string_view source, std::uint64_t nowMicros, Writer write,
             std::string line);
  // The same for a key that is its own kind.
  void write(std::string_view key, std::uint64_t nowMicros, Writer write, std::string line);
  // A line that must be on record whatever floods the log: written at once, and counted against the shared
  // budget, so what peers may have written beside it shrinks by it.
  void writeAlways(std::uint64_t nowMicros, Writer write, std::string line);
  // A flood that ends would otherwise never say how much of it was held back: for every key whose
  // interval has ended with lines held back, writes its latest held-back line with the count of the
  // others (that line opens the key's next interval), and likewise for every kind the shared budget held
  // lines of once its interval is over. Returns when the shared budget's interval ends while it holds lines
  // back (these too, when a key's lines told now found it spent); none when it holds none.
  std::optional<std::uint64_t> flush(std::uint64_t nowMicros);

  // How many keys are remembered now.
  std::size_t keyCount() const;

 private:
  using Recency = std::list<const std::string*>;  // the keys of `entries_`, most recently used first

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

  // A line with the count of the lines like it held back before it, not yet past the shared budget.
  struct Held {
    Writer write = nullptr;
    std::string line;
    std::uint64_t heldBefore = 0;
  };

  struct Pending {
    Writer write;
    std::string line;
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
  // A line the key's burst let through: into `out` while the shared budget lasts, else counted with its kind.
  void passShared(std::string_view kind, Held held, std::vector<Pending>& out);
  // Once the shared interval is over: each kind's held-back line with its count into `out`, and a new interval.
  void rollShared(std::uint64_t nowMicros, std::vector<Pending>& out);
  static void writeAll(std::vector<Pending>& pending);

  const std::size_t burst_;
  const std::uint64_t intervalMicros_;
  const std::size_t sharedBurst_;
  mutable std::mutex mutex_;
  std::unordered_map<std::string, Entry, KeyHash, std::equal_to<>> entries_;
  Recency once_;      // keys seen in one call only: a spray of new keys stays here
  Recency returning_;  // keys seen again
  std::uint64_t sharedWindowStart_ = 0;
  std::size_t sharedWritten_ = 0;
  std::map<std::string, Held, std::less<>> heldByKind_;  // what the shared budget held back, by kind
};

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
