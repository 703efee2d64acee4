#include "KelvarinCore/LogFlushTimer.h"

#include <algorithm>
#include <utility>

namespace kelvarin {

LogFlushTimer::LogFlushTimer(LogRateLimiter& limiter, const Clock& clock, Schedule schedule)
    : LogFlushTimer([&limiter](std::uint64_t nowMicros) { return limiter.flush(nowMicros); }, limiter.intervalMicros(),
                    clock, std::move(schedule)) {}

LogFlushTimer::LogFlushTimer(Flush flush, std::uint64_t intervalMicros, const Clock& clock, Schedule schedule)
    : flush_(std::move(flush)), intervalMicros_(intervalMicros), clock_(clock), schedule_(std::move(schedule)) {}

void LogFlushTimer::lineWritten(std::uint64_t nowMicros) {
  {
    std::lock_guard guard(lock_);
    lastLine_ = std::max(lastLine_, nowMicros);
    if (std::exchange(due_, true)) return;
  }
  schedule_(std::chrono::microseconds(intervalMicros_), [this] { flush(); });
}

void LogFlushTimer::flush() {
  const std::uint64_t now = clock_.nowMicros();
  const std::optional<std::uint64_t> sharedHeldUntil = flush_(now);
  std::optional<std::uint64_t> next;
  {
    std::lock_guard guard(lock_);
    // Until every interval begun by the lines written so far has ended, a key may still hold lines back; and
    // counts the shared budget had no room for wait for its next interval. Once neither is left, there is
    // nothing to tell until the next line.
    if (const std::uint64_t linesOver = lastLine_ + intervalMicros_; now < linesOver) next = linesOver;
    if (sharedHeldUntil && *sharedHeldUntil > now && (!next || *sharedHeldUntil < *next)) next = sharedHeldUntil;
    if (!next) {
      due_ = false;
      return;
    }
  }
  schedule_(std::chrono::microseconds(*next - now), [this] { flush(); });
}

}  // namespace kelvarin
