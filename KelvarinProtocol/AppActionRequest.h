#pragma once

#include <cstdint>
#include <optional>

#include "KelvarinProtocol/JsonCodec.h"

namespace kelvarin {

KELVARIN_STRING_ENUM(AppAction, activate, activateWindow, launch, hide, quit, closeWindow, minimizeWindow, newWindow,
                     forceQuit);

// One action on a host app, or on one of its windows (`windowID`, for the window actions).
struct AppActionRequest {
  using Action = AppAction;

  AppAction action{};
  Text appID{};
  std::optional<std::uint32_t> windowID{};

  bool operator==(const AppActionRequest&) const = default;
  KELVARIN_JSON_FIELDS(AppActionRequest, action, appID, windowID)
};

}  // namespace kelvarin
