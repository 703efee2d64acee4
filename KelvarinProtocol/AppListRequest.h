#pragma once

#include <optional>

#include "KelvarinProtocol/JsonCodec.h"

namespace kelvarin {

// Asks for the app list; `subscribe` keeps (or stops) updates coming.
struct AppListRequest {
  bool subscribe{};
  std::optional<bool> includeInstalled{};

  bool operator==(const AppListRequest&) const = default;
  KELVARIN_JSON_FIELDS(AppListRequest, subscribe, includeInstalled)
};

}  // namespace kelvarin
