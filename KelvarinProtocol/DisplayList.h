#pragma once

#include <cstdint>
#include <vector>

#include "KelvarinProtocol/DisplayDescriptor.h"
#include "KelvarinProtocol/JsonCodec.h"

namespace kelvarin {

// The host's displays, in the host's order, and the one being captured.
struct DisplayList {
  std::vector<DisplayDescriptor> displays{};
  std::uint32_t activeDisplayID{};

  bool operator==(const DisplayList&) const = default;
  KELVARIN_JSON_FIELDS(DisplayList, displays, activeDisplayID)
};

}  // namespace kelvarin
