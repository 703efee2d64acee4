#pragma once

#include <cstdint>
#include <optional>

#include "KelvarinProtocol/JsonCodec.h"

namespace kelvarin {

KELVARIN_STRING_ENUM(VirtualDisplayAction, create, destroy);

// Asks the host to create or destroy its virtual display. A destroy carries a size too, which the
// host ignores.
struct VirtualDisplayRequest {
  using Action = VirtualDisplayAction;

  VirtualDisplayAction action{};
  std::int64_t width{};
  std::int64_t height{};
  std::int64_t refreshRate{};
  bool hiDPI{};
  std::optional<Text> name{};

  bool operator==(const VirtualDisplayRequest&) const = default;
  KELVARIN_JSON_FIELDS(VirtualDisplayRequest, action, width, height, refreshRate, hiDPI, name)
};

}  // namespace kelvarin
