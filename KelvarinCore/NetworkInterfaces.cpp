/*
 * Answers which IPv4 addresses are active, which one to advertise or bind to, and which hardware
 * address to use. readSystem gathers one snapshot, and the overloads taking a SystemSnapshot work
 * on that alone, without touching the system. The overloads without a parameter read a new
 * snapshot at each call, so two calls in a row can disagree; share one snapshot when several
 * answers must fit together. The default route found by defaultRouteInterface steers both the
 * primary address and the hardware address.
 */
#include "KelvarinCore/NetworkInterfaces.h"

#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>

namespace kelvarin::NetworkInterfaceInspector {

namespace {

constexpr std::size_t numericHostBufferBytes = 1025;
constexpr unsigned routeFlagUp = 0x1;  // RTF_UP
constexpr const char* routeTablePath = "/proc/net/route";
constexpr const char* sysClassNet = "/sys/class/net/";

bool isPhysical(const std::string& name) {
  std::error_code ignored;
  // The error_code overload keeps a failed lookup from throwing; such an interface counts as not
  // physical.
  return std::filesystem::exists(std::string(sysClassNet) + name + "/device", ignored);
}

}  // namespace

std::optional<std::string> defaultRouteInterface(std::string_view routeTable) {
  std::istringstream lines{std::string(routeTable)};
  std::string line;
  std::getline(lines, line);  // column titles
  std::optional<std::string> best;
  unsigned long bestMetric = std::numeric_limits<unsigned long>::max();
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string name, destination, gateway, flagsText, refCount, use, metricText, mask;
    // The fields stand in the kernel's column order, so the unused ones must still be read to
    // reach the metric and the mask. A blank or short line is skipped.
    if (!(fields >> name >> destination >> gateway >> flagsText >> refCount >> use >> metricText >> mask)) continue;
    unsigned long flags = 0, metric = 0;
    try {
      // Flags are printed in hexadecimal but the metric in decimal.
      flags = std::stoul(flagsText, nullptr, 16);
      metric = std::stoul(metricText);
    } catch (const std::exception&) {
      continue;
    }
    if (destination != "00000000" || mask != "00000000" || (flags & routeFlagUp) == 0) continue;
    // With eth0 at metric 100 and wlan0 at 600, eth0 wins in either order; on equal metrics the
    // earlier line stays. Testing best first lets even a route with the largest possible metric be
    // taken.
    if (!best || metric < bestMetric) {
      best = name;
      bestMetric = metric;
    }
  }
  return best;
}

// Failures are not reported: without getifaddrs the addresses stay empty, and without a readable
// routing table the default route stays unset, which the rules below accept.
SystemSnapshot readSystem() {
  SystemSnapshot system;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) == 0) {
    for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
      // getifaddrs may list an interface without an address, and the family is read through that
      // pointer next.
      if (entry->ifa_addr == nullptr || entry->ifa_name == nullptr) continue;
      InterfaceAddress address;
      address.name = entry->ifa_name;
      address.flags = entry->ifa_flags;
      address.family = entry->ifa_addr->sa_family;
      if (address.family == AF_INET) {
        char host[numericHostBufferBytes] = {};
        if (getnameinfo(entry->ifa_addr, sizeof(sockaddr_in), host, sizeof host, nullptr, 0, NI_NUMERICHOST) != 0) {
          continue;
        }
        address.ipv4Address = host;  // ends at the first zero byte
      } else if (address.family == AF_PACKET) {
        // The cast is valid only because the family has just been found to be AF_PACKET.
        const auto* link = reinterpret_cast<const sockaddr_ll*>(entry->ifa_addr);
        if (link->sll_hatype != ARPHRD_ETHER) continue;  // loopback, tunnels, InfiniBand, ...
        address.hardware.assign(link->sll_addr, link->sll_addr + link->sll_halen);
        if (isPhysical(address.name)) system.physicalInterfaces.insert(address.name);
      } else {
        continue;
      }
      system.addresses.push_back(std::move(address));
    }
    // The entries hold their own copies of names and addresses, so nothing points into the list
    // once it is freed.
    freeifaddrs(list);
  }
  std::ifstream routes(routeTablePath);
  if (routes) {
    std::stringstream text;
    text << routes.rdbuf();
    system.defaultRouteInterface = defaultRouteInterface(text.str());
  }
  return system;
}

std::vector<LocalNetworkInterface> activeIPv4Interfaces(const SystemSnapshot& system) {
  std::vector<LocalNetworkInterface> result;
  for (const auto& entry : system.addresses) {
    // Up is the administrative setting and running the operational state; an interface enabled
    // without a carrier usually has only the first.
    if ((entry.flags & IFF_UP) == 0 || (entry.flags & IFF_RUNNING) == 0 || entry.family != AF_INET) continue;
    if (entry.ipv4Address.empty()) continue;
    result.push_back({entry.name, entry.ipv4Address, (entry.flags & IFF_LOOPBACK) != 0});
  }
  return result;
}

std::optional<std::string> primaryIPv4Address(const SystemSnapshot& system) {
  const auto interfaces = activeIPv4Interfaces(system);
  // The default-route interface wins even with only a link-local address.
  if (system.defaultRouteInterface) {
    for (const auto& entry : interfaces) {
      if (entry.name == *system.defaultRouteInterface && !entry.isLoopback) return entry.address;
    }
  }
  for (const auto& entry : interfaces) {
    if (!entry.isLoopback && !entry.address.starts_with(linkLocalPrefix)) return entry.address;
  }
  return std::nullopt;
}

// The default-route interface ends the search at once. Until it turns up, the first physical
// interface is kept as candidate and the scan goes on, because the list order says nothing about
// routes.
std::optional<std::string> primaryMACAddress(const SystemSnapshot& system) {
  std::optional<std::string> candidate;
  for (const auto& entry : system.addresses) {
    if ((entry.flags & IFF_LOOPBACK) != 0 || entry.family != AF_PACKET) continue;
    if (entry.hardware.size() != hardwareAddressBytes) continue;
    bool allZero = true;
    for (const auto byte : entry.hardware) allZero = allZero && byte == 0;
    if (allZero) continue;
    // Six pairs and five colons make 17 characters; the 18th byte holds the terminating zero.
    char text[3 * hardwareAddressBytes] = {};
    std::snprintf(text, sizeof text, "%02X:%02X:%02X:%02X:%02X:%02X", entry.hardware[0], entry.hardware[1],
                  entry.hardware[2], entry.hardware[3], entry.hardware[4], entry.hardware[5]);
    if (system.defaultRouteInterface && entry.name == *system.defaultRouteInterface) return std::string(text);
    if (!candidate && system.physicalInterfaces.contains(entry.name)) candidate = std::string(text);
  }
  return candidate;
}

std::vector<LocalNetworkInterface> activeIPv4Interfaces() { return activeIPv4Interfaces(readSystem()); }

std::optional<std::string> primaryIPv4Address() { return primaryIPv4Address(readSystem()); }

std::string defaultSafeBindAddress(const SystemSnapshot& system) {
  // Loopback as last resort keeps a listener without a known LAN address reachable from this
  // machine only, instead of on all interfaces.
  return primaryIPv4Address(system).value_or(std::string(loopbackBindAddress));
}

std::string defaultSafeBindAddress() { return defaultSafeBindAddress(readSystem()); }

std::optional<std::string> primaryMACAddress() { return primaryMACAddress(readSystem()); }

}  // namespace kelvarin::NetworkInterfaceInspector
