#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "KelvarinProtocol/JsonCodec.h"
#include "KelvarinProtocol/DeviceCapabilities.h"
#include "KelvarinProtocol/PeerRole.h"

namespace kelvarin {

// Who the sender of a session's first message is (both directions).
struct Hello {
  PeerRole role{};
  Text deviceName;
  Text platform;
  Text appVersion;
  std::optional<std::uint16_t> mediaPort;
  std::optional<DeviceCapabilities> capabilities;

  bool operator==(const Hello&) const = default;
  KELVARIN_JSON_FIELDS(Hello, role, deviceName, platform, appVersion, mediaPort, capabilities)

  // Lenient: a missing or null name or platform reads as "Unknown", a missing app version as "unknown".
  static Hello readJson(const Json& j);
};

}  // namespace kelvarin
