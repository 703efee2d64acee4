/*
 * Turns SIGTERM, SIGINT and SIGHUP into calls on a queue by reading them from a signalfd. One set
 * serves both the thread mask and the descriptor, because a signal left unblocked would take its
 * default action instead of waiting to be read. A shared Reader keeps one asynchronous read going,
 * starting the next after each record, until the destructor closes the descriptor.
 */
#include "KelvarinPlatform/TerminationSignals.h"

#include <pthread.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <boost/asio/posix/stream_descriptor.hpp>

namespace kelvarin {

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
  Reader(SerialQueue& queue, int fd, std::function<void(int)> handler)
      : descriptor(queue.context(), fd), onSignal(std::move(handler)) {}

  void readNext() {
    descriptor.async_read_some(boost::asio::buffer(&info, sizeof info),
                               [weak = weak_from_this()](const boost::system::error_code& error, std::size_t bytes) {
                                 // The pending read holds only a weak reference, so it does not
                                 // keep the Reader alive.
                                 auto self = weak.lock();
                                 if (!self || error == boost::asio::error::operation_aborted) return;
                                 if (!error && bytes == sizeof self->info && self->onSignal) {
                                   self->onSignal(static_cast<int>(self->info.ssi_signo));
                                 }
                                 // A transient error reads again; any other starts no new read,
                                 // which ends the reports.
                                 if (!error || error == boost::asio::error::interrupted ||
                                     error == boost::asio::error::would_block) {
                                   self->readNext();
                                 }
                               });
  }

  boost::asio::posix::stream_descriptor descriptor;
  std::function<void(int)> onSignal;
  signalfd_siginfo info{};
};

void TerminationSignals::blockInEveryThread() {
  const sigset_t set = terminationSet();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
}

bool TerminationSignals::arePending() {
  sigset_t pending;
  if (sigpending(&pending) != 0) return false;
  return sigismember(&pending, SIGTERM) == 1 || sigismember(&pending, SIGINT) == 1 ||
         sigismember(&pending, SIGHUP) == 1;
}

TerminationSignals::TerminationSignals(SerialQueue& queue, std::function<void(int)> onSignal) {
  const sigset_t set = terminationSet();
  const int fd = ::signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "signalfd");
  reader_ = std::make_shared<Reader>(queue, fd, std::move(onSignal));
  // Reading starts here and not in Reader's constructor, where weak_from_this() is still empty and
  // the completion would return early.
  reader_->readNext();
}

TerminationSignals::~TerminationSignals() {
  boost::system::error_code ignored;
  // Closing cancels the waiting read, whose handler then sees operation_aborted and stops; the
  // error_code overload reports failure without throwing.
  reader_->descriptor.close(ignored);
  reader_->onSignal = nullptr;
}

}  // namespace kelvarin
