#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "KelvarinProtocol/JsonCodec.h"
#include "KelvarinProtocol/AccessMode.h"
#include "KelvarinProtocol/DeviceCapabilities.h"

namespace kelvarin {

// The host's verdict: the last message of a session that travels in clear.
struct AuthResult {
  bool accepted{};
  AccessMode grantedAccess{};
  std::optional<Text> reason;
  std::uint32_t sessionID{};
  DeviceCapabilities hostCapabilities;

  bool operator==(const AuthResult&) const = default;
  KELVARIN_JSON_FIELDS(AuthResult, accepted, grantedAccess, reason, sessionID, hostCapabilities)
};

}  // namespace kelvarin
