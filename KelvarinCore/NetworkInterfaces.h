#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace kelvarin {

// One IPv4 address of one interface; an interface with two addresses gives two entries.
struct LocalNetworkInterface {
  std::string name;     // e.g. eth0
  std::string address;  // dotted decimal
  bool isLoopback = false;

  std::string id() const { return name + "-" + address; }
  bool operator==(const LocalNetworkInterface&) const = default;
};

// Which IPv4 interfaces are active, which LAN address to advertise, which address is safe to bind
// to, and which hardware address identifies this machine for Wake-on-LAN.
//
// Linux names its interfaces after their bus position (eth0, enp3s0, wlp2s0), so the "primary"
// interface is the one that carries the IPv4 default route, and the candidates for the hardware
// address are physical Ethernet and wireless interfaces (those with a device behind them in sysfs),
// never bridges, veth pairs, tunnels or other virtual interfaces.
namespace NetworkInterfaceInspector {

inline constexpr std::string_view linkLocalPrefix = "169.254.";
inline constexpr std::string_view loopbackBindAddress = "127.0.0.1";
inline constexpr std::size_t hardwareAddressBytes = 6;

std::vector<LocalNetworkInterface> activeIPv4Interfaces();
std::optional<std::string> primaryIPv4Address();
// The primary address, else "127.0.0.1".
std::string defaultSafeBindAddress();
// Six upper-case hex pairs joined by ":".
std::optional<std::string> primaryMACAddress();

// MARK: The rules over a snapshot of the system, so they can be checked against any machine.

// One entry of the system's interface address list.
struct InterfaceAddress {
  std::string name;
  unsigned flags = 0;                  // IFF_UP, IFF_RUNNING, IFF_LOOPBACK, ...
  int family = 0;                      // AF_INET, AF_PACKET, ...
  std::string ipv4Address;             // AF_INET: the numeric text
  std::vector<std::uint8_t> hardware;  // AF_PACKET: the link-layer address
};

struct SystemSnapshot {
  std::vector<InterfaceAddress> addresses;          // in the system's order
  std::optional<std::string> defaultRouteInterface;  // the interface of the IPv4 default route
  std::set<std::string> physicalInterfaces;          // Ethernet or wireless with a device behind them
};

// Reads getifaddrs, the routing table and sysfs.
SystemSnapshot readSystem();

std::vector<LocalNetworkInterface> activeIPv4Interfaces(const SystemSnapshot& system);
std::optional<std::string> primaryIPv4Address(const SystemSnapshot& system);
std::string defaultSafeBindAddress(const SystemSnapshot& system);
std::optional<std::string> primaryMACAddress(const SystemSnapshot& system);

// The interface of the lowest-metric IPv4 default route in /proc/net/route's format.
std::optional<std::string> defaultRouteInterface(std::string_view routeTable);

}  // namespace NetworkInterfaceInspector
}  // namespace kelvarin
