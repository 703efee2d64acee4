#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "KelvarinProtocol/JsonCodec.h"
#include "KelvarinProtocol/AccessMode.h"
#include "KelvarinProtocol/DeviceCapabilities.h"

namespace kelvarin {

// The controller's answer: its public key, the access-code proof, the access it asks for and its capabilities.
struct AuthResponse {
  Bytes clientPublicKey;
  Bytes accessCodeProof;
  AccessMode requestedAccess{};
  Text deviceName;
  Text platform;
  DeviceCapabilities capabilities;

  bool operator==(const AuthResponse&) const = default;
  KELVARIN_JSON_FIELDS(AuthResponse, clientPublicKey, accessCodeProof, requestedAccess, deviceName, platform,
                       capabilities)
};

}  // namespace kelvarin
