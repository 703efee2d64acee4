// When a change of network counts: the signature of a path and the restart rule over a series of reports.

#include <gtest/gtest.h>

#include <net/if.h>
#include <sys/socket.h>

#include "KelvarinCore/NetworkPathMonitor.h"

namespace kelvarin {
namespace {

NetworkPath path(std::vector<std::string> interfaces) { return NetworkPath{!interfaces.empty(), std::move(interfaces)}; }

TEST(NetworkPath, IsUsableWithAnAddressedInterfaceOtherThanLoopback) {
  using NetworkInterfaceInspector::InterfaceAddress;
  const unsigned upRunning = IFF_UP | IFF_RUNNING;
  NetworkInterfaceInspector::SystemSnapshot system;
  system.addresses = {
      InterfaceAddress{"lo", upRunning | IFF_LOOPBACK, AF_INET, "127.0.0.1", {}},
      InterfaceAddress{"eth0", upRunning, AF_PACKET, "", {1, 2, 3, 4, 5, 6}},  // no IPv4 address
      InterfaceAddress{"wlan0", upRunning, AF_INET, "192.0.2.9", {}},
      InterfaceAddress{"wlan0", upRunning, AF_INET, "192.0.2.10", {}},
      InterfaceAddress{"eth1", IFF_UP, AF_INET, "198.51.100.1", {}},  // no carrier
      InterfaceAddress{"eth2", upRunning, AF_INET, "198.51.100.2", {}},
  };
  const NetworkPath result = NetworkPath::of(system);
  EXPECT_TRUE(result.satisfied);
  EXPECT_EQ(result.interfaces, (std::vector<std::string>{"wlan0", "eth2"}));
  EXPECT_EQ(result.signature(), "satisfied-wlan0,eth2");

  system.addresses.resize(2);
  EXPECT_EQ(NetworkPath::of(system).signature(), "unsatisfied-");
}

TEST(NetworkPathChangeDetector, RestartsOnlyOnAUsableChange) {
  struct Step {
    NetworkPath path;
    bool restart;
  };
  const std::vector<Step> steps{
      {path({"wlan0"}), false},          // the first report only records
      {path({"wlan0"}), false},          // unchanged
      {path({"eth0"}), true},            // Wi-Fi to Ethernet
      {path({}), false},                 // down: recorded, no restart
      {path({"eth0"}), true},            // back: differs from the recorded unusable path
      {path({"eth0", "wlan0"}), true},   // an interface gained an address
      {path({"eth0", "wlan0"}), false},
  };
  NetworkPathChangeDetector detector;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    EXPECT_EQ(detector.observe(steps[i].path), steps[i].restart) << "step " << i;
    EXPECT_EQ(detector.lastSignature(), steps[i].path.signature());
  }
}

}  // namespace
}  // namespace kelvarin
