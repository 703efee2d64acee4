#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace kelvarin {

// Holds back log lines that a peer can cause as often as it likes (a refused login, a connection that
// never authenticates): per key (the peer's address), the first `burst` lines of each interval are
// written and the rest only counted; the next line written for that key says how many were held back.
// Any thread.
class LogRateLimiter {
 public:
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

 private:
  struct Entry {
    std::uint64_t windowStart = 0;
    std::size_t written = 0;
    std::uint64_t heldBack = 0;
  };

  const std::size_t burst_;
  const std::uint64_t intervalMicros_;
  std::mutex mutex_;
  std::unordered_map<std::string, Entry> entries_;
};

}  // namespace kelvarin
