#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "KelvarinProtocol/JsonCodec.h"

namespace kelvarin {

// The host's last word before it ends a session.
struct SessionClosedNotice {
  Text reason;
  bool reconnect{};

  bool operator==(const SessionClosedNotice&) const = default;
  KELVARIN_JSON_FIELDS(SessionClosedNotice, reason, reconnect)
};

}  // namespace kelvarin
