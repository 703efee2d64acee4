#pragma once

// `kelvarin-host --device-screen-selftest`: the phone screen checked end to end on this desktop. A
// phone screen is made, a window of the real client program (its launcher) is placed on it, the screen
// is turned sideways and torn down, and the desktop is compared with how it was before. One line per
// check on standard output, and last the verdict, also when the run ends early; the process ends with
// status 0 when every check passed, else 1.

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "KelvarinPlatform/DisplayConfig.h"
#include "KelvarinPlatform/InputSink.h"
#include "KelvarinPlatform/ProcessRunner.h"
#include "KelvarinPlatform/ProcessTable.h"
#include "KelvarinPlatform/ScreenSource.h"
#include "KelvarinPlatform/WindowSystem.h"

namespace kelvarin::DeviceScreenSelfTest {

// What the desktop shows at one moment.
struct Snapshot {
  // Window number → frame (global points).
  std::map<std::uint32_t, platform::InputRect> windows;
  // Display ID → "<width>x<height>px<pixel width>@<refresh rate>".
  std::map<std::uint32_t, std::string> displays;
};

// The desktop the check runs on.
struct Desktop {
  platform::DisplayConfig& displays;
  platform::WindowSystem& windows;
  platform::ScreenSource& screen;
  platform::InputSink& input;
  platform::ProcessTable& processes;
  platform::ProcessLauncher& launcher;
  // Where the placement journal lives.
  std::optional<std::filesystem::path> stateFolder;
  // This program: the display-mode helper, and the folder the client program is found in.
  std::filesystem::path executable;
};

// Opens this desktop, runs the check and ends the process with its status.
[[noreturn]] void run();
// The check on `desktop`, its lines written to `out`: 0 when every check passed, else 1.
int runOn(Desktop& desktop, std::FILE* out);

// The ordinary windows of other processes (a window whose process is unknown is kept) and the modes of
// the online displays.
Snapshot snapshot(platform::WindowSystem& windows, platform::DisplayConfig& displays, std::int32_t excludingPID);
std::optional<platform::InputRect> currentFrame(platform::WindowSystem& windows, std::uint32_t windowID);
bool isOnline(platform::DisplayConfig& displays, std::uint32_t displayID);

// Text forms: a mode's fingerprint; a rectangle "(x, y, width, height)" or "?"; a map of fingerprints
// "[id: "fingerprint", …]" ("[:]" when empty).
std::string fingerprint(const platform::DisplayMode& mode);
std::string rectText(const std::optional<platform::InputRect>& rect);
std::string displaysText(const std::map<std::uint32_t, std::string>& displays);
// The decimal integers (optional sign) among the blank-separated pieces of `answer`, in order.
std::vector<std::int64_t> integersIn(const std::string& answer);
// The windows of `before` still in `after` whose origin or size moved by more than a point.
std::vector<std::uint32_t> movedWindows(const Snapshot& before, const Snapshot& after);
// A screenshot of a window `windowWidth` points wide taken at twice its size is good enough.
bool screenshotIsSharp(std::int64_t pixelWidth, std::size_t jpegBytes, double windowWidth);
// The last line: "SELFTEST PASSED", or "SELFTEST FAILED: " and the number of failed checks.
std::string verdict(std::size_t failedChecks);

}  // namespace kelvarin::DeviceScreenSelfTest
