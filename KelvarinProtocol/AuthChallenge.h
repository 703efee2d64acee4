#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "KelvarinProtocol/JsonCodec.h"

namespace kelvarin {

// The host's challenge: its nonce (also the key schedule's salt) and its public key.
struct AuthChallenge {
  Bytes nonce;
  Bytes hostPublicKey;
  bool requiresAccessCode{};
  Text hostDeviceName;
  std::optional<Text> hostDeviceID;

  bool operator==(const AuthChallenge&) const = default;
  KELVARIN_JSON_FIELDS(AuthChallenge, nonce, hostPublicKey, requiresAccessCode, hostDeviceName, hostDeviceID)
};

}  // namespace kelvarin
