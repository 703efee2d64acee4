#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "KelvarinProtocol/JsonCodec.h"
#include "KelvarinProtocol/RemoteAppInfo.h"

namespace kelvarin {

// The host's running apps (front app first), and on request the installed ones that are not running.
struct AppListPayload {
  std::vector<RemoteAppInfo> apps{};
  std::optional<Text> frontAppID{};
  std::optional<std::uint32_t> frontWindowID{};
  std::optional<std::vector<RemoteAppInfo>> installed{};

  bool operator==(const AppListPayload&) const = default;
  KELVARIN_JSON_FIELDS(AppListPayload, apps, frontAppID, frontWindowID, installed)
};

}  // namespace kelvarin
