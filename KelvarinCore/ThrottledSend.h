#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "KelvarinPlatform/Clock.h"
#include "KelvarinPlatform/DispatchQueue.h"
#include "KelvarinPlatform/TaskScheduler.h"

namespace kelvarin {

// Something sent at most once per interval, however often and from however many threads it is asked for,
// that still leaves no one who asked waiting longer than the interval. Asked for when the last send is an
// interval old or more, it goes at once, on the asking thread; asked for within the interval, it goes once
// at the interval's end, on `queue`, for everyone who asked meanwhile. Every send opens the next interval.
// Any thread.
class ThrottledSend {
 public:
  using Duration = std::chrono::microseconds;
  enum class Outcome {
    sentNow,          // it went at once
    deferred,         // it goes at the interval's end, for this ask and the ones after it
    alreadyDeferred,  // one at the interval's end was due already and serves this ask too
  };

  // Reads the time from `clock` and sets its timer through `scheduler`. `send` runs with no lock of this
  // object held, so it may ask again or drop the deferred send.
  ThrottledSend(const Clock& clock, TaskScheduler& scheduler, std::shared_ptr<SerialQueue> queue, Duration interval,
                std::function<void()> send);
  // Drops the deferred send; a send already running finishes.
  ~ThrottledSend();
  ThrottledSend(const ThrottledSend&) = delete;
  ThrottledSend& operator=(const ThrottledSend&) = delete;

  Outcome request();
  // What the send does was done another way, which served whoever waited: the deferred send, if any, does
  // not go. No interval opens.
  void dropDeferred();
  // Whether a send waits for the interval's end.
  bool isDeferred() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace kelvarin
