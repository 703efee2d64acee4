#pragma once

#include <functional>
#include <memory>

#include "KelvarinPlatform/DispatchQueue.h"

namespace kelvarin::platform {

// SIGTERM, SIGINT and SIGHUP as events on a queue. `blockInEveryThread()` runs first thing in `main`,
// before any thread starts, so every thread inherits the mask and no thread is interrupted; the
// watcher then reads the blocked signals from a signalfd on the queue's own context.
class TerminationSignals {
 public:
  // Blocks the three signals in the calling thread (and every thread it starts later) and ignores
  // SIGPIPE.
  static void blockInEveryThread();

  // Calls `onSignal` with the signal number on `queue`, for every signal that arrives.
  TerminationSignals(SerialQueue& queue, std::function<void(int)> onSignal);
  ~TerminationSignals();
  TerminationSignals(const TerminationSignals&) = delete;
  TerminationSignals& operator=(const TerminationSignals&) = delete;

 private:
  struct Reader;
  std::shared_ptr<Reader> reader_;
};

}  // namespace kelvarin::platform
