/*
 * Creates, replaces and removes a single virtual display through platform::DisplayConfig, keeping
 * its ID and size under one mutex. A creation checks support, removes the display it already
 * holds, clamps the request, builds the mode list and tries a spare output before a declared
 * monitor. Public methods that touch this state take the mutex and leave shared work to the Locked
 * helpers, which expect it held because std::mutex cannot be taken twice by one thread. The active
 * fields are set only after a nonzero ID comes back, so a refused creation leaves no display
 * recorded.
 */
#include "KelvarinHostKit/VirtualDisplayManager.h"

#include <algorithm>

#include "KelvarinCore/ComponentLog.h"
#include "KelvarinProtocol/KelvarinError.h"

namespace kelvarin {

namespace {

constexpr ComponentLog log{"com.kelvarin.host", "virtual-display"};

// The reasons a creation fails, as controllers are told them.
constexpr const char* unsupportedText = "这台电脑的 X 服务器不支持虚拟显示器";
constexpr const char* displayFailedText = "创建虚拟显示器失败";
constexpr const char* modesFailedText = "虚拟显示器的显示模式不可用";
constexpr const char* noIDText = "系统未分配有效的虚拟显示器 ID";

// Clearing the lowest bit rounds down to an even number: 1081 becomes 1080 and 1080 stays.
std::int64_t evenDown(std::int64_t value) { return value & ~std::int64_t{1}; }

bool fits(const platform::VirtualDisplayRoom& room, std::int64_t width, std::int64_t height) {
  return width <= room.freeWidth && height <= room.freeHeight;
}

}  // namespace

VirtualDisplayManager::VirtualDisplayManager(platform::DisplayConfig& displays) : displays_(displays) {}

VirtualDisplayManager::~VirtualDisplayManager() {
  std::lock_guard guard(mutex_);
  destroyLocked();
}

VirtualDisplayManager::Size VirtualDisplayManager::clamped(std::int64_t width, std::int64_t height,
                                                           std::int64_t refreshRate) {
  // Rounding comes before clamping, and the size limits are themselves even, so the result stays
  // even. For example 801 × 601 at 144 Hz becomes 800 × 600 at 120 Hz.
  return {std::clamp(evenDown(width), minWidth, maxWidth), std::clamp(evenDown(height), minHeight, maxHeight),
          std::clamp(refreshRate, minRefreshRate, maxRefreshRate)};
}

bool VirtualDisplayManager::isSupported() {
  std::lock_guard guard(mutex_);
  return isSupportedLocked();
}

bool VirtualDisplayManager::isSupportedLocked() {
  // A live display of ours can always be replaced: the room it takes is counted as free.
  if (activeDisplayID_) return true;
  const auto room = displays_.virtualDisplayRoom();
  // Tests the smallest size only, so true does not promise room for a larger request;
  // createVirtualDisplay checks the real size itself.
  return room.supported && fits(room, minWidth, minHeight);
}

VirtualDisplayStatus VirtualDisplayManager::createVirtualDisplay(std::int64_t width, std::int64_t height,
                                                                 std::int64_t refreshRate, bool hiDPI,
                                                                 const std::string& name) {
  std::lock_guard guard(mutex_);
  if (!isSupportedLocked()) throw KelvarinError::virtualDisplayUnavailable(unsupportedText);
  // The old display goes before the room is measured below, so the area it took can count as free.
  // A failure after this point does not bring it back.
  destroyLocked();
  const Size size = clamped(width, height, refreshRate);

  platform::VirtualDisplaySpec spec{.name = name, .widthMillimetres = widthMillimetres,
                                    .heightMillimetres = heightMillimetres};
  const double rate = static_cast<double>(size.refreshRate);
  // With HiDPI the half size is offered first, as a display of twice the pixel density would be; the
  // display starts at its full size (one pixel per point here).
  if (hiDPI) spec.modes.push_back({size.width / 2, size.height / 2, rate});
  spec.modes.push_back({size.width, size.height, rate});
  // The full size is pushed last, so this index finds it with or without the half size. A 1920 ×
  // 1080 HiDPI request lists 960 × 540 and 1920 × 1080 and starts at index 1; without HiDPI the
  // index is 0.
  spec.initialMode = spec.modes.size() - 1;

  const auto room = displays_.virtualDisplayRoom();
  if (!fits(room, size.width, size.height)) throw KelvarinError::virtualDisplayUnavailable(displayFailedText);
  std::optional<platform::VirtualDisplayResult> result;
  if (room.spareOutput) {
    result = displays_.createVirtualDisplay(platform::VirtualDisplayStrategy::spareOutput, spec);
    if (!result->displayID) log.info("no spare output for a virtual display: " + result->detail);
  }
  // The result is still empty when there was no spare output, and has no ID when that attempt
  // failed; both cases go on to the second strategy.
  if (!result || !result->displayID) {
    result = displays_.createVirtualDisplay(platform::VirtualDisplayStrategy::monitor, spec);
  }
  if (!result->displayID || *result->displayID == 0) {
    log.error("virtual display not created: " + result->detail);
    // The reason comes from the last strategy tried, as its result replaced any earlier one.
    switch (result->failure) {
      case platform::VirtualDisplayResult::Failure::modes:
        throw KelvarinError::virtualDisplayUnavailable(modesFailedText);
      case platform::VirtualDisplayResult::Failure::noID:
      case platform::VirtualDisplayResult::Failure::none:
        // Only an ID of 0 can be present here, since the enclosing test lets nonzero IDs through;
        // it is handed back before the throw.
        if (result->displayID) displays_.destroyVirtualDisplay(*result->displayID);
        throw KelvarinError::virtualDisplayUnavailable(noIDText);
      case platform::VirtualDisplayResult::Failure::display:
        throw KelvarinError::virtualDisplayUnavailable(displayFailedText);
    }
  }
  activeDisplayID_ = *result->displayID;
  activeWidth_ = size.width;
  activeHeight_ = size.height;
  log.info(ComponentLog::format("created virtual display id=%u %ldx%ld @%ldHz hiDPI=%s", *activeDisplayID_,
                                static_cast<long>(size.width), static_cast<long>(size.height),
                                static_cast<long>(size.refreshRate), hiDPI ? "true" : "false"));
  // Reports the clamped size, which can differ from the one asked for.
  return {.active = true, .displayID = activeDisplayID_, .width = size.width, .height = size.height};
}

VirtualDisplayStatus VirtualDisplayManager::destroyVirtualDisplay() {
  std::lock_guard guard(mutex_);
  return destroyLocked();
}

// Also works with no live display: the platform call is skipped and an inactive status returned,
// so createVirtualDisplay and the destructor can call it unconditionally.
VirtualDisplayStatus VirtualDisplayManager::destroyLocked() {
  if (activeDisplayID_) {
    log.info(ComponentLog::format("destroying virtual display id=%u", *activeDisplayID_));
    displays_.destroyVirtualDisplay(*activeDisplayID_);
  }
  activeDisplayID_.reset();
  activeWidth_ = 0;
  activeHeight_ = 0;
  return {.active = false};
}

std::optional<std::uint32_t> VirtualDisplayManager::activeDisplayID() const {
  std::lock_guard guard(mutex_);
  return activeDisplayID_;
}
std::int64_t VirtualDisplayManager::activeWidth() const {
  std::lock_guard guard(mutex_);
  return activeWidth_;
}
std::int64_t VirtualDisplayManager::activeHeight() const {
  std::lock_guard guard(mutex_);
  return activeHeight_;
}

}  // namespace kelvarin
