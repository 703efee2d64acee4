#pragma once

#include "KelvarinProtocol/JsonCodec.h"

namespace kelvarin {

// One app's icon as a square PNG.
struct AppIconPayload {
  Text appID{};
  Bytes png{};

  bool operator==(const AppIconPayload&) const = default;
  KELVARIN_JSON_FIELDS(AppIconPayload, appID, png)
};

}  // namespace kelvarin
