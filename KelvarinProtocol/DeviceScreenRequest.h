#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "KelvarinProtocol/JsonCodec.h"

namespace kelvarin {

// A controller's screen shape, for a phone-shaped screen on the host. Travels inside StreamRequest.
KELVARIN_STRING_ENUM(DeviceScreenKind, phone, tablet, computer);

struct DeviceScreenRequest {
  using Kind = DeviceScreenKind;

  DeviceScreenKind kind{};
  double widthPoints{};
  double heightPoints{};
  std::optional<double> scale;

  // A square screen counts as portrait; a NaN side makes it not portrait.
  bool isPortrait() const { return widthPoints <= heightPoints; }

  bool operator==(const DeviceScreenRequest&) const = default;
  KELVARIN_JSON_FIELDS(DeviceScreenRequest, kind, widthPoints, heightPoints, scale)
};

}  // namespace kelvarin
