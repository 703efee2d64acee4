/*
 * Alternates between running the main queue for a bounded time and draining SDL's events. Before
 * each turn the connection watches are armed again, since a wait reports only once; their handlers
 * run inside the queue and drain input there. Both run and runUntil follow this cycle and end
 * through the stopped_ flag.
 */
#include "KelvarinPlatform/Linux/SDLEventLoop.h"

#include <SDL2/SDL.h>

#include "KelvarinPlatform/Linux/SDLSessionWindow.h"
#include "KelvarinPlatform/Linux/SDLUIWindow.h"

namespace kelvarin::platform {

SDLEventLoop::SDLEventLoop(MainQueue& queue) : queue_(queue) {}

SDLEventLoop::~SDLEventLoop() = default;

void SDLEventLoop::processEvents() {
  SDL_Event event;
  while (SDL_PollEvent(&event) != 0) {
    // Session windows see only the events that dispatch of the UI windows returned false for.
    if (!SDLUIWindow::dispatch(event)) SDLSessionWindow::dispatch(event);
  }
  // Must follow the drained loop: it flushes held typing and forgets the key records matched
  // against those events.
  SDLSessionWindow::finishBatch();
  SDLSessionWindow::pumpDragEvents();
}

void SDLEventLoop::watchDisplayConnection() {
  if (!watch_) {
    const int descriptor = SDLSessionWindow::displayConnectionDescriptor();
    if (descriptor < 0) return;
    watch_ = ReadinessWatch::open(queue_.context(), descriptor);
    if (!watch_) return;
  }
  watch_->arm([this] { processEvents(); });
  // A new session window brings a new drag connection.
  const int drags = SDLSessionWindow::dragConnectionDescriptor();
  // A watch is tied to one descriptor, so a changed number, or -1 for no drag connection, discards
  // it.
  if (dragWatch_ && dragWatch_->source() != drags) dragWatch_.reset();
  if (!dragWatch_ && drags >= 0) dragWatch_ = ReadinessWatch::open(queue_.context(), drags);
  if (dragWatch_) dragWatch_->arm([] { SDLSessionWindow::pumpDragEvents(); });
}

void SDLEventLoop::run() {
  // A stop() made before this call is forgotten.
  stopped_ = false;
  while (!stopped_) {
    watchDisplayConnection();
    queue_.runFor(watch_ ? std::chrono::duration_cast<SerialQueue::Clock::duration>(safetyInterval)
                         : std::chrono::duration_cast<SerialQueue::Clock::duration>(fallbackPollInterval));
    // Events the window system delivered while other work ran (a buffer swap reads them too).
    processEvents();
  }
}

bool SDLEventLoop::runUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  constexpr auto step = std::chrono::milliseconds(10);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  stopped_ = false;
  // The condition is tested before the deadline, so it wins when both hold. With a 25 ms limit and
  // full 10 ms steps, the test at about 30 ms is the last.
  while (!done()) {
    if (stopped_ || std::chrono::steady_clock::now() > deadline) return false;
    watchDisplayConnection();
    queue_.runFor(std::chrono::duration_cast<SerialQueue::Clock::duration>(step));
    processEvents();
  }
  return true;
}

void SDLEventLoop::stop() {
  stopped_ = true;
  queue_.stop();
}

}  // namespace kelvarin::platform
