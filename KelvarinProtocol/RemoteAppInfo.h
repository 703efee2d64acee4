#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "KelvarinProtocol/JsonCodec.h"
#include "KelvarinProtocol/RemoteWindowInfo.h"

namespace kelvarin {

// One app of the host, running or installed, with its windows front to back.
struct RemoteAppInfo {
  Text appID{};
  Text name{};
  std::optional<std::int32_t> pid{};
  bool isRunning{};
  std::optional<bool> isHidden{};
  std::optional<Text> category{};
  std::vector<RemoteWindowInfo> windows{};

  // Identity for lists keyed by app.
  const Text& id() const { return appID; }

  bool operator==(const RemoteAppInfo&) const = default;
  KELVARIN_JSON_FIELDS(RemoteAppInfo, appID, name, pid, isRunning, isHidden, category, windows)
};

}  // namespace kelvarin
