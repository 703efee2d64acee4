/*
 * Watches the kernel for link and IPv4 address changes and hands the resulting path to a callback.
 * start opens and subscribes the socket on the calling thread, then moves to the queue, where the
 * descriptor, the callback and the cancelled flag are used. From there each wake-up drains the
 * socket, takes a new snapshot, reports it and waits again. Separately, the change detector
 * compares successive path signatures and decides which reports count as a change of network.
 */
#include "KelvarinCore/NetworkPathMonitor.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

namespace kelvarin {
namespace {

constexpr std::size_t notificationBufferBytes = 16 * 1024;

}  // namespace

std::string NetworkPath::signature() const {
  std::string text = satisfied ? "satisfied-" : "unsatisfied-";
  for (std::size_t i = 0; i < interfaces.size(); ++i) {
    if (i > 0) text += ",";
    // Order counts: "eth0,wlan0" and "wlan0,eth0" are different signatures.
    text += interfaces[i];
  }
  return text;
}

NetworkPath NetworkPath::of(const NetworkInterfaceInspector::SystemSnapshot& system) {
  NetworkPath path;
  for (const auto& entry : NetworkInterfaceInspector::activeIPv4Interfaces(system)) {
    if (entry.isLoopback) continue;
    // An interface with two addresses appears twice in the list but is named once here, at its
    // first position.
    if (std::find(path.interfaces.begin(), path.interfaces.end(), entry.name) == path.interfaces.end()) {
      path.interfaces.push_back(entry.name);
    }
  }
  path.satisfied = !path.interfaces.empty();
  return path;
}

// Reports of "satisfied-eth0", "unsatisfied-" and "satisfied-eth0" give false, false and true:
// coming back to the same interface after an outage counts as a change.
bool NetworkPathChangeDetector::observe(const NetworkPath& path) {
  std::string signature = path.signature();
  const bool changed = lastSignature_ && *lastSignature_ != signature && path.satisfied;
  // Every report is recorded, an unusable one too: the next usable report then differs from it.
  lastSignature_ = std::move(signature);
  return changed;
}

std::shared_ptr<NetworkPathMonitor> NetworkPathMonitor::create(std::shared_ptr<SerialQueue> queue) {
  // The constructor is private, which rules out make_shared; shared ownership is required because
  // the queued tasks use weak_from_this.
  return std::shared_ptr<NetworkPathMonitor>(new NetworkPathMonitor(std::move(queue)));
}

NetworkPathMonitor::NetworkPathMonitor(std::shared_ptr<SerialQueue> queue)
    : queue_(std::move(queue)), descriptor_(queue_->context()) {}

NetworkPathMonitor::~NetworkPathMonitor() {
  // Waiting for the queue keeps the captured this valid and stops the close from running beside
  // another task there.
  queue_->sync([this] {
    boost::system::error_code ignored;
    descriptor_.close(ignored);
  });
}

bool NetworkPathMonitor::start(std::function<void(const NetworkPath&)> onUpdate) {
  const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
  if (fd < 0) return false;
  sockaddr_nl local{};
  local.nl_family = AF_NETLINK;
  // Subscribing before the first snapshot means a change during that report leaves a message
  // waiting, so the next wait completes at once.
  local.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
    ::close(fd);
    return false;
  }
  // Until the assign below, the raw fd has no owner, so both early exits close it. True from start
  // means only that the socket was set up; a cancel that runs first still prevents the report.
  queue_->async([weak = weak_from_this(), fd, onUpdate = std::move(onUpdate)]() mutable {
    auto self = weak.lock();
    if (!self) {
      ::close(fd);
      return;
    }
    if (self->cancelled_) {
      ::close(fd);
      return;
    }
    self->descriptor_.assign(fd);
    self->onUpdate_ = std::move(onUpdate);
    self->report();
    self->waitForNotifications();
  });
  return true;
}

void NetworkPathMonitor::cancel() {
  queue_->async([weak = weak_from_this()] {
    auto self = weak.lock();
    if (!self) return;
    // The flag is never reset, so a cancelled monitor cannot be started again.
    self->cancelled_ = true;
    self->onUpdate_ = nullptr;
    boost::system::error_code ignored;
    self->descriptor_.close(ignored);
  });
}

void NetworkPathMonitor::waitForNotifications() {
  descriptor_.async_wait(boost::asio::posix::stream_descriptor::wait_read,
                         [weak = weak_from_this()](const boost::system::error_code& error) {
                           // The weak pointer lets the monitor be destroyed while a wait is
                           // pending.
                           if (auto self = weak.lock()) self->notified(error);
                         });
}

void NetworkPathMonitor::notified(const boost::system::error_code& error) {
  if (cancelled_ || error == boost::asio::error::operation_aborted) return;
  if (error) return;  // the socket is unusable; the path simply stops being watched
  // The messages only say that something changed: drain them all, then look at the whole picture once.
  // An overflow (ENOBUFS) means messages were lost, which the fresh look covers as well.
  std::array<std::uint8_t, notificationBufferBytes> buffer{};
  // Stops on EAGAIN once the socket is empty. Leftover messages would wake the next wait
  // immediately and cause a needless report.
  for (;;) {
    const ssize_t n = ::recv(descriptor_.native_handle(), buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (n > 0) continue;
    if (n < 0 && (errno == EINTR || errno == ENOBUFS)) continue;
    break;
  }
  report();
  // The wait is one-shot and must be armed again after each report.
  if (!cancelled_) waitForNotifications();
}

void NetworkPathMonitor::report() {
  if (cancelled_ || !onUpdate_) return;
  // The copy keeps the callable alive for the whole call, even if onUpdate_ is cleared meanwhile.
  const auto handler = onUpdate_;
  handler(NetworkPath::of(NetworkInterfaceInspector::readSystem()));
}

}  // namespace kelvarin
