#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "KelvarinPlatform/DisplayConfig.h"
#include "KelvarinProtocol/VirtualDisplayStatus.h"

namespace kelvarin {

// Gives the host one extra, plain virtual display on a viewer's request, which the host can capture
// and stream like a physical one. At most one exists at a time; creating a new one removes the old one
// first. The display is an unused output lit with modes made for it when the desktop has one, else a
// display declared over spare desktop area; either carries the requested name.
class VirtualDisplayManager {
 public:
  static constexpr std::int64_t minWidth = 800;
  static constexpr std::int64_t maxWidth = 5120;
  static constexpr std::int64_t minHeight = 600;
  static constexpr std::int64_t maxHeight = 2880;
  static constexpr std::int64_t minRefreshRate = 30;
  static constexpr std::int64_t maxRefreshRate = 120;
  static constexpr std::int64_t widthMillimetres = 597;
  static constexpr std::int64_t heightMillimetres = 336;

  struct Size {
    std::int64_t width = 0;
    std::int64_t height = 0;
    std::int64_t refreshRate = 0;
    bool operator==(const Size&) const = default;
  };

  explicit VirtualDisplayManager(platform::DisplayConfig& displays);
  // Removes the live display.
  ~VirtualDisplayManager();
  VirtualDisplayManager(const VirtualDisplayManager&) = delete;
  VirtualDisplayManager& operator=(const VirtualDisplayManager&) = delete;

  // The desktop can describe displays of its own and has room for the smallest one (or a display of
  // ours is live, whose room a new one may take).
  bool isSupported();
  // Throws KelvarinError::virtualDisplayUnavailable with the reason; the manager then has no display.
  VirtualDisplayStatus createVirtualDisplay(std::int64_t width, std::int64_t height, std::int64_t refreshRate,
                                            bool hiDPI, const std::string& name);
  VirtualDisplayStatus destroyVirtualDisplay();

  std::optional<std::uint32_t> activeDisplayID() const;
  std::int64_t activeWidth() const;
  std::int64_t activeHeight() const;

  // Width and height rounded down to even and held to 800…5120 × 600…2880, the rate to 30…120.
  static Size clamped(std::int64_t width, std::int64_t height, std::int64_t refreshRate);

 private:
  VirtualDisplayStatus destroyLocked();
  bool isSupportedLocked();

  platform::DisplayConfig& displays_;
  mutable std::mutex mutex_;
  std::optional<std::uint32_t> activeDisplayID_;
  std::int64_t activeWidth_ = 0;
  std::int64_t activeHeight_ = 0;
};

}  // namespace kelvarin
