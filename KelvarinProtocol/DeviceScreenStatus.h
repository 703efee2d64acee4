/*
 * Holds a plain value with defaulted member-by-member equality; the field list in
 * KELVARIN_JSON_FIELDS repeats the members by hand, so a member added to the struct must be added
 * there as well to travel.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "KelvarinProtocol/JsonCodec.h"

namespace kelvarin {

// The host's report on its phone-shaped screen.
struct DeviceScreenStatus {
  bool active{};
  std::optional<std::uint32_t> displayID;
  std::optional<std::int64_t> widthPoints;
  std::optional<std::int64_t> heightPoints;
  std::optional<Text> placedAppID;
  std::optional<std::uint32_t> placedWindowID;
  std::optional<Text> message;

  bool operator==(const DeviceScreenStatus&) const = default;
  KELVARIN_JSON_FIELDS(DeviceScreenStatus, active, displayID, widthPoints, heightPoints, placedAppID, placedWindowID,
                       message)
};

}  // namespace kelvarin
