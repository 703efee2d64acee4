#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "KelvarinPlatform/DisplayConfig.h"
#include "KelvarinPlatform/ProcessRunner.h"

namespace kelvarin {

// The host program doubles as a one-shot helper that applies or reads one display mode and exits:
//
//   --set-display-mode <display ID> <width> <height> <pixel width> <pixel height> <refresh rate>
//       exits 0 applied, 2 no such mode, 3 the configuration could not be begun, 4 it was refused
//   --get-display-mode <display ID>
//       prints "<width> <height> <pixel width> <pixel height>" and exits 0; 2 without a current mode
//
// The mode set stays in force after the helper exits. The functions below also run the helper from
// another process and wait for it.
struct DisplayModeHelper {
  DisplayModeHelper() = delete;

  static constexpr const char* flag = "--set-display-mode";
  static constexpr const char* getFlag = "--get-display-mode";

  static constexpr int applied = 0;
  static constexpr int noSuchMode = 2;
  static constexpr int cannotBegin = 3;
  static constexpr int refused = 4;
  // What the launchers report instead of an exit status.
  static constexpr int launchFailed = -1;
  static constexpr int timedOut = -2;
  // How long a launcher waits for one helper run.
  static constexpr std::chrono::seconds runLimit{10};

  using DisplayConfigFactory = std::function<std::shared_ptr<platform::DisplayConfig>()>;

  // Given the full argument list (program path first): none unless they ask for a helper action, else
  // its exit status. `openDisplays` is called only then (it may give null: no displays can be reached);
  // the get form's line goes to `output`.
  static std::optional<int> runIfRequested(const std::vector<std::string>& arguments,
                                           const DisplayConfigFactory& openDisplays, std::FILE* output = stdout);

  // The two actions on their own.
  static int setMode(platform::DisplayConfig& displays, std::uint32_t displayID, std::int64_t width,
                     std::int64_t height, std::int64_t pixelWidth, std::int64_t pixelHeight, double refreshRate);
  // Of the modes with exactly these four sizes, the one whose rate is closest to `refreshRate` (on equal
  // distance the earlier one); none when no mode has those sizes.
  static std::optional<platform::DisplayMode> closestMode(const std::vector<platform::DisplayMode>& modes,
                                                          std::int64_t width, std::int64_t height,
                                                          std::int64_t pixelWidth, std::int64_t pixelHeight,
                                                          double refreshRate);
  // The get form's line, without its newline; none when the display has no current mode.
  static std::optional<std::string> describeLine(platform::DisplayConfig& displays, std::uint32_t displayID);

  // Runs `helper` with the get form and returns what it printed, trimmed; none without a helper, when
  // it cannot be started, when it does not end within `limit` (it is then killed), or when its output
  // is not UTF-8. The exit status is not looked at: a display without a mode gives "".
  static std::optional<std::string> describeMode(const std::optional<std::filesystem::path>& helper,
                                                 std::uint32_t displayID, platform::ProcessLauncher& launcher,
                                                 std::chrono::milliseconds limit = runLimit);
  // Runs `helper` with the set form and waits at most `limit`: its exit status, `launchFailed`, or
  // `timedOut` (it is then killed).
  static int launchSetMode(const std::filesystem::path& helper, std::uint32_t displayID, std::int64_t width,
                           std::int64_t height, std::int64_t pixelWidth, std::int64_t pixelHeight, double refreshRate,
                           platform::ProcessLauncher& launcher, std::chrono::milliseconds limit = runLimit);

  // Argument readers: an unsigned 32-bit decimal (digits with an optional sign; "-0" reads, other
  // negative values do not), a signed 64-bit decimal, and a floating-point number.
  static std::optional<std::uint32_t> readDisplayID(std::string_view text);
  static std::optional<std::int64_t> readSize(std::string_view text);
  static std::optional<double> readRate(std::string_view text);
  // A rate as the launchers write it: "0.0", "60.0", "59.94".
  static std::string rateText(double rate);
};

}  // namespace kelvarin
