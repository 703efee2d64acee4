#include "KelvarinPlatform/Linux/SDLEventLoop.h"

#include <SDL2/SDL.h>
#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/posix/stream_descriptor.hpp>

#include "KelvarinPlatform/Linux/SDLSessionWindow.h"
#include "KelvarinPlatform/Linux/SDLUIWindow.h"

namespace kelvarin::platform {

// A wait for the window system's connection to become readable, on the main queue's context. It
// owns a duplicate of the descriptor, since the stream closes what it holds.
struct SDLEventLoop::Watch {
  Watch(boost::asio::io_context& context, int descriptor)
      : stream(context, descriptor), fileFlags(::fcntl(descriptor, F_GETFL)) {}
  boost::asio::posix::stream_descriptor stream;
  int fileFlags;  // the connection's own flags: Xlib reads it blocking
  bool armed = false;
};

SDLEventLoop::SDLEventLoop(MainQueue& queue) : queue_(queue) {}

SDLEventLoop::~SDLEventLoop() {
  if (watch_) {
    boost::system::error_code ignored;
    watch_->stream.cancel(ignored);
    watch_->stream.close(ignored);
  }
}

void SDLEventLoop::processEvents() {
  SDL_Event event;
  while (SDL_PollEvent(&event) != 0) {
    if (!SDLUIWindow::dispatch(event)) SDLSessionWindow::dispatch(event);
  }
  SDLSessionWindow::finishBatch();
}

void SDLEventLoop::watchDisplayConnection() {
  if (!watch_) {
    const int descriptor = SDLSessionWindow::displayConnectionDescriptor();
    if (descriptor < 0) return;
    const int duplicate = ::dup(descriptor);
    if (duplicate < 0) return;
    watch_ = std::make_shared<Watch>(queue_.context(), duplicate);
  }
  if (watch_->armed) return;
  watch_->armed = true;
  std::weak_ptr<Watch> weakWatch = watch_;
  watch_->stream.async_wait(boost::asio::posix::stream_descriptor::wait_read,
                            [this, weakWatch](const boost::system::error_code& error) {
                              auto watch = weakWatch.lock();
                              if (!watch) return;
                              watch->armed = false;
                              if (error) return;
                              processEvents();
                            });
  // Starting the wait made the descriptor non-blocking, and the duplicate shares that flag with the
  // window system's own connection, which must stay as it was. The wait itself does not need it.
  if (watch_->fileFlags >= 0) ::fcntl(watch_->stream.native_handle(), F_SETFL, watch_->fileFlags);
}

void SDLEventLoop::run() {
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
