#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "KelvarinProtocol/JsonCodec.h"
#include "KelvarinProtocol/TransportPath.h"

namespace kelvarin {

// The sender's media now take another path.
struct MediaFallbackNotice {
  TransportPath path{};
  Text reason;

  bool operator==(const MediaFallbackNotice&) const = default;
  KELVARIN_JSON_FIELDS(MediaFallbackNotice, path, reason)
};

}  // namespace kelvarin
