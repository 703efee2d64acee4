/*
 * Reports when a descriptor becomes readable, using a Boost.Asio wait on a duplicate held in a
 * shared State. Each arm starts at most one wait, and its handler holds the State only weakly, so
 * a handler that runs after the watch is gone does nothing.
 */
#include "KelvarinPlatform/Linux/ReadinessWatch.h"

#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/posix/stream_descriptor.hpp>

namespace kelvarin::platform {

struct ReadinessWatch::State {
  State(boost::asio::io_context& context, int duplicate)
      : stream(context, duplicate), fileFlags(::fcntl(duplicate, F_GETFL)) {}
  boost::asio::posix::stream_descriptor stream;
  // Stays -1 when F_GETFL failed; arm then skips restoring the flags.
  int fileFlags;
  bool armed = false;
};

std::unique_ptr<ReadinessWatch> ReadinessWatch::open(boost::asio::io_context& context, int descriptor) {
  // Close-on-exec like every descriptor of ours: no program started from here holds the connection.
  const int duplicate = ::fcntl(descriptor, F_DUPFD_CLOEXEC, 0);
  if (duplicate < 0) return nullptr;
  return std::unique_ptr<ReadinessWatch>(new ReadinessWatch(descriptor, std::make_shared<State>(context, duplicate)));
}

// Cancelling does not remove the handler: it still runs later with an error, finds the State gone
// and returns. Only the duplicate is closed.
ReadinessWatch::~ReadinessWatch() {
  boost::system::error_code ignored;
  state_->stream.cancel(ignored);
  state_->stream.close(ignored);
}

void ReadinessWatch::arm(std::function<void()> onReadable) {
  if (state_->armed) return;
  state_->armed = true;
  std::weak_ptr<State> weak = state_;
  state_->stream.async_wait(boost::asio::posix::stream_descriptor::wait_read,
                            [weak, onReadable = std::move(onReadable)](const boost::system::error_code& error) {
                              auto state = weak.lock();
                              if (!state) return;
                              // Cleared before the callback, so onReadable may itself call arm for
                              // the next wait.
                              state->armed = false;
                              if (!error && state->stream.is_open()) onReadable();
                            });
  // Starting the wait made the shared file description non-blocking; put back what its owner set.
  if (state_->fileFlags >= 0) ::fcntl(state_->stream.native_handle(), F_SETFL, state_->fileFlags);
}

}  // namespace kelvarin::platform
