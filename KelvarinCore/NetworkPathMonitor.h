#pragma once

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/posix/stream_descriptor.hpp>

#include "KelvarinCore/NetworkInterfaces.h"
#include "KelvarinPlatform/DispatchQueue.h"

namespace kelvarin {

// The machine's IPv4 network as far as reaching a peer goes: usable ("satisfied") when some interface
// other than loopback is up and running with an IPv4 address; those interfaces in the kernel's order.
struct NetworkPath {
  bool satisfied = false;
  std::vector<std::string> interfaces;

  // "satisfied-eth0,wlan0" or "unsatisfied-": what a change of network is judged by.
  std::string signature() const;
  static NetworkPath of(const NetworkInterfaceInspector::SystemSnapshot& system);

  bool operator==(const NetworkPath&) const = default;
};

// Decides from successive paths when the network really changed: the first report only records its
// signature; later, a different signature on a satisfied path is a change (and is recorded); a change
// seen while unsatisfied waits for the next satisfied report that still differs from the recorded one.
class NetworkPathChangeDetector {
 public:
  // True when this report is a change to act on.
  bool observe(const NetworkPath& path);
  const std::optional<std::string>& lastSignature() const { return lastSignature_; }

 private:
  std::optional<std::string> lastSignature_;
};

// Watches link and IPv4 address changes with an rtnetlink socket on `queue`, and reports the path to
// `onUpdate` on that queue: once right after start(), then after every burst of kernel notifications.
class NetworkPathMonitor final : public std::enable_shared_from_this<NetworkPathMonitor> {
 public:
  static std::shared_ptr<NetworkPathMonitor> create(std::shared_ptr<SerialQueue> queue);
  ~NetworkPathMonitor();

  // Opens the socket and reports the current path (on the queue). Returns false when the kernel refuses
  // the socket; nothing is reported then.
  bool start(std::function<void(const NetworkPath&)> onUpdate);
  // No report after this has run on the queue.
  void cancel();

 private:
  explicit NetworkPathMonitor(std::shared_ptr<SerialQueue> queue);
  void waitForNotifications();
  void notified(const boost::system::error_code& error);
  void report();

  const std::shared_ptr<SerialQueue> queue_;  // declared first: outlives the descriptor bound to it
  boost::asio::posix::stream_descriptor descriptor_;
  std::function<void(const NetworkPath&)> onUpdate_;
  bool cancelled_ = false;
};

}  // namespace kelvarin
