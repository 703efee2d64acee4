#pragma once

#include <functional>
#include <memory>

#include "KelvarinPlatform/DispatchQueue.h"

namespace kelvarin {

// SIGTERM, SIGINT and SIGHUP as events on a queue instead of asynchronous handlers.
//
// `blockInEveryThread()` must run first thing in `main`, before any thread exists: it blocks the three
// signals in the calling thread, so every thread started later inherits the mask and none of them is
// interrupted; it also ignores SIGPIPE, so a peer that closes a socket cannot end the process. A
// watcher then reads the blocked signals through a signalfd on its queue and reports each one there.
class TerminationSignals {
 public:
  static void blockInEveryThread();
  // Whether one of the three has arrived and not yet been read: its report comes once the queue gets to it.
  // Work there that only shows something (a draw) can step aside for it. Any thread.
  static bool arePending();

  // Reports each of the three signals (its number) on `queue`. Throws std::system_error when the
  // signalfd cannot be made. Made and destroyed on the thread that runs the queue while it runs no
  // work (the main thread, before MainQueue::run and after it returns).
  TerminationSignals(SerialQueue& queue, std::function<void(int signalNumber)> onSignal);
  ~TerminationSignals();
  TerminationSignals(const TerminationSignals&) = delete;
  TerminationSignals& operator=(const TerminationSignals&) = delete;

  struct Reader;

 private:
  std::shared_ptr<Reader> reader_;
};

}  // namespace kelvarin
