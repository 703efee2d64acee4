#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace kelvarin {

// Where a line goes: Log::info, Log::warn or Log::error, or a system-log category's writer.
using LogWriter = void (*)(std::string_view);

class LogRateLimiter;

// What lines peers cause may take of one log per interval: at most `maxLines` lines and `maxBytes` bytes,
// however many peers, kinds of line or components cause them, and however long the texts they put in them.
// Each line counts `perLineBytes` besides its text, for what its log adds to it (its time and level, or the
// system log's subsystem and category, and the end of the line). Lines that must be on record whatever floods
// the log (`record`) are always written; `reservedBytes` of the bytes are kept for them, and what they take
// beyond that comes out of what the other lines may take.
//
// With `kindParts` above 0, each kind of line (a fixed text, such as "refused") has a part of its own: half of
// the lines and bytes the other lines may take is kept for kinds within their parts, each kind's part being
// that half divided by `kindParts`. A kind's lines within its part take from the kept half first, then from
// the rest; a kind past its part draws only on the rest. So one kind that floods (bad frames from ever new
// addresses) takes its part and the rest, and the kept half still writes `kindParts` other kinds' parts in
// full (a refusal, a login) however long the flood lasts.
//
// A line past the budget is counted with its kind (its text, and the writer it goes to) and the peer it came
// from, and each kind that held lines back writes one line when the interval is over, which says what it
// counts rather than standing on one peer's line: '5666 "connected" lines from 32 peers held back over 10 s;
// the latest: <that line>' (a kind that held back only one line writes that line as it was). Those lines
// count against the new interval.
//
// Limiters (LogRateLimiter) drawing on a budget are attached to it, so one `flush` tells what any of them
// holds back. All the times a budget is given must come from one clock. Any thread.
class LogBudget {
 public:
  static constexpr std::uint64_t defaultIntervalMicros = 10'000'000;
  // What a log adds to a line: "[HH:mm:ss.SSS] LEVEL " and the newline, or "[com.kelvarin.core:transport] ".
  static constexpr std::size_t logLineOverheadBytes = 32;
  // Peers told apart in a kind's held-back count; beyond them the line says "more than" so many.
  static constexpr std::size_t maxCountedPeers = 4'096;

  struct Limits {
    std::size_t maxLines = 0;       // 0: no limit on lines
    std::size_t maxBytes = 0;       // 0: no limit on bytes
    std::size_t reservedBytes = 0;  // of `maxBytes`, kept for the lines on record
    std::size_t perLineBytes = 0;   // what the log adds to each line
    std::size_t kindParts = 0;      // 0: no parts, every kind draws on the whole
    std::uint64_t intervalMicros = defaultIntervalMicros;
  };

  explicit LogBudget(const Limits& limits);
  LogBudget(const LogBudget&) = delete;
  LogBudget& operator=(const LogBudget&) = delete;

  std::uint64_t intervalMicros() const { return limits_.intervalMicros; }

  // A line of `kind` that `peer` caused, through `write`: written while the budget (and the kind's part) has
  // room, else counted with its kind and told once the interval is over.
  void write(std::string_view kind, std::string_view peer, std::uint64_t nowMicros, LogWriter write, std::string line);
  // The same, but a line the budget has no room for is neither written nor counted: false, and the caller
  // keeps it on record another way.
  bool writeIfRoom(std::string_view kind, std::uint64_t nowMicros, LogWriter write, std::string line);
  // A line that must be on record, of `bytes`, was written (or is about to be): counted, never held back.
  void record(std::uint64_t nowMicros, std::size_t bytes);
  // Flushes every limiter attached (LogRateLimiter::flush), then, once the interval is over, writes what
  // each kind held back. Returns when the interval ends while the budget holds lines back; none when it
  // holds none.
  std::optional<std::uint64_t> flush(std::uint64_t nowMicros);
  // The program stops: every limiter attached tells what it holds back now (through the budget, as
  // always), and then each kind the budget holds lines of tells them, its interval over or not, over the
  // time the interval has run.
  void flushAll(std::uint64_t nowMicros);

  // A span of time as a held-back count states it: whole seconds as such ("10 s"), else rounded up to a
  // tenth ("3.2 s").
  static std::string spanText(std::uint64_t micros);
  // The line that tells what a budget held back of one kind.
  static std::string heldBackLine(std::string_view kind, std::uint64_t lines, std::size_t peers, bool morePeers,
                                  std::uint64_t spanMicros, std::string_view latest);

 private:
  friend class LogRateLimiter;

  // A line with the count of the lines like it held back before it, and the peer they came from.
  struct Held {
    LogWriter write = nullptr;
    std::string line;
    std::uint64_t heldBefore = 0;
    std::string_view peer;  // only while it is passed on
  };
  // What a kind held back: its latest line, how many lines in all and from how many peers.
  struct HeldKind {
    LogWriter write = nullptr;
    std::string latest;
    std::uint64_t lines = 0;
    std::unordered_set<std::size_t> peers;  // their hashes, up to maxCountedPeers
    bool morePeers = false;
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
  // What lines take of an interval.
  struct Use {
    std::size_t lines = 0;
    std::size_t bytes = 0;
  };

  // A line a key's burst let through: into `out` while the budget lasts, else counted with its kind.
  void pass(std::string_view kind, Held held, std::vector<Pending>& out);
  // Under the lock: takes room for a line of `kind` and `size` bytes, its text and what its log adds; false
  // when there is none.
  bool takeLocked(std::string_view kind, std::size_t size);
  // Under the lock: counts a line past the budget with its kind.
  void holdLocked(std::string_view kind, Held held);
  // Once the interval is over (or, with `all`, now): each kind's held-back line with its count into `out`,
  // and a new interval. Returns when the interval ends while lines are held back.
  std::optional<std::uint64_t> roll(std::uint64_t nowMicros, std::vector<Pending>& out, bool all = false);
  void attach(LogRateLimiter* limiter);
  void detach(LogRateLimiter* limiter);
  static void writeAll(std::vector<Pending>& pending);

  const Limits limits_;
  std::mutex mutex_;
  std::optional<std::uint64_t> windowStart_;  // none until the first line: an interval begins with one
  Use kept_;                // taken from the half kept for kinds within their parts
  Use rest_;                // taken from the rest, the lines that tell held-back counts included
  std::size_t recordedBytes_ = 0;  // what the lines on record took
  // What each kind took this interval; a kind is here only once it wrote a line, so at most `maxLines` kinds.
  std::map<std::string, Use, std::less<>> byKind_;
  std::map<Kind, HeldKind, KindOrder> heldByKind_;
  // Taken before a limiter's lock, never while holding one.
  std::mutex limitersLock_;
  std::set<LogRateLimiter*> limiters_;
};

}  // namespace kelvarin
