/*
 * Checks how one address, one hardware address and one default route are picked from a machine's
 * network interfaces. The table tests build a snapshot by hand (address entries, the default-route
 * interface, the names of physical interfaces) and pass it to the inspector, so their results
 * don't depend on the machine. The route test feeds routing-table text to the parser in the same
 * way. The last test calls the inspector on the running system and compares its answers with each
 * other, with a real bind and with sysfs.
 */
#include "KelvarinCore/NetworkInterfaces.h"

#include <net/if.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <string>

#include "TransportTestSupport.h"

namespace kelvarin {
namespace {

namespace inspector = NetworkInterfaceInspector;
using inspector::InterfaceAddress;
using inspector::SystemSnapshot;

constexpr unsigned upRunning = IFF_UP | IFF_RUNNING;

// An AF_INET entry carries address text and no hardware bytes; link() builds the reverse for
// AF_PACKET. One interface can therefore appear several times under the same name, as it does in a
// snapshot.
InterfaceAddress ipv4(std::string name, std::string address, unsigned flags = upRunning) {
  return {std::move(name), flags, AF_INET, std::move(address), {}};
}
InterfaceAddress link(std::string name, std::vector<std::uint8_t> hardware, unsigned flags = upRunning) {
  return {std::move(name), flags, AF_PACKET, {}, std::move(hardware)};
}

const InterfaceAddress loopbackInterface = ipv4("lo", "127.0.0.1", upRunning | IFF_LOOPBACK);

TEST(NetworkInterfacesTest, ActiveInterfacesAreUpRunningIPv4InSystemOrder) {
  SystemSnapshot system;
  // Two entries must vanish: the AF_PACKET one for eth0, and eth1, which has IFF_UP without
  // IFF_RUNNING. Both IPv4 addresses of eth0 stay, in the order given.
  system.addresses = {loopbackInterface, ipv4("eth0", "192.168.1.5"), link("eth0", {1, 2, 3, 4, 5, 6}),
                      ipv4("eth0", "10.0.0.5"), ipv4("eth1", "10.1.0.1", IFF_UP) /* not running */};
  const auto active = inspector::activeIPv4Interfaces(system);
  const std::vector<LocalNetworkInterface> expected{
      {"lo", "127.0.0.1", true}, {"eth0", "192.168.1.5", false}, {"eth0", "10.0.0.5", false}};
  EXPECT_EQ(active, expected);
  // The name alone would give both eth0 entries the same ID, so the address is part of it.
  EXPECT_NE(active[1].id(), active[2].id());
  EXPECT_EQ(active[1].id(), "eth0-192.168.1.5");
}

TEST(NetworkInterfacesTest, PrimaryAddressRules) {
  struct Case {
    const char* name;
    SystemSnapshot system;
    std::optional<std::string> primary;
  };
  const std::vector<Case> cases{
      {"default-route interface wins even when link-local",
       {{loopbackInterface, ipv4("wlan0", "192.168.1.7"), ipv4("eth0", "169.254.3.4")}, "eth0", {}},
       "169.254.3.4"},
      {"otherwise the first address that is neither loopbackInterface nor link-local",
       {{loopbackInterface, ipv4("eth1", "169.254.9.9"), ipv4("eth2", "10.0.0.2"), ipv4("eth3", "10.0.0.3")}, std::nullopt, {}},
       "10.0.0.2"},
      {"a default route through a down interface does not count",
       {{loopbackInterface, ipv4("eth0", "10.0.0.9", IFF_UP), ipv4("eth1", "10.0.1.1")}, "eth0", {}},
       "10.0.1.1"},
      {"loopbackInterface only", {{loopbackInterface}, "lo", {}}, std::nullopt},
      {"nothing at all", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(inspector::primaryIPv4Address(c.system), c.primary);
    // The bind address follows the primary address and falls back to loopback when there is none,
    // as in the last two rows.
    EXPECT_EQ(inspector::defaultSafeBindAddress(c.system), c.primary.value_or("127.0.0.1"));
  }
}

TEST(NetworkInterfacesTest, HardwareAddressRules) {
  const std::vector<std::uint8_t> zero(6, 0);
  struct Case {
    const char* name;
    SystemSnapshot system;
    std::optional<std::string> mac;
  };
  // In the first row eth0 wins although it is listed second and has no flags set, so the
  // default-route interface need not be up here. In the all-zero row the default route's own
  // address is unusable, and the search moves on past the three-byte one to eth2. Bytes print as
  // two upper-case digits, so 0x0a gives "0A".
  const std::vector<Case> cases{
      {"default-route interface wins at once",
       {{link("eth1", {0xaa, 1, 2, 3, 4, 5}), link("eth0", {0x0a, 0xbc, 0xde, 0xf0, 0x12, 0x34}, 0)},
        "eth0",
        {"eth1", "eth0"}},
       "0A:BC:DE:F0:12:34"},
      {"otherwise the first physical interface in system order",
       {{link("br0", {2, 2, 2, 2, 2, 2}), link("wlp2s0", {0xde, 0xad, 0xbe, 0xef, 0, 1}),
         link("enp3s0", {1, 1, 1, 1, 1, 1})},
        std::nullopt,
        {"wlp2s0", "enp3s0"}},
       "DE:AD:BE:EF:00:01"},
      {"a bridge alone is never chosen", {{link("br0", {2, 2, 2, 2, 2, 2})}, std::nullopt, {}}, std::nullopt},
      {"all-zero and short addresses are skipped",
       {{link("eth0", zero), link("eth1", {1, 2, 3}), link("eth2", {0xab, 0, 0, 0, 0, 1})}, "eth0", {"eth0", "eth1", "eth2"}},
       "AB:00:00:00:00:01"},
      {"loopbackInterface entries are skipped", {{link("lo", {1, 2, 3, 4, 5, 6}, upRunning | IFF_LOOPBACK)}, "lo", {"lo"}},
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(inspector::primaryMACAddress(c.system), c.mac);
  }
}

TEST(NetworkInterfacesTest, DefaultRouteIsTheLowestMetricDefaultEntry) {
  // Metric alone would pick the wrong row: eth0 has 0 but its destination is not 00000000, and
  // tun0 has 1 but lacks the up flag (0001). Of the two left, eth1 with 100 beats wlan0 with 600.
  const std::string table =
      "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n"
      "eth0\t0000A8C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n"
      "wlan0\t00000000\t0101A8C0\t0003\t0\t0\t600\t00000000\t0\t0\t0\n"
      "eth1\t00000000\t0100000A\t0003\t0\t0\t100\t00000000\t0\t0\t0\n"
      "tun0\t00000000\t00000000\t0000\t0\t0\t1\t00000000\t0\t0\t0\n";  // not up
  EXPECT_EQ(inspector::defaultRouteInterface(table), "eth1");
  EXPECT_EQ(inspector::defaultRouteInterface("Iface\tDestination\n"), std::nullopt);
}

TEST(NetworkInterfacesTest, ThisMachine) {
  const auto system = inspector::readSystem();
  const auto active = inspector::activeIPv4Interfaces();
  EXPECT_NE(std::find(active.begin(), active.end(), LocalNetworkInterface{"lo", "127.0.0.1", true}), active.end());

  // The safe bind address is one this machine can bind to.
  const std::string bindAddress = inspector::defaultSafeBindAddress();
  test::RawSocket socket(SOCK_DGRAM, bindAddress.c_str());
  EXPECT_NE(socket.localPort(), 0) << bindAddress;

  const auto primary = inspector::primaryIPv4Address();
  // A machine with only loopback has no primary address, so its absence is no failure.
  if (primary) {
    EXPECT_NE(std::find_if(active.begin(), active.end(),
                           [&](const auto& entry) { return entry.address == *primary && !entry.isLoopback; }),
              active.end());
  }
  if (!system.defaultRouteInterface) GTEST_SKIP() << "no IPv4 default route here";
  const std::string& routeInterface = *system.defaultRouteInterface;
  for (const auto& entry : active) {
    if (entry.name == routeInterface && !entry.isLoopback) {
      EXPECT_EQ(primary, entry.address);
      // Only the interface's first active address is expected to be primary; later ones on the
      // same interface would not match.
      break;
    }
  }
  std::ifstream addressFile("/sys/class/net/" + routeInterface + "/address");
  std::string sysfsAddress;
  // Six two-digit bytes and five colons make 17 characters; tunnels and similar devices have other
  // lengths, an empty file or all zeros.
  if (!(addressFile >> sysfsAddress) || sysfsAddress.size() != 17 || sysfsAddress == "00:00:00:00:00:00") {
    GTEST_SKIP() << routeInterface << " has no Ethernet address";
  }
  // sysfs writes lower-case hex while the inspector returns upper case. Taking unsigned char keeps
  // toupper's argument in its valid range.
  std::transform(sysfsAddress.begin(), sysfsAddress.end(), sysfsAddress.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  EXPECT_EQ(inspector::primaryMACAddress(), sysfsAddress);
}

}  // namespace
}  // namespace kelvarin
