/*
 * Simulates a set of displays so that mode switches and virtual displays can be tested without
 * hardware. One map holds every display, whether added by the test or created through the
 * interface, and one mutex guards it together with the scripted failures and the logs. A switch or
 * creation first uses up a scripted failure if one is queued, and otherwise changes the map, which
 * later queries then reflect. Tests read the logs back to see what was asked for.
 */
#pragma once

#include <algorithm>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include "KelvarinPlatform/DisplayConfig.h"

namespace kelvarin::platform {

// Displays held in memory: each with its mode list and current mode. Switches apply at once unless a
// failure is scripted; every switch is recorded. Virtual displays get IDs from 9000 up.
class FakeDisplayConfig final : public DisplayConfig {
 public:
  struct Display {
    OnlineDisplay online;
    std::vector<DisplayMode> modes;
    // While this is empty, `refreshGeometry` leaves the width and height in `online` as they are.
    std::optional<DisplayMode> current;
    // No mode list can be read.
    bool modesUnreadable = false;
  };
  struct Switch {
    std::uint32_t displayID = 0;
    DisplayMode mode;
  };

  void addDisplay(std::uint32_t id, std::vector<DisplayMode> modes, std::optional<std::size_t> currentIndex) {
    std::lock_guard guard(mutex_);
    Display display;
    // The first display added to an empty map becomes the main one. This is evaluated before the
    // insertion below, so the display does not count itself.
    display.online = {.id = id, .name = "Display " + std::to_string(id), .primary = displays_.empty()};
    display.modes = std::move(modes);
    // An index past the end of the list throws std::out_of_range, before anything is stored.
    if (currentIndex) display.current = display.modes.at(*currentIndex);
    displays_[id] = std::move(display);
    refreshGeometry(id);
  }
  void removeDisplay(std::uint32_t id) {
    std::lock_guard guard(mutex_);
    displays_.erase(id);
  }
  void setModesUnreadable(std::uint32_t id, bool unreadable) {
    std::lock_guard guard(mutex_);
    // The display must exist: `at` throws std::out_of_range for an unknown ID.
    displays_.at(id).modesUnreadable = unreadable;
  }
  // The next switches end this way (first in, first out); afterwards switches apply.
  void failNextSwitch(ModeSwitchResult result) {
    std::lock_guard guard(mutex_);
    failures_.push_back(result);
  }
  // Called inside each switch before it applies (tests look at the world at that moment).
  std::function<void(std::uint32_t, const DisplayMode&)> onSwitch;

  std::vector<Switch> switches() const {
    std::lock_guard guard(mutex_);
    return switches_;
  }

  void setVirtualDisplayRoom(VirtualDisplayRoom room) {
    std::lock_guard guard(mutex_);
    room_ = room;
  }
  // The next creation ends with this failure; several calls fail as many creations, in order.
  void failNextCreation(VirtualDisplayResult::Failure failure) {
    std::lock_guard guard(mutex_);
    creationFailures_.push_back(failure);
  }
  // Displays created from now on are made but never listed online (until this is cleared).
  void setCreatedDisplaysStayOffline(bool offline) {
    std::lock_guard guard(mutex_);
    createdOffline_ = offline;
  }
  // Makes this display the main one.
  void setPrimary(std::uint32_t id) {
    std::lock_guard guard(mutex_);
    // Exactly one display can match, so the previous main display loses the flag. An unknown ID
    // leaves no display marked as main.
    for (auto& [displayID, display] : displays_) display.online.primary = displayID == id;
  }
  struct Creation {
    VirtualDisplayStrategy strategy;
    VirtualDisplaySpec spec;
    std::uint32_t displayID = 0;
  };
  std::vector<Creation> creations() const {
    std::lock_guard guard(mutex_);
    return creations_;
  }
  std::vector<std::uint32_t> destroyed() const {
    std::lock_guard guard(mutex_);
    return destroyed_;
  }

  std::vector<OnlineDisplay> onlineDisplays() override {
    std::lock_guard guard(mutex_);
    std::vector<OnlineDisplay> result;
    for (const auto& [id, display] : displays_) {
      // An offline display is missing only from this list; `currentMode`, `modes` and `setMode`
      // still find it by its ID.
      if (!offline_.count(id)) result.push_back(display.online);
    }
    return result;
  }
  std::optional<DisplayMode> currentMode(std::uint32_t displayID) override {
    std::lock_guard guard(mutex_);
    const auto found = displays_.find(displayID);
    if (found == displays_.end()) return std::nullopt;
    return found->second.current;
  }
  std::optional<std::vector<DisplayMode>> modes(std::uint32_t displayID) override {
    std::lock_guard guard(mutex_);
    const auto found = displays_.find(displayID);
    if (found == displays_.end() || found->second.modesUnreadable) return std::nullopt;
    return found->second.modes;
  }
  ModeSwitchResult setMode(std::uint32_t displayID, const DisplayMode& mode) override {
    std::function<void(std::uint32_t, const DisplayMode&)> hook;
    {
      std::lock_guard guard(mutex_);
      // The hook is copied under the lock but called without it. The mutex is not recursive, so a
      // hook that asks for `currentMode` would otherwise lock up. It sees the mode from before the
      // switch.
      hook = onSwitch;
    }
    if (hook) hook(displayID, mode);
    std::lock_guard guard(mutex_);
    // Recorded before the outcome is known, so `switches` also lists requests that failed or named
    // an unknown display.
    switches_.push_back({displayID, mode});
    // A scripted failure comes before the check for an unknown display and leaves the current mode
    // unchanged.
    if (!failures_.empty()) {
      const auto failure = failures_.front();
      failures_.erase(failures_.begin());
      return failure;
    }
    const auto found = displays_.find(displayID);
    if (found == displays_.end()) return {ModeSwitchResult::Outcome::unavailable, 3};
    found->second.current = mode;
    refreshGeometry(displayID);
    return {};
  }

  VirtualDisplayRoom virtualDisplayRoom() override {
    std::lock_guard guard(mutex_);
    return room_;
  }
  VirtualDisplayResult createVirtualDisplay(VirtualDisplayStrategy strategy, const VirtualDisplaySpec& spec) override {
    std::lock_guard guard(mutex_);
    // A scripted failure uses up no ID and adds nothing to `creations_`.
    if (!creationFailures_.empty()) {
      const auto failure = creationFailures_.front();
      creationFailures_.erase(creationFailures_.begin());
      return {.failure = failure, .detail = "scripted"};
    }
    const std::uint32_t id = nextVirtualID_++;
    creations_.push_back({strategy, spec, id});
    std::int64_t right = 0;
    // The new display goes to the right of all others: with one at x 0 and width 1920 and another
    // at x 1920 and width 1280, it starts at 3200. Offline displays take up room here too.
    for (const auto& [otherID, other] : displays_) right = std::max(right, other.online.x + other.online.width);
    // The flag is read at creation. Clearing it later does not bring this display online; only
    // destroying the display removes its offline mark.
    if (createdOffline_) offline_.insert(id);
    Display display;
    display.online = {.id = id, .name = spec.name, .x = right};
    for (const auto& size : spec.modes) {
      // Pixel size equals the mode's size, so virtual displays are always unscaled.
      display.modes.push_back({.width = size.width, .height = size.height, .pixelWidth = size.width,
                               .pixelHeight = size.height, .refreshRate = size.refreshRate});
    }
    // `initialMode` must be an index into `spec.modes`; with an empty list `at` throws for every
    // value.
    display.current = display.modes.at(spec.initialMode);
    displays_[id] = std::move(display);
    refreshGeometry(id);
    return {.displayID = id};
  }
  void destroyVirtualDisplay(std::uint32_t displayID) override {
    std::lock_guard guard(mutex_);
    // Each request is logged, even for an ID that is not in the map.
    destroyed_.push_back(displayID);
    displays_.erase(displayID);
    offline_.erase(displayID);
  }

 private:
  // Copies the size of the current mode into the online entry, and has to run after each change of
  // mode. The caller already holds `mutex_`, so this must not lock it again. Positions stay as
  // they are, so neighbours do not move when a display changes size.
  void refreshGeometry(std::uint32_t id) {
    auto& display = displays_.at(id);
    if (!display.current) return;
    display.online.width = display.current->width;
    display.online.height = display.current->height;
  }

  mutable std::mutex mutex_;
  std::map<std::uint32_t, Display> displays_;
  std::vector<ModeSwitchResult> failures_;
  std::vector<Switch> switches_;
  VirtualDisplayRoom room_;
  std::vector<VirtualDisplayResult::Failure> creationFailures_;
  bool createdOffline_ = false;
  std::set<std::uint32_t> offline_;
  std::vector<Creation> creations_;
  std::vector<std::uint32_t> destroyed_;
  // Counts up with each successful creation and is not wound back when a display is destroyed, so
  // a second display gets 9001 even if 9000 is gone.
  std::uint32_t nextVirtualID_ = 9000;
};

}  // namespace kelvarin::platform
