#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kelvarin::platform {

// One display mode. Sizes are in points and in pixels; where the desktop has one pixel per point the
// two are equal.
struct DisplayMode {
  // The desktop's own name for the mode; 0 for a size that is not one of the desktop's modes (a
  // display of our own whose sizes we keep).
  std::uint64_t handle = 0;
  std::int64_t width = 0;
  std::int64_t height = 0;
  std::int64_t pixelWidth = 0;
  std::int64_t pixelHeight = 0;
  // Hz; 0 when the mode has no fixed rate.
  double refreshRate = 0;
  // Not interlaced, not double-scan: a mode a desktop is shown in.
  bool usableForDesktop = true;

  bool operator==(const DisplayMode&) const = default;
};

// How a mode switch ended.
struct ModeSwitchResult {
  enum class Outcome {
    applied,
    // The configuration could not be begun (the display's resources or the server could not be had).
    unavailable,
    // The configuration was refused when it was made.
    refused,
  };
  Outcome outcome = Outcome::applied;
  // The desktop's status number for a failure; 0 when applied.
  int status = 0;
};

// A display that is online now, in the global space: points, origin at the top-left corner of the main
// display, y downward.
struct OnlineDisplay {
  std::uint32_t id = 0;
  std::string name;
  std::int64_t x = 0;
  std::int64_t y = 0;
  std::int64_t width = 0;
  std::int64_t height = 0;
  bool primary = false;

  bool operator==(const OnlineDisplay&) const = default;
};

// Whether, and how large, a display of our own could be added now.
struct VirtualDisplayRoom {
  // The desktop can describe displays of its own at all.
  bool supported = false;
  // An unused output with a free controller can be lit with modes of our own.
  bool spareOutput = false;
  // The largest display that fits beside the current layout (points).
  std::int64_t freeWidth = 0;
  std::int64_t freeHeight = 0;
};

enum class VirtualDisplayStrategy {
  // An unused output lit with modes made for it: switched like any other display.
  spareOutput,
  // A display declared over spare desktop area, with no output behind it; its sizes are kept where any
  // process of this program can read and apply them.
  monitor,
};

struct VirtualDisplaySize {
  std::int64_t width = 0;
  std::int64_t height = 0;
  double refreshRate = 0;

  bool operator==(const VirtualDisplaySize&) const = default;
};

struct VirtualDisplaySpec {
  std::string name;
  // Every size the display offers, in order; the display starts in `modes[initialMode]`.
  std::vector<VirtualDisplaySize> modes;
  std::size_t initialMode = 0;
  std::int64_t widthMillimetres = 0;
  std::int64_t heightMillimetres = 0;
};

struct VirtualDisplayResult {
  enum class Failure {
    none,
    // A mode could not be made.
    modes,
    // The display could not be lit or declared.
    display,
    // The display was made but cannot be found among the online displays.
    noID,
  };
  std::optional<std::uint32_t> displayID;
  Failure failure = Failure::none;
  // The desktop's own words for the failure, for the log.
  std::string detail;
};

// The desktop's displays and their modes: read them, switch them, and add or remove a display of our
// own. Mode changes outlive the process that made them. Calls may come from any thread.
class DisplayConfig {
 public:
  virtual ~DisplayConfig() = default;

  virtual std::vector<OnlineDisplay> onlineDisplays() = 0;
  // Absent when the display is not online.
  virtual std::optional<DisplayMode> currentMode(std::uint32_t displayID) = 0;
  // Every mode of the display in the desktop's order; absent when they cannot be read.
  virtual std::optional<std::vector<DisplayMode>> modes(std::uint32_t displayID) = 0;
  virtual ModeSwitchResult setMode(std::uint32_t displayID, const DisplayMode& mode) = 0;

  virtual VirtualDisplayRoom virtualDisplayRoom() = 0;
  virtual VirtualDisplayResult createVirtualDisplay(VirtualDisplayStrategy strategy, const VirtualDisplaySpec& spec) = 0;
  // Removes a display this program made; nothing for any other ID.
  virtual void destroyVirtualDisplay(std::uint32_t displayID) = 0;
};

}  // namespace kelvarin::platform
