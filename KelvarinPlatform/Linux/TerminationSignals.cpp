/*
 * Turns termination signals into handler calls on a queue's context. The same signal set feeds the
 * thread mask and the signalfd, because a signal that is not blocked would be delivered the
 * ordinary way instead of waiting to be read. A shared reader takes one record per read and asks
 * for the next only after the handler has returned.
 */
#include "KelvarinPlatform/Linux/TerminationSignals.h"

#include <pthread.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <array>
#include <stdexcept>
#include <string>

#include <boost/asio/posix/stream_descriptor.hpp>

namespace kelvarin::platform {

namespace {

sigset_t terminationSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGHUP);
  return set;
}

}  // namespace

struct TerminationSignals::Reader : std::enable_shared_from_this<Reader> {
  Reader(boost::asio::io_context& context, int descriptor, std::function<void(int)> handler)
      : stream(context, descriptor), onSignal(std::move(handler)) {}

  void readNext() {
    stream.async_read_some(boost::asio::buffer(&info, sizeof info),
                           [weak = weak_from_this()](const boost::system::error_code& error, std::size_t bytes) {
                             // The pending read holds only a weak reference, so it does not keep
                             // the reader alive. Any error, a cancelled read included, ends the
                             // chain here.
                             auto self = weak.lock();
                             if (!self || error) return;
                             if (bytes == sizeof self->info && self->onSignal) {
                               self->onSignal(static_cast<int>(self->info.ssi_signo));
                             }
                             self->readNext();
                           });
  }

  // Owns the signalfd and closes it when the reader is destroyed.
  boost::asio::posix::stream_descriptor stream;
  std::function<void(int)> onSignal;
  signalfd_siginfo info{};
};

void TerminationSignals::blockInEveryThread() {
  const sigset_t set = terminationSet();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
}

TerminationSignals::TerminationSignals(SerialQueue& queue, std::function<void(int)> onSignal) {
  const sigset_t set = terminationSet();
  const int descriptor = ::signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
  if (descriptor < 0) throw std::runtime_error("signalfd failed (errno=" + std::to_string(errno) + ")");
  reader_ = std::make_shared<Reader>(queue.context(), descriptor, std::move(onSignal));
  // The reader and its descriptor belong to the queue's context: start reading there.
  queue.async([reader = reader_] { reader->readNext(); });
}

TerminationSignals::~TerminationSignals() {
  boost::system::error_code ignored;
  // Completes the pending read with an error, so the handler returns without starting another.
  reader_->stream.cancel(ignored);
}

}  // namespace kelvarin::platform
