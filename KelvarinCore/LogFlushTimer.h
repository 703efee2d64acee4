#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>

#include "KelvarinCore/LogRateLimiter.h"
#include "KelvarinPlatform/Clock.h"

namespace kelvarin {

// Writes what a limiter (or a PeerLog) held back once a flood of lines ends, not only when the next line
// comes: after a line, the limiter is flushed at the end of the interval that line began, and again until every interval
// the lines so far began is over and the limiter holds nothing back (with a shared budget, the counts a
// flush could not write within it wait for the next interval). One flush waits at a time, however many
// lines come. Any thread.
class LogFlushTimer {
 public:
  // Runs `flush` after `delay`, and never once the timer's owner has gone.
  using Schedule = std::function<void(std::chrono::microseconds delay, std::function<void()> flush)>;

  // Flushes what lines went to at a time, and returns when its budget's interval ends while it still holds
  // lines back (LogRateLimiter::flush).
  using Flush = std::function<std::optional<std::uint64_t>(std::uint64_t nowMicros)>;

  // `clock` is the one the lines' times come from.
  LogFlushTimer(LogRateLimiter& limiter, const Clock& clock, Schedule schedule);
  // Lines whose interval is `intervalMicros` go to what `flush` flushes.
  LogFlushTimer(Flush flush, std::uint64_t intervalMicros, const Clock& clock, Schedule schedule);

  // A line went to the limiter at `nowMicros`.
  void lineWritten(std::uint64_t nowMicros);

 private:
  void flush();

  const Flush flush_;
  const std::uint64_t intervalMicros_;
  const Clock& clock_;
  const Schedule schedule_;
  std::mutex lock_;
  std::uint64_t lastLine_ = 0;  // under `lock_`
  bool due_ = false;            // a flush waits; under `lock_`
};

}  // namespace kelvarin
