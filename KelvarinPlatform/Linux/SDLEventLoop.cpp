#include "KelvarinPlatform/Linux/SDLEventLoop.h"

#include <SDL2/SDL.h>
#include <unistd.h>

#include <boost/asio/posix/stream_descriptor.hpp>

#include "KelvarinPlatform/Linux/SDLSessionWindow.h"

namespace kelvarin::platform {

// A wait for the window system's connection to become readable, on the main queue's context. It
// owns a duplicate of the descriptor, since the stream closes what it holds.
struct SDLEventLoop::Watch {
  explicit Watch(boost::asio::io_context& context, int descriptor) : stream(context, descriptor) {}
  boost::asio::posix::stream_descriptor stream;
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
  while (SDL_PollEvent(&event) != 0) SDLSessionWindow::dispatch(event);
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

void SDLEventLoop::stop() {
  stopped_ = true;
  queue_.stop();
}

}  // namespace kelvarin::platform
