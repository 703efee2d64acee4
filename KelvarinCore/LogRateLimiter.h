#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "KelvarinCore/LogBudget.h"

namespace kelvarin {

// Holds back log lines that a peer can cause as often as it likes (a refused login, a connection that
// never authenticates, a viewer repeating a request): per key (the peer and the kind of line), the first
// `burst` lines of each interval are written and the rest only counted; the next line written for that
// key says how many were held back.
//
// Drawing on a budget (LogBudget), the lines all keys let through are held to it too, so peers that come
// from ever new addresses, each with a full burst of its own, cannot fill the log either, however long the
// texts they put in their lines; what it holds back is counted by kind, with how many peers it came from,
// and told. Any thread.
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
  // The program stops: every key that holds lines back writes its latest with the count of the others now,
  // its interval over or not (through the budget, as always).
  void flushAll(std::uint64_t nowMicros);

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
  static std::optional<Held> takeHeldBack(std::string_view key, Entry& entry);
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

}  // namespace kelvarin
