#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "KelvarinPlatform/ProcessTable.h"

namespace kelvarin {

// This machine's own host, as the launcher shows it: the relay device code, access code and relay of
// the host program's settings file, and whether the host program is running. Read only; never fails.
struct LocalHostInfo {
  static constexpr std::string_view hostProgramName = "kelvarin-host";
  static constexpr std::string_view settingsFileName = "host-settings.json";
  static constexpr std::size_t maxFileBytes = 1 << 20;

  std::optional<std::string> deviceID;
  std::optional<std::string> accessCode;
  std::optional<std::string> relayURL;
  std::optional<std::string> relaySecret;
  bool running = false;

  bool operator==(const LocalHostInfo&) const = default;

  // The host's settings file: "host-settings.json" in the state folder the host writes to.
  static std::filesystem::path settingsPath();
  // A fresh snapshot: each of "relayDeviceID", "accessCode", "relayURL" and "relaySecret" when the file
  // is a JSON object and the value a JSON string; `running` when a process of this user runs a program
  // whose file name is exactly "kelvarin-host".
  static LocalHostInfo load(const std::filesystem::path& settingsFile, platform::ProcessTable& processes);
};

}  // namespace kelvarin
