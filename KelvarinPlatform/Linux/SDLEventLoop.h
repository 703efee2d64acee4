#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>

#include "KelvarinPlatform/DispatchQueue.h"
#include "KelvarinPlatform/Linux/ReadinessWatch.h"

namespace kelvarin::platform {

// The main thread's loop of a windowed program: it runs the main queue and SDL's events together.
// It sleeps until either main-queue work is due (a post from another thread, a timer) or the window
// system has input for a window, so a decoded frame posted for drawing is drawn at once and input
// is handled as it comes, without polling on a fixed tick.
class SDLEventLoop {
 public:
  // Without the window system's connection to wait on, input is looked at this often.
  static constexpr std::chrono::milliseconds fallbackPollInterval{5};
  // Input that slipped past the wait is picked up at least this often.
  static constexpr std::chrono::milliseconds safetyInterval{50};

  explicit SDLEventLoop(MainQueue& queue);
  ~SDLEventLoop();
  SDLEventLoop(const SDLEventLoop&) = delete;
  SDLEventLoop& operator=(const SDLEventLoop&) = delete;

  // Runs until `stop()`. Main thread.
  void run();
  // Runs until `done` holds or `limit` has passed; whether it held. Main thread.
  bool runUntil(const std::function<bool()>& done, std::chrono::milliseconds limit);
  // Ends `run()` after the current item; main thread (post it from elsewhere).
  void stop();
  // Hands every pending SDL event to its window. Main thread.
  void processEvents();

 private:
  void watchDisplayConnection();

  MainQueue& queue_;
  bool stopped_ = false;
  std::unique_ptr<ReadinessWatch> watch_;      // the window system's connection
  std::unique_ptr<ReadinessWatch> dragWatch_;  // the connection file drags arrive on
};

}  // namespace kelvarin::platform
