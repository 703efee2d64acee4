#pragma once

#include <optional>

#include "KelvarinProtocol/JsonCodec.h"

namespace kelvarin {

// The privacy curtain over the host's physical screens: a request (to host) or the state (to controller).
struct PrivacyScreenState {
  bool enabled{};
  std::optional<Text> reason{};

  bool operator==(const PrivacyScreenState&) const = default;
  KELVARIN_JSON_FIELDS(PrivacyScreenState, enabled, reason)
};

}  // namespace kelvarin
