#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "KelvarinPlatform/InputSink.h"
#include "KelvarinPlatform/Sleeper.h"
#include "KelvarinPlatform/WindowSystem.h"

namespace kelvarin {

// Larger text for the terminal and code-editor apps while one of their windows sits on the phone screen:
// remembers per app how many zoom steps to apply ("zoom.json", read once and kept), and sends the app's
// own text-zoom shortcut, Control+equal to zoom in and Control+minus to zoom out, to its window.
class FontZoom {
 public:
  static constexpr const char* fileName = "zoom.json";
  static constexpr int defaultLevel = 2;
  static constexpr int minLevel = -4;
  static constexpr int maxLevel = 8;
  // The most zoom keys one call sends, either way; larger counts are held to it.
  static constexpr int maxStepsPerSend = 32;
  static constexpr std::chrono::milliseconds activationWait{60};
  static constexpr std::chrono::milliseconds stepInterval{70};
  // How long the app may take to come to the front before no key is sent at all.
  static constexpr std::chrono::milliseconds activationLimit{1000};
  static constexpr std::chrono::milliseconds activationPoll{20};
  // The controller's key codes of the two keys.
  static constexpr std::uint16_t equalKey = 24;
  static constexpr std::uint16_t minusKey = 27;

  // The desktop-file IDs of the apps that zoom: Ghostty, Visual Studio Code and its Insiders build,
  // Cursor, and Zed.
  static const std::set<std::string>& defaultApps();

  // `apps` replaces the list of zoomable apps (tests). No state folder: levels live in memory only.
  FontZoom(std::optional<std::filesystem::path> stateFolder, platform::WindowSystem& windows,
           platform::InputSink& input, platform::Sleeper& sleeper, std::set<std::string> apps = defaultApps());

  const std::set<std::string>& apps() const { return apps_; }
  bool supports(const std::string& appID) const { return apps_.count(appID) != 0; }
  std::optional<std::filesystem::path> url() const;

  // The stored level, else the default; also for apps outside the list.
  int level(const std::string& appID);
  // Stores a level held to minLevel…maxLevel, in memory and in the file.
  void setLevel(int level, const std::string& appID);
  // Brings the process's front window forward and presses the zoom key |steps| times (at most
  // maxStepsPerSend), 70 ms apart; 0 sends nothing. Blocks the caller.
  void send(int steps, std::int32_t pid);

  // `steps` (absent counts as 0) plus `delta`, without overflow, held to ±maxStepsPerSend.
  static int addingSteps(std::optional<int> steps, std::int64_t delta);

 private:
  void loadCacheLocked();
  // The process's frontmost window, activated; absent when it has none or it did not come forward.
  std::optional<platform::WindowID> bringForward(std::int32_t pid);

  std::optional<std::filesystem::path> folder_;
  platform::WindowSystem& windows_;
  platform::InputSink& input_;
  platform::Sleeper& sleeper_;
  std::set<std::string> apps_;
  std::mutex lock_;
  std::optional<std::map<std::string, int>> cache_;
};

}  // namespace kelvarin
