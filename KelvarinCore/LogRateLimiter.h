#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace kelvarin {

// Holds back log lines that a peer can cause as often as it likes (a refused login, a connection that
// never authenticates, a viewer repeating a request): per key (the peer and the kind of line), the first
// `burst` lines of each interval are written and the rest only counted; the next line written for that
// key says how many were held back. Any thread.
class LogRateLimiter {
 public:
  // Where a line goes: Log::info, Log::warn or Log::error.
  using Writer = void (*)(std::string_view);

  static constexpr std::size_t defaultBurst = 10;
  static constexpr std::uint64_t defaultIntervalMicros = 10'000'000;
  // Keys remembered at most; beyond it the quiet ones are forgotten first.
  static constexpr std::size_t maxKeys = 4'096;

  explicit LogRateLimiter(std::size_t burst = defaultBurst, std::uint64_t intervalMicros = defaultIntervalMicros);

  // Whether a line for `key` may be written at `nowMicros`: the number of lines held back for it since the
  // last one written (0 usually), or none when this one is to be held back too.
  std::optional<std::uint64_t> admit(std::string_view key, std::uint64_t nowMicros);
  // The line with the count of held-back lines after it, when there were any.
  static std::string withHeldBack(std::string line, std::uint64_t heldBack);
  std::uint64_t intervalMicros() const { return intervalMicros_; }

  // Writes `line` through `write` when `admit` lets it, with the count of what was held back; otherwise
  // keeps it as the key's latest held-back line, for `flush`.
  void write(std::string_view key, std::uint64_t nowMicros, Writer write, std::string line);
  // A flood that ends would otherwise never say how much of it was held back: for every key whose
  // interval has ended with lines held back, writes its latest held-back line with the count of the
  // others; that line opens the key's next interval.
  void flush(std::uint64_t nowMicros);

 private:
  struct Entry {
    std::uint64_t windowStart = 0;
    std::size_t written = 0;
    std::uint64_t heldBack = 0;
    std::string lastHeld;  // kept by `write` only
    Writer lastWriter = nullptr;
  };

  struct Pending {
    Writer write;
    std::string line;
  };
  std::optional<std::uint64_t> admitLocked(std::string_view key, std::uint64_t nowMicros);

  const std::size_t burst_;
  const std::uint64_t intervalMicros_;
  std::mutex mutex_;
  std::unordered_map<std::string, Entry> entries_;
};

}  // namespace kelvarin
