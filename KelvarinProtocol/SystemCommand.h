#pragma once

#include "KelvarinProtocol/JsonCodec.h"

namespace kelvarin {

KELVARIN_STRING_ENUM(SystemCommandAction, lockScreen, toggleCapsLock, missionControl, showDesktop, appSwitcher,
                     spotlight, wakeDisplay, sleep, reboot, shutdown);

// One system action for the host to carry out.
struct SystemCommand {
  using Action = SystemCommandAction;

  SystemCommandAction action{};

  bool operator==(const SystemCommand&) const = default;
  KELVARIN_JSON_FIELDS(SystemCommand, action)
};

}  // namespace kelvarin
