#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>

namespace kelvarin {

// A token bucket on a monotonic microsecond clock: it holds at most `burst` tokens, starts full and gains
// `perSecond` tokens a second. Not thread-safe: its owner serialises the calls.
class TokenBucket {
 public:
  TokenBucket(double burst, double perSecond) : burst_(burst), perSecond_(perSecond), tokens_(burst) {}

  // Takes one token if there is one at `nowMicros`; a clock that goes back adds nothing.
  bool take(std::uint64_t nowMicros) {
    if (last_ && nowMicros > *last_) {
      tokens_ = std::min(burst_, tokens_ + static_cast<double>(nowMicros - *last_) / 1e6 * perSecond_);
    }
    if (!last_ || nowMicros > *last_) last_ = nowMicros;
    if (tokens_ < 1) return false;
    tokens_ -= 1;
    return true;
  }

 private:
  double burst_;
  double perSecond_;
  double tokens_;
  std::optional<std::uint64_t> last_;
};

}  // namespace kelvarin
