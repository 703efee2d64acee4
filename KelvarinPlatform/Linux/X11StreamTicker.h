#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>

#include "KelvarinPlatform/DispatchQueue.h"

namespace kelvarin::platform {

// The timing both X11 streams share: a tick at the frame rate on the stream's queue, and deliveries kept
// about one interval apart. A tick that comes right after a late delivery (a slow grab, a busy machine)
// hands its change to a tick of its own, one gap after that delivery; otherwise two frames leave within a
// few milliseconds, and the receiver retires the first before it could ask for what it lost.
//
// `Stream` derives from this and from std::enable_shared_from_this<Stream>, and has a `tick()` that this
// class may call (on the queue, never after `stopTicks`).
template <class Stream>
class X11StreamTicker {
 protected:
  explicit X11StreamTicker(SerialQueue& queue) : queue_(queue) {}

  static std::chrono::microseconds interval(int frameRate) {
    return std::chrono::microseconds(1'000'000 / std::max(frameRate, 1));
  }

  // (Re)starts the repeating tick at `frameRate`.
  void scheduleTicks(int frameRate) {
    std::weak_ptr<Stream> weak = self().weak_from_this();
    std::lock_guard lock(tickMutex_);
    tick_.cancel();
    if (stopped_) return;
    tick_ = queue_.scheduleRepeating(interval(frameRate), [weak] {
      if (auto stream = weak.lock()) stream->tick();
    });
  }

  // Ends the ticks; true for the call that ended them. With `waitForTick`, a tick in progress on another
  // thread has finished when this returns, so nothing is delivered afterwards.
  bool stopTicks(bool waitForTick) {
    const bool first = !stopped_.exchange(true);
    {
      std::lock_guard lock(tickMutex_);
      tick_.cancel();
      deferredTick_.cancel();
    }
    if (waitForTick && !queue_.isCurrent()) queue_.sync([] {});
    return first;
  }

  // On the queue: whether a change found now must wait. Then a tick of its own is scheduled for when the
  // change may go, and changes found before it ride on it.
  bool holdBack(int frameRate) {
    if (deferred_) return true;
    if (!lastDelivery_) return false;
    // The least gap: the interval, less what timer jitter and a grab's own time may take off an on-time tick.
    const auto earliest = *lastDelivery_ + interval(frameRate) * 3 / 4;
    if (std::chrono::steady_clock::now() >= earliest) return false;
    std::weak_ptr<Stream> weak = self().weak_from_this();
    std::lock_guard lock(tickMutex_);
    if (stopped_) return true;
    deferred_ = true;
    deferredTick_ = queue_.asyncAt(earliest, [weak] {
      if (auto stream = weak.lock()) {
        static_cast<X11StreamTicker&>(*stream).deferred_ = false;
        stream->tick();
      }
    });
    return true;
  }

  // On the queue, right after a frame was handed over.
  void delivered() { lastDelivery_ = std::chrono::steady_clock::now(); }

  SerialQueue& queue_;
  std::atomic<bool> stopped_{false};

 private:
  Stream& self() { return static_cast<Stream&>(*this); }

  std::mutex tickMutex_;
  ScheduledTask tick_;
  ScheduledTask deferredTick_;
  // On the queue only.
  std::optional<std::chrono::steady_clock::time_point> lastDelivery_;
  bool deferred_ = false;
};

}  // namespace kelvarin::platform
