#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "KelvarinProtocol/JsonCodec.h"

namespace kelvarin {

// A ping (echoedAtMicros absent) or its pong. Times are each machine's monotonic clock in µs.
struct TimingProbe {
  std::uint64_t sequence{};
  std::uint64_t sentAtMicros{};
  std::optional<std::uint64_t> echoedAtMicros;

  bool operator==(const TimingProbe&) const = default;
  KELVARIN_JSON_FIELDS(TimingProbe, sequence, sentAtMicros, echoedAtMicros)
};

}  // namespace kelvarin
