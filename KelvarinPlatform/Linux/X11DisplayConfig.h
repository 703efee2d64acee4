#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "KelvarinPlatform/DisplayConfig.h"

namespace kelvarin::platform {

class X11Connection;

// Displays and modes through RandR 1.5 on a connection of its own. A display is a RandR monitor, named
// as capture and input name it (its first output, else its name atom). An output's modes are its RandR
// modes; switching one sets its CRTC and resizes the framebuffer to the bounding box of the lit CRTCs
// and the monitors without an output, all under a server grab. Displays of our own are a spare output
// lit with modes made for it, or a monitor declared over spare framebuffer whose sizes are kept in a
// root-window property, so another process of this program can read and switch them.
// A display made over a spare output is known by that output: a new one avoids the output just freed.
class X11DisplayConfig final : public DisplayConfig {
 public:
  // Null when the server cannot be reached.
  static std::unique_ptr<X11DisplayConfig> open(const std::optional<std::string>& displayName = std::nullopt);
  ~X11DisplayConfig() override;

  std::vector<OnlineDisplay> onlineDisplays() override;
  std::optional<DisplayMode> currentMode(std::uint32_t displayID) override;
  std::optional<std::vector<DisplayMode>> modes(std::uint32_t displayID) override;
  ModeSwitchResult setMode(std::uint32_t displayID, const DisplayMode& mode) override;

  VirtualDisplayRoom virtualDisplayRoom() override;
  VirtualDisplayResult createVirtualDisplay(VirtualDisplayStrategy strategy, const VirtualDisplaySpec& spec) override;
  void destroyVirtualDisplay(std::uint32_t displayID) override;

  // The root-window property that keeps the sizes of declared displays.
  static constexpr const char* modesProperty = "_KELVARIN_VIRTUAL_MODES";

 private:
  struct Made;
  explicit X11DisplayConfig(std::unique_ptr<X11Connection> connection);
  // Removes a display this object made; `mutex_` held.
  void lockedDestroyFor(std::uint32_t displayID);

  std::mutex mutex_;
  std::unique_ptr<X11Connection> connection_;
  std::map<std::uint32_t, std::shared_ptr<Made>> made_;
  // The output of the last spare-output display removed: the next one takes another when it can, so a
  // display made right after (a screen turned sideways) has an ID of its own, as a new display should.
  unsigned long lastReleasedOutput_ = 0;
};

}  // namespace kelvarin::platform
